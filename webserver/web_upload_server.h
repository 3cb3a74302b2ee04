#pragma once
// The web upload server, run in its own process by `quillbox --run-web-server [--port N]`.
// WebUploadHandler turns a request target (and, for the upload, a parsed form) into a WebReply without
// any socket; WebUploadServer puts it behind a real HTTP server. Requests are handled side by side, each
// once it is read whole, and each borrows a store object of its own (web_stores.h): nothing is held
// across routes, so a listing or the status answer never waits for an upload.
#include "http/http_reply.h"
#include "http/http_server.h"
#include "http/upload_form.h"
#include "webserver/web_log.h"
#include "webserver/web_mobile_sessions.h"
#include "webserver/web_stores.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DocumentDatabase;

namespace web_upload_server {

inline constexpr int PORT = 8080;

// Serves until the process is stopped. Throws when the server cannot be prepared (the caller prints
// "Failed to run web server: " and exits 1); failures once it runs are logged and end the call.
void run(std::optional<int> port = std::nullopt);

// What loading the module does: creates the per-user folder and its `database` folder (throws when it
// cannot), copies the seed database when the user has none, and notes the start time for the uptime.
void load_module();

// At start, into the log: an error line when the database was opened read-only.
void report_start_state(DocumentDatabase& db);
// Removes the temporary files that killed writers left in `folders` (DocumentDatabase::leftover_folders)
// and logs them; any thread.
void report_leftovers(const std::vector<std::filesystem::path>& folders);

// The HTTP server's options from the parsed settings.json: a request body is refused (413) past the
// setting `max_upload_mb`, a positive whole number of MB (256 when it is absent or no such number).
http::ServerOptions server_options(const nlohmann::ordered_json& settings);

// A path inside the program folder (templates, static, images/favicon.ico).
std::filesystem::path resource_path(const std::filesystem::path& relative);
// The per-user default database that the server always opens.
std::filesystem::path database_path();

// Seconds since the module was loaded.
std::int64_t uptime_seconds();

// An uploaded file's extension made safe as part of a storage name: control characters and separators
// dropped, at most 16 characters; empty (the store then uses ".png") when nothing but the dot is left.
std::string clean_extension(const std::string& extension);

// Keywords of a description: lower-case, most frequent first, ties in order of first occurrence.
std::vector<std::string> extract_keywords(const std::optional<std::string>& summary, std::size_t top_n = 20);

}  // namespace web_upload_server

// The handler's answer and the upload form it reads (the HTTP library's types).
using WebReply = http::Reply;
using UploadForm = http::UploadForm;
using UploadPart = http::UploadPart;

// The store objects of the routes.
struct WebStores {
    std::shared_ptr<StorePool> status;   // the status answer's own: the window's probe never queues
    std::shared_ptr<StorePool> reading;  // listings, details, previews, downloads, categories
    std::shared_ptr<StorePool> writing;  // uploads; while every one is lent, an upload is answered 503 at once

    // `db` for every route, lent to one request at a time.
    static WebStores single(DocumentDatabase& db);
    // Store objects of their own on `db_file` (the settings of the working directory), made as needed.
    static WebStores on_file(const std::filesystem::path& db_file);
};

class WebUploadHandler {
public:
    WebUploadHandler(DocumentDatabase& db, int port);
    WebUploadHandler(WebStores stores, int port);

    // target: the raw request target, query included, not percent-decoded.
    WebReply do_GET(const std::string& target);
    // form: the parsed body when the target is the upload route; none when the body is no readable
    // multipart/form-data.
    WebReply do_POST(const std::string& target, const std::optional<UploadForm>& form);

    WebReply _handle_upload(const std::optional<UploadForm>& form);
    WebReply _api_mobile_init();
    WebReply _api_mobile_status(const std::string& session_id);
    WebReply _serve_mobile_upload_page(const std::string& session_id);
    WebReply _handle_mobile_upload(const std::string& session_id, const std::optional<UploadForm>& form);
    WebReply _api_status();
    WebReply _api_list_categories();
    WebReply _api_list_documents(const std::string& query);
    WebReply _api_get_document_details(std::int64_t doc_id);
    WebReply _serve_document_preview(std::int64_t doc_id);
    WebReply _download_document(std::int64_t doc_id);
    WebReply _serve_html_page(const std::filesystem::path& relative);
    WebReply _serve_static_file(const std::string& request_path);

private:
    WebStores m_stores;
    int m_port;
    MobileUploadSessions m_sessions;
};

// The HTTP server around a WebUploadHandler: binds on all IPv4 interfaces, one request per connection,
// requests handled side by side. Upload bodies and file parts go to the private temporary folder.
class WebUploadServer {
public:
    // Switches db's file to write-ahead logging; the routes work on store objects of their own on it, so
    // db itself is not used afterwards.
    explicit WebUploadServer(DocumentDatabase& db);
    ~WebUploadServer();
    WebUploadServer(const WebUploadServer&) = delete;
    WebUploadServer& operator=(const WebUploadServer&) = delete;

    // Throws std::runtime_error when the port cannot be bound; port 0 lets the system choose.
    void bind(int port);
    int port() const;
    // How long a connection may stay silent while its request is read (15 s unless changed).
    void set_read_timeout_seconds(int seconds);
    // Serves until stop(); returns false when serving failed.
    bool serve();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
