/*
 * Keeps a local mail box in data/mock_emails.json and serves it as web pages on the loopback
 * address, so verification mails can be read and their links followed on this machine. send_email
 * appends a record and saves it. When the body holds a verification link, send_email also records
 * the token and a local /verify link and starts the server if it is not running. The server
 * thread's handler and the callers of the public methods share m_emails under m_mutex, and each
 * change is saved while that lock is held. Servers passed to keep_until_exit stay in a static list
 * until stop_kept_servers or program exit, when destroying each one stops its server and joins its
 * thread.
 */
#include "account_ui/mock_email_server.h"

#include "accounts/common/account_files.h"
#include "accounts/common/account_time.h"
#include "accounts/tokenwell/tokenwell.h"
#include "ui/ui_services.h"
#include "http/request_params.h"

#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using http::html_escaped;

namespace {

// Always this machine, and the one address the server listens on.
constexpr const char* LOOPBACK_HOST = "127.0.0.1";

constexpr const char* MAIL_VIEW_POLICY =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "sandbox allow-popups allow-popups-to-escape-sandbox";

// Refuses a mail box that the pages could not show: it must be a list of mails.
void check_mail_box(const ordered_json& value)
{
    // Passed to load_store_file as its check; each refusal throws with its own message.
    if (!value.is_array())
        throw std::runtime_error("the mail box is not a list of mails");
    for (const ordered_json& mail : value)
        if (!mail.is_object())
            throw std::runtime_error("the mail box holds an entry that is not a mail");
}

// A record's member as page text: empty when missing, JSON text when it is no text.
std::string field_text(const ordered_json& mail, const char* key)
{
    const auto it = mail.find(key);
    // A null member counts as missing. A value that is not text is dumped compactly, with invalid
    // UTF-8 replaced; for example, true becomes "true" and 3 becomes "3".
    if (it == mail.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

bool field_true(const ordered_json& mail, const char* key)
{
    const auto it = mail.find(key);
    // A missing member is false; otherwise counts_as_true decides.
    return it != mail.end() && EmailVerifier::counts_as_true(*it);
}

// An http or https address, in any case: the only kind put into a link target.
bool is_web_address(const std::string& text)
{
    const QString address = QString::fromStdString(text).trimmed();
    return address.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive) ||
           address.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive);
}

std::string escaped_field(const ordered_json& mail, const char* key)
{
    return html_escaped(field_text(mail, key));
}

http::Reply html_page(std::string body)
{
    http::Reply reply;
    reply.content_type = "text/html";
    reply.body = std::move(body);
    return reply;
}

constexpr const char* BUTTON_STYLE =
    ".button { display: inline-block; background-color: #3498db; color: white; text-decoration: none;"
    " padding: 10px 20px; border-radius: 4px; }\n";

// The title and extra_style go into the page as given, so callers escape any mail text they pass
// in.
std::string page_head(const std::string& title, int width, const std::string& extra_style)
{
    return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
           "</title>\n<style>\nbody { font-family: Arial, sans-serif; line-height: 1.6; max-width: " +
           std::to_string(width) + "px; margin: 0 auto; padding: 20px; }\nh1 { color: #3498db; }\n" + BUTTON_STYLE +
           extra_style + "</style>\n</head>\n<body>\n";
}

// The token of a body's verification link: the first href="..." that contains "verify" decides, and in
// it the first "token=" followed by something other than "&" or a quote.
std::optional<std::pair<std::string, std::string>> verification_link_of(const std::string& body)
{
    // Built once and shared by every call. The href group stops at the next quote, and the token
    // group stops at "&" or a quote.
    static const QRegularExpression href(QStringLiteral("href=\"([^\"]+)\""));
    static const QRegularExpression token(QStringLiteral("token=([^&\"]+)"));
    QRegularExpressionMatchIterator links = href.globalMatch(QString::fromStdString(body));
    while (links.hasNext()) {
        const QString link = links.next().captured(1);
        if (!link.contains(QStringLiteral("verify")))
            continue;
        const QRegularExpressionMatch found = token.match(link);
        if (!found.hasMatch())
            return std::nullopt;
        return std::make_pair(link.toStdString(), found.captured(1).toStdString());
    }
    return std::nullopt;
}

std::mutex& kept_servers_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// A function-local static is built on first use, so a server can be kept from any point after
// start.
std::vector<std::shared_ptr<MockEmailServer>>& kept_servers()
{
    // Destroyed at exit, which stops each kept server before the program's statics go.
    static std::vector<std::shared_ptr<MockEmailServer>> servers;
    return servers;
}

}  // namespace

