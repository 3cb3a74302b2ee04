#pragma once
// The program's HTTP servers (the web upload server, the in-window phone upload, the mock mail server)
// share this one: a handler turns a Request into a Reply; the server library stays inside http_server.cpp.
// Routing is the caller's: the handler sees every request with its raw target, any method.
// Sockets are read and written asynchronously by a few I/O threads, apart from the handlers: a slow or
// silent client costs a socket, never a handler. A handler is called only once its request, upload body
// included, has been read whole; `workers` handlers may run at once, so a handler that shares state
// guards it itself.
#include "http/http_reply.h"
#include "http/upload_form.h"

#include <cstddef>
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
    int workers = 1;                      // handlers run at the same time; sockets are served apart from them
    int io_threads = 2;                   // threads that read and write the sockets
    int max_requests_per_connection = 1;  // 1: the connection closes after its answer
    int read_timeout_seconds = 15;        // silence allowed while a body is read or an answer written
    int keep_alive_timeout_seconds = 5;   // a kept connection's next request head must arrive within this
    bool access_log = true;               // one line per request on the error stream

    // Slow clients: the head must arrive whole within this, and a body at the minimum rate once the
    // grace time has passed (0: no rate).
    int head_timeout_seconds = 10;
    int body_rate_grace_seconds = 10;
    std::size_t min_body_bytes_per_second = 10 * 1024;
    int listen_backlog = 511;

    // Size limits; each is answered with its status code, nothing grows without bound. A header line
    // is refused as it arrives, long before the 64 KB a field can hold in the parser's own storage.
    std::size_t max_request_line_bytes = 8 * 1024;  // 414
    std::size_t max_header_line_bytes = 8 * 1024;   // 431
    std::size_t max_header_lines = 100;             // 431
    std::uint64_t max_body_bytes = 0;               // 413; 0: no limit
    std::size_t max_form_field_bytes = 1024 * 1024; // 413: a text field of a form
    std::size_t max_form_text_bytes = 4 * 1024 * 1024;  // 413: all text fields of a form together
    std::size_t max_form_parts = 1000;              // 413
    // Forms read while their bodies arrive, each by a thread of its own; past this many at once, a form
    // is read once its body is in. 0: every form then.
    int form_reader_threads = 4;

    // What one client address may hold open: past this its oldest idle connection (one waiting for a
    // request head) is closed to make room, and without one the new connection is closed at once.
    std::size_t max_connections_per_client = 64;
    // All connections together, the same rule; 0: half of the descriptors the process may open beyond
    // a reserve (a connection may need a second one for a file it sends or a body it spools).
    std::size_t max_connections = 0;
};

// Raises the process's soft limit of open descriptors to its hard limit, so the servers can hold as
// many connections as the system allows; false when the limit could not be read or raised.
bool raise_descriptor_limit();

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
    // `route` is asked on the I/O threads as soon as a request's head is in; keep it a plain test of the
    // request. Requests for which it is true have their body spooled into a private temporary file in
    // `temp_folder` and read as a form while it arrives: text fields in memory, file parts into
    // temporary files there that live until `handler` returns. The form limits are answered 413.
    void set_form_handler(FormRoute route, std::filesystem::path temp_folder, FormHandler handler);

    // Throws std::runtime_error when the port cannot be bound; port 0 lets the system choose.
    void bind(int port);
    int port() const;
    // The silence allowed while a body is read (and the keep-alive wait); see ServerOptions.
    void set_read_timeout_seconds(int seconds);
    // Serves until stop(). A failure while serving one connection ends that connection (answered 500
    // while no answer has begun), never the serving; true once stopped.
    bool serve();
    // Safe from any thread, also before serve() has begun accepting.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace http
