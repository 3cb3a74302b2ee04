// The request-handling layer on its own, without a socket.
#include "store/document_db.h"
#include "store/paths.h"
#include "tests/support/temp_folder.h"
#include "webserver/web_upload_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <regex>

namespace {

// A temp working directory holding the per-user and program folders, as each handler test needs.
class HandlerFolders {
public:
    HandlerFolders()
    {
        // Both setters are process-wide, so each HandlerFolders points them into its own temp
        // folder.
        set_appdata_base(m_dir / "appdata");
        set_program_folder(m_dir / "program");
    }
    const std::filesystem::path& path() const { return m_dir.path(); }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return m_dir / child; }
    std::filesystem::path db_file() const { return m_dir / "appdata" / "database" / "documents.db"; }

private:
    TempFolder m_dir;
    // Declared after m_dir, so the working directory changes only once the folder exists and
    // changes back before it is removed.
    ScopedWorkingDirectory m_cwd{m_dir.path()};
};

// An upload of a PDF as a browser sends it: the three required fields and `part` (written here) as
// scan.pdf.
UploadForm scan_form(const std::filesystem::path& part)
{
    write_text_file(part, "%PDF");
    UploadForm form;
    // Text fields carry a value with no file name and no file.
    for (const auto& [key, value] : {std::pair{"name", "Scan"}, {"category", "Other"}, {"date", "2024-01-01"}})
        form.parts.emplace(key, UploadPart{value, std::nullopt, {}});
    // The file part has a name and a path on disk but no value.
    form.parts.emplace("file", UploadPart{{}, "scan.pdf", part});
    return form;
}

}  // namespace

TEST(WebUploadHandler, DocumentsStoredInTheDatabaseHaveNoFileHere)
{
    HandlerFolders dir;
    std::filesystem::create_directories(dir / "appdata" / "database");
    // settings.json goes in the working directory, where this test expects the handler to pick up
    // the database storage method.
    write_text_file(dir / "settings.json", R"({"storage_method": "database"})");
    write_text_file(dir / "source.pdf", "%PDF blob");
    DocumentDatabase db(dir.db_file());
    NewDocumentOptions options;
    options.image_data = DocumentContent(dir / "source.pdf");
    const auto id = db.add_document("Blob", "DOC-0000000B", "Other", "2024-01-01", "source.pdf", options);
    ASSERT_TRUE(id);

    // The handler is built with the database and a port number but no socket; do_GET takes a
    // target and returns the reply directly.
    WebUploadHandler handler(db, 1234);
    const std::string doc = std::to_string(*id);
    const WebReply details = handler.do_GET("/api/document/" + doc);
    EXPECT_EQ(details.status, 404);
    // The JSON answer still names the file the document would have, its control number plus the
    // source's extension.
    EXPECT_EQ(details.body,
              R"({"success":false,"error":"Document file not found on server","file_path":"DOC-0000000B.pdf"})");
    // Preview and download answer with a bare 404 and an error message, not with JSON.
    for (const std::string& target : {"/document/" + doc + "/preview", "/download/" + doc}) {
        const WebReply reply = handler.do_GET(target);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.error_message.value_or(""), "File Not Found") << target;
    }
    // The misses leave the handler working.
    EXPECT_EQ(handler.do_GET("/api/status").status, 200);
}

