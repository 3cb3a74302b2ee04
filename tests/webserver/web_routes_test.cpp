// Routing, pages, static files, status and the error answers, through a real socket.
#include "tests/support/raw_socket.h"
#include "tests/webserver/web_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// One GET request with its expected status, a text the body must contain, and an optional
// Content-Type prefix.
struct RouteCase {
    const char* label;
    const char* target;
    int status;
    const char* body_part;     // must appear in the body
    const char* content_type;  // prefix of the Content-Type, or empty
};

// Makes gtest print only the target when it names a failing parameter.
void PrintTo(const RouteCase& c, std::ostream* os)
{
    *os << c.target;
}

// One path component longer than a file system takes.
const std::string kLongStaticName = "/static/" + std::string(300, 'a') + ".css";

class GetRoute : public WebServerFixture, public ::testing::WithParamInterface<RouteCase> {};

// Every case first adds one document (control number DOC-00000001), so routes that name id 1 find
// it. Each case is judged on its status, a piece of the body, and a Content-Type prefix when one
// is given.
TEST_P(GetRoute, AnswersByTheRawTarget)
{
    add_document("Report", "DOC-00000001", "Invoice", "2024-05-01", "report.pdf", "%PDF-1.4 report");
    const RouteCase& c = GetParam();
    const auto res = client->Get(c.target);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_NE(res->body.find(c.body_part), std::string::npos) << res->body;
    // An empty content_type skips the header check.
    if (*c.content_type) {
        // rfind with start 0 returns 0 only when the header begins with the prefix.
        EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.content_type, 0), 0u)
            << res->get_header_value("Content-Type");
    }
}

// The label becomes the test's name. The query is split off before routing. Leading zeros still
// give id 1. A trailing slash or a non-digit id gives 404. Ids past any row give 404, and the
// details route drops the leading zero of a 25-digit id in its message. Percent-encoded dots stay
// literal (404, not 403). A name too long for the file system also gives 404.
INSTANTIATE_TEST_SUITE_P(
    Table, GetRoute,
    ::testing::Values(
        RouteCase{"QuerySplitOff", "/api/documents?page=2", 200, "\"currentPage\":2", "application/json"},
        RouteCase{"Status", "/api/status", 200, "\"status\":\"ok\"", "application/json"},
        RouteCase{"Preview", "/document/1/preview", 200, "%PDF-1.4 report", "application/pdf"},
        RouteCase{"PreviewLeadingZeros", "/document/001/preview", 200, "%PDF-1.4 report", "application/pdf"},
        RouteCase{"PreviewTrailingSlash", "/document/1/preview/", 404, "File Not Found", "text/html"},
        RouteCase{"PreviewNotDigits", "/document/x/preview", 404, "File Not Found", "text/html"},
        RouteCase{"DetailsLastSegment", "/api/document/abc/1", 200, "\"control_number\":\"DOC-00000001\"", ""},
        RouteCase{"DetailsBadPath", "/api/document/abc", 400, "Invalid document API path", "application/json"},
        RouteCase{"DetailsUnknownId", "/api/document/99", 404, "Document with ID 99 not found", ""},
        RouteCase{"DetailsIdPastAnyRow", "/api/document/0123456789012345678901234", 404,
                  "Document with ID 123456789012345678901234 not found", ""},
        RouteCase{"PreviewIdPastAnyRow", "/document/99999999999999999999/preview", 404, "File Not Found", ""},
        RouteCase{"DownloadIdPastAnyRow", "/download/99999999999999999999", 404, "File Not Found", ""},
        RouteCase{"DownloadNoId", "/download/", 400, "Invalid document ID for download", "application/json"},
        RouteCase{"StaticClimbsOut", "/static/../templates/index.html", 403, "Forbidden", "text/html"},
        RouteCase{"StaticEncodedDotsLiteral", "/static/%2e%2e/x", 404, "File Not Found", "text/html"},
        RouteCase{"StaticFile", "/static/style.css", 200, "--accent", "text/css"},
        RouteCase{"StaticFolderItself", "/static/", 404, "File Not Found", ""},
        RouteCase{"StaticNameTooLong", kLongStaticName.c_str(), 404, "File Not Found", "text/html"},
        RouteCase{"Root", "/", 200, "id=\"documents\"", "text/html"},
        RouteCase{"Documents", "/documents", 200, "id=\"documents\"", "text/html"},
        RouteCase{"UploadPage", "/upload", 200, "id=\"upload-form\"", "text/html"},
        RouteCase{"UploadHtml", "/upload.html", 200, "id=\"upload-form\"", "text/html"},
        RouteCase{"NoFavicon", "/favicon.ico", 404, "File Not Found", ""},
        RouteCase{"PhonePage", "/mobile/upload/abc", 200, "id=\"phone-form\"", "text/html"},
        RouteCase{"PhoneStatusLastSegment", "/api/mobile/status/x/abc?y=1", 404, "Invalid session ID", ""},
        RouteCase{"Unknown", "/api/statusx", 404, "Error code explanation: 404", "text/html"}),
    [](const auto& info) { return std::string(info.param.label); });

