// A user's road through a change of the Storage Directory and of the storage method: the documents
// stored before stay reachable through every feature that opens a document's file (the View and Search
// tabs' open path, the web API, previews and downloads, the export), while a row naming a file outside
// every folder the store stored into still serves nothing.
#include "store/backup_manager.h"
#include "store/document_db.h"
#include "store/export_manager.h"
#include "store/paths.h"
#include "store/settings_file.h"
#include "tests/support/temp_folder.h"
#include "webserver/web_upload_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iterator>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::string streamed(const WebReply& reply)
{
    if (!reply.stream)
        return reply.body;
    std::ostringstream bytes;
    bytes << reply.stream->rdbuf();
    return bytes.str();
}

class StorageFolderChange : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_appdata_base(m_dir / "appdata");
        set_program_folder(m_dir / "program");
        web_upload_server::load_module();
    }

    // What File > Settings writes on Save: the five keys, the other four as they were.
    void save_settings(const std::string& storage_method, const std::string& storage_directory)
    {
        json settings = default_settings();
        settings["storage_method"] = storage_method;
        settings["storage_directory"] = storage_directory;
        write_json_file_atomically(m_dir / "settings.json", settings);
    }

    // A document filed through the web upload, as a browser sends it; its id.
    std::int64_t upload(const std::string& file_name, const std::string& bytes)
    {
        WebUploadHandler handler(WebStores::on_file(web_upload_server::database_path()), 1234);
        const fs::path part = m_dir / "part";
        write_text_file(part, bytes);
        UploadForm form;
        for (const auto& [key, value] : {std::pair{"name", "Upload"}, {"category", "Other"}, {"date", "2025-01-02"}})
            form.parts.emplace(key, UploadPart{value, std::nullopt, {}});
        form.parts.emplace("file", UploadPart{{}, file_name, part});
        const WebReply reply = handler._handle_upload(form);
        EXPECT_EQ(reply.status, 200) << reply.body;
        const std::int64_t id = json::parse(reply.body)["document_id"];
        m_bytes[id] = bytes;
        return id;
    }

    // A document filed through a store object, as the capture tab and the imports do; its id.
    std::int64_t add(const std::string& control_number, const std::string& file_name, const std::string& bytes)
    {
        const fs::path source = m_dir / "sources" / file_name;
        write_text_file(source, bytes);
        const auto id = DocumentDatabase().add_document("Doc " + control_number, control_number, "Other", "2025-01-02",
                                                        source.string());
        EXPECT_TRUE(id) << control_number;
        m_bytes[id.value_or(0)] = bytes;
        return id.value_or(0);
    }

    // Every document filed so far, through store objects and a web server built now, as after a restart.
    void expect_every_document_reachable()
    {
        DocumentDatabase store;
        WebUploadHandler web(WebStores::on_file(web_upload_server::database_path()), 1234);
        std::vector<DocumentRecord> records;
        for (const auto& [id, bytes] : m_bytes) {
            const std::string doc = std::to_string(id);
            SCOPED_TRACE("document " + doc);
            const auto keyed = store.get_document_by_id(id);
            ASSERT_TRUE(keyed);
            const auto record = store.get_document_by_control_number((*keyed)["control_number"]);
            ASSERT_TRUE(record);
            records.push_back(*record);

            // The View and Search tabs open, print and mail what this gives.
            const auto opened = store.resolve_document_file(record->file_path);
            ASSERT_TRUE(opened) << record->file_path;
            EXPECT_EQ(read_text_file(*opened), bytes);

            // The web server serves files from folders only, never the database's own (BLOB) documents.
            if (!fs::path(record->file_path).is_absolute())
                continue;
            const WebReply details = web.do_GET("/api/document/" + doc);
            EXPECT_EQ(details.status, 200) << details.body;
            for (const std::string& target : {"/download/" + doc, "/document/" + doc + "/preview"}) {
                const WebReply file = web.do_GET(target);
                EXPECT_EQ(file.status, 200) << target;
                EXPECT_EQ(streamed(file), bytes) << target;
            }
        }

        const fs::path export_path = m_dir / ("export" + std::to_string(++m_exports));
        ExportManager exporter(&store);
        const fs::path folder = exporter.export_documents(records, export_path.string(), /*compress=*/false);
        EXPECT_EQ(exporter.exported_count(), records.size());
        const json metadata = json::parse(read_text_file(folder / "export_metadata.json"));
        ASSERT_EQ(metadata.size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(metadata[i]["control_number"], records[i].control_number);
            EXPECT_EQ(read_text_file(metadata[i]["exported_path"].get<std::string>()),
                      m_bytes[records[i].id]);
        }
    }

    TempFolder m_dir;
    ScopedWorkingDirectory m_cwd{m_dir.path()};
    std::map<std::int64_t, std::string> m_bytes;  // what each document's file holds
    int m_exports = 0;
};

}  // namespace

