// The mock mail server's pages, by handler and over loopback, and its mail box file.
#include "account_ui/mock_email_server.h"
#include "tests/accounts/account_test_support.h"
#include "tests/support/browser_driver.h"
#include "tests/support/free_port.h"
#include "tests/support/raw_socket.h"
#include "tests/support/scripted_ui.h"
#include "http/lan_address.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

using account_tests::local_time;
using account_tests::read_bytes;
using account_tests::write_bytes;
using nlohmann::ordered_json;

namespace {

// Builds a request with only a method and the raw target, query included, so each test can drive
// MockEmailServer::handle without a socket. The method defaults to GET, and the 501 cases pass
// their own.
http::Request get(const std::string& target, const std::string& method = "GET")
{
    http::Request request;
    request.method = method;
    request.target = target;
    return request;
}

// Plain substring test. The page checks match exact HTML fragments, so a change of one attribute
// or entity in the server's markup fails them.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Returns the first header whose name matches exactly, case included. std::nullopt lets a test
// assert that a header is absent with EXPECT_FALSE.
std::optional<std::string> header_of(const http::Reply& reply, const std::string& name)
{
    for (const auto& [key, value] : reply.headers)
        if (key == name)
            return value;
    return std::nullopt;
}

// Each test gets its own temporary program folder and a clock that stands still, so stored
// timestamps can be compared as exact strings.
class MockEmailServerTest : public ::testing::Test {
protected:
    // Port 0 is what the socket tests start with, and they read the bound port back from port().
    // The handler-only tests never open a socket.
    MockEmailServerOptions options()
    {
        MockEmailServerOptions chosen;
        chosen.program_folder = dir.path();
        chosen.port = 0;
        // Every timestamp the server writes comes from this clock. Unless a test moves it, that is
        // 2024-05-06T07:08:09.250000.
        chosen.clock = clock.clock();
        return chosen;
    }

    // Three mails, oldest first: read, verified with a token, and one that lacks most keys.
    void write_three_mails()
    {
        // The mails are in file order, so their /view ids are 0, 1 and 2. The second mail has a
        // fractional timestamp. The third has no from, body, read or verified key, and its
        // timestamp is not a date.
        const ordered_json mails = ordered_json::array({
            {{"from", "a@x.org"}, {"to", "first@x.org"}, {"subject", "First"}, {"body", "<p>one</p>"},
             {"timestamp", "2024-01-02T10:00:00"}, {"read", true}},
            {{"from", "a@x.org"}, {"to", "second@x.org"}, {"subject", "Second"}, {"body", "two"},
             {"timestamp", "2024-02-03T11:00:00.5"}, {"read", false}, {"verification_token", "tok-2"},
             {"local_link", "http://127.0.0.1:8000/verify?token=tok-2"}, {"verified", true},
             {"verification_time", "2024-02-03T12:00:00"}},
            {{"to", "third@x.org"}, {"subject", "Third"}, {"timestamp", "no-date"}},
        });
        // Written with four-space indentation, the same layout the server's own writes produce.
        write_bytes(mail_box(), mails.dump(4));
    }

    // The server keeps its mail box under data/ in the program folder.
    std::filesystem::path mail_box() const { return dir / "data" / "mock_emails.json"; }
    // Parses the file from disk on each call, so assertions see what the server actually wrote
    // rather than its in-memory list.
    ordered_json saved() const { return ordered_json::parse(read_bytes(mail_box())); }

