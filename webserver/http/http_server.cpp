#include "webserver/http/http_server.h"

#include <httplib.h>

#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace http {

std::optional<std::string> Request::header(std::string_view name) const
{
    const QString wanted = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    for (const auto& [key, value] : headers)
        if (QString::fromStdString(key).compare(wanted, Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}

namespace {

Request request_of(const httplib::Request& req)
{
    Request request;
    request.method = req.method;
    request.target = req.target;
    request.version = req.version;
    request.remote_addr = req.remote_addr;
    request.headers.reserve(req.headers.size());
    for (const auto& [key, value] : req.headers)
        request.headers.emplace_back(key, value);
    return request;
}

std::string request_line(const httplib::Request& req)
{
    return req.method + " " + req.target + " " + req.version;
}

}  // namespace

struct HttpServer::Impl {
    explicit Impl(ServerOptions chosen) : options(std::move(chosen)) {}

    void send(const httplib::Request& req, const Reply& reply, httplib::Response& res) const
    {
        // A 200 left open lets the library answer a Range request with 206 and the part asked for.
        res.status = reply.status == 200 ? -1 : reply.status;
        if (reply.error_message) {
            if (options.access_log)
                std::cerr << req.remote_addr << " - - " << log_time_bracket() << " code " << reply.status
                          << ", message " << *reply.error_message << std::endl;
            res.set_content(error_page(reply.status, *reply.error_message), "text/html;charset=utf-8");
            return;
        }
        for (const auto& [key, value] : reply.headers)
            res.set_header(key, value);
        if (!reply.stream) {
            res.set_content(reply.body, reply.content_type);
            return;
        }
        std::shared_ptr<std::istream> stream = reply.stream;
        res.set_content_provider(
            static_cast<std::size_t>(reply.stream_size), reply.content_type,
            [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (static_cast<std::size_t>(stream->tellg()) != offset)
                    stream->seekg(static_cast<std::streamoff>(offset));
                std::vector<char> buffer(std::min<std::size_t>(length, 64 * 1024));
                stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                const std::streamsize got = stream->gcount();
                // A file that shrank while it was sent ends the connection.
                return got > 0 && sink.write(buffer.data(), static_cast<std::size_t>(got));
            });
    }

    // `too_large` is set when the body passed the size limit (the read then stops).
    std::optional<UploadForm> read_form(const httplib::Request& req, const httplib::ContentReader& reader,
                                        UploadFormWriter& writer, bool& too_large) const
    {
        if (!req.is_multipart_form_data())
            return std::nullopt;
        // The library checks a declared length itself; a chunked body is counted here.
        std::uintmax_t received = 0;
        try {
            const bool read = reader(
                [&](const httplib::MultipartFormData& part) { return writer.begin_part(part.name, part.filename); },
                [&](const char* data, std::size_t length) {
                    received += length;
                    if (options.max_body_bytes && received > options.max_body_bytes) {
                        too_large = true;
                        return false;
                    }
                    return writer.append(data, length);
                });
            return writer.finish(read);
        } catch (const std::exception&) {
            return writer.finish(false);
        }
    }

    Reply too_large_reply() const
    {
        const std::uintmax_t mib = 1024 * 1024;
        const std::uintmax_t limit = options.max_body_bytes;
        const std::string size = limit % mib == 0 ? std::to_string(limit / mib) + " MB" : std::to_string(limit) + " bytes";
        return Reply::error(413, "Upload too large: at most " + size + " can be sent");
    }

    ServerOptions options;
    httplib::Server server;
    Handler handler;
    FormRoute form_route;
    FormHandler form_handler;
    std::filesystem::path form_folder;
    int port = 0;
    bool bound = false;
    std::atomic<bool> serving{false};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> stop_issued{false};

    void stop_listening()
    {
        // The library's stop() before its accept loop has begun would be lost, and a second one trips
        // its assertion.
        for (int i = 0; i < 200 && serving && !server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!stop_issued.exchange(true))
            server.stop();
    }
};

HttpServer::HttpServer(ServerOptions options) : m_impl(std::make_unique<Impl>(std::move(options)))
{
    Impl* impl = m_impl.get();
    httplib::Server& server = impl->server;
    const int workers = std::max(1, impl->options.workers);
    server.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<std::size_t>(workers)); };
    server.set_keep_alive_max_count(static_cast<std::size_t>(std::max(1, impl->options.max_requests_per_connection)));
    // The wait for a request's first byte is the keep-alive time-out, the rest the read time-out.
    server.set_read_timeout(impl->options.read_timeout_seconds, 0);
    server.set_keep_alive_timeout(impl->options.keep_alive_timeout_seconds);
    if (impl->options.max_body_bytes)
        server.set_payload_max_length(static_cast<std::size_t>(impl->options.max_body_bytes));
    // Not the library's default SO_REUSEPORT: that lets a second server share a bound port.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Routes go by the raw target (the library's own router decodes it and drops the query).
    server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
        const Request request = request_of(req);
        if (impl->form_route && impl->form_route(request))
            return httplib::Server::HandlerResponse::Unhandled;
        if (!impl->handler)
            impl->send(req, Reply::error(404, "File Not Found"), res);
        else
            impl->send(req, impl->handler(request), res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // Reached only for requests the form route claimed in the pre-routing handler.
    const auto form_reader = [impl](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
        UploadFormWriter writer(impl->form_folder);
        bool too_large = false;
        const std::optional<UploadForm> form = impl->read_form(req, reader, writer, too_large);
        if (!form && (too_large || res.status == 413)) {
            impl->send(req, impl->too_large_reply(), res);
            return;
        }
        impl->send(req, impl->form_handler(request_of(req), form), res);
    };
    server.Post(".*", form_reader);
    // The default handler puts the exception's text into a header; the client learns nothing here.
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
        std::cerr << "Exception while handling " << request_line(req) << "\n" << exception_trace(error) << std::endl;
        res = httplib::Response();
        res.status = 500;
        res.set_content(error_page(500, "Internal Server Error"), "text/html;charset=utf-8");
    });
    // Errors the library answers itself (a malformed request, a body that is too large) get the same page.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.has_header("Content-Type"))
            return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(error_page(res.status, reason_of(res.status)), "text/html;charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    }));
    if (impl->options.access_log) {
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            const std::string size = res.body.empty() ? "-" : std::to_string(res.body.size());
            std::cerr << req.remote_addr << " - - " << log_time_bracket() << " \"" << request_line(req) << "\" "
                      << res.status << " " << size << std::endl;
        });
    }
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::set_handler(Handler handler)
{
    m_impl->handler = std::move(handler);
}