TEST(WebUploadHandler, AnUploadFindingEveryStoreTakenIsTurnedAwayAtOnce)
{
    HandlerFolders dir;
    DocumentDatabase db(dir.db_file());
    // One pool fills both reading slots of WebStores and a second pool the writing slot, so only
    // writing can be exhausted here.
    const auto reading = std::make_shared<StorePool>(db);
    const auto writing = std::make_shared<StorePool>(db);
    WebUploadHandler handler(WebStores{reading, reading, writing}, 1234);
    const auto upload = [&] {
        // Each call rewrites the same part file.
        const UploadForm form = scan_form(dir / "part");
        // The form is copied into the task so it outlives this lambda; the handler is taken by
        // reference and outlives every future, since each one is waited on in the test.
        return std::async(std::launch::async, [&handler, form] { return handler._handle_upload(form); });
    };
    std::future<WebReply> busy;
    {
        // Every store for writing is lent (to uploads waiting for another program's lock, say).
        const StorePool::Lease taken = writing->borrow();
        // With the lease held until the end of this block, the upload has to answer within the
        // five-second wait and not block on the pool.
        busy = upload();
        ASSERT_EQ(busy.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "it waited for a store";
        const WebReply reply = busy.get();
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(nlohmann::json::parse(reply.body)["success"], false);
        // Reading requests still answer while every writing store is lent.
        EXPECT_EQ(handler.do_GET("/api/status").status, 200);
    }
    // The lease is back in the pool once the block ends, so the same upload now succeeds.
    EXPECT_EQ(upload().get().status, 200);
}

// The amounts of the listing's bounds are read as the rows' amounts are; a bound that is no number is
// answered with a message, never with an empty list.
TEST(WebUploadHandler, AmountBoundsWithCurrencySignsAndCommasAreNumbers)
{
    HandlerFolders dir;
    DocumentDatabase db(dir.db_file());
    write_text_file(dir / "a.pdf", "%PDF");
    for (const auto& [control_number, total] : {std::pair{"T-1", "$150.00"}, {"T-2", "99.99"}, {"T-3", "1,234.50"}})
        ASSERT_TRUE(db.add_document("n", control_number, "Other", "2024-01-01", (dir / "a.pdf").string(),
                                    {.total_amount = total}));
    WebUploadHandler handler(db, 1234);
    const struct {
        const char* query;
        int status;
        std::string answer;  // the control numbers listed, or the error
    } cases[] = {
        {"maxTotal=$100", 200, "T-2"},
        {"minTotal=%24100", 200, "T-1 T-3"},
        {"minTotal=1,000", 200, "T-3"},
        {"minTotal=100", 200, "T-1 T-3"},
        {"minTotal=+100+&maxTotal=$1,234.50", 200, "T-1 T-3"},
        {"minTotal=abc", 400, R"(minTotal must be a number, not "abc")"},
        {"minTotal=1&maxTotal=1.2.3", 400, R"(maxTotal must be a number, not "1.2.3")"},
    };
    for (const auto& c : cases) {
        const WebReply reply = handler.do_GET(std::string("/api/documents?") + c.query);
        EXPECT_EQ(reply.status, c.status) << c.query;
        const nlohmann::json body = nlohmann::json::parse(reply.body);
        std::string answer;
        if (c.status == 200) {
            // The joined string uses single spaces so it can be compared with the table's answers.
            for (auto it = body["data"].rbegin(); it != body["data"].rend(); ++it)  // oldest first
                answer += (answer.empty() ? "" : " ") + (*it)["control_number"].get<std::string>();
        } else {
            EXPECT_EQ(body["success"], false) << c.query;
            answer = body["error"];
        }
        EXPECT_EQ(answer, c.answer) << c.query;
    }
}

// An add the store refuses is answered with its reason; here another writer took the upload's control
// number between the store's check and its insert.
TEST(WebUploadHandler, ARefusedUploadAnswersWhy)
{
    HandlerFolders dir;
    DocumentDatabase db(dir.db_file());
    // A second connection to the same file installs the trigger; for a row named "Scan", as
    // scan_form sends, it first inserts another row with the same control number, so the real
    // insert collides.
    SQLite::Database(db.db_file(), SQLite::OPEN_READWRITE)
        .exec("CREATE TRIGGER other_writer BEFORE INSERT ON documents WHEN NEW.name = 'Scan' BEGIN "
              "INSERT INTO documents (name, control_number, category, date, file_path, created_at) "
              "VALUES ('Other', NEW.control_number, 'Other', 'd', 'f', 't'); END");
    WebUploadHandler handler(db, 1234);
    const UploadForm form = scan_form(dir / "part");

    // Stdout is captured so the logged error can be checked against the reason in the reply.
    testing::internal::CaptureStdout();
    const WebReply reply = handler._handle_upload(form);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.status, 500);
    const std::string error = nlohmann::json::parse(reply.body)["error"];
    const std::string prefix = "Failed to save document: ";
    // rfind(prefix, 0) == 0 tests that the error starts with the prefix.
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    const std::string reason = error.substr(prefix.size());
    EXPECT_TRUE(std::regex_match(reason, std::regex("control number DOC-[0-9A-F]{8} is already in use"))) << reason;
    EXPECT_NE(out.find("Error saving document: " + reason + "\n"), std::string::npos) << out;
    // Neither the trigger's row nor the upload's stays, and no image file is left behind.
    EXPECT_TRUE(db.get_all_documents().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir / "appdata" / "images"));
}