    account_tests::TempFolder dir;
    // The last argument is the fraction of the second, stored as .250000.
    account_tests::TestClock clock{local_time(2024, 5, 6, 7, 8, 9, 250000)};
};

// Rows are numbered 1 to 3 in display order, newest first, while each View link keeps the mail's
// index in the file. Row 1 is the third mail and links to id=2. The date cell keeps what comes
// before the T, so 2024-02-03T11:00:00.5 shows as 2024-02-03, and "no-date" shows unchanged. A
// missing read key shows the cross, and the Verified cell stays empty unless verified is true.
TEST_F(MockEmailServerTest, InboxListsNewestFirstLinkingEachMailByItsPlaceInTheFile)
{
    write_three_mails();
    MockEmailServer server(options());
    const http::Reply inbox = server.handle(get("/"));
    ASSERT_EQ(inbox.status, 200);
    EXPECT_EQ(inbox.content_type, "text/html");
    // Only the mail view page sends a Content-Security-Policy; the inbox sends none.
    EXPECT_FALSE(header_of(inbox, "Content-Security-Policy"));
    const std::string& page = inbox.body;
    EXPECT_TRUE(contains(page, "<title>Mock Email Server - Inbox</title>"));
    EXPECT_TRUE(contains(page, "Total Emails: 3"));
    EXPECT_TRUE(contains(page, "<th>#</th><th>To</th><th>Subject</th><th>Date</th><th>Read</th><th>Verified</th>"
                               "<th>Action</th>"));
    EXPECT_TRUE(contains(page, "<tr><td>1</td><td>third@x.org</td><td>Third</td><td>no-date</td><td>\u2717</td>"
                               "<td></td><td><a href=\"/view?id=2\">View</a></td></tr>"));
    EXPECT_TRUE(contains(page, "<tr><td>2</td><td>second@x.org</td><td>Second</td><td>2024-02-03</td><td>\u2717</td>"
                               "<td>\u2713</td><td><a href=\"/view?id=1\">View</a></td></tr>"));
    EXPECT_TRUE(contains(page, "<tr><td>3</td><td>first@x.org</td><td>First</td><td>2024-01-02</td><td>\u2713</td>"
                               "<td></td><td><a href=\"/view?id=0\">View</a></td></tr>"));
    // The third mail is last in the file, yet its recipient comes first on the page.
    EXPECT_LT(page.find("third@x.org"), page.find("second@x.org"));
}

// Without a mail box the server starts with an empty list.
TEST_F(MockEmailServerTest, AMissingMailBoxShowsNoMails)
{
    MockEmailServer server(options());
    const std::string page = server.handle(get("/")).body;
    EXPECT_TRUE(contains(page, "Total Emails: 0"));
    EXPECT_FALSE(contains(page, "<tr><td>"));
    // /view with no id means id 0, which does not exist here, so the answer is 404.
    EXPECT_EQ(server.handle(get("/view")).status, 404);
}

// Routing compares the raw target. "/" matches only when the target is exactly "/", so "/?page=2"
// gets 404. "/verifyABC?token=t" reaches the verify page. "/viewer" and "/inbox" do not match. Any
// method other than GET gets 501 whatever the target.
TEST_F(MockEmailServerTest, RoutesGoByTheRawTargetAndOnlyGetIsServed)
{
    MockEmailServer server(options());
    const struct {
        const char* method;
        const char* target;
        int status;
    } cases[] = {
        {"GET", "/", 200},          {"GET", "/?page=2", 404},       {"GET", "/verifyABC?token=t", 200},
        {"GET", "/verify", 200},    {"GET", "/viewer?id=0", 404},   {"GET", "/inbox", 404},
        {"POST", "/", 501},         {"HEAD", "/", 501},             {"PUT", "/verify?token=t", 501},
    };
    for (const auto& c : cases) {
        const http::Reply reply = server.handle(get(c.target, c.method));
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        // Each non-200 reply carries an error_message, and each 200 reply carries none.
        EXPECT_EQ(reply.error_message.has_value(), c.status != 200) << c.target;
    }
}

// The id is read from the percent-decoded query. The first id wins: "?id=1&id=2" shows Second. A
// missing or empty id means 0, and "+1%20" decodes to "+1 " and still reads as 1. A decimal number
// that is out of range gets 404, even when it is too large for any integer. Text that is not a
// decimal integer, such as "1.0", gets 400.
TEST_F(MockEmailServerTest, MailViewTakesADecimalIdAndNoNumberThatDoesNotFit)
{
    write_three_mails();
    MockEmailServer server(options());
    const struct {
        const char* query;
        int status;
        const char* shows;  // the subject on a 200, else the message
    } cases[] = {
        {"", 200, "First"},
        {"?id=", 200, "First"},
        {"?id=2", 200, "Third"},
        {"?id=+1%20", 200, "Second"},
        {"?id=1&id=2", 200, "Second"},
        {"?id=3", 404, "Email not found"},
        {"?id=-1", 404, "Email not found"},
        {"?id=99999999999999999999999", 404, "Email not found"},
        {"?id=-99999999999999999999999", 404, "Email not found"},
        {"?id=abc", 400, "Invalid email ID"},
        {"?id=1.0", 400, "Invalid email ID"},
    };
    for (const auto& c : cases) {
        const http::Reply reply = server.handle(get(std::string("/view") + c.query));
        EXPECT_EQ(reply.status, c.status) << c.query;
        // A 200 puts the mail's subject in the page title. An error is checked by its message
        // alone.
        if (c.status == 200)
            EXPECT_TRUE(contains(reply.body, std::string("<title>View Email - ") + c.shows + "</title>")) << c.query;
        else
            EXPECT_EQ(reply.error_message.value_or(""), c.shows) << c.query;
    }
}

// The check reads the file right after handle returns, so the read flag has been saved by the time
// the page comes back.
TEST_F(MockEmailServerTest, ViewingAMailMarksItReadInTheFileBeforeThePageIsSent)
{
    write_three_mails();
    MockEmailServer server(options());
    const http::Reply view = server.handle(get("/view?id=2"));
    ASSERT_EQ(view.status, 200);
    // Even on this page, a timestamp that is not a date is shown unchanged.
    EXPECT_TRUE(contains(view.body, "<strong>Date:</strong> no-date"));
    EXPECT_FALSE(contains(view.body, "Verification Link:")) << "the mail has no local link";
    EXPECT_EQ(saved()[2]["read"], true);
    // The inbox now shows the tick in the Read column of row 1, the mail just viewed.
    EXPECT_TRUE(contains(server.handle(get("/")).body, "<tr><td>1</td><td>third@x.org</td><td>Third</td><td>no-date</td>"
                                                       "<td>\u2713</td>"));

    // Mail 1 has a local_link that is a web address. It is shown as a link opening in a new tab,
    // with the address also as its text.
    const std::string with_link = server.handle(get("/view?id=1")).body;
    EXPECT_TRUE(contains(with_link, "<strong>Verification Link:</strong>"));
    EXPECT_TRUE(contains(with_link, "<a href=\"http://127.0.0.1:8000/verify?token=tok-2\" target=\"_blank\">"
                                    "http://127.0.0.1:8000/verify?token=tok-2</a>"));
    EXPECT_TRUE(contains(with_link, "<a class=\"button\" href=\"/\">Back to Inbox</a>"));
}

// Recipients, subjects, tokens and links are text on every page; the body is the mail's own HTML, shown
// as such, and its page alone forbids scripts.
TEST_F(MockEmailServerTest, FieldsAreEscapedAndTheRenderedBodyMayRunNoScript)
{
    // A hostile value in every field, including a body with a script and a local_link built to
    // break out of an attribute.
    const ordered_json mails = ordered_json::array(
        {{{"from", "<b>evil</b>@x.org"}, {"to", "<img src=x onerror=alert(1)>"}, {"subject", "<script>alert(1)</script>"},
          {"body", "<p>Hello <em>there</em></p><script>steal()</script>"}, {"timestamp", "2024-01-02T10:00:00"},
          {"read", false}, {"local_link", "\"><script>x()</script>"}}});
    write_bytes(mail_box(), mails.dump(4));
    MockEmailServer server(options());

    const std::string inbox = server.handle(get("/")).body;
    // In the inbox, recipient and subject are HTML-escaped text.
    EXPECT_TRUE(contains(inbox, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_TRUE(contains(inbox, "&lt;img src=x onerror=alert(1)&gt;"));
    EXPECT_FALSE(contains(inbox, "<script>alert(1)"));
    // No raw image tag appears anywhere on the inbox, so the onerror handler cannot fire.
    EXPECT_FALSE(contains(inbox, "<img"));

    const http::Reply view = server.handle(get("/view?id=0"));
    EXPECT_TRUE(contains(view.body, "<title>View Email - &lt;script&gt;alert(1)&lt;/script&gt;</title>"));
    EXPECT_TRUE(contains(view.body, "&lt;b&gt;evil&lt;/b&gt;@x.org"));
    // This local_link is not a web address, so it appears as escaped text in a paragraph and not
    // as a link.
    EXPECT_TRUE(contains(view.body, "<p>&quot;&gt;&lt;script&gt;x()&lt;/script&gt;</p>"));
    EXPECT_FALSE(contains(view.body, "href=\"&quot;")) << "only a web address becomes a link";
    // The body is inserted as HTML, script and all. What stops the script is the sandboxing policy
    // header checked next, not escaping.
    EXPECT_TRUE(contains(view.body, "<p>Hello <em>there</em></p><script>steal()</script>"));
    const std::string policy = header_of(view, "Content-Security-Policy").value_or("");
    EXPECT_TRUE(contains(policy, "default-src 'none'") && contains(policy, "sandbox")) << policy;

    // The token is percent-decoded first and then escaped on the page.
    const http::Reply verify = server.handle(get("/verify?token=%3Cscript%3Ex()%3C/script%3E"));
    EXPECT_TRUE(contains(verify.body, "&lt;script&gt;x()&lt;/script&gt;"));
    EXPECT_FALSE(contains(verify.body, "<script>x()"));
    // The verify page's Close Window link uses a javascript: address.
    EXPECT_TRUE(contains(verify.body, "href=\"javascript:window.close()\">Close Window</a>"));
    EXPECT_FALSE(header_of(verify, "Content-Security-Policy")) << "the Close Window link must keep working";
}

// A local_link becomes a link only when its scheme is http or https, matched without regard to
// case. A javascript: value with a leading space, a data: address and a relative path all stay
// plain text.
TEST_F(MockEmailServerTest, AVerificationLinkIsALinkOnlyWhenItIsAWebAddress)
{
    const struct {
        const char* local_link;
        bool linked;
    } cases[] = {
        {"http://127.0.0.1:8000/verify?token=t", true},
        {"HTTPS://host/verify?token=t", true},
        {"javascript:alert(document.cookie)", false},
        {" JavaScript:alert(1)", false},
        {"data:text/html,<script>x()</script>", false},
        {"/verify?token=t", false},
    };
    for (const auto& c : cases) {
        // Each case rewrites the mail box with a single mail before a new server loads it.
        write_bytes(mail_box(), ordered_json::array({{{"to", "a@x.org"}, {"body", "b"}, {"local_link", c.local_link}}}).dump(4));
        ::testing::internal::CaptureStdout();
        MockEmailServer server(options());
        const std::string page = server.handle(get("/view?id=0")).body;
        ::testing::internal::GetCapturedStdout();
        // The expected href is escaped the way the page escapes it, since the data: case contains
        // angle brackets.
        EXPECT_EQ(contains(page, "<a href=\"" + http::html_escaped(c.local_link) + "\""), c.linked) << c.local_link;
        // Linked or not, the value always appears on the page as escaped text.
        EXPECT_TRUE(contains(page, http::html_escaped(c.local_link))) << "the text stays: " << c.local_link;
    }
}

// Only the first token parameter counts: tok-2 is used and "other" is ignored. The server prints
// the received token and marks the mail carrying that token with the clock's time.
TEST_F(MockEmailServerTest, VerificationMarksEveryMailWithTheTokenAndAlwaysRewritesTheFile)
{
    write_three_mails();
    MockEmailServer server(options());
    ::testing::internal::CaptureStdout();
    const http::Reply page = server.handle(get("/verify?token=tok-2&token=other"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\u2705 Verification token received: tok-2\n");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "Your email has been successfully verified!"));
    EXPECT_TRUE(contains(page.body, "<div class=\"token\">tok-2</div>"));
    EXPECT_EQ(saved()[1]["verified"], true);
    // The time keeps microseconds here: 07:08:09 plus 250000 gives .250000.
    EXPECT_EQ(saved()[1]["verification_time"], "2024-05-06T07:08:09.250000");

    clock.set(local_time(2024, 5, 7, 0, 0, 0));
    (void)server.handle(get("/verify?token=tok-2"));
    // With a whole-second clock, 2024-05-07T00:00:00 is stored with no fractional part at all.
    EXPECT_EQ(saved()[1]["verification_time"], "2024-05-07T00:00:00") << "a second visit moves the time";

    // With the file deleted, a verify call still writes the server's in-memory list back to disk.
    std::filesystem::remove(mail_box());
    const http::Reply empty = server.handle(get("/verify"));
    // With no token parameter the token box is empty. The mails without a token stay unmarked.
    EXPECT_TRUE(contains(empty.body, "<div class=\"token\"></div>"));
    ASSERT_TRUE(std::filesystem::exists(mail_box()));
    EXPECT_FALSE(saved()[0].contains("verified"));
    EXPECT_FALSE(saved()[2].contains("verified"));
}

TEST_F(MockEmailServerTest, TheMailBoxFileIsIndentedAsciiWithoutAFinalLineEnd)
{
    MockEmailServer server(options());
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(server.send_email("n@x.org", "ü@x.org", "Grüße", "<p>plain</p>"));
    ::testing::internal::GetCapturedStdout();
    const std::string text = read_bytes(mail_box());
    EXPECT_EQ(text, "[\n    {\n        \"from\": \"n@x.org\",\n        \"to\": \"\\u00fc@x.org\",\n"
                    "        \"subject\": \"Gr\\u00fc\\u00dfe\",\n        \"body\": \"<p>plain</p>\",\n"
                    "        \"timestamp\": \"2024-05-06T07:08:09.250000\",\n        \"read\": false\n    }\n]");
    EXPECT_FALSE(server.running()) << "no verification link, no server";
}

// Three mail boxes that fail to load: truncated JSON, an object instead of an array, and an array
// of numbers. Each leaves the server with an empty list.
TEST_F(MockEmailServerTest, AMailBoxThatCannotBeLoadedIsSetAsideNotOverwritten)
{
    for (const std::string& bad : {std::string("[{\"to\": "), std::string(R"({"to": "x"})"), std::string("[1, 2]")}) {
        // Clearing data/ on each pass makes sure exactly one set-aside file belongs to this case.
        std::filesystem::remove_all(dir / "data");
        write_bytes(mail_box(), bad);
        ::testing::internal::CaptureStdout();
        MockEmailServer server(options());
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(contains(printed, "Error loading mock emails: ")) << printed;
        EXPECT_TRUE(server.emails().empty());
        ::testing::internal::CaptureStdout();
        (void)server.handle(get("/verify?token=t"));
        ::testing::internal::GetCapturedStdout();
        const auto aside = account_tests::files_starting_with(dir / "data", "mock_emails.json.unreadable-");
        ASSERT_EQ(aside.size(), 1u) << bad;
        EXPECT_EQ(read_bytes(aside[0]), bad);
        EXPECT_EQ(read_bytes(mail_box()), "[]");
    }
}

// send_email looks at the first href, in lowercase, whose path is exactly /verify. From it, it
// takes the first non-empty token, still percent-encoded: "token=&token=def" yields def, and
// "ab%20c" stays as it is. An href to another path is skipped. If the first /verify link has no
// token, nothing is extracted even when a later one has a token. "Verify", "HREF" and plain text
// never match.
TEST_F(MockEmailServerTest, SendEmailPointsTheFirstVerifyLinkAtThisServer)
{
    const struct {
        const char* body;
        std::optional<std::string> token;
    } cases[] = {
        {R"(<a href="https://svc/verify?token=abc&x=1">Verify</a>)", "abc"},
        {R"(<a href="https://svc/verify?x=1&token=&token=def">)", "def"},
        {R"(<a href="https://svc/verify?token=ab%20c">)", "ab%20c"},
        {R"(<a href="https://svc/home">a</a><a href="https://svc/verify?token=t2">)", "t2"},
        {R"(<a href="https://svc/verify?x=1">a</a><a href="https://svc/verify?token=t2">)", std::nullopt},
        {R"(<a href="https://svc/Verify?token=t3">)", std::nullopt},
        {R"(<a HREF="https://svc/verify?token=t4">)", std::nullopt},
        {R"(no link, token=t5 verify)", std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir / "data");
        MockEmailServerOptions chosen = options();
        chosen.port = free_port();  // the link names the port before the server starts
        MockEmailServer server(chosen);
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(server.send_email("noreply@x.org", "to@x.org", "Verify", c.body));
        const std::string printed = ::testing::internal::GetCapturedStdout();
        // data/ was cleared for this case, so the mail just sent is the only entry.
        const ordered_json mail = saved().at(0);
        if (!c.token) {
            EXPECT_FALSE(mail.contains("verification_token")) << c.body;
            EXPECT_FALSE(server.running()) << c.body;
            continue;
        }
        // Storing a local link also starts the server, so the link can be opened right away.
        ASSERT_TRUE(server.running()) << "a stored link starts the server: " << c.body;
        // The stored local link is this server's base URL, then /verify?token=, then the extracted
        // token.
        const std::string local = server.base_url() + "/verify?token=" + *c.token;
        EXPECT_EQ(mail["verification_token"], *c.token) << c.body;
        EXPECT_EQ(mail["local_link"], local);
        EXPECT_TRUE(contains(printed, "Extracted verification link:\n  Original: ")) << printed;
        EXPECT_TRUE(contains(printed, "\n  Local:    " + local + "\n")) << printed;
        // The token and the local link are appended after read, keeping the mail's original key
        // order.
        std::vector<std::string> keys;
        for (const auto& item : mail.items())
            keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "subject", "body", "timestamp", "read",
                                                  "verification_token", "local_link"}));
    }
}

// TearDown stops the servers MockEmailServer keeps running, so no listener started in one test
// carries into the next.
class MockEmailServerSocketTest : public MockEmailServerTest {
protected:
    void TearDown() override { MockEmailServer::stop_kept_servers(); }
};

// Pages go over a real loopback socket; the handler tests above never open one.
TEST_F(MockEmailServerSocketTest, PagesOverLoopbackCloseTheConnectionAfterTheAnswer)
{
    write_three_mails();
    MockEmailServer server(options());
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(server.start_server(), std::optional<bool>(true));
    // start_server returns std::nullopt when it changes nothing, here because the server is
    // already running, and prints a note.
    EXPECT_EQ(server.start_server(), std::nullopt);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(printed, "Mock email server started on http://127.0.0.1:" + std::to_string(server.port())));
    EXPECT_TRUE(contains(printed, "Mock email server is already running"));

    httplib::Client client("127.0.0.1", server.port());
    const auto inbox = client.Get("/");
    ASSERT_TRUE(inbox);
    EXPECT_EQ(inbox->status, 200);
    EXPECT_EQ(inbox->get_header_value("Content-Type"), "text/html");
    // Every answer says Connection: close.
    EXPECT_EQ(inbox->get_header_value("Connection"), "close");
    // The inbox names the port the server actually bound, which options() left as 0.
    EXPECT_TRUE(contains(inbox->body, "Port: " + std::to_string(server.port())));

    const auto view = client.Get("/view?id=1");
    ASSERT_TRUE(view);
    EXPECT_TRUE(contains(view->get_header_value("Content-Security-Policy"), "sandbox"));
    const auto missing = client.Get("/view?id=7");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // Over the socket, an error page carries the error_message in its body.
    EXPECT_TRUE(contains(missing->body, "Message: Email not found."));
    const auto posted = client.Post("/", "x", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 501);

    ::testing::internal::CaptureStdout();
    // stop_server mirrors start_server: true the first time, and std::nullopt with a note once the
    // server is already stopped.
    EXPECT_EQ(server.stop_server(), std::optional<bool>(true));
    EXPECT_EQ(server.stop_server(), std::nullopt);
    EXPECT_TRUE(contains(::testing::internal::GetCapturedStdout(), "Mock email server is not running"));
    // Once stopped, nothing answers on the port.
    EXPECT_FALSE(client.Get("/"));
}

// Requests with oversized header fields are refused with the statuses the shared support expects.
// The test then checks that an ordinary request is still served.
TEST_F(MockEmailServerSocketTest, AnOversizedHeaderIsRefusedAndTheServerGoesOn)
{
    MockEmailServer server(options());
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(server.start_server(), std::optional<bool>(true));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(oversized_field_statuses(server.port(), "/"), kOversizedFieldsRefused);
    httplib::Client client("127.0.0.1", server.port());
    const auto inbox = client.Get("/");
    ASSERT_TRUE(inbox);
    EXPECT_EQ(inbox->status, 200);
}

// A body that tries to act on the server's origin (a refresh, a frame, an image, a form, a base) in a
// real browser: none of it reaches a page of the server, and the verification link below still does.
TEST_F(MockEmailServerSocketTest, AMailBodyCannotActOnTheServersPagesInABrowser)
{
    // The check needs a headless browser driven by node, and is skipped without one.
    if (!browser_driver_available())
        GTEST_SKIP() << "node or chromium is not installed";
    MockEmailServerOptions chosen = options();
    chosen.port = free_port();  // the body names the server's own address
    const std::string base = "http://127.0.0.1:" + std::to_string(chosen.port);
    // A body that tries every way to make the browser request /verify by itself: a base pointing
    // elsewhere, a refresh, a frame, an image and a form.
    const std::string body =
        "<base href=\"http://127.0.0.1:9/\">"
        "<meta http-equiv=\"refresh\" content=\"0; url=" + base + "/verify?token=refresh-tok\">"
        "<iframe src=\"" + base + "/verify?token=frame-tok\"></iframe>"
        "<img src=\"" + base + "/verify?token=image-tok\">"
        "<form action=\"" + base + "/verify\"><input type=\"hidden\" name=\"token\" value=\"form-tok\">"
        "<button id=\"send\">Send</button></form>";
    ordered_json mails = ordered_json::array({{{"to", "reader@x.org"}, {"subject", "Hostile"}, {"body", body},
                                               {"read", false}, {"verification_token", "link-tok"},
                                               {"local_link", base + "/verify?token=link-tok"}}});
    // Each of these tokens belongs to its own mail. A request from the body that reached /verify
    // would therefore mark that mail verified.
    for (const char* token : {"refresh-tok", "frame-tok", "image-tok", "form-tok"})
        mails.push_back({{"to", "other@x.org"}, {"body", "x"}, {"verification_token", token}});
    write_bytes(mail_box(), mails.dump(4));
    MockEmailServer server(chosen);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(server.start_server(), std::optional<bool>(true));

    const std::string view = base + "/view?id=0";
    // The driver script opens the mail view and prints a JSON report of where the page ended up.
    const BrowserDriverRun driver =
        run_browser_driver(QStringLiteral(QUILLBOX_SOURCE_DIR "/tests/account_ui/browser_mail_view.js"),
                           QString::fromStdString(view));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(driver.finished);
    ASSERT_EQ(driver.exit_code, 0) << driver.err << driver.out;
    const ordered_json seen = ordered_json::parse(driver.out);
    EXPECT_EQ(seen["location"], view) << "no refresh";
    EXPECT_EQ(seen["afterForm"], view) << "no form submission";
    EXPECT_EQ(seen["baseURI"], view) << "no base of the body's own";
    // Mails 1 to 4 must stay unverified, while mail 0, whose local_link the page shows as a real
    // link, is verified.
    const ordered_json after = saved();
    for (std::size_t i = 1; i < after.size(); ++i)
        EXPECT_FALSE(after[i].contains("verified")) << after[i]["verification_token"];
    EXPECT_EQ(after[0].value("verified", false), true) << "the verification link opens";
}

// The pages hand out tokens and mark mails verified: nobody on the network may reach them.
TEST_F(MockEmailServerSocketTest, ListensOnLoopbackOnly)
{
    // A connection attempt on a non-loopback address of this host must fail.
    const std::string lan = http::lan_address();
    if (lan == "127.0.0.1")
        GTEST_SKIP() << "this machine has no address besides loopback";
    MockEmailServer server(options());
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(server.start_server(), std::optional<bool>(true));
    ::testing::internal::GetCapturedStdout();
    httplib::Client from_lan(lan, server.port());
    // Bounds the wait when the LAN address drops connections instead of refusing them.
    from_lan.set_connection_timeout(std::chrono::seconds(2));
    EXPECT_FALSE(from_lan.Get("/")) << "served on " << lan;
    httplib::Client local("127.0.0.1", server.port());
    EXPECT_TRUE(local.Get("/"));
}

// open_inbox on a second server for a port already in use prints the start error and does not run.
// It still opens the inbox URL at that port, which belongs to the first server.
TEST_F(MockEmailServerSocketTest, ASecondServerOnThePortFailsAndOpensTheFirstOnesInbox)
{
    MockEmailServer first(options());
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(first.start_server(), std::optional<bool>(true));
    ::testing::internal::GetCapturedStdout();

    MockEmailServerOptions same = options();
    same.port = first.port();
    MockEmailServer second(same);
    // ScriptedUi records the URLs opened while it exists, so it is created before open_inbox.
    ScriptedUi boxes;
    ::testing::internal::CaptureStdout();
    second.open_inbox();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(printed, "Error starting mock email server: ")) << printed;
    EXPECT_FALSE(second.running());
    EXPECT_EQ(boxes.opened, QList<QUrl>({QUrl(QString::fromStdString(first.base_url() + "/"))}));
    httplib::Client client("127.0.0.1", first.port());
    EXPECT_TRUE(client.Get("/"));
}

}  // namespace
