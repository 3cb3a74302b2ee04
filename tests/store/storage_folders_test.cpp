/*
 * Tests the record of storage folders kept in storage_folders_file(). record_storage_folder
 * appends a folder, resolved through links and dot segments, to a JSON list.
 * trusted_storage_folders lists the current folder first, then each absolute recorded folder, then
 * appdata()/images, without repeats. A record that cannot be read is left as it is: recording into
 * it throws, and trusting falls back to the current and default folders with a printed error.
 * Further tests check that concurrent processes lose no folder, and that storing a document
 * records its folder so the file still resolves after the Storage Directory changes.
 */
#include "store/document_batch.h"
#include "store/storage_folders.h"
#include "store_fixture.h"

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The temp folder as the store resolves it, should the system's temp folder lie behind a link.
fs::path real_path(const fs::path& path)
{
    // weakly_canonical also works for folders that do not exist yet, such as current and b below.
    return fs::weakly_canonical(path);
}

std::string record_text()
{
    // Empty text when no record has been written yet.
    return fs::exists(storage_folders_file()) ? read_text_file(storage_folders_file()) : std::string();
}

}  // namespace

TEST_F(StoreTest, TrustedFoldersListTheCurrentOneFirstThenTheRecordThenTheDefault)
{
    fs::create_directories(m_dir / "real");
    // link leads to real, so recording link must store real.
    fs::create_symlink(m_dir / "real", m_dir / "link");
    record_storage_folder(m_dir / "b");
    record_storage_folder(m_dir / "link/");  // recorded as the folder it leads to
    // x/../b/ names b again and must not add a second entry.
    record_storage_folder(m_dir / "x" / ".." / "b" / "");
    // The default folder recorded as well; it is still listed only once, last.
    record_storage_folder(appdata() / "images");
    const fs::path root = real_path(m_dir.path());
    // current comes first although it was never recorded, then b, real and the default, in that
    // order.
    EXPECT_EQ(trusted_storage_folders(m_dir / "current"),
              (std::vector<fs::path>{root / "current", root / "b", root / "real", root / "appdata" / "images"}));
    // The current folder is not listed twice when it is recorded too; the default always is listed.
    fs::remove(storage_folders_file());
    record_storage_folder(m_dir / "b");
    // With or without a trailing slash, b as the current folder is not repeated from the record.
    EXPECT_EQ(trusted_storage_folders(m_dir / "b" / ""), (std::vector<fs::path>{root / "b", root / "appdata" / "images"}));

    // A hand-edited record: what names no absolute folder is passed over, and kept when a folder is added.
    write_text_file(storage_folders_file(), R"(["relative/x", 5, ")" + (root / "abs").string() + R"(/"])");
    EXPECT_EQ(trusted_storage_folders(m_dir / "c"),
              (std::vector<fs::path>{root / "c", root / "abs", root / "appdata" / "images"}));
    record_storage_folder(m_dir / "d");
    // Adding d keeps the unusable entries and the slash exactly as written and appends d.
    EXPECT_EQ(nlohmann::json::parse(record_text()),
              nlohmann::json::parse(R"(["relative/x", 5, ")" + (root / "abs").string() + R"(/", ")" +
                                    (root / "d").string() + R"("])"));
}

TEST_F(StoreTest, AnUnreadableRecordIsLeftAsItIsAndTrustsOnlyTheCurrentAndDefaultFolders)
{
    // Unterminated JSON and a JSON object instead of a list both count as unreadable.
    for (const std::string broken : {"[\"unterminated", "{\"not\": \"a list\"}"}) {
        write_text_file(storage_folders_file(), broken);
        EXPECT_THROW(record_storage_folder(m_dir / "new"), std::runtime_error) << broken;
        // Recording refused rather than replacing the record, which stays byte for byte.
        EXPECT_EQ(record_text(), broken);
        testing::internal::CaptureStdout();
        EXPECT_EQ(trusted_storage_folders(m_dir / "c"),
                  (std::vector<fs::path>{real_path(m_dir / "c"), real_path(appdata() / "images")}));
        // The reason is printed on standard output, naming the record's path.
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Error reading the storage folders: the record of "
                                                              "storage folders " + storage_folders_file().string() +
                                                              " cannot be read"),
                  std::string::npos);
    }
}

