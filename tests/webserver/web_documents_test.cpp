// Upload with keyword tags, the document list's filters and pages, details, previews, downloads, the log.
#include "tests/support/free_port.h"
#include "tests/webserver/web_fixture.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Items are in the order name, category, date, tags, description, file. Tests index them as [0]
// for the name and back() or [5] for the file. The file content converts from a char pointer, so
// it stops at the embedded zero and is just "file bytes".
httplib::MultipartFormDataItems upload_form(const std::string& tags, const std::string& description,
                                            const std::string& file_name = "scan.pdf")
{
    return {{"name", "Report", "", ""},          {"category", "Invoice", "", ""},
            {"date", "2024-03-14", "", ""},      {"tags", tags, "", ""},
            {"description", description, "", ""}, {"file", "file bytes\0\x01\xff", file_name, "application/pdf"}};
}

// A missing answer throws. A wrong status is a non-fatal failure, and the body is still parsed,
// which throws if it is not JSON.
json post_upload(httplib::Client& client, const httplib::MultipartFormDataItems& items, int expected_status)
{
    const auto res = client.Post("/api/upload", items);
    if (!res)
        throw std::runtime_error("no answer: " + httplib::to_string(res.error()));
    EXPECT_EQ(res->status, expected_status) << res->body;
    return json::parse(res->body);
}

// The typed tags "Invoice, urgent,," lose their empty pieces. Lowercased description keywords
// follow, with "from" and "for" dropped, and "invoice" is kept beside "Invoice" because the
// comparison is case sensitive.
TEST_F(WebServerFixture, UploadStoresTheDocumentWithTypedTagsThenKeywords)
{
    auto items = upload_form("Invoice, urgent,,", "Invoice from ACME for invoice services", "C:\\photos\\scan.JPG");
    // Restores the full 13 bytes, including the zero, that the form literal truncated.
    items[5].content = std::string("file bytes\0\x01\xff", 13);
    const json answer = post_upload(*client, items, 200);
    ASSERT_EQ(answer["success"], true);
    const std::string control_number = answer["control_number"];
    // A control number is "DOC-" plus eight uppercase hexadecimal digits.
    EXPECT_TRUE(std::regex_match(control_number, std::regex("DOC-[0-9A-F]{8}"))) << control_number;

    const auto record = db->get_document_by_control_number(control_number);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, answer["document_id"].get<std::int64_t>());
    EXPECT_EQ(record->tags.value_or(""), "Invoice, urgent, invoice, acme, services");
    EXPECT_EQ(record->summary.value_or(""), "Invoice from ACME for invoice services");
    EXPECT_EQ(record->document_type.value_or(""), "other");
    EXPECT_EQ(record->category, "Invoice");
    EXPECT_EQ(record->date, "2024-03-14");
    // The stored file is named after the control number. It keeps the extension's case, taken from
    // the last part of a backslash path.
    EXPECT_EQ(fs::path(record->file_path).filename().string(), control_number + ".JPG");
    EXPECT_EQ(read_text_file(record->file_path), std::string("file bytes\0\x01\xff", 13));
    // The temporary copy of the file part is gone.
    EXPECT_TRUE(fs::is_empty(private_temp_folder()));
}