// HEAD and PUT are both answered with 501. The PUT answer carries exactly one "Connection: close"
// and a Content-Length equal to its body. POST routes match the raw target, so a query or a
// percent-encoded path gives 404.
TEST_F(WebServerFixture, OtherMethodsAnd501AndPostRoutesOnTheRawTarget)
{
    const auto head = client->Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 501);
    const auto put = client->Put("/api/upload", "x", "text/plain");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 501);
    EXPECT_NE(put->body.find("Error code: 501"), std::string::npos);
    EXPECT_EQ(put->get_header_value_count("Connection"), 1u);
    EXPECT_EQ(put->get_header_value("Connection"), "close");
    EXPECT_EQ(put->get_header_value("Content-Length"), std::to_string(put->body.size()));

    httplib::MultipartFormDataItems items = {{"name", "n", "", ""}};
    const auto with_query = client->Post("/api/upload?x=1", items);
    ASSERT_TRUE(with_query);
    EXPECT_EQ(with_query->status, 404);
    EXPECT_NE(with_query->body.find("File Not Found"), std::string::npos);
    const auto encoded = client->Post("/api/%75pload", items);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->status, 404);
}

// Without templates/index.html, "/" serves the upload page and "/documents" gives 404. The favicon
// comes from the program's images folder unless static holds one.
TEST_F(WebServerFixture, RootFallsBackToTheUploadPageAndFaviconToTheProgramImage)
{
    fs::remove(program_path() / "templates" / "index.html");
    const auto root = client->Get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    EXPECT_NE(root->body.find("upload-form"), std::string::npos);
    EXPECT_EQ(client->Get("/documents")->status, 404);

    write_text_file(program_path() / "images" / "favicon.ico", "ICO");
    auto icon = client->Get("/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 200);
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/x-icon");
    EXPECT_EQ(icon->body, "ICO");
    // One under static wins.
    write_text_file(program_path() / "static" / "favicon.ico", "STATIC");
    icon = client->Get("/favicon.ico");
    EXPECT_EQ(icon->body, "STATIC");
}

// ordered_json keeps the keys in the order they were sent, so the key order of the status and
// resources objects is checked too. The pid is this test process's own, and 7 is the stored
// category count.
TEST_F(WebServerFixture, StatusReportsResourcesAndJsonIsAsciiOnly)
{
    add_document("Grüße", "DOC-00000002", "Letter", "2024-05-01", "g.png", "png");
    const auto res = client->Get("/api/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    const auto status = nlohmann::ordered_json::parse(res->body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "status", "pid", "port", "uptime_seconds", "resources"}));
    std::vector<std::string> resource_keys;
    for (const auto& [key, value] : status["resources"].items())
        resource_keys.push_back(key);
    EXPECT_EQ(resource_keys, (std::vector<std::string>{"templates_found", "static_found", "database_found",
                                                       "database_path", "categories_count", "database_writable"}));
    EXPECT_EQ(status["resources"]["database_writable"], true);
    EXPECT_EQ(status["port"], port());
    EXPECT_EQ(status["pid"], ::getpid());
    EXPECT_GE(status["uptime_seconds"].get<int>(), 0);
    EXPECT_EQ(status["resources"]["templates_found"], true);
    EXPECT_EQ(status["resources"]["static_found"], true);
    EXPECT_EQ(status["resources"]["database_found"], true);
    EXPECT_EQ(status["resources"]["database_path"], web_upload_server::database_path().string());
    EXPECT_EQ(status["resources"]["categories_count"], 7);

    const auto list = client->Get("/api/documents");
    ASSERT_TRUE(list);
    EXPECT_NE(list->body.find("Gr\\u00fc\\u00dfe"), std::string::npos) << list->body;
    // Every byte of the body must lie below 0x80.
    for (unsigned char c : list->body)
        ASSERT_LT(c, 0x80);
}

// The read timeout is cut to 1 s and a connection is opened that never sends a byte. A status
// request made after it must still be answered within 5 s.
TEST_F(WebServerFixture, ASilentClientHoldsTheServerOnlyUntilTheReadTimeOut)
{
    set_read_timeout_seconds(1);
    const int silent = connect_loopback(port());
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = std::chrono::steady_clock::now();
    const auto res = client->Get("/api/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ::close(silent);
}

}  // namespace