// An empty program_folder falls back to the library folder; a given folder is made absolute, so
// later changes of the working directory do not move the data. Without a clock, the system's local
// time is used.
MockEmailServer::MockEmailServer(MockEmailServerOptions options)
    : data_dir((options.program_folder.empty() ? account_files::library_folder() : fs::absolute(options.program_folder)) /
               "data"),
      emails_file(data_dir / "mock_emails.json"),
      m_port(options.port),
      m_clock(options.clock ? std::move(options.clock) : LocalClock(&account_time::system_local_now))
{
    // This overload throws when the folder cannot be made, which stops construction before any
    // load.
    fs::create_directories(data_dir);
    load_emails();
}

MockEmailServer::~MockEmailServer()
{
    // The handler and the server thread both use this object, so the server is stopped and its
    // thread joined before the members are destroyed.
    if (m_running)
        (void)stop_server();
}

std::string MockEmailServer::now_text() const
{
    return account_time::local_time_text(m_clock());
}

std::string MockEmailServer::base_url() const
{
    // Once start_server has run, m_port holds the port that the server reported after binding.
    return std::string("http://") + LOOPBACK_HOST + ":" + std::to_string(m_port);
}

ordered_json MockEmailServer::emails() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy, so callers read it without holding the lock.
    return m_emails;
}

void MockEmailServer::load_emails()
{
    std::optional<ordered_json> loaded = account_files::load_store_file(
        emails_file, "Error loading mock emails: ", m_clock(), m_file_kept_in_place, &check_mail_box);
    std::lock_guard lock(m_mutex);
    // A load that yields nothing starts an empty list.
    m_emails = loaded ? std::move(*loaded) : ordered_json::array();
}

void MockEmailServer::save_emails()
{
    std::lock_guard lock(m_mutex);
    // save_locked expects m_mutex held; a failed save is printed, and the box in memory is kept.
    save_locked();
}

void MockEmailServer::save_locked()
{
    if (const auto failure = account_files::save_store_file(emails_file, m_emails, m_file_kept_in_place))
        std::cout << "Error saving mock emails: " << *failure << std::endl;
}

bool MockEmailServer::send_email(const std::string& from_addr, const std::string& to_addr, const std::string& subject,
                                 const std::string& body)
{
    bool found_token = false;
    {
        std::lock_guard lock(m_mutex);
        // The timestamp comes from the clock given at construction; "read" starts false, and
        // viewing the mail sets it.
        m_emails.push_back({{"from", from_addr},
                            {"to", to_addr},
                            {"subject", subject},
                            {"body", body},
                            {"timestamp", now_text()},
                            {"read", false}});
        // Saved once, so the mail is on disk even without a link, and saved again after the token
        // fields are added.
        save_locked();
        if (const auto link = verification_link_of(body)) {
            const std::string local_link = base_url() + "/verify?token=" + link->second;
            std::cout << "Extracted verification link:\n"
                      << "  Original: " << link->first << "\n"
                      << "  Local:    " << local_link << std::endl;
            ordered_json& mail = m_emails.back();
            mail["verification_token"] = link->second;
            mail["local_link"] = local_link;
            save_locked();
            found_token = true;
        }
    }
    // Outside the lock, because starting binds a socket and spawns a thread whose handler takes
    // m_mutex.
    if (found_token && !m_running)
        (void)start_server();
    return true;
}

// Returns none when the server is already running, true when it started, and false when a step
// threw.
std::optional<bool> MockEmailServer::start_server()
{
    if (m_running) {
        std::cout << "Mock email server is already running" << std::endl;
        return std::nullopt;
    }
    try {
        http::ServerOptions options;
        options.address = LOOPBACK_HOST;
        options.workers = 1;
        options.max_requests_per_connection = 1;
        options.access_log = false;
        auto server = std::make_unique<http::HttpServer>(options);
        server->set_handler([this](const http::Request& request) { return handle(request); });
        // A throw from any step here lands in the catch, which drops the server and returns false;
        // m_running stays false.
        server->bind(m_port);
        m_port = server->port();
        m_server = std::move(server);
        // The thread gets a raw pointer. m_server keeps ownership, and stop_server resets it only
        // after the join.
        m_server_thread = std::thread([server = m_server.get()] {
            if (!server->serve())
                std::cout << "Mock email server stopped serving" << std::endl;
        });
        m_running = true;
        std::cout << "Mock email server started on " << base_url() << std::endl;
        return true;
    } catch (const std::exception& e) {
        std::cout << "Error starting mock email server: " << e.what() << std::endl;
        m_server.reset();
        return false;
    }
}

