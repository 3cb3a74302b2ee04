#include "store/backup_manager.h"

#include "store_fixture.h"
#include "tests/support/crontab_stub.h"
#include "tests/support/zip_entries.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

std::set<std::string> names_in(const fs::path& archive_path)
{
    std::set<std::string> names;
    for (const auto& entry : read_zip(archive_path))
        names.insert(entry.name);
    return names;
}

// An archive with hand-made entry names and kinds, as an attacker would write it.
struct CraftedEntry {
    std::string name;
    std::string content;
    mode_t mode = S_IFREG | 0644;
};

void write_crafted_archive(const fs::path& archive_path, const std::vector<CraftedEntry>& entries)
{
    int error = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_TRUE(archive);
    std::vector<std::string> buffers;  // zip_source_buffer does not copy: alive until zip_close
    buffers.reserve(entries.size());
    for (const auto& entry : entries) {
        buffers.push_back(entry.content);
        zip_source_t* source = zip_source_buffer(archive, buffers.back().data(), buffers.back().size(), 0);
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
        ASSERT_GE(index, 0) << entry.name;
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(entry.mode) << 16);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

std::int64_t document_count(const fs::path& db_file)
{
    SQLite::Database db(db_file, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM documents").getInt64();
}

std::vector<std::string> files_below(const fs::path& folder)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() || entry.is_symlink())
            files.push_back(entry.path().lexically_relative(folder).generic_string());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> files_named(const fs::path& folder, const std::string& pattern)
{
    const QRegularExpression re(QString::fromStdString(pattern));
    std::vector<std::string> names;
    if (!fs::exists(folder))
        return names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (re.match(QString::fromStdString(entry.path().filename().string())).hasMatch())
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void set_age(const fs::path& file, const char* age)
{
    ASSERT_EQ(QProcess::execute("touch", {"-d", age, QString::fromStdString(file.string())}), 0);
}

// Public, so the tables of cases below can arrange a test through it.
class BackupTest : public StoreTest {
public:
    using StoreTest::appdata;
    using StoreTest::open_store;

protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        fs::create_directories(m_dir / "program");
    }

public:
    fs::path backups() const { return m_dir / "backups"; }
    fs::path images() const { return appdata() / "images"; }

    // A store holding the documents `numbers`, their files in the document folder.
    void add_documents(const std::vector<std::string>& numbers)
    {
        auto db = open_store();
        for (const auto& number : numbers)
            ASSERT_TRUE(db->add_document("Doc " + number, number, "Other", "2024-01-01",
                                         source_file(number + ".png", "png of " + number).string()));
    }

    void use_settings(const std::function<void(ordered_json&)>& change)
    {
        ordered_json settings = default_settings();
        change(settings);
        write_settings(settings);
    }

    void write_descriptor(const std::string& stamp, const ordered_json& database, const ordered_json& documents)
    {
        ordered_json descriptor;
        descriptor["timestamp"] = stamp;
        descriptor["database"] = database;
        descriptor["documents"] = documents;
        write_json_file_atomically(backups() / ("backup_info_" + stamp + ".json"), descriptor);
    }

protected:
    ScopedWorkingDirectory cwd{m_dir.path()};
};

}  // namespace