TEST_F(WebServerFixture, UploadFieldRulesAndFailures)
{
    // No description: only the typed tags; neither: empty tags; no extension: ".png"; empty type kept.
    auto items = upload_form(" a , b ,a", "", "noextension");
    items.push_back({"document_type", "", "", ""});
    json answer = post_upload(*client, items, 200);
    auto record = db->get_document_by_control_number(answer["control_number"]);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->tags.value_or("?"), "a, b");
    EXPECT_EQ(record->document_type.value_or("?"), "");
    EXPECT_EQ(fs::path(record->file_path).extension(), ".png");

    // With no tags and no description, the stored tags are an empty string rather than absent.
    answer = post_upload(*client, upload_form("", ""), 200);
    EXPECT_EQ(db->get_document_by_control_number(answer["control_number"])->tags.value_or("?"), "");

    auto no_file = upload_form("", "");
    no_file.pop_back();
    no_file.erase(no_file.begin());  // a required field missing too: the absent file part decides
    EXPECT_EQ(post_upload(*client, no_file, 500)["error"], "Internal server error");

    auto unnamed_file = upload_form("", "");
    // A file part with an empty file name counts as a missing field (400), not as a server error.
    unnamed_file.back().filename = "";
    EXPECT_EQ(post_upload(*client, unnamed_file, 400)["error"], "Missing required fields");

    auto empty_name = upload_form("", "");
    empty_name[0].content = "";
    EXPECT_EQ(post_upload(*client, empty_name, 400)["error"], "Missing required fields");

    auto twice = upload_form("", "");
    // A repeated category field makes saving fail with 500.
    twice.push_back({"category", "Other", "", ""});
    EXPECT_EQ(post_upload(*client, twice, 500)["error"], "Failed to save document");

    // A body that is not multipart at all is a 500 "Internal server error".
    const auto not_multipart = client->Post("/api/upload", "name=x", "application/x-www-form-urlencoded");
    ASSERT_TRUE(not_multipart);
    EXPECT_EQ(not_multipart->status, 500);
    EXPECT_EQ(json::parse(not_multipart->body)["error"], "Internal server error");
    // Only the first two uploads succeeded, so no failed request left a record behind.
    EXPECT_EQ(db->get_all_documents().size(), 2u);
}

