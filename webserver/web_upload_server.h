#pragma once
// The web upload server, run in its own process by `quillbox --run-web-server [--port N]`.
// WebUploadHandler turns a request target (and, for the upload, a parsed form) into a WebReply without
// any socket; WebUploadServer puts it behind a real HTTP server. One request is handled at a time, so
// the handler's one DocumentDatabase is never used by two requests at once.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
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

// A path inside the program folder (templates, static, images/favicon.ico).
std::filesystem::path resource_path(const std::filesystem::path& relative);
// The per-user default database that the server always opens.
std::filesystem::path database_path();

// Level INFO, "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" to the error stream and, when it can be opened,
// to logs/web_server.log in the per-user folder (appended). Replaces an earlier set-up.
void setup_logging();
void log_info(const std::string& message);
void log_error(const std::string& message, const std::string& trace = {});

// Keywords of a description: lower-case, most frequent first, ties in order of first occurrence.
std::vector<std::string> extract_keywords(const std::optional<std::string>& summary, std::size_t top_n = 20);

// The Content-Disposition value of a download: quotes, backslashes and control characters never reach
// the header; a non-ASCII name is also given in the filename*=UTF-8'' form.
std::string content_disposition(const std::string& download_name);

}  // namespace web_upload_server

// One answer. An error page (error_message set) is rendered by the server as its standard HTML page;
// a stream is sent as the body after the status line, in chunks.
struct WebReply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::optional<std::string> error_message;
    std::shared_ptr<std::istream> stream;
    std::uintmax_t stream_size = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    static WebReply error(int status, std::string message);
};

// A multipart/form-data body as the server read it: text fields in memory, file parts in temp files.
struct UploadPart {
    std::string value;                    // text fields
    std::optional<std::string> filename;  // set for parts sent with a filename parameter
    std::filesystem::path file;           // the file part's bytes on disk
};
struct UploadForm {
    std::multimap<std::string, UploadPart> parts;
};

class WebUploadHandler {
public:
    WebUploadHandler(DocumentDatabase& db, int port);

    // target: the raw request target, query included, not percent-decoded.
    WebReply do_GET(const std::string& target);
    // form: the parsed body when the target is the upload route; none when the body is no readable
    // multipart/form-data.
    WebReply do_POST(const std::string& target, const std::optional<UploadForm>& form);

    WebReply _handle_upload(const std::optional<UploadForm>& form);
    WebReply _api_status();
    WebReply _api_list_categories();
    WebReply _api_list_documents(const std::string& query);
    WebReply _api_get_document_details(std::int64_t doc_id);
    WebReply _serve_document_preview(std::int64_t doc_id);
    WebReply _download_document(std::int64_t doc_id);
    WebReply _serve_html_page(const std::filesystem::path& relative);
    WebReply _serve_static_file(const std::string& request_path);

private:
    DocumentDatabase& m_db;
    int m_port;
};

// The HTTP server around a WebUploadHandler: binds on all IPv4 interfaces, one request at a time and
// one request per connection.
class WebUploadServer {
public:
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