TEST_F(BackupTest, FullSetWithDefaultSettingsCopiesDatabaseAndArchivesTheFolder)
{
    add_documents({"DOC-1", "DOC-2"});
    write_text_file(images() / "sub" / "deep.pdf", std::string(5000, 'x'));
    fs::create_directories(images() / "empty");
    const auto old_time = fs::file_time_type::clock::now() - 48h;
    fs::last_write_time(db_path(), old_time);

    BackupManager manager(backups());
    const ordered_json descriptor = manager.create_full_backup();

    const std::string stamp = descriptor["timestamp"];
    EXPECT_TRUE(QRegularExpression("^\\d{8}_\\d{6}$").match(QString::fromStdString(stamp)).hasMatch());
    const std::string database = descriptor["database"];
    const std::string documents = descriptor["documents"];
    EXPECT_TRUE(QRegularExpression("^db_backup_\\d{8}_\\d{6}\\.db$").match(QString::fromStdString(database)).hasMatch());
    EXPECT_TRUE(
        QRegularExpression("^docs_backup_\\d{8}_\\d{6}\\.zip$").match(QString::fromStdString(documents)).hasMatch());
    EXPECT_EQ(read_text_file(backups() / ("backup_info_" + stamp + ".json")),
              "{\n    \"timestamp\": \"" + stamp + "\",\n    \"database\": \"" + database +
                  "\",\n    \"documents\": \"" + documents + "\"\n}");

    EXPECT_EQ(document_count(backups() / database), 2);
    EXPECT_EQ(fs::last_write_time(backups() / database), old_time);
    const auto entries = read_zip(backups() / documents);
    EXPECT_EQ(names_in(backups() / documents),
              (std::set<std::string>{"images/DOC-1.png", "images/DOC-2.png", "images/sub/deep.pdf"}));
    for (const auto& entry : entries) {
        EXPECT_TRUE(entry.deflated) << entry.name;
        if (entry.name == "images/sub/deep.pdf") {
            EXPECT_EQ(entry.content, std::string(5000, 'x'));
        }
    }
    EXPECT_EQ(files_named(backups(), "^\\."), std::vector<std::string>{});  // no temporary file left
}

struct PartialSetCase {
    const char* name;
    std::function<void(BackupTest&)> arrange;
    bool database;
    bool documents;
};

class PartialSetTest : public BackupTest, public ::testing::WithParamInterface<PartialSetCase> {};