TEST_F(StoreTest, ProcessesRecordingAtOnceLoseNoFolder)
{
    constexpr int kProcesses = 8;
    constexpr int kFoldersEach = 25;
    // A pipe as a start gate: each child blocks in read until every write end is closed, and then
    // all children see end of file at once.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // Each child records its 25 folders and reports any exception through its exit code; _exit
        // leaves without running the test framework's exit handlers in the child.
        if (child == 0) {
            ::close(go[1]);
            char byte;
            (void)!::read(go[0], &byte, 1);  // all start together, when the parent closes its end
            int code = 0;
            for (int k = 0; k < kFoldersEach; ++k) {
                try {
                    record_storage_folder(m_dir / ("p" + std::to_string(p) + "_" + std::to_string(k)));
                } catch (...) {
                    code = 1;
                }
            }
            ::_exit(code);
        }
        children.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<fs::path> trusted = trusted_storage_folders(appdata() / "images");
    // 8 × 25 = 200 recorded folders plus the current folder appdata()/images, which is also the
    // default and is listed once: 201.
    EXPECT_EQ(trusted.size(), std::size_t{kProcesses * kFoldersEach + 1});
    for (int p = 0; p < kProcesses; ++p)
        for (int k = 0; k < kFoldersEach; ++k)
            EXPECT_NE(std::find(trusted.begin(), trusted.end(),
                                real_path(m_dir / ("p" + std::to_string(p) + "_" + std::to_string(k)))),
                      trusted.end())
                << p << "_" << k;
}

// Each way the store puts a file into its folder records the folder, so changing the Storage Directory
// afterwards keeps the file reachable.
TEST_F(StoreTest, EveryWayOfStoringRecordsItsFolderForLaterStores)
{
    // Both ways store W1 with the content "content" into the current storage folder.
    const struct {
        const char* way;
        std::function<void(DocumentDatabase&)> store;
    } ways[] = {
        {"add_document",
         [&](DocumentDatabase& db) { ASSERT_TRUE(db.add_document("n", "W1", "Other", "d", source_file("a.pdf").string())); }},
        {"batch",
         [&](DocumentDatabase& db) {
             DocumentBatch batch(db);
             batch.stage({.name = "n", .control_number = "W1", .category = "Other", .date = "d", .file_path = "",
                          .document_type = "pdf"},
                         ".pdf", "content");
             // commit gives one result per staged document, and the first must hold a value.
             ASSERT_EQ(batch.commit().at(0).has_value(), true);
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        // Each round starts from default settings and ends by deleting W1 and the record.
        write_settings(default_settings());
        open_store();  // the record exists, naming the default folder only
        write_settings({{"storage_directory", "first"}});
        way.store(*open_store());
        const std::string stored = open_store()->get_document_by_control_number("W1")->file_path;
        // The file lands in appdata()/first, the folder named when it was stored.
        EXPECT_EQ(fs::path(stored).parent_path(), appdata() / "first");

        write_settings({{"storage_directory", "second"}});
        auto later = open_store();
        // The new current folder first, then the record's default and first, in the order they
        // were recorded.
        EXPECT_EQ(later->storage_folders(), (std::vector<fs::path>{real_path(appdata() / "second"),
                                                                   real_path(appdata() / "images"),
                                                                   real_path(appdata() / "first")}));
        // The stored path still resolves, although first is no longer the current folder.
        const auto resolved = later->resolve_document_file(stored);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(read_text_file(*resolved), "content");

        ASSERT_TRUE(later->delete_document("W1"));
        // Removed so the next way starts with a record that lacks first.
        fs::remove(storage_folders_file());
    }
}

TEST_F(StoreTest, AnInstallationFromBeforeTheRecordKeepsItsCurrentFolder)
{
    write_settings({{"storage_directory", "scans"}});
    ASSERT_TRUE(open_store()->add_document("Old", "OLD-1", "Other", "d", source_file("old.png").string()));
    const std::string stored = open_store()->get_document_by_control_number("OLD-1")->file_path;
    // An earlier version kept no record.
    fs::remove(storage_folders_file());

    // The first store built afterwards, whatever it does, notes the folder its settings name.
    open_store();
    write_settings({{"storage_directory", "scans2"}});
    const auto resolved = open_store()->resolve_document_file(stored);
    ASSERT_TRUE(resolved);
    // The file is found under scans, which the store opened before the settings change had
    // recorded, and its name is the control number with the source file's extension.
    EXPECT_EQ(*resolved, real_path(appdata() / "scans" / "OLD-1.png"));
}