// Forms as other clients write them: the media type and parameter names in any case, a quoted
// boundary, parameters in any order and ones the reader does not know.
TEST_F(WebServerFixture, UploadReadsFormsInEveryWrittenForm)
{
    const struct {
        const char* what;
        std::string content_type;
        std::string boundary;
        std::string file_disposition;
        std::string stored_extension;
    } cases[] = {
        {"as browsers write it", "multipart/form-data; boundary=XyZ", "XyZ",
         "form-data; name=\"file\"; filename=\"scan.pdf\"", ".pdf"},
        {"media type and parameter in mixed case", "Multipart/Form-Data; Boundary=XyZ", "XyZ",
         "form-data; name=\"file\"; filename=\"scan.pdf\"", ".pdf"},
        {"upper case, no blank", "MULTIPART/FORM-DATA;BOUNDARY=XyZ", "XyZ",
         "form-data; name=\"file\"; filename=\"scan.pdf\"", ".pdf"},
        {"quoted boundary with blank and colon", "multipart/form-data; boundary=\"a:b c=d\"", "a:b c=d",
         "form-data; name=\"file\"; filename=\"scan.pdf\"", ".pdf"},
        {"boundary after another parameter", "multipart/form-data; charset=utf-8; boundary=XyZ", "XyZ",
         "form-data; name=\"file\"; filename=\"scan.pdf\"", ".pdf"},
        {"filename before name", "multipart/form-data; boundary=XyZ", "XyZ",
         "form-data; filename=\"scan.tif\"; name=\"file\"", ".tif"},
        {"parameter names in mixed case", "multipart/form-data; boundary=XyZ", "XyZ",
         "Form-Data; Name=\"file\"; FILENAME=\"scan.gif\"", ".gif"},
        {"unknown parameter between", "multipart/form-data; boundary=XyZ", "XyZ",
         "form-data; name=\"file\"; size=13; filename=\"scan.bmp\"; creation-date=\"x\"", ".bmp"},
        {"tokens unquoted", "multipart/form-data; boundary=XyZ", "XyZ", "form-data; filename=scan.jpg; name=file",
         ".jpg"},
        {"semicolon inside the quoted file name", "multipart/form-data; boundary=XyZ", "XyZ",
         "form-data; name=\"file\"; filename=\"a;name=x.png\"", ".png"},
    };
    for (const auto& c : cases) {
        // Every text field's header is written in lower case with NAME in capitals, so each case
        // also checks case-insensitive header and parameter names.
        const std::string& b = c.boundary;
        const auto field = [&](const std::string& name, const std::string& value) {
            return "--" + b + "\r\ncontent-disposition: form-data; NAME=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        };
        // Three text fields, then the file part with a mixed-case Content-Type, and finally the
        // closing boundary "--" + b + "--".
        const std::string body = field("name", c.what) + field("category", "Invoice") + field("date", "2024-03-14") +
                                 "--" + b + "\r\nContent-Disposition: " + c.file_disposition +
                                 "\r\nContent-Type: Application/Octet-Stream\r\n\r\nfile bytes\r\n--" + b + "--\r\n";
        // The raw body is posted with the case's own content type, so the server has to find the
        // boundary itself.
        const auto res = client->Post("/api/upload", body, c.content_type);
        ASSERT_TRUE(res) << c.what;
        ASSERT_EQ(res->status, 200) << c.what << ": " << res->body;
        const auto record = db->get_document_by_control_number(json::parse(res->body)["control_number"]);
        ASSERT_TRUE(record) << c.what;
        EXPECT_EQ(record->name, c.what);
        EXPECT_EQ(record->category, "Invoice") << c.what;
        // The extension comes from the filename parameter. "a;name=x.png" gives ".png", so a
        // semicolon inside quotes does not split parameters.
        EXPECT_EQ(fs::path(record->file_path).extension().string(), c.stored_extension) << c.what;
        EXPECT_EQ(read_text_file(record->file_path), "file bytes") << c.what;
    }
}

TEST(Keywords, StopWordsLengthOrderAndScripts)
{
    using web_upload_server::extract_keywords;
    // No text gives no keywords. Stop words and words shorter than three letters give none either.
    EXPECT_TRUE(extract_keywords(std::nullopt).empty());
    EXPECT_TRUE(extract_keywords("it's a an of").empty());
    // As these expectations show, words are lowercased and split at "_". Ones seen twice, like
    // "2024", come first, and the rest keep the order they first appeared in.
    EXPECT_EQ(extract_keywords("Total 2024: paid 2024, due_date ABOUT"),
              (std::vector<std::string>{"2024", "total", "paid", "due", "date"}));
    // Non-ASCII letters are lowercased too, so "Größe" and "größe" count as one word.
    EXPECT_EQ(extract_keywords("Größe größe STRAßE"), (std::vector<std::string>{"größe", "straße"}));
    std::string text;
    std::vector<std::string> expected;
    // Twenty-five distinct words, of which the default limit keeps the first twenty.
    for (int i = 0; i < 25; ++i) {
        const std::string word = "word" + std::string(1, static_cast<char>('a' + i));
        text += word + " ";
        if (i < 20)
            expected.push_back(word);
    }
    EXPECT_EQ(extract_keywords(text), expected);
    // With a limit of two: "beta" appears three times and "alpha" twice, so "gamma" is dropped.
    EXPECT_EQ(extract_keywords("beta alpha beta gamma alpha beta", 2), (std::vector<std::string>{"beta", "alpha"}));
}

TEST_F(WebServerFixture, DocumentListFiltersAndPages)
{
    // The HTTP status is written into the parsed body, so error answers can be checked the same
    // way as data.
    auto list = [&](const std::string& query) {
        const auto res = client->Get("/api/documents" + query);
        if (!res)
            throw std::runtime_error("no answer");
        json body = json::parse(res->body);
        body["status"] = res->status;
        return body;
    };
    json empty = list("");
    EXPECT_EQ(empty["data"], json::array());
    EXPECT_EQ(empty["pagination"]["totalItems"], 0);
    EXPECT_EQ(empty["pagination"]["totalPages"], 0);
    EXPECT_EQ(empty["pagination"]["hasNextPage"], false);
    EXPECT_EQ(empty["pagination"]["hasPreviousPage"], false);

    // Odd-numbered documents are Invoices (1, 3, 5) and even ones Letters (2, 4). All are tagged
    // "red", document 3 also "blue". Totals run 10 to 50, and only document 4 has vendor ACME.
    for (int i = 1; i <= 5; ++i)
        add_document("Doc " + std::to_string(i), "DOC-0000000" + std::to_string(i), i % 2 ? "Invoice" : "Letter",
                     "2024-01-0" + std::to_string(i), "d" + std::to_string(i) + ".pdf", "x",
                     {.tags = i == 3 ? "red, blue" : "red", .total_amount = std::to_string(i * 10), .vendor = i == 4 ? "ACME" : ""});

    // An empty q applies no text filter, leaving the three Invoices.
    EXPECT_EQ(list("?q=&category=Invoice")["data"].size(), 3u);
    EXPECT_EQ(list("?category=Letter&vendor=ACME")["data"].size(), 1u);
    EXPECT_EQ(list("?tags=red,blue&matchAllTags=true")["data"].size(), 1u);
    // Both bounds are inclusive, giving totals 20, 30 and 40.
    EXPECT_EQ(list("?minTotal=20&maxTotal=40")["data"].size(), 3u);
    EXPECT_EQ(list("?startDate=2024-01-02&endDate=2024-01-03")["data"].size(), 2u);
    // The "+" decodes to a space, so the search is for "Doc 3".
    EXPECT_EQ(list("?q=Doc+3")["data"].size(), 1u);
    // Five documents at two per page make three pages. Page 2 has neighbours on both sides.
    const json page = list("?limit=2&page=2");
    EXPECT_EQ(page["data"].size(), 2u);
    EXPECT_EQ(page["pagination"]["currentPage"], 2);
    EXPECT_EQ(page["pagination"]["totalPages"], 3);
    EXPECT_EQ(page["pagination"]["hasNextPage"], true);
    EXPECT_EQ(page["pagination"]["hasPreviousPage"], true);
    // With a repeated limit the first value wins: two rows, not five.
    EXPECT_EQ(list("?limit=2&limit=50")["data"].size(), 2u);
    // A limit that is not a number or is zero, and a page that is not an integer, are each
    // answered with 500.
    for (const char* bad : {"?limit=abc", "?limit=0", "?page=1.5"}) {
        const json failed = list(bad);
        EXPECT_EQ(failed["status"], 500) << bad;
        EXPECT_EQ(failed["error"], "Internal server error") << bad;
    }
}

TEST_F(WebServerFixture, PreviewAndDownloadSendTheFileBytes)
{
    std::string bytes;
    // 300 rounds of all 256 byte values make 76800 bytes, long enough for the range request at
    // 70000 to fall inside.
    for (int round = 0; round < 300; ++round)
        for (int c = 0; c < 256; ++c)
            bytes += static_cast<char>(c);
    // The download name is the document's name plus the stored extension, which keeps ".PDF" in
    // capitals.
    const auto report = add_document("Report", "DOC-1A2B3C4D", "Invoice", "2024-05-01", "scan.PDF", bytes);
    // A name that already ends in the extension does not get it a second time.
    const auto kept = add_document("scan.pdf", "DOC-00000002", "Invoice", "2024-05-01", "scan.pdf", "p");
    // The name holds a quote, CR, LF, a backslash and non-ASCII letters, to check that none can
    // break out of the header.
    const auto hostile = add_document("Evil\"\r\nSet-Cookie: x=1\\ Grüße", "DOC-00000004", "Invoice", "2024-05-01",
                                      "e.txt", "e");

    const auto preview = client->Get("/document/" + std::to_string(report) + "/preview");
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->status, 200);
    EXPECT_EQ(preview->get_header_value("Content-Type"), "application/pdf");
    // Preview sends the file inline, with no Content-Disposition.
    EXPECT_FALSE(preview->has_header("Content-Disposition"));
    EXPECT_EQ(preview->body, bytes);

    const auto download = client->Get("/download/" + std::to_string(report));
    ASSERT_TRUE(download);
    EXPECT_EQ(download->body, bytes);
    // Browsers' PDF viewers ask for parts of the file.
    const auto part = client->Get("/document/" + std::to_string(report) + "/preview", {{"Range", "bytes=70000-70009"}});
    ASSERT_TRUE(part);
    // A Range header gets 206 and only the ten requested bytes.
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, bytes.substr(70000, 10));
    EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename=\"Report.PDF\"");
    EXPECT_EQ(client->Get("/download/" + std::to_string(kept))->get_header_value("Content-Disposition"),
              "attachment; filename=\"scan.pdf\"");
    const auto evil = client->Get("/download/" + std::to_string(hostile));
    ASSERT_TRUE(evil);
    // The CR LF in the name did not create a header of its own.
    EXPECT_FALSE(evil->has_header("Set-Cookie"));
    // The client decodes percent escapes in header values; the wire form is checked below.
    EXPECT_EQ(evil->get_header_value("Content-Disposition"),
              "attachment; filename=\"EvilSet-Cookie: x=1 Gr__e.txt\"; filename*=UTF-8''EvilSet-Cookie: x=1 Grüße.txt");
    // The plain filename drops the quote, CR, LF and backslash, and turns each non-ASCII character
    // into "_". filename* percent-encodes the UTF-8 bytes, so "ü" becomes "%C3%BC".
    EXPECT_EQ(http::content_disposition("Evil\"\r\nSet-Cookie: x=1\\ Grüße.txt"),
              "attachment; filename=\"EvilSet-Cookie: x=1 Gr__e.txt\"; "
              "filename*=UTF-8''EvilSet-Cookie%3A%20x%3D1%20Gr%C3%BC%C3%9Fe.txt");

    // A file gone from the storage folder: no details, preview or download.
    fs::remove(db->get_document_by_control_number("DOC-1A2B3C4D")->file_path);
    const auto details = client->Get("/api/document/" + std::to_string(report));
    ASSERT_TRUE(details);
    EXPECT_EQ(details->status, 404);
    const json body = json::parse(details->body);
    EXPECT_EQ(body["error"], "Document file not found on server");
    // The 404 answer still reports the stored path of the missing file.
    EXPECT_EQ(body["file_path"], db->get_document_by_control_number("DOC-1A2B3C4D")->file_path);
    EXPECT_EQ(client->Get("/document/" + std::to_string(report) + "/preview")->status, 404);
    EXPECT_EQ(client->Get("/download/" + std::to_string(report))->status, 404);
    // An id with no record is also 404.
    EXPECT_EQ(client->Get("/download/424242")->status, 404);
}