TEST_F(StorageFolderChange, EarlierDocumentsStayReachableAndRowsNamingOtherFilesDoNot)
{
    // With the default settings, into ~/.quillbox/images.
    upload("scan.pdf", "%PDF uploaded");
    add("CAP-1", "page.png", "captured page");
    expect_every_document_reachable();

    // File > Settings points the Storage Directory at a new folder; the program starts again.
    save_settings("filesystem", "scans2025");
    expect_every_document_reachable();
    add("CAP-2", "new.png", "in the new folder");
    EXPECT_EQ(fs::path(DocumentDatabase().get_document_by_control_number("CAP-2")->file_path).parent_path(),
              m_dir / "appdata" / "scans2025");
    expect_every_document_reachable();

    // Then to the database, with yet another folder named: the files of both folders stay reachable.
    save_settings("database", "archive");
    add("BLOB-1", "blob.pdf", "kept in the database");
    expect_every_document_reachable();
    // And back to a folder.
    save_settings("filesystem", "archive");
    add("CAP-3", "last.png", "in the last folder");
    expect_every_document_reachable();

    // A row naming a file no store stored (a restored or hand-edited database) serves nothing.
    const std::int64_t stray = add("STRAY-1", "stray.png", "stray");
    m_bytes.erase(stray);
    write_text_file(m_dir / "outside" / "secret.txt", "secret");
    for (const fs::path& named : {fs::path("/etc/passwd"), m_dir / "outside" / "secret.txt",
                                  m_dir / "appdata" / "images" / ".." / ".." / "outside" / "secret.txt"}) {
        SCOPED_TRACE(named.string());
        SQLite::Database db(web_upload_server::database_path(), SQLite::OPEN_READWRITE);
        SQLite::Statement update(db, "UPDATE documents SET file_path = ? WHERE control_number = 'STRAY-1'");
        update.bind(1, named.string());
        update.exec();
        DocumentDatabase store;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(store.resolve_document_file(named.string()));
        WebUploadHandler web(WebStores::on_file(web_upload_server::database_path()), 1234);
        EXPECT_EQ(web.do_GET("/api/document/" + std::to_string(stray)).status, 404);
        EXPECT_EQ(web.do_GET("/download/" + std::to_string(stray)).status, 404);
        EXPECT_EQ(web.do_GET("/document/" + std::to_string(stray) + "/preview").status, 404);
        ExportManager exporter(&store);
        exporter.export_documents({*store.get_document_by_control_number("STRAY-1")}, (m_dir / "stray").string(), false);
        EXPECT_EQ(exporter.exported_count(), 0u);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Refused to open " + named.string()), std::string::npos);
    }
    expect_every_document_reachable();
}

// The same road, then the nightly backup as the user's crontab runs it, a lost disk and a restore: every
// document of every folder comes back where its row expects it.
TEST_F(StorageFolderChange, ABackupHoldsEveryFolderAndARestorePutsEachFileBack)
{
    upload("scan.pdf", "%PDF uploaded");
    add("CAP-1", "page.png", "captured page");
    save_settings("filesystem", "scans2025");
    add("CAP-2", "new.png", "in the new folder");
    save_settings("database", "archive");
    add("BLOB-1", "blob.pdf", "kept in the database");
    save_settings("filesystem", "archive");
    add("CAP-3", "last.png", "in the last folder");

    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(run_scheduled_backup(m_dir / "sets", 30, out, err), 0) << err.str();
    EXPECT_NE(out.str().find("Backup completed: "), std::string::npos) << out.str();

    // A document filed after the backup, then every file lost.
    const std::int64_t later = add("CAP-4", "later.png", "after the backup");
    m_bytes.erase(later);
    DocumentDatabase store;
    for (const DocumentRecord& record : store.get_all_documents()) {
        if (fs::path(record.file_path).is_absolute()) {
            ASSERT_TRUE(fs::remove(record.file_path)) << record.file_path;
        }
    }

    BackupManager manager(m_dir / "sets");
    const auto sets = manager.list_available_backups();
    ASSERT_EQ(sets.size(), 1u);
    const ResultPair restored = manager.restore_backup(sets[0]["timestamp"]);
    ASSERT_TRUE(restored.ok) << restored.message;
    EXPECT_EQ(manager.last_restore_skipped(), std::vector<std::string>{});
    EXPECT_FALSE(DocumentDatabase().get_document_by_control_number("CAP-4"));
    expect_every_document_reachable();
}