std::optional<bool> MockEmailServer::stop_server()
{
    if (!m_running) {
        std::cout << "Mock email server is not running" << std::endl;
        return std::nullopt;
    }
    // The server is asked to stop first, so serve() returns and the join below can finish; only
    // then is the server freed.
    m_server->stop();
    if (m_server_thread.joinable())
        m_server_thread.join();
    m_server.reset();
    m_running = false;
    std::cout << "Mock email server stopped" << std::endl;
    return true;
}

void MockEmailServer::open_inbox()
{
    if (!m_running)
        (void)start_server();
    // The inbox URL is opened even when the start above failed.
    ui().open_with_system(QUrl(QString::fromStdString(base_url() + "/")));
}

void MockEmailServer::keep_until_exit(std::shared_ptr<MockEmailServer> server)
{
    std::lock_guard lock(kept_servers_mutex());
    kept_servers().push_back(std::move(server));
}

void MockEmailServer::stop_kept_servers()
{
    std::vector<std::shared_ptr<MockEmailServer>> servers;
    {
        std::lock_guard lock(kept_servers_mutex());
        // The list is swapped out under the lock and cleared after it, so each server's
        // destructor, which stops and joins, runs without the list's lock held; a server still
        // shared elsewhere is only released here.
        servers.swap(kept_servers());
    }
    servers.clear();
}

http::Reply MockEmailServer::handle(const http::Request& request)
{
    // Only GET is served; any other method gets 501 naming it.
    if (request.method != "GET")
        return http::Reply::error(501, "Unsupported method ('" + request.method + "')");
    const std::string& target = request.target;
    // These are prefix tests: "/verify?token=x" and "/view?id=2" match, while the inbox must be
    // exactly "/", so "/?a=1" gets 404.
    if (target.rfind("/verify", 0) == 0)
        return verification_page(http::query_of(target));
    if (target == "/")
        return inbox_page();
    if (target.rfind("/view", 0) == 0)
        return mail_view(http::query_of(target));
    return http::Reply::error(404, http::reason_of(404));
}

http::Reply MockEmailServer::verification_page(const std::string& query)
{
    const auto params = http::parse_form_query(query);
    const auto found = params.find("token");
    // Every mail carrying this token is marked and timestamped, not just the first. The page below
    // is the same whether or not any mail matched.
    const std::string token = found == params.end() ? std::string() : found->second;
    std::cout << "\u2705 Verification token received: " << token << std::endl;
    {
        std::lock_guard lock(m_mutex);
        const std::string now = now_text();
        for (ordered_json& mail : m_emails) {
            const auto it = mail.find("verification_token");
            if (it != mail.end() && it->is_string() && it->get<std::string>() == token) {
                mail["verified"] = true;
                mail["verification_time"] = now;
            }
        }
        // The box is saved whether or not anything changed.
        save_locked();
    }
    return html_page(
        page_head("Email Verification", 600,
                  "body { text-align: center; }\n"
                  ".box { background-color: #f8f9fa; border-radius: 8px; padding: 20px;"
                  " box-shadow: 0 2px 8px rgba(0, 0, 0, 0.1); }\n"
                  ".check { color: #2ecc71; font-size: 48px; }\n"
                  ".token { background-color: #eee; font-family: monospace; padding: 10px; word-break: break-all; }\n") +
        "<div class=\"box\">\n<h1>Email Verification</h1>\n<div class=\"check\">\u2713</div>\n"
        "<p>Your email has been successfully verified!</p>\n<p>Token received: </p>\n<div class=\"token\">" +
        html_escaped(token) +
        "</div>\n<p>In a real application, this token would be verified with the server and your account would "
        "now be active.</p>\n<a class=\"button\" href=\"javascript:window.close()\">Close Window</a>\n</div>\n"
        "</body>\n</html>\n");
}