TEST_F(WebServerFixture, CategoriesRetryOnAFreshStoreAndLogBothLines)
{
    {
        // The block scope closes this connection before the request is made.
        SQLite::Database raw(web_upload_server::database_path().string(), SQLite::OPEN_READWRITE);
        raw.exec("DROP TABLE categories");
    }
    const auto res = client->Get("/api/categories");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Seven categories come back after the retry.
    EXPECT_EQ(json::parse(res->body)["data"].size(), 7u);
    const std::string log = read_text_file(appdata_path() / "logs" / "web_server.log");
    // Timestamps end in a comma and three millisecond digits.
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR Failed to list categories; retrying with DB reinit\n)")))
        << log;
}

TEST(WebLog, FallsBackToTheErrorStreamWhenTheLogFolderCannotBeMade)
{
    TempFolder appdata;
    set_appdata_base(appdata.path());
    // A file sits where the log folder must be created.
    write_text_file(appdata / "logs", "a file where the folder should be");
    web_upload_server::setup_logging();
    testing::internal::CaptureStderr();
    web_upload_server::log_info("still logging");
    const std::string err = testing::internal::GetCapturedStderr();
    // The pattern is anchored at both ends, so exactly one line reached the error stream.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO still logging\n$)")))
        << err;
}

TEST(WebServerProcess, APortOutsideTheRangeIsABindFailureNotAnotherPort)
{
    // 70000 would otherwise wrap to 4464 while the status answer still said 70000.
    for (const char* port : {"70000", "0", "-1"}) {
        // HOME points at a fresh folder, so the log is written under home/.quillbox/logs.
        TempFolder home;
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.path().string()));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QString::fromStdString(home.path().string()));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(QUILLBOX_PROGRAM_DIR "/quillbox"), {"--run-web-server", "--port", port});
        ASSERT_TRUE(process.waitForFinished(20000)) << port;
        // The bind failure is logged, yet the process still exits with code 0.
        EXPECT_EQ(process.exitCode(), 0) << port;
        const std::string log = read_text_file(home / ".quillbox" / "logs" / "web_server.log");
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(ERROR Web server failed with exception\n.*1 to 65535)")))
            << port << ": " << log;
        // The server was never started on any port.
        EXPECT_EQ(log.find("Starting httpd"), std::string::npos) << port;
    }
}

