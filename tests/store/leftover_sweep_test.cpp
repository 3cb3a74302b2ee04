// What a killed writer leaves behind, and a database file that is write-protected at start.
#include "store/store_files.h"
#include "tests/store/store_fixture.h"
#include "tests/support/write_protect.h"

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The id of a process that has ended (and been reaped), so nobody runs under it for now.
pid_t gone_pid()
{
    // Once waitpid reaps the child, its id is free, so no process runs under it unless the system
    // hands the id out again.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A child that has ended but is not collected until the object goes: a zombie, which kill() still finds.
class Zombie {
public:
    // waitid with WNOWAIT waits for the exit but leaves the child uncollected, so its id stays in
    // use until the destructor's waitpid reaps it.
    Zombie() : m_pid(::fork())
    {
        if (m_pid == 0)
            ::_exit(0);
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);  // ended, left uncollected
    }
    ~Zombie() { ::waitpid(m_pid, nullptr, 0); }
    Zombie(const Zombie&) = delete;
    Zombie& operator=(const Zombie&) = delete;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

// Sorted, so listings compare equal whatever order the directory returns.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(StoreTest, OnlyTemporariesOfGoneOrDayOldWritersAreSwept)
{
    const fs::path folder = m_dir / "storage";
    const std::string gone = std::to_string(gone_pid());
    const std::string alive = std::to_string(::getpid());
    const Zombie killed_writer;
    const std::string zombie = std::to_string(killed_writer.pid());
    for (const std::string& name : std::vector<std::string>{".DOC-1.pdf." + gone + ".a1B2c3", ".upload." + gone + ".Zz9Yy8",
                                   ".DOC-7.pdf." + zombie + ".k3J4l5",
                                   ".DOC-2.pdf." + alive + ".a1B2c3", ".DOC-3.pdf." + alive + ".q0W9e8",
                                   std::string("DOC-4.pdf"), std::string(".hidden"), ".DOC-5.pdf." + gone + ".toolong7", "DOC-6.pdf." + gone + ".a1B2c3"})
        write_text_file(folder / name, "x");
    // A live id that old belongs to another process by now.
    fs::last_write_time(folder / (".DOC-3.pdf." + alive + ".q0W9e8"),
                        fs::file_time_type::clock::now() - std::chrono::hours(25));

    // Four names are removed. Two come from the reaped id, and one from the zombie, whose writer
    // has ended though its id can still be found. The fourth is the day-old name of a live id.
    // Kept are the recent name of a live id, a last part of eight characters where the others have
    // six, and names lacking either the leading dot or an id.
    const auto removed = store_files::remove_abandoned_temporaries(folder);
    EXPECT_EQ(removed.size(), 4u);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{".DOC-2.pdf." + alive + ".a1B2c3",
                                                          ".DOC-5.pdf." + gone + ".toolong7", ".hidden", "DOC-4.pdf",
                                                          "DOC-6.pdf." + gone + ".a1B2c3"}));
}

TEST_F(StoreTest, TheStoreSweepsItsStorageAndTemporaryFoldersAndKeepsCompleteFiles)
{
    auto store = open_store();
    const auto id = store->add_document("Kept", "DOC-1", "Invoice", "2024-01-01", source_file("a.pdf").string());
    ASSERT_TRUE(id);
    const fs::path storage = appdata() / "images";
    write_text_file(storage / "DOC-9.pdf", "complete, but no row names it");
    write_text_file(storage / (".DOC-8.pdf." + std::to_string(gone_pid()) + ".a1B2c3"), "half");
    write_text_file(private_temp_folder() / (".upload." + std::to_string(gone_pid()) + ".a1B2c3"), "half");

    // One leftover is removed from the storage folder and one from the private temporary folder. A
    // complete file that no row names is not a temporary, so it stays.
    const LeftoverSweep sweep = store->sweep_leftovers();
    ASSERT_EQ(sweep.removed.size(), 2u);
    EXPECT_TRUE(fs::exists(storage / "DOC-9.pdf"));
    EXPECT_EQ(names_in(storage), (std::vector<std::string>{"DOC-1.pdf", "DOC-9.pdf"}));
}

TEST_F(StoreTest, AWriteProtectedDatabaseIsReopenedOnceItCanBeWrittenAgain)
{
    { auto schema = open_store(); }
    // The scoped store above has already created the database file and closed it again, so there
    // is a file to protect.
    WriteProtect protect(db_path());
    if (!protect.supported())
        GTEST_SKIP() << "cannot write-protect a file here";
    auto store = open_store();
    EXPECT_FALSE(store->database_writable());
    // The add is refused, and no copy of the source reaches the storage folder.
    EXPECT_FALSE(store->add_document("Refused", "DOC-1", "Invoice", "2024-01-01", source_file("a.pdf").string()));
    EXPECT_FALSE(fs::exists(appdata() / "images" / "DOC-1.pdf"));

    protect.release();
    // Once the file can be written again, the same store object accepts the next add, and
    // database_writable then reports true.
    EXPECT_TRUE(store->add_document("Stored", "DOC-2", "Invoice", "2024-01-01", source_file("b.pdf").string()));
    EXPECT_TRUE(store->database_writable());
    EXPECT_TRUE(store->get_document_by_control_number("DOC-2"));
}

}  // namespace