http::Reply MockEmailServer::inbox_page()
{
    std::string rows;
    std::size_t count = 0;
    {
        std::lock_guard lock(m_mutex);
        count = m_emails.size();
        for (std::size_t place = 1; place <= count; ++place) {
            // For example, with three mails, row #1 shows position 2, and its View link uses id=2.
            const std::size_t position = count - place;  // newest first; links name the place in the file
            const ordered_json& mail = m_emails[position];
            const std::string timestamp = field_text(mail, "timestamp");
            // Only the part before "T" is shown as the date; a timestamp without "T" is shown
            // whole.
            rows += "<tr><td>" + std::to_string(place) + "</td><td>" + escaped_field(mail, "to") + "</td><td>" +
                    escaped_field(mail, "subject") + "</td><td>" + html_escaped(timestamp.substr(0, timestamp.find('T'))) +
                    "</td><td>" + (field_true(mail, "read") ? "\u2713" : "\u2717") + "</td><td>" +
                    (field_true(mail, "verified") ? "\u2713" : "") + "</td><td><a href=\"/view?id=" +
                    std::to_string(position) + "\">View</a></td></tr>\n";
        }
    }
    return html_page(
        page_head("Mock Email Server - Inbox", 800,
                  "h1 { text-align: center; }\n"
                  ".info { background-color: #e3f2fd; padding: 10px; border-radius: 4px; margin-bottom: 20px; }\n"
                  "table { width: 100%; border-collapse: collapse; }\n"
                  "th, td { padding: 8px; text-align: left; border-bottom: 1px solid #ddd; }\n"
                  "th { background-color: #f2f2f2; }\ntr:hover { background-color: #f5f5f5; }\n") +
        "<h1>Mock Email Server</h1>\n<div class=\"info\">\n<p>This is a mock email server for testing purposes.</p>\n"
        "<p>Port: " +
        std::to_string(m_port) + "</p>\n<p>Total Emails: " + std::to_string(count) +
        "</p>\n</div>\n<table>\n<tr><th>#</th><th>To</th><th>Subject</th><th>Date</th><th>Read</th><th>Verified</th>"
        "<th>Action</th></tr>\n" +
        rows + "</table>\n</body>\n</html>\n");
}

http::Reply MockEmailServer::mail_view(const std::string& query)
{
    const auto params = http::parse_form_query(query);
    const auto found = params.find("id");
    std::int64_t id = 0;
    try {
        // A missing id reads as "0", the oldest mail. Text that is not a whole number gives 400.
        id = http::parse_whole_number(found == params.end() ? std::string("0") : found->second);
    } catch (const std::out_of_range&) {
        return http::Reply::error(404, "Email not found");  // more digits than any mail box holds
    } catch (const std::invalid_argument&) {
        return http::Reply::error(400, "Invalid email ID");
    }
    ordered_json mail;
    {
        std::lock_guard lock(m_mutex);
        // Negative or past-the-end ids, such as 5 in a box of 3, give 404.
        if (id < 0 || static_cast<std::uint64_t>(id) >= m_emails.size())
            return http::Reply::error(404, "Email not found");
        // Viewing marks the mail read and saves it. The copy taken here lets the page be built
        // after the lock is released.
        m_emails[static_cast<std::size_t>(id)]["read"] = true;
        save_locked();
        mail = m_emails[static_cast<std::size_t>(id)];
    }
    std::string link_box;
    // A mail without "local_link" shows no link box.
    if (mail.contains("local_link")) {
        const std::string link = escaped_field(mail, "local_link");
        // Only a web address becomes a link: a javascript: or data: one from the file would run.
        const std::string shown = is_web_address(field_text(mail, "local_link"))
                                      ? "<a href=\"" + link + "\" target=\"_blank\">" + link + "</a>"
                                      : link;
        link_box = "<div class=\"link\">\n<p><strong>Verification Link:</strong></p>\n<p>" + shown + "</p>\n</div>\n";
    }
    http::Reply reply = html_page(
        page_head("View Email - " + escaped_field(mail, "subject"), 800,
                  ".header { background-color: #f2f2f2; padding: 10px; border-radius: 4px; margin-bottom: 20px; }\n"
                  ".body { border: 1px solid #ddd; padding: 20px; margin-bottom: 20px; }\n"
                  ".link { background-color: #e3f2fd; padding: 10px; border-radius: 4px; margin-bottom: 20px; }\n") +
        "<h1>Email Details</h1>\n<div class=\"header\">\n<p><strong>From:</strong> " + escaped_field(mail, "from") +
        "</p>\n<p><strong>To:</strong> " + escaped_field(mail, "to") + "</p>\n<p><strong>Subject:</strong> " +
        escaped_field(mail, "subject") + "</p>\n<p><strong>Date:</strong> " + escaped_field(mail, "timestamp") +
        "</p>\n</div>\n<div class=\"body\">\n" + field_text(mail, "body") + "\n</div>\n" + link_box +
        "<a class=\"button\" href=\"/\">Back to Inbox</a>\n</body>\n</html>\n");
    // The body is the mail's own HTML and is shown as such, but nothing in it may act on this origin,
    // whose pages mark mails verified: no script, frame, form, base, refresh or outside resource, only
    // inline images and styles. The sandbox still lets the verification link open its own window.
    reply.headers.emplace_back("Content-Security-Policy", MAIL_VIEW_POLICY);
    return reply;
}