void HttpServer::set_form_handler(FormRoute route, std::filesystem::path temp_folder, FormHandler handler)
{
    m_impl->form_route = std::move(route);
    m_impl->form_folder = std::move(temp_folder);
    m_impl->form_handler = std::move(handler);
}

void HttpServer::bind(int port)
{
    int bound = port;
    const std::string& address = m_impl->options.address;
    if (port == 0) {
        bound = m_impl->server.bind_to_any_port(address);
        if (bound < 0)
            throw std::runtime_error("cannot bind a port: " + std::string(std::strerror(errno)));
    } else if (!m_impl->server.bind_to_port(address, port)) {
        const int error = errno;
        throw std::runtime_error("cannot bind port " + std::to_string(port) + ": " +
                                 (error ? std::strerror(error) : "address in use"));
    }
    m_impl->port = bound;
    m_impl->bound = true;
}

int HttpServer::port() const
{
    return m_impl->port;
}

void HttpServer::set_read_timeout_seconds(int seconds)
{
    m_impl->server.set_read_timeout(seconds, 0);
    m_impl->server.set_keep_alive_timeout(seconds);
}

bool HttpServer::serve()
{
    if (!m_impl->bound)
        throw std::logic_error("serve() before bind()");
    // Set before the stop request is read: a stop() that finds serving false has already asked to stop.
    m_impl->serving = true;
    // A stop() that came first is carried out once the loop runs, which also closes the bound socket.
    std::thread late_stop;
    if (m_impl->stop_requested)
        late_stop = std::thread([impl = m_impl.get()] { impl->stop_listening(); });
    const bool served = m_impl->server.listen_after_bind();
    if (late_stop.joinable())
        late_stop.join();
    m_impl->serving = false;
    return served;
}

void HttpServer::stop()
{
    m_impl->stop_requested = true;
    if (m_impl->serving)
        m_impl->stop_listening();
}

}  // namespace http
