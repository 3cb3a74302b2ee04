#pragma once
// The program's HTTP servers (the web upload server, the in-window phone upload, the mock mail server)
// share this one: a handler turns a Request into a Reply; the server library stays inside http_server.cpp.
// Routing is the caller's: the handler sees every request with its raw target, any method.
#include "webserver/http/http_reply.h"
#include "webserver/http/upload_form.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Request {
    std::string method;
    std::string target;  // raw: query included, not percent-decoded
    std::string version;
    std::string remote_addr;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name, compared ignoring case.
    std::optional<std::string> header(std::string_view name) const;
};

struct ServerOptions {
    std::string address = "0.0.0.0";
    int workers = 1;                      // requests handled at the same time
    int max_requests_per_connection = 1;  // 1: the connection closes after its answer
    int read_timeout_seconds = 15;        // silence allowed while a request is read
    int keep_alive_timeout_seconds = 5;   // wait for a request's first byte
    bool access_log = true;               // one line per request on the error stream
    std::uintmax_t max_body_bytes = 0;    // 0: no limit; a larger body is answered 413
};

class HttpServer {
public:
    using Handler = std::function<Reply(const Request&)>;
    // `form`: the body read as multipart/form-data; none when it is no readable form.
    using FormHandler = std::function<Reply(const Request&, const std::optional<UploadForm>& form)>;
    using FormRoute = std::function<bool(const Request&)>;

    explicit HttpServer(ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void set_handler(Handler handler);
    // Requests for which `route` is true have their body read as a form, file parts into temporary
    // files in `temp_folder` that live until the answer is sent, and go to `handler`.
    void set_form_handler(FormRoute route, std::filesystem::path temp_folder, FormHandler handler);

    // Throws std::runtime_error when the port cannot be bound; port 0 lets the system choose.
    void bind(int port);
    int port() const;
    void set_read_timeout_seconds(int seconds);
    // Serves until stop(); false when serving failed.
    bool serve();
    // Safe from any thread, also before serve() has begun accepting.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace http