TEST(WebServerProcess, LogsItsStartServesAndEndsWithCodeZeroWhenThePortIsTaken)
{
    TempFolder home;
    const fs::path log_file = home / ".quillbox" / "logs" / "web_server.log";
    // An ASSERT inside this lambda returns only from the lambda, not from the test.
    auto start = [&](QProcess& process, int port) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.path().string()));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QString::fromStdString(home.path().string()));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(QUILLBOX_PROGRAM_DIR "/quillbox"),
                      {"--run-web-server", "--port", QString::number(port)});
        ASSERT_TRUE(process.waitForStarted());
    };

    // HeldPort keeps the port bound, so the first server cannot bind it.
    HeldPort taken;
    QProcess refused;
    start(refused, taken.port());
    ASSERT_TRUE(refused.waitForFinished(20000));
    EXPECT_EQ(refused.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(refused.exitCode(), 0);
    std::string log = read_text_file(log_file);
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(,\d{3} ERROR Web server failed with exception\n.+)"))) << log;
    EXPECT_EQ(log.find("Starting httpd"), std::string::npos);

    // The same port is released and then reused for the server that must start.
    taken.release();
    QProcess server;
    start(server, taken.port());
    const std::string expected = "INFO Starting httpd on port " + std::to_string(taken.port()) + "...";
    // waitForFinished(100) serves as a pause, polling the log for up to about ten seconds for the
    // start line.
    for (int i = 0; i < 100 && read_text_file(log_file).find(expected) == std::string::npos; ++i)
        server.waitForFinished(100);
    log = read_text_file(log_file);
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    httplib::Client client("127.0.0.1", taken.port());
    const auto status = client.Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    // The pid in the answer proves this process is the one serving the port.
    EXPECT_EQ(json::parse(status->body)["pid"], server.processId());
    // The request lines go to the error stream only.
    EXPECT_EQ(read_text_file(log_file).find("GET /api/status"), std::string::npos);
    // The library writes the request line after the answer has gone out.
    std::string output;
    // Reads the merged output for up to about five seconds, since the request line appears only
    // after the answer is sent.
    for (int i = 0; i < 50 && output.find("\"GET /api/status HTTP/1.1\" 200") == std::string::npos; ++i) {
        server.waitForReadyRead(100);
        output += server.readAll().toStdString();
    }
    EXPECT_NE(output.find("\"GET /api/status HTTP/1.1\" 200"), std::string::npos) << output;
    // kill ends the server, which otherwise keeps running, and waitForFinished collects it.
    server.kill();
    server.waitForFinished(5000);
}

}  // namespace