TEST_P(PartialSetTest, NamesOnlyTheCopiesItCouldMake)
{
    GetParam().arrange(*this);
    BackupManager manager(backups());
    const ordered_json descriptor = manager.create_full_backup();
    EXPECT_EQ(descriptor["database"].is_string(), GetParam().database) << descriptor.dump();
    EXPECT_EQ(descriptor["documents"].is_string(), GetParam().documents) << descriptor.dump();
    EXPECT_EQ(files_named(backups(), "^db_backup_").size(), GetParam().database ? 1u : 0u);
    EXPECT_EQ(files_named(backups(), "^docs_backup_").size(), GetParam().documents ? 1u : 0u);
    EXPECT_EQ(files_named(backups(), "^backup_info_").size(), 1u);
    EXPECT_FALSE(manager.last_copy_failed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialSetTest,
    ::testing::Values(
        PartialSetCase{"DatabaseStrategy",
                       [](BackupTest& t) {
                           t.use_settings([](ordered_json& s) { s["storage_method"] = "DataBase"; });
                           t.add_documents({"DOC-1"});
                       },
                       true, false},
        PartialSetCase{"MissingDocumentFolder",
                       [](BackupTest& t) {
                           t.use_settings([](ordered_json& s) { s["storage_directory"] = "not-there"; });
                           t.open_store();
                           fs::remove_all(t.appdata() / "not-there");
                       },
                       true, false},
        PartialSetCase{"NoDatabaseYet", [](BackupTest&) {}, false, false},
        PartialSetCase{"EmptyDocumentFolder",
                       [](BackupTest& t) {
                           t.open_store();
                           fs::create_directories(t.images());
                       },
                       true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackupTest, AFailedCopyIsLoggedAndTheSetStillWritten)
{
    add_documents({"DOC-1"});
    write_text_file(db_path(), "not a database at all, just text that is long enough to be read");
    BackupManager manager(backups());
    const ordered_json descriptor = manager.create_full_backup();
    EXPECT_TRUE(descriptor["database"].is_null());
    EXPECT_TRUE(descriptor["documents"].is_string());
    EXPECT_TRUE(manager.last_copy_failed());
    EXPECT_EQ(files_named(backups(), "^(db_backup_|\\.)"), std::vector<std::string>{});
}

TEST_F(BackupTest, ADescriptorThatCannotBeWrittenReachesTheCaller)
{
    BackupManager manager(backups());
    // A file in place of the folder stops every user, root too.
    fs::remove_all(backups());
    write_text_file(backups(), "a file, not a folder");
    EXPECT_THROW(manager.create_full_backup(), std::exception);
    EXPECT_THROW(BackupManager{backups() / "below"}, std::exception);
}

// A second process inserts rows one by one all the time; every copy must be a sound database holding
// exactly the first k rows, and the writer must never be refused.
TEST_F(BackupTest, CopiesAreConsistentWhileAnotherProcessWrites)
{
    open_store();
    {
        SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
        db.exec("CREATE TABLE stream (seq INTEGER PRIMARY KEY, payload BLOB)");
        db.exec("CREATE INDEX stream_payload ON stream(payload)");
        db.exec("BEGIN");
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                "INSERT INTO stream SELECT i, randomblob(2000) FROM n");
        db.exec("COMMIT");
    }
    const fs::path script = m_dir / "writer.sql";
    std::string sql = ".timeout 20000\n.bail on\nPRAGMA synchronous=OFF;\n";
    for (int i = 4001; i <= 24000; ++i)
        sql += "INSERT INTO stream VALUES (" + std::to_string(i) + ", randomblob(1500));\n";
    write_text_file(script, sql);

    QProcess writer;
    writer.setStandardInputFile(QString::fromStdString(script.string()));
    writer.start("sqlite3", {QString::fromStdString(db_path().string())});
    ASSERT_TRUE(writer.waitForStarted(10000));

    BackupManager manager(backups());
    std::vector<fs::path> copies;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (copies.size() < 12 && writer.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < deadline) {
        const auto copy = manager.backup_database();
        ASSERT_TRUE(copy);
        const fs::path kept = backups() / ("copy_" + std::to_string(copies.size()) + ".db");
        fs::rename(*copy, kept);
        copies.push_back(kept);
        writer.waitForFinished(10);
    }
    ASSERT_TRUE(writer.waitForFinished(120000));
    EXPECT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
    ASSERT_GE(copies.size(), 3u) << "the writer finished before the copies could overlap it";

    std::int64_t last = 0;
    for (const auto& copy : copies) {
        SQLite::Database db(copy, SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok") << copy;
        const std::int64_t count = db.execAndGet("SELECT COUNT(*) FROM stream").getInt64();
        EXPECT_EQ(db.execAndGet("SELECT MAX(seq) FROM stream").getInt64(), count) << copy;
        EXPECT_GE(count, last);
        last = count;
    }
}

TEST_F(BackupTest, CleanupDeletesFilesOlderThanTheRetentionWhateverTheirName)
{
    BackupManager manager(backups(), 30);
    for (const auto* name : {"db_backup_old.db", "docs_backup_old.zip", "backup_info_old.json", "notes.txt",
                             "db_backup_new.db", "docs_backup_new.zip", "backup_info_new.json"})
        write_text_file(backups() / name, "x");
    fs::create_directories(backups() / "folder");
    write_text_file(backups() / "folder" / "inner.txt", "x");
    for (const auto* name : {"db_backup_old.db", "docs_backup_old.zip", "backup_info_old.json", "notes.txt"})
        set_age(backups() / name, "31 days ago");
    for (const auto* name : {"db_backup_new.db", "docs_backup_new.zip", "backup_info_new.json", "folder/inner.txt"})
        set_age(backups() / name, "1 day ago");
    set_age(backups() / "folder", "90 days ago");

    EXPECT_EQ(manager.cleanup_old_backups(), 4);
    EXPECT_EQ(files_below(backups()), (std::vector<std::string>{"backup_info_new.json", "db_backup_new.db",
                                                                "docs_backup_new.zip", "folder/inner.txt"}));
    EXPECT_EQ(manager.cleanup_old_backups(), 0);
}

TEST_F(BackupTest, ListsSetsNewestFirstWithDatesAndPresence)
{
    BackupManager manager(backups());
    EXPECT_TRUE(manager.list_available_backups().empty());

    write_descriptor("20240102_080000", "db_backup_20240102_080000.db", nullptr);
    write_descriptor("20240310_120000", "db_backup_gone.db", "docs_backup_20240310_120000.zip");
    write_descriptor("20240201_235959", nullptr, nullptr);
    write_text_file(backups() / "db_backup_20240102_080000.db", "db");
    write_text_file(backups() / "docs_backup_20240310_120000.zip", "zip");
    write_text_file(backups() / "backup_info_broken.json", "{ not json");
    write_text_file(backups() / "backup_info_list.json", "[1, 2]");
    write_text_file(backups() / "other.json", "{}");

    const auto sets = manager.list_available_backups();
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0]["timestamp"], "20240310_120000");
    EXPECT_EQ(sets[1]["timestamp"], "20240201_235959");
    EXPECT_EQ(sets[2]["timestamp"], "20240102_080000");
    EXPECT_EQ(sets[0]["database_exists"], false);
    EXPECT_EQ(sets[0]["documents_exist"], true);
    EXPECT_EQ(sets[1]["database_exists"], false);
    EXPECT_EQ(sets[2]["database_exists"], true);
    EXPECT_EQ(sets[2]["documents_exist"], false);
    const QString date = QString::fromStdString(sets[0]["backup_date"].get<std::string>());
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$").match(date).hasMatch()) << date.toStdString();
    EXPECT_EQ(sets[0].begin().key(), "timestamp");

    write_text_file(backups() / "backup_info_nostamp.json", "{\"database\": null}");
    EXPECT_TRUE(manager.list_available_backups().empty());
}

// ---- Restore

struct RestoreCase {
    const char* name;
    std::function<std::string(BackupTest&, BackupManager&)> arrange;  // the time stamp to restore
    std::string expected;
};

class RestoreResult : public BackupTest, public ::testing::WithParamInterface<RestoreCase> {};

// Each failure text of the restore, and a database that stays untouched when nothing was to change.
TEST_P(RestoreResult, GivesItsTextAndChangesNothingElse)
{
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const std::string stamp = GetParam().arrange(*this, manager);
    const auto before = read_text_file(db_path());
    const ResultPair result = manager.restore_backup(stamp);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, GetParam().expected);
    EXPECT_EQ(read_text_file(db_path()), before);
    EXPECT_EQ(files_named(appdata() / "database", "\\.bak$"), std::vector<std::string>{});
    EXPECT_EQ(files_below(images()), std::vector<std::string>{"DOC-1.png"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreResult,
    ::testing::Values(
        RestoreCase{"NoDescriptor", [](BackupTest&, BackupManager&) { return std::string("20240101_000000"); },
                    "Backup information file not found"},
        RestoreCase{"StampOfAnotherForm",
                    [](BackupTest& t, BackupManager& m) {
                        // A real set lies outside the backups folder; a stamp walking there must not reach it.
                        const ordered_json set = m.create_full_backup();
                        fs::create_directories(t.backups() / "backup_info_x");
                        fs::create_directories(t.backups().parent_path() / "elsewhere");
                        fs::copy_file(t.backups() / ("backup_info_" + set["timestamp"].get<std::string>() + ".json"),
                                      t.backups().parent_path() / "elsewhere" / "set.json");
                        return std::string("x/../../elsewhere/set");
                    },
                    "Backup information file not found"},
        RestoreCase{"FieldNamingAnotherFolder",
                    [](BackupTest& t, BackupManager& m) {
                        // The named copy exists, but outside the backups folder: it must not be taken.
                        const ordered_json set = m.create_full_backup();
                        fs::create_directories(t.backups().parent_path() / "outside");
                        fs::rename(t.backups() / set["database"].get<std::string>(),
                                   t.backups().parent_path() / "outside" / "db.db");
                        t.write_descriptor("20240101_000000", "../outside/db.db", nullptr);
                        return std::string("20240101_000000");
                    },
                    "Database backup file not found"},
        RestoreCase{"DatabaseCopyMissing",
                    [](BackupTest& t, BackupManager&) {
                        t.write_descriptor("20240101_000000", "db_backup_missing.db", nullptr);
                        return std::string("20240101_000000");
                    },
                    "Database backup file not found"},
        RestoreCase{"NothingNamed",
                    [](BackupTest& t, BackupManager&) {
                        t.write_descriptor("20240101_000000", nullptr, nullptr);
                        return std::string("20240101_000000");
                    },
                    "No backup files were restored"},
        RestoreCase{"DescriptorNotAnObject",
                    [](BackupTest& t, BackupManager&) {
                        write_text_file(t.backups() / "backup_info_20240101_000000.json", "[]");
                        return std::string("20240101_000000");
                    },
                    "Error restoring backup: backup_info_20240101_000000.json does not hold a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackupTest, RestoreOfAFullSetOverExistingDataKeepsSafetyCopies)
{
    add_documents({"DOC-1", "DOC-2"});
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();

    // Changes after the backup: one document more, one file gone, one file changed.
    auto live = open_store();  // held open across the restore, as the window's tabs hold theirs
    ASSERT_TRUE(live->add_document("Later", "DOC-3", "Other", "2024-02-02", source_file("DOC-3.png", "3").string()));
    fs::remove(images() / "DOC-1.png");
    write_text_file(images() / "DOC-2.png", "changed");

    const ResultPair result = manager.restore_backup(set["timestamp"]);
    ASSERT_TRUE(result.ok) << result.message;
    const auto bak = files_named(appdata() / "database", "^documents\\.db\\.\\d{8}_\\d{6}\\.bak$");
    const auto safety = files_named(appdata(), "^images\\.\\d{8}_\\d{6}\\.zip$");
    ASSERT_EQ(bak.size(), 1u);
    ASSERT_EQ(safety.size(), 1u);
    EXPECT_EQ(result.message, "Current database backed up as " + bak[0] +
                                  "\nDatabase restored successfully\nCurrent documents backed up as " + safety[0] +
                                  "\nDocuments restored successfully");

    // The open connection sees the restored database: the file was written through, not swapped.
    EXPECT_FALSE(live->get_document_by_control_number("DOC-3"));
    EXPECT_TRUE(live->get_document_by_control_number("DOC-1"));
    EXPECT_EQ(document_count(appdata() / "database" / bak[0]), 3);
    EXPECT_EQ(files_below(images()), (std::vector<std::string>{"DOC-1.png", "DOC-2.png"}));
    EXPECT_EQ(read_text_file(images() / "DOC-2.png"), "png of DOC-2");
    EXPECT_EQ(names_in(appdata() / safety[0]), (std::set<std::string>{"images/DOC-2.png", "images/DOC-3.png"}));
}

TEST_F(BackupTest, SetsOfADatabaseInWriteAheadLogModeArePlainFilesAndRestoreIntoIt)
{
    add_documents({"DOC-1"});
    auto live = open_store();
    ASSERT_TRUE(live->use_write_ahead_log());  // as the web server leaves the file
    ASSERT_TRUE(live->add_document("Later", "DOC-2", "Other", "2024-02-02", source_file("DOC-2.png", "2").string()));
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();
    const fs::path copy = backups() / set["database"].get<std::string>();
    // Byte 18 of the header: 1 for a rollback journal, 2 for write-ahead logging.
    EXPECT_EQ(read_text_file(copy).at(18), 1);
    EXPECT_EQ(document_count(copy), 2);

    // A set from a file of another page size, without DOC-2.
    const fs::path older = backups() / "older.db";
    fs::copy_file(copy, older);
    {
        SQLite::Database db(older, SQLite::OPEN_READWRITE);
        db.exec("DELETE FROM documents WHERE control_number = 'DOC-2'");
        db.exec("PRAGMA page_size = 1024");
        db.exec("VACUUM");
        ASSERT_EQ(db.execAndGet("PRAGMA page_size").getInt(), 1024);
    }
    write_descriptor("20240101_000000", "older.db", nullptr);
    const ResultPair result = manager.restore_backup("20240101_000000");
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_TRUE(live->get_document_by_control_number("DOC-1"));
    EXPECT_FALSE(live->get_document_by_control_number("DOC-2"));
}

TEST_F(BackupTest, RestoreOverADamagedDatabaseFileReplacesIt)
{
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();
    const std::string damage = "SQLite format 3? no: this header was overwritten by something else";
    write_text_file(db_path(), damage);

    const ResultPair result = manager.restore_backup(set["timestamp"]);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(document_count(db_path()), 1);
    const auto bak = files_named(appdata() / "database", "\\.bak$");
    ASSERT_EQ(bak.size(), 1u);
    EXPECT_EQ(read_text_file(appdata() / "database" / bak[0]), damage);
}

TEST_F(BackupTest, RestoreWithoutTheArchiveRestoresTheDatabaseAndSaysSo)
{
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();
    add_documents({"DOC-2"});
    fs::remove(backups() / set["documents"].get<std::string>());

    const ResultPair result = manager.restore_backup(set["timestamp"]);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Documents backup file not found");
    EXPECT_EQ(document_count(db_path()), 1);
    EXPECT_EQ(files_named(appdata() / "database", "\\.bak$").size(), 1u);
    EXPECT_EQ(files_below(images()), (std::vector<std::string>{"DOC-1.png", "DOC-2.png"}));
}

TEST_F(BackupTest, RestoreUnderTheDatabaseStrategyIgnoresTheArchive)
{
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();
    write_text_file(images() / "later.png", "later");
    use_settings([](ordered_json& s) { s["storage_method"] = "database"; });

    const ResultPair result = manager.restore_backup(set["timestamp"]);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(QString::fromStdString(result.message).count('\n'), 1);
    EXPECT_TRUE(result.message.ends_with("\nDatabase restored successfully"));
    EXPECT_EQ(files_below(images()), (std::vector<std::string>{"DOC-1.png", "later.png"}));
}

// Entry names that climb out, absolute and drive names, links and folders: only plain files under the
// document folder's own name are written, and all of them inside it.
TEST_F(BackupTest, RestoreOfACraftedArchiveWritesNothingOutsideTheFolder)
{
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    write_crafted_archive(backups() / "docs_backup_evil.zip",
                          {{"../evil_parent.txt", "x"},
                           {(m_dir / "evil_absolute.txt").string(), "x"},
                           {"images/../../evil_climb.txt", "climb"},
                           {"C:\\images\\drive.txt", "drive"},
                           {"images/./ok.txt", "ok"},
                           {"images/link", m_dir.path().string(), S_IFLNK | 0777},
                           {"images/link/evil_through_link.txt", "through"},
                           {"images/folder/", "", S_IFDIR | 0755},
                           {"images/folder/inner.txt", "inner"}});
    write_descriptor("20240101_000000", nullptr, "docs_backup_evil.zip");

    const ResultPair result = manager.restore_backup("20240101_000000");
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(files_below(images()), (std::vector<std::string>{"drive.txt", "evil_climb.txt", "folder/inner.txt",
                                                                "link/evil_through_link.txt", "ok.txt"}));
    EXPECT_FALSE(fs::is_symlink(images() / "link"));
    EXPECT_FALSE(fs::exists(appdata() / "evil_parent.txt"));
    EXPECT_FALSE(fs::exists(m_dir / "evil_absolute.txt"));
    EXPECT_FALSE(fs::exists(m_dir / "evil_through_link.txt"));
    EXPECT_FALSE(fs::exists(m_dir / "evil_climb.txt"));
}

TEST_F(BackupTest, RestoreStopsBeforeEmptyingWhenNoEntryIsUnderTheFoldersName)
{
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    write_crafted_archive(backups() / "docs_backup_renamed.zip", {{"scans/DOC-9.png", "9"}});
    write_descriptor("20240101_000000", nullptr, "docs_backup_renamed.zip");

    const ResultPair result = manager.restore_backup("20240101_000000");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.message.starts_with("Error restoring backup: ")) << result.message;
    EXPECT_EQ(files_below(images()), std::vector<std::string>{"DOC-1.png"});
    EXPECT_EQ(files_named(appdata(), "\\.zip$"), std::vector<std::string>{});
}

struct RefusalCase {
    const char* name;
    std::function<fs::path(BackupTest&)> folder;
    const char* reason;
};

class RestoreRefusal : public BackupTest, public ::testing::WithParamInterface<RefusalCase> {
protected:
    void TearDown() override { qputenv("HOME", m_home); }
    QByteArray m_home = qgetenv("HOME");
};

// Emptying such a folder would delete the database just restored, the sets, or a whole home.
TEST_P(RestoreRefusal, LeavesEverythingAsItWas)
{
    const fs::path folder = GetParam().folder(*this);
    use_settings([&](ordered_json& s) { s["storage_directory"] = folder.string(); });
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();
    ASSERT_TRUE(set["documents"].is_string());
    add_documents({"DOC-2"});
    const auto before = files_below(folder);

    const ResultPair result = manager.restore_backup(set["timestamp"]);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Error restoring backup: the document folder " + folder.string() + " " +
                                  GetParam().reason + "; it will not be emptied");
    EXPECT_EQ(document_count(db_path()), 2);
    EXPECT_EQ(files_named(appdata() / "database", "\\.bak$"), std::vector<std::string>{});
    EXPECT_EQ(files_below(folder), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreRefusal,
    ::testing::Values(RefusalCase{"DataFolder", [](BackupTest& t) { return t.appdata(); }, "is the data folder"},
                      RefusalCase{"HomeFolder",
                                  [](BackupTest& t) {
                                      const fs::path home = t.appdata().parent_path() / "home";
                                      fs::create_directories(home);
                                      qputenv("HOME", QByteArray::fromStdString(home.string()));
                                      return home;
                                  },
                                  "is the home folder"},
                      RefusalCase{"HoldsTheDatabase", [](BackupTest& t) { return t.appdata() / "database"; },
                                  "holds the database file"},
                      RefusalCase{"HoldsTheSets", [](BackupTest& t) { return t.backups(); },
                                  "holds the backups folder"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Daily schedule

// The entry runs, through /bin/sh as cron would (after cron's own "\%" step), exactly the program with
// exactly these arguments in exactly this folder, whatever blanks, quotes and "%" the paths hold.
TEST_F(BackupTest, CronEntryQuotesEveryPathForTheShell)
{
    const fs::path work = m_dir / "work dir 'quoted' 100%";
    const fs::path program_dir = m_dir / "prog 50% 'x'";
    const fs::path sets = m_dir / "sets o'clock %d";
    fs::create_directories(work);
    write_text_file(program_dir / "quillbox",
                    "#!/bin/sh\npwd > \"$OUT\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$OUT\"; done\n");
    fs::permissions(program_dir / "quillbox", fs::perms::owner_all);

    const std::string entry = backup_cron_entry("07:05", work, program_dir / "quillbox", sets, 14);
    ASSERT_TRUE(entry.starts_with("5 7 * * * cd '")) << entry;
    EXPECT_EQ(entry.find('\n'), std::string::npos);
    for (std::size_t at = entry.find('%'); at != std::string::npos; at = entry.find('%', at + 1))
        EXPECT_EQ(entry[at - 1], '\\') << entry;

    QString command = QString::fromStdString(entry.substr(std::string("5 7 * * * ").size()));
    command.replace("\\%", "%");
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("OUT", QString::fromStdString((m_dir / "out.txt").string()));
    shell.setProcessEnvironment(env);
    shell.start("/bin/sh", {"-c", command});
    ASSERT_TRUE(shell.waitForFinished(10000));
    EXPECT_EQ(read_text_file(m_dir / "out.txt"), work.string() + "\n[--run-backup]\n[--backup-dir]\n[" +
                                                     sets.string() + "]\n[--retention-days]\n[14]\n");

    EXPECT_THROW(backup_cron_entry("07:05", m_dir / "line\nbreak", program_dir / "quillbox", std::nullopt, 30),
                 std::invalid_argument);
    EXPECT_THROW(backup_cron_entry("24:00", work, program_dir / "quillbox", std::nullopt, 30), std::invalid_argument);
}

TEST_F(BackupTest, RegistrationReplacesTheEarlierEntryAndKeepsOtherLines)
{
    const CrontabStub crontab(m_dir / "bin");
    const std::string own = "MAILTO=me@example.org\n# nightly\n30 1 * * * /usr/bin/true 'a b'\n";
    crontab.set_table(own);

    EXPECT_TRUE(setup_scheduled_backup());
    EXPECT_TRUE(setup_scheduled_backup(backups(), 7, "21:45"));

    const std::string entry = backup_cron_entry("21:45", m_dir.path(), m_dir / "program" / "quillbox", backups(), 7);
    EXPECT_EQ(crontab.table(), own + "\n# Quillbox Daily Backup\n" + entry + "\n");
    const std::string table_file = (m_dir / "program" / "temp_crontab").string();
    EXPECT_EQ(crontab.args(), "-l\n" + table_file + "\n-l\n" + table_file + "\n");
    EXPECT_EQ(crontab.stdin_text(), "");
    EXPECT_FALSE(fs::exists(table_file));
}

TEST_F(BackupTest, RegistrationWithoutATableStartsOne)
{
    const CrontabStub crontab(m_dir / "bin");
    ASSERT_TRUE(setup_scheduled_backup());
    EXPECT_EQ(crontab.table(), "\n# Quillbox Daily Backup\n" +
                                   backup_cron_entry("03:00", m_dir.path(), m_dir / "program" / "quillbox",
                                                     std::nullopt, 30) +
                                   "\n");
}

TEST_F(BackupTest, RegistrationFailuresLeaveTheTableAlone)
{
    {
        const CrontabStub nothing(m_dir / "empty-bin", /*present=*/false);
        const ResultPair result = register_daily_backup();
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, "the crontab command was not found on the PATH");
        EXPECT_FALSE(setup_scheduled_backup());
    }
    const CrontabStub crontab(m_dir / "bin");
    crontab.set_table("0 1 * * * keep\n");
    crontab.fail_with("crontab: cannot read the table");
    const ResultPair result = register_daily_backup();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "crontab -l failed: crontab: cannot read the table");
    EXPECT_EQ(crontab.args(), "-l\n");
    EXPECT_EQ(crontab.table(), "0 1 * * * keep\n");
}

// ---- The scheduled runner

TEST_F(BackupTest, RunnerMakesASetCleansUpAndReportsItsOutcome)
{
    add_documents({"DOC-1"});
    write_text_file(backups() / "db_backup_ancient.db", "old");
    set_age(backups() / "db_backup_ancient.db", "40 days ago");

    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_scheduled_backup(backups(), 30, out, err), 0) << err.str();
    const QString printed = QString::fromStdString(out.str());
    EXPECT_TRUE(QRegularExpression("^Starting backup at \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n"
                                   "Backup completed: \\{\"timestamp\":\"\\d{8}_\\d{6}\",\"database\":\"db_backup_"
                                   "[0-9_]+\\.db\",\"documents\":\"docs_backup_[0-9_]+\\.zip\"\\}\n$")
                    .match(printed)
                    .hasMatch())
        << out.str();
    EXPECT_FALSE(fs::exists(backups() / "db_backup_ancient.db"));
    EXPECT_EQ(files_named(backups(), "^backup_info_").size(), 1u);

    write_text_file(db_path(), "this is no database, so the copy fails and the run must say so");
    EXPECT_EQ(run_scheduled_backup(backups(), 30, out, err), 1);
    write_text_file(m_dir / "blocked", "");
    EXPECT_EQ(run_scheduled_backup(m_dir / "blocked" / "sets", 30, out, err), 1);
    EXPECT_NE(err.str().find("Backup failed: "), std::string::npos);
}
