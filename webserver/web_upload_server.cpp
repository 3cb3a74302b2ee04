/*
 * Routes HTTP requests for a document store and runs the server that carries them.
 * WebUploadHandler splits each GET target into path and query and picks a route by exact path or
 * prefix; POSTs go to the upload or phone-session routes, with the parsed form when there is one.
 * WebUploadServer owns an HTTP server and an optional handler, made only in bind() once the real
 * port is known, and serve() refuses to start before that. run() prepares the per-user folders and
 * database, builds and binds the server, sweeps leftover temporary files on a side thread, and
 * serves, logging any failure.
 */
#include "webserver/web_upload_server.h"

#include "store/document_db.h"
#include "store/paths.h"
#include "store/store_files.h"
#include "http/http_server.h"
#include "webserver/web_json.h"
#include "webserver/web_log.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace web_json;

namespace {

// Set at static initialisation and reset by load_module(), so the uptime counts from loading the
// module.
std::chrono::steady_clock::time_point g_start_time = std::chrono::steady_clock::now();

std::string after_last_slash(const std::string& path)
{
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string comes back;
    // "/mobile/upload/abc" gives "abc".
    return path.substr(path.rfind('/') + 1);
}

bool starts_with(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Requests handled at once; sockets are read and written apart from them. Uploads may hold at most
// kUploadsAtOnce of them (one store object each), so the other routes always find workers and stores
// even while uploads wait for another program's write lock.
constexpr int kWorkers = 24;
// Size of the writing pool in WebStores::on_file: this many uploads can hold a store at once.
constexpr std::size_t kUploadsAtOnce = 16;
// Size of the reading pool shared by listings, details, previews, downloads and categories.
constexpr std::size_t kReadingStores = 4;

bool is_phone_upload(const http::Request& request)
{
    return request.method == "POST" && starts_with(request.target, "/mobile/upload/");
}

// A phone upload that says beforehand it is larger than a phone may send (the photo and the form's few
// lines around it): refused without keeping it.
bool declares_too_large(const http::Request& request)
{
    // Room for the form's text fields and boundaries on top of the photo limit.
    constexpr std::uint64_t kFormLines = 64 * 1024;
    const auto length = request.header("Content-Length");
    // A missing or non-numeric length is not refused here; the server's body limit still applies.
    if (!length || !is_digits(*length))
        return false;
    // Leading zeros are skipped so only significant digits are counted: "000123" gives first = 3
    // and the number 123.
    const std::size_t first = length->find_first_not_of('0');
    // All zeros is a length of 0, which is never too large.
    if (first == std::string::npos)
        return false;
    // Past 15 digits the number is far larger than any limit (and than stoull takes).
    return length->size() - first > 15 || std::stoull(length->substr(first)) > http::kPhoneUploadMaxBytes + kFormLines;
}

// "a, b, c" of the first few names, with a count of the rest.
std::string listed_names(const std::vector<fs::path>& files)
{
    // With 23 files the text is the first 20 names, then " and 3 more".
    constexpr std::size_t kShown = 20;
    std::string text;
    for (std::size_t i = 0; i < files.size() && i < kShown; ++i)
        text += (i ? ", " : "") + files[i].filename().string();
    if (files.size() > kShown)
        text += " and " + std::to_string(files.size() - kShown) + " more";
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Module level

void web_upload_server::load_module()
{
    const fs::path base = appdata_base();
    // create_directories throws when a folder cannot be made, so nothing after it runs on a
    // missing folder.
    fs::create_directories(base);
    fs::create_directories(base / "database");
    // The store's own exclusive copy: a copy that fails part-way never leaves a truncated database.
    copy_seed_database(database_path());
    g_start_time = std::chrono::steady_clock::now();
}

std::int64_t web_upload_server::uptime_seconds()
{
    // Whole seconds, truncated: 59.9 s since loading reads as 59.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_start_time).count();
}

fs::path web_upload_server::resource_path(const fs::path& relative)
{
    return program_folder() / relative;
}

fs::path web_upload_server::database_path()
{
    return appdata_base() / "database" / "documents.db";
}

// ---------------------------------------------------------------------------------------------------------
// Routing

WebStores WebStores::single(DocumentDatabase& db)
{
    // One pool over the one database serves all three roles, so every route takes turns on it.
    const auto pool = std::make_shared<StorePool>(db);
    return {pool, pool, pool};
}

WebStores WebStores::on_file(const fs::path& db_file)
{
    // The path is captured by value so each pool can open further DocumentDatabase objects after
    // this call returns.
    const auto make = [db_file] { return std::make_unique<DocumentDatabase>(db_file); };
    // Pool sizes follow the field order: status 1, reading kReadingStores, writing kUploadsAtOnce.
    return {std::make_shared<StorePool>(make, 1), std::make_shared<StorePool>(make, kReadingStores),
            std::make_shared<StorePool>(make, kUploadsAtOnce)};
}

WebUploadHandler::WebUploadHandler(DocumentDatabase& db, int port) : WebUploadHandler(WebStores::single(db), port) {}

WebUploadHandler::WebUploadHandler(WebStores stores, int port) : m_stores(std::move(stores)), m_port(port) {}

WebReply WebUploadHandler::do_GET(const std::string& target)
{
    // "/api/documents?page=2" gives path "/api/documents" and query "page=2"; with no '?' the
    // query is empty.
    const std::size_t mark = target.find('?');
    const std::string path = target.substr(0, mark);
    const std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);

    if (path == "/api/mobile/init")
        return _api_mobile_init();
    if (starts_with(path, "/api/mobile/status/"))
        return _api_mobile_status(after_last_slash(path));
    if (path == "/api/status")
        return _api_status();
    if (starts_with(path, "/mobile/upload/"))
        return _serve_mobile_upload_page(after_last_slash(path));
    if (path == "/api/categories")
        return _api_list_categories();
    if (path == "/api/documents")
        return _api_list_documents(query);
    if (starts_with(path, "/document/")) {
        // Exactly "", "document", digits, "preview".
        std::vector<std::string> parts;
        std::size_t start = 0;
        // "/document/12/preview" splits into "", "document", "12" and "preview".
        for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
            parts.push_back(path.substr(start, slash - start));
        parts.push_back(path.substr(start));
        // Digits that parse_id cannot turn into an id, such as a number too large for a row id,
        // get 404 like any unknown document.
        if (parts.size() == 4 && parts[2].size() > 0 && is_digits(parts[2]) && parts[3] == "preview") {
            const auto id = parse_id(parts[2]);
            return id ? _serve_document_preview(*id) : WebReply::error(404, "File Not Found");
        }
        return WebReply::error(404, "File Not Found");
    }
    if (starts_with(path, "/api/document/")) {
        const std::string last = after_last_slash(path);
        if (!is_digits(last))
            return json_failure("Invalid document API path", 400);
        if (const auto id = parse_id(last))
            return _api_get_document_details(*id);
        // Too large for any row id: nothing has it, and the answer names the number as it was asked.
        const std::size_t first = std::min(last.find_first_not_of('0'), last.size() - 1);
        return json_failure("Document with ID " + last.substr(first) + " not found", 404);
    }
    if (starts_with(path, "/download/")) {
        const std::string last = after_last_slash(path);
        if (!is_digits(last))
            return json_failure("Invalid document ID for download", 400);
        const auto id = parse_id(last);
        return id ? _download_document(*id) : WebReply::error(404, "File Not Found");
    }
    if (path == "/") {
        // The root prefers the documents page and falls back to the upload page when no index
        // template exists.
        const bool has_index = fs::exists(web_upload_server::resource_path("templates/index.html"));
        return _serve_html_page(has_index ? "templates/index.html" : "templates/upload.html");
    }
    if (path == "/index.html" || path == "/documents")
        return _serve_html_page("templates/index.html");
    if (path == "/upload.html" || path == "/upload")
        return _serve_html_page("templates/upload.html");
    if (path == "/favicon.ico") {
        if (fs::exists(web_upload_server::resource_path("static/favicon.ico")))
            return _serve_static_file("/static/favicon.ico");
        // The fallback icon is served directly, without the static-folder check that
        // _serve_static_file applies.
        const fs::path fallback = web_upload_server::resource_path("images/favicon.ico");
        if (fs::exists(fallback)) {
            try {
                return http::file_reply(fallback, "image/x-icon");
            } catch (const std::exception& e) {
                return WebReply::error(500, "Error serving file: " + failure_text(e));
            }
        }
        return WebReply::error(404, "File Not Found");
    }
    if (starts_with(path, "/static/"))
        return _serve_static_file(path);
    return WebReply::error(404, "File Not Found");
}

WebReply WebUploadHandler::do_POST(const std::string& target, const std::optional<UploadForm>& form)
{
    // POST routes compare the raw target, query string included.
    if (starts_with(target, "/mobile/upload/"))
        return _handle_mobile_upload(after_last_slash(target), form);
    if (target == "/api/upload")
        return _handle_upload(form);
    return WebReply::error(404, "File Not Found");
}

WebReply WebUploadHandler::_api_mobile_init()
{
    return m_sessions.init(m_port);
}

WebReply WebUploadHandler::_api_mobile_status(const std::string& session_id)
{
    return m_sessions.status(session_id);
}

WebReply WebUploadHandler::_serve_mobile_upload_page(const std::string&)
{
    // The page reads its session id from its own address.
    return _serve_html_page("templates/mobile_upload_page.html");
}

WebReply WebUploadHandler::_handle_mobile_upload(const std::string& session_id, const std::optional<UploadForm>& form)
{
    return m_sessions.receive(session_id, form);
}

WebReply WebUploadHandler::_serve_html_page(const fs::path& relative)
{
    const fs::path file = web_upload_server::resource_path(relative);
    // A missing template, or a path naming a folder, gives 404 before any read is tried.
    if (!fs::is_regular_file(file))
        return WebReply::error(404, "File Not Found");
    try {
        return http::file_reply(file, "text/html");
    } catch (const std::exception& e) {
        return WebReply::error(500, "Error serving file: " + failure_text(e));
    }
}

WebReply WebUploadHandler::_serve_static_file(const std::string& request_path)
{
    // The leading '/' is dropped and ".." segments are resolved, so "/static/../x" becomes
    // program_folder/x, which fails the check below and gets 403.
    const fs::path full = (program_folder() / request_path.substr(1)).lexically_normal();
    if (!store_files::lies_within(full, (program_folder() / "static").lexically_normal()))
        return WebReply::error(403, "Forbidden");
    // Whatever keeps a path from naming a file (a name too long for the file system, say) is no file.
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, so such paths end as
    // 404, not 500.
    if (!fs::is_regular_file(full, ec))
        return WebReply::error(404, "File Not Found");
    try {
        return http::file_reply(full, http::mime_type_of(full.filename().string()));
    } catch (const std::exception& e) {
        return WebReply::error(500, "Error serving file: " + failure_text(e));
    }
}

// ---------------------------------------------------------------------------------------------------------
// HTTP server

struct WebUploadServer::Impl {
    // The HTTP server is built from the settings, so the body limit and worker count are fixed
    // when Impl is made.
    Impl(std::filesystem::path database, const nlohmann::ordered_json& settings)
        : db_file(std::move(database)), server(web_upload_server::server_options(settings))
    {
    }

    std::filesystem::path db_file;
    // Before the server, so it outlives the answers still on their way when the server goes.
    std::optional<WebUploadHandler> handler;
    http::HttpServer server;
};

WebUploadServer::WebUploadServer(DocumentDatabase& db) : m_impl(std::make_unique<Impl>(db.db_file(), db.settings()))
{
    // Only logged: the server still starts without write-ahead logging.
    if (!db.use_write_ahead_log())
        web_upload_server::log_info("The database " + db.db_file().string() +
                                    " keeps its rollback journal: reading it waits while another program writes");
    // Impl lives on the heap for as long as this object, so the raw pointer in the lambdas stays
    // valid while the server can call them.
    Impl* impl = m_impl.get();
    impl->server.set_handler([impl](const http::Request& request) {
        // Dereferencing the handler is sound because serve() refuses to run before bind() has made
        // it.
        if (request.method == "GET")
            return impl->handler->do_GET(request.target);
        // A phone upload whose declared length is too large is answered here without a form, since
        // the form predicate below turns it away.
        if (is_phone_upload(request) && declares_too_large(request))
            return phone_upload_too_large();
        // Any other POST arrives here without a parsed form, so do_POST gets std::nullopt.
        if (request.method == "POST")
            return impl->handler->do_POST(request.target, std::nullopt);
        return WebReply::error(501, "Unsupported method ('" + request.method + "')");
    });
    impl->server.set_form_handler(
        [](const http::Request& request) {
            // Admits only POSTs to "/api/upload" and phone uploads not declared too large; only
            // these get a parsed form and temporary files in the private folder.
            return request.method == "POST" && (request.target == "/api/upload" ||
                                                (is_phone_upload(request) && !declares_too_large(request)));
        },
        private_temp_folder(),
        [impl](const http::Request& request, const std::optional<UploadForm>& form) {
            return impl->handler->do_POST(request.target, form);
        });
}

WebUploadServer::~WebUploadServer()
{
    // Stopping first means the server is no longer serving by the time Impl, and the handler with
    // it, is destroyed.
    stop();
}

void WebUploadServer::bind(int port)
{
    m_impl->server.bind(port);
    // The handler is made after binding so it learns the port actually bound, which matters when 0
    // lets the system choose.
    m_impl->handler.emplace(WebStores::on_file(m_impl->db_file), m_impl->server.port());
}

void WebUploadServer::set_read_timeout_seconds(int seconds)
{
    m_impl->server.set_read_timeout_seconds(seconds);
}

int WebUploadServer::port() const
{
    return m_impl->server.port();
}

bool WebUploadServer::serve()
{
    // Without a handler the request lambdas would dereference an empty optional.
    if (!m_impl->handler)
        throw std::logic_error("serve() before bind()");
    return m_impl->server.serve();
}

void WebUploadServer::stop()
{
    m_impl->server.stop();
}

http::ServerOptions web_upload_server::server_options(const nlohmann::ordered_json& settings)
{
    http::ServerOptions options;
    options.workers = kWorkers;
    constexpr std::uint64_t kDefaultUploadMb = 256;  // a long scanned PDF
    std::uint64_t upload_mb = kDefaultUploadMb;
    // Only a positive JSON integer counts; a string, a fraction, zero or a negative value keeps
    // 256.
    if (const auto it = settings.find("max_upload_mb"); it != settings.end() && it->is_number_integer() && *it > 0)
        upload_mb = std::min<std::uint64_t>(it->get<std::uint64_t>(), std::uint64_t{1} << 40);
    // The default 256 MB becomes 268435456 bytes; a setting of 10 becomes 10485760.
    options.max_body_bytes = upload_mb * 1024 * 1024;
    return options;
}

void web_upload_server::report_start_state(DocumentDatabase& db)
{
    if (!db.database_writable())
        log_error("The database " + db.db_file().string() +
                  " was opened read-only: uploads fail until the file can be written again");
}

void web_upload_server::report_leftovers(const std::vector<std::filesystem::path>& folders)
{
    // Failures are logged, not thrown, because this runs on its own thread in run(), where a throw
    // would end the process.
    try {
        const LeftoverSweep sweep = sweep_leftovers(folders);
        if (!sweep.removed.empty())
            log_info("Removed " + std::to_string(sweep.removed.size()) +
                     " temporary files whose writer is gone: " + listed_names(sweep.removed));
    } catch (const std::exception& e) {
        log_error(std::string("Could not look for leftover files: ") + e.what());
    }
}

void web_upload_server::run(std::optional<int> port)
{
    // Throws from here and from setup_logging leave run() uncaught, unlike failures inside the try
    // block below.
    load_module();
    setup_logging();
    const int chosen = port.value_or(PORT);
    try {
        // Port 0 would let the system choose one that nobody could find; others do not exist.
        if (chosen < 1 || chosen > 65535)
            throw std::runtime_error("cannot bind port " + std::to_string(chosen) + ": a port is a number from 1 to 65535");
        // This database object is used only to report its state, configure the server and list the
        // leftover folders.
        auto db = std::make_unique<DocumentDatabase>(database_path());
        report_start_state(*db);
        WebUploadServer server(*db);
        auto folders = db->leftover_folders();
        // The requests have store objects of their own: this one is not kept open beside them.
        db.reset();
        // Binding comes after the reset, so the request stores open the file with this object
        // already closed.
        server.bind(chosen);
        // Beside the serving, not before it: the first requests need not wait for a folder listing.
        const std::jthread sweep([folders = std::move(folders)] { report_leftovers(folders); });
        log_info("Starting httpd on port " + std::to_string(chosen) + "...");
        // serve() blocks until stopped; a false return is turned into an exception so it reaches
        // the same log line as other failures.
        if (!server.serve())
            throw std::runtime_error("the server stopped serving");
    } catch (const std::exception&) {
        // Every std::exception is logged with its trace and run() then returns normally.
        log_error("Web server failed with exception", http::exception_trace(std::current_exception()));
    }
}
