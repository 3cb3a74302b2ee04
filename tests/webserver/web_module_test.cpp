// What the server does before it serves: the per-user folders and the seed database.
#include "store/paths.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_folder.h"
#include "webserver/web_upload_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A real database of about `bytes`, so a copy of it can run out of room part-way.
void make_seed(const fs::path& file, std::size_t bytes)
{
    fs::create_directories(file.parent_path());
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE filler (data BLOB)");
    SQLite::Statement insert(db, "INSERT INTO filler VALUES (zeroblob(?))");
    insert.bind(1, static_cast<int>(bytes));
    insert.exec();
}

}  // namespace

TEST(WebServerModule, SeedCopyThatRunsOutOfRoomLeavesNoDatabaseAndTheNextStartCopiesIt)
{
    TempFolder program;
    TempFolder home;
    const fs::path seed = program / "database" / "documents.db";
    make_seed(seed, 512 * 1024);
    set_program_folder(program.path());
    set_appdata_base(home.path());
    const fs::path database = web_upload_server::database_path();

    {
        SmallDisk disk(home.path(), 128 * 1024);
        std::optional<FileSizeLimit> limit;
        if (!disk.mounted())
            limit.emplace(128 * 1024);  // no mounting here: a size limit fails the copy the same way
        web_upload_server::load_module();
        EXPECT_FALSE(fs::exists(database)) << "a truncated copy was left in place";
        for (const auto& entry : fs::recursive_directory_iterator(home.path()))
            EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " left behind";
        if (disk.mounted()) {
            ASSERT_TRUE(disk.grow(4 * 1024 * 1024));
        } else {
            limit.reset();
        }
        web_upload_server::load_module();
        ASSERT_TRUE(fs::exists(database));
        EXPECT_EQ(fs::file_size(database), fs::file_size(seed));
        SQLite::Database copy(database.string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(copy.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
}
