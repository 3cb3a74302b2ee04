#include "webserver/http/http_server.h"

#include "webserver/http/byte_ranges.h"
#include "webserver/http/form_reader.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <unistd.h>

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

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 64 * 1024;
// After the last answer of a connection: how long the rest of what the client sends is read and
// dropped before the socket closes, so the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// A client refused while it still sends its body has finished once it falls quiet this long.
constexpr auto kQuietTime = std::chrono::milliseconds(200);

void close_on_exec(int fd)
{
    // Children the program starts (the web server child, lpr, xdg-open) must not inherit sockets.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The spooled body of a form upload; removed with the connection.
struct SpoolFile {
    explicit SpoolFile(UploadTempFile temp) : path(std::move(temp.path)), fd(temp.fd) {}
    ~SpoolFile()
    {
        ::close(fd);
        ::unlink(path.c_str());
    }
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    std::filesystem::path path;
    int fd;
};

// One piece of an answer's body: bytes in memory, or a stretch of the reply's stream.
struct Segment {
    std::string text;
    bool from_stream = false;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

std::string version_text(unsigned version)
{
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

std::string random_boundary()
{
    std::random_device seed;
    std::mt19937_64 generator(seed());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

// What the connections share: options, handlers, the I/O context and the worker pool.
struct ServerCore {
    explicit ServerCore(ServerOptions chosen)
        : options(std::move(chosen)),
          read_timeout(options.read_timeout_seconds),
          keep_alive_timeout(options.keep_alive_timeout_seconds)
    {
    }

    void accept();
    void log(const std::string& line)
    {
        const std::lock_guard lock(log_mutex);
        std::cerr << line << std::endl;
    }

    ServerOptions options;
    std::atomic<int> read_timeout;
    std::atomic<int> keep_alive_timeout;
    HttpServer::Handler handler;
    HttpServer::FormRoute form_route;
    HttpServer::FormHandler form_handler;
    std::filesystem::path form_folder;
    int port = 0;
    bool bound = false;
    std::mutex log_mutex;
    // Destroyed before the members above: pending connections go with the I/O context.
    net::io_context io;
    tcp::acceptor acceptor{io};
    net::steady_timer accept_pause{io};
    std::optional<net::thread_pool> workers;
};

// One client connection. Every step runs on the connection's strand; the handler runs on a worker and
// hands its reply back to the strand, so the socket is never touched by two threads at once.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, ServerCore& server) : m_server(server), m_stream(std::move(socket))
    {
        beast::error_code ec;
        m_remote_addr = m_stream.socket().remote_endpoint(ec).address().to_string(ec);
    }

    void start() { read_head(m_server.options.head_timeout_seconds); }

private:
    using Parser = bhttp::request_parser<bhttp::buffer_body>;
    const ServerOptions& options() const { return m_server.options; }

    std::uint32_t head_limit() const
    {
        const std::uint64_t limit = options().max_request_line_bytes + 2 +
                                    options().max_header_lines * (options().max_header_line_bytes + 2) + 2;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 0xffffffffu));
    }

    void read_head(int timeout_seconds)
    {
        m_parser.emplace();
        m_parser->header_limit(head_limit());
        // Bodies are streamed to disk, never held. (Boost 1.74 compares a length with an empty limit as
        // larger, so "none" would refuse every body: the largest value stands for no limit.)
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        // The whole head, not each read: a client dripping a byte at a time is cut off all the same.
        m_stream.expires_after(std::chrono::seconds(timeout_seconds));
        bhttp::async_read_header(m_stream, m_buffer, *m_parser,
                                 beast::bind_front_handler(&Connection::on_head, shared_from_this()));
    }

    // The head grew past the limit: a first line without its end is a request line too long.
    bool request_line_too_long() const
    {
        const auto data = m_buffer.cdata();
        const std::string_view seen(static_cast<const char*>(data.data()), data.size());
        const std::size_t end = seen.find('\n');
        const std::size_t line = end == std::string_view::npos ? seen.size() : end;
        return line > options().max_request_line_bytes + 1;
    }

    void on_head(beast::error_code ec, std::size_t)
    {
        if (ec == bhttp::error::header_limit)
            return refuse(request_line_too_long() ? 414 : 431);
        if (ec) {
            // A closed or timed-out connection has nobody to answer; bad syntax gets a 400.
            const bool syntax = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                                ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
            if (syntax)
                return refuse(400);
            return;
        }
        const auto& message = m_parser->get();
        m_request = Request();
        m_request.method = std::string(message.method_string());
        m_request.target = std::string(message.target());
        m_request.version = version_text(message.version());
        m_request.remote_addr = m_remote_addr;
        m_request_line = m_request.method + " " + m_request.target + " " + m_request.version;
        if (m_request_line.size() > options().max_request_line_bytes)
            return refuse(414);
        std::size_t lines = 0;
        for (const auto& field : message) {
            if (++lines > options().max_header_lines ||
                field.name_string().size() + 2 + field.value().size() > options().max_header_line_bytes)
                return refuse(431);
            m_request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        ++m_served;
        m_keep_alive = message.keep_alive() && m_served < std::max(1, options().max_requests_per_connection);
        m_head_only = message.method() == bhttp::verb::head;
        m_form = m_server.form_route && m_server.form_route(m_request);
        m_boundary.reset();
        m_spool.reset();
        m_spool_failed = false;
        m_body_bytes = 0;
        if (m_parser->is_done())
            return dispatch();

        const auto length = m_parser->content_length();
        if (options().max_body_bytes && length && *length > options().max_body_bytes)
            return refuse_body_too_large();
        if (m_form) {
            m_boundary = form_boundary(m_request.header("Content-Type").value_or(""));
            if (m_boundary) {
                try {
                    m_spool = std::make_unique<SpoolFile>(create_upload_temp_file(m_server.form_folder));
                } catch (const std::exception&) {
                    m_spool_failed = true;  // the handler learns that no form could be read
                }
            }
        }
        m_body_start = Clock::now();
        const auto expect = m_request.header("Expect");
        if (expect && QString::fromStdString(*expect).compare(QStringLiteral("100-continue"), Qt::CaseInsensitive) == 0) {
            m_continue = {bhttp::status::continue_, message.version()};
            m_stream.expires_after(std::chrono::seconds(m_server.read_timeout.load()));
            bhttp::async_write(m_stream, m_continue, [self = shared_from_this()](beast::error_code error, std::size_t) {
                if (!error)
                    self->read_body();
            });
            return;
        }
        read_body();
    }

    // The body must keep up the minimum rate once the grace time is over, and never fall silent for
    // longer than the read time-out.
    Clock::time_point body_deadline() const
    {
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(m_server.read_timeout.load());
        if (const std::size_t rate = options().min_body_bytes_per_second; rate > 0) {
            const auto earned = std::chrono::microseconds(m_body_bytes * 1'000'000 / rate);
            deadline = std::min(deadline, m_body_start + std::chrono::seconds(options().body_rate_grace_seconds) + earned);
        }
        return deadline;
    }

    void read_body()
    {
        auto& body = m_parser->get().body();
        body.data = m_chunk.data();
        body.size = m_chunk.size();
        m_stream.expires_at(body_deadline());
        bhttp::async_read_some(m_stream, m_buffer, *m_parser,
                               beast::bind_front_handler(&Connection::on_body, shared_from_this()));
    }

    void on_body(beast::error_code ec, std::size_t)
    {
        if (ec == bhttp::error::need_buffer)
            ec = {};
        if (ec) {
            if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                ec != bhttp::error::partial_message)
                refuse(400);
            return;  // timed out or gone: nothing was handed on, the spool goes with the connection
        }
        const std::size_t got = m_chunk.size() - m_parser->get().body().size;
        m_body_bytes += got;
        if (options().max_body_bytes && m_body_bytes > options().max_body_bytes)
            return refuse_body_too_large();
        if (got > 0 && m_spool && !m_spool_failed && !write_all(m_spool->fd, m_chunk.data(), got))
            m_spool_failed = true;
        if (m_parser->is_done())
            return dispatch();
        read_body();
    }

    void dispatch()
    {
        // Nothing is read while the handler runs; the socket simply waits.
        m_stream.expires_never();
        net::post(*m_server.workers, [self = shared_from_this()] {
            Reply reply = self->run_handler();
            net::post(self->m_stream.get_executor(), [self, reply = std::move(reply)]() mutable {
                self->answer(std::move(reply));
            });
        });
    }

    // On a worker: the request and its body are complete.
    Reply run_handler()
    {
        try {
            if (!m_form)
                return m_server.handler ? m_server.handler(m_request) : Reply::error(404, "File Not Found");
            std::optional<UploadForm> form;
            if (m_spool && !m_spool_failed) {
                m_form_writer = std::make_unique<UploadFormWriter>(m_server.form_folder);
                std::ifstream body(m_spool->path, std::ios::binary);
                FormReadResult read = read_form(
                    body, *m_boundary, {options().max_form_field_bytes, options().max_form_parts}, *m_form_writer);
                m_spool.reset();  // its parts are in their own files now
                if (read.refused_status)
                    return Reply::error(read.refused_status, read.refusal);
                form = std::move(read.form);
            }
            Reply reply = m_server.form_handler(m_request, form);
            m_form_writer.reset();  // the handler has taken what it wanted from the part files
            return reply;
        } catch (...) {
            m_form_writer.reset();
            m_server.log("Exception while handling " + m_request_line + "\n" + exception_trace(std::current_exception()));
            return Reply::error(500, "Internal Server Error");
        }
    }

    void refuse(int status) { refuse(Reply::error(status, reason_of(status))); }

    void refuse(Reply reply)
    {
        m_keep_alive = false;
        m_head_only = false;
        m_body_unread = m_parser && m_parser->is_header_done() && !m_parser->is_done();
        m_spool.reset();  // a refused body leaves nothing behind, also while the connection lingers
        answer(std::move(reply));
    }

    // The body limit names itself, so a phone user learns why the photo did not arrive.
    void refuse_body_too_large()
    {
        const std::uint64_t mib = 1024 * 1024;
        const std::uint64_t limit = options().max_body_bytes;
        const std::string size =
            limit % mib == 0 ? std::to_string(limit / mib) + " MB" : std::to_string(limit) + " bytes";
        refuse(Reply::error(413, "Upload too large: at most " + size + " can be sent"));
    }

    void answer(Reply reply)
    {
        m_reply = std::move(reply);
        m_segments.clear();
        m_segment = 0;
        m_segment_done = 0;
        m_head = {};
        m_head.version(m_parser && m_parser->is_header_done() && m_parser->get().version() == 10 ? 10 : 11);
        int status = m_reply.status;
        std::string content_type = m_reply.content_type;
        std::uint64_t length = 0;
        if (m_reply.error_message) {
            if (options().access_log)
                m_server.log(m_remote_addr + " - - " + log_time_bracket() + " code " + std::to_string(status) +
                             ", message " + *m_reply.error_message);
            content_type = "text/html;charset=utf-8";
            m_segments.push_back({error_page(status, *m_reply.error_message)});
            m_reply.headers.clear();
            m_reply.stream.reset();
            m_keep_alive = false;
        } else if (m_reply.stream) {
            length = m_reply.stream_size;
            m_segments.push_back({{}, true, 0, length});
            const auto range = m_request.header("Range");
            if (status == 200 && range && (m_request.method == "GET" || m_head_only))
                apply_range(*range, status, content_type);
        } else {
            m_segments.push_back({std::move(m_reply.body)});
        }
        m_head.result(static_cast<unsigned>(status));
        if (!content_type.empty())
            m_head.set(bhttp::field::content_type, content_type);
        for (const auto& [key, value] : m_reply.headers)
            m_head.insert(key, value);
        length = 0;
        for (const Segment& segment : m_segments)
            length += segment.from_stream ? segment.length : segment.text.size();
        m_head.set(bhttp::field::content_length, std::to_string(length));
        m_head.set(bhttp::field::connection, m_keep_alive ? "keep-alive" : "close");
        m_answer_status = status;
        m_answer_length = length;
        m_serializer.emplace(m_head);
        m_stream.expires_after(std::chrono::seconds(m_server.read_timeout.load()));
        bhttp::async_write_header(m_stream, *m_serializer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec)
                self->write_segment();
        });
    }

    // A file answer narrowed to the ranges a client asked for.
    void apply_range(const std::string& header, int& status, std::string& content_type)
    {
        const std::uint64_t size = m_reply.stream_size;
        const std::string total = "/" + std::to_string(size);
        const RangeAnswer asked = answer_range(header, size);
        if (asked.kind == RangeAnswer::Kind::Whole)
            return;
        m_segments.clear();
        if (asked.kind == RangeAnswer::Kind::Unsatisfiable) {
            status = 416;
            content_type = "text/html;charset=utf-8";
            m_reply.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
            m_reply.stream.reset();
            m_segments.push_back({error_page(416, reason_of(416))});
            return;
        }
        status = 206;
        const auto range_text = [&](const ByteRange& range) {
            return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1) + total;
        };
        if (asked.ranges.size() == 1) {
            m_reply.headers.emplace_back("Content-Range", range_text(asked.ranges.front()));
            m_segments.push_back({{}, true, asked.ranges.front().first, asked.ranges.front().length});
            return;
        }
        const std::string boundary = random_boundary();
        for (const ByteRange& range : asked.ranges) {
            m_segments.push_back({"--" + boundary + "\r\nContent-Type: " + content_type + "\r\nContent-Range: " +
                                  range_text(range) + "\r\n\r\n"});
            m_segments.push_back({{}, true, range.first, range.length});
            m_segments.push_back({"\r\n"});
        }
        m_segments.push_back({"--" + boundary + "--\r\n"});
        content_type = "multipart/byteranges; boundary=" + boundary;
    }

    void write_segment()
    {
        if (m_head_only || m_segment == m_segments.size())
            return finish_answer();
        Segment& segment = m_segments[m_segment];
        if (!segment.from_stream) {
            m_out = std::move(segment.text);
            ++m_segment;
        } else {
            std::istream& stream = *m_reply.stream;
            if (m_segment_done == 0)
                stream.seekg(static_cast<std::streamoff>(segment.offset));
            m_out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, segment.length - m_segment_done)));
            stream.read(m_out.data(), static_cast<std::streamsize>(m_out.size()));
            // A file that shrank while it was sent ends the connection.
            if (stream.gcount() != static_cast<std::streamsize>(m_out.size()))
                return;
            m_segment_done += m_out.size();
            if (m_segment_done == segment.length) {
                ++m_segment;
                m_segment_done = 0;
            }
        }
        m_stream.expires_after(std::chrono::seconds(m_server.read_timeout.load()));
        net::async_write(m_stream, net::buffer(m_out), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec)
                self->write_segment();
        });
    }

    void finish_answer()
    {
        if (options().access_log) {
            const std::string size = m_answer_length == 0 ? "-" : std::to_string(m_answer_length);
            m_server.log(m_remote_addr + " - - " + log_time_bracket() + " \"" + m_request_line + "\" " +
                         std::to_string(m_answer_status) + " " + size);
        }
        if (m_reply.on_sent && !m_head_only && m_answer_status == m_reply.status)
            m_reply.on_sent();
        m_reply = Reply();
        m_out.clear();
        if (m_keep_alive)
            return read_head(m_server.keep_alive_timeout.load());
        linger();
    }

    // Ends the sending side, then reads and drops what the client still sends for a short while.
    void linger()
    {
        if (m_body_unread) {
            m_linger_until = Clock::now() + kLingerTime;
            return drain_until_quiet();
        }
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec)
            return;
        m_stream.expires_after(kLingerTime);
        drain();
    }

    // The answer to a refused body is out, but the client may still be sending that body. Many clients
    // stop at a failed write when the connection's far end has gone, and never read the answer, so the
    // sending side stays open until the client falls quiet (or the linger time is up); the stream's
    // expiry then closes the socket.
    void drain_until_quiet()
    {
        m_stream.expires_at(std::min(m_linger_until, Clock::now() + kQuietTime));
        m_stream.async_read_some(net::buffer(m_chunk), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec)
                self->drain_until_quiet();
        });
    }

    void drain()
    {
        m_stream.async_read_some(net::buffer(m_chunk), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec)
                self->drain();
        });
    }

    ServerCore& m_server;
    beast::tcp_stream m_stream;
    std::string m_remote_addr;
    beast::flat_buffer m_buffer;
    std::optional<Parser> m_parser;
    std::vector<char> m_chunk = std::vector<char>(kChunkBytes);
    Request m_request;
    std::string m_request_line = "-";
    int m_served = 0;
    bool m_keep_alive = false;
    bool m_head_only = false;
    bool m_body_unread = false;  // refused before its body was read whole
    Clock::time_point m_linger_until;
    bool m_form = false;
    std::optional<std::string> m_boundary;
    std::unique_ptr<SpoolFile> m_spool;
    bool m_spool_failed = false;
    Clock::time_point m_body_start;
    std::uint64_t m_body_bytes = 0;
    bhttp::response<bhttp::empty_body> m_continue;
    // The file parts live until the handler returns.
    std::unique_ptr<UploadFormWriter> m_form_writer;
    Reply m_reply;
    bhttp::response<bhttp::empty_body> m_head;
    std::optional<bhttp::response_serializer<bhttp::empty_body>> m_serializer;
    std::vector<Segment> m_segments;
    std::size_t m_segment = 0;
    std::uint64_t m_segment_done = 0;
    std::string m_out;
    int m_answer_status = 0;
    std::uint64_t m_answer_length = 0;
};

void ServerCore::accept()
{
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors, say: try again shortly instead of spinning.
            accept_pause.expires_after(std::chrono::milliseconds(50));
            accept_pause.async_wait([this](beast::error_code) { accept(); });
            return;
        }
        close_on_exec(socket.native_handle());
        std::make_shared<Connection>(std::move(socket), *this)->start();
        accept();
    });
}

}  // namespace

struct HttpServer::Impl : ServerCore {
    using ServerCore::ServerCore;
};

HttpServer::HttpServer(ServerOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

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
    Impl& impl = *m_impl;
    beast::error_code ec;
    const auto address = net::ip::make_address(impl.options.address, ec);
    if (ec)
        throw std::runtime_error("cannot listen on " + impl.options.address + ": " + ec.message());
    // A number past 65535 would wrap into another port.
    if (port < 0 || port > 65535)
        throw std::runtime_error("cannot bind port " + std::to_string(port) + ": not a TCP port number");
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    const auto fail = [&](const beast::error_code& error) {
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        throw std::runtime_error((port == 0 ? std::string("cannot bind a port") : "cannot bind port " + std::to_string(port)) +
                                 ": " + error.message());
    };
    impl.acceptor.open(endpoint.protocol(), ec);
    if (ec)
        fail(ec);
    close_on_exec(impl.acceptor.native_handle());
    // SO_REUSEADDR only (no SO_REUSEPORT, which would let a second server share the port).
    impl.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    impl.acceptor.bind(endpoint, ec);
    if (ec)
        fail(ec);
    impl.acceptor.listen(std::max(128, impl.options.listen_backlog), ec);
    if (ec)
        fail(ec);
    impl.port = impl.acceptor.local_endpoint().port();
    impl.bound = true;
}

int HttpServer::port() const
{
    return m_impl->port;
}

void HttpServer::set_read_timeout_seconds(int seconds)
{
    m_impl->read_timeout = seconds;
    m_impl->keep_alive_timeout = seconds;
}

bool HttpServer::serve()
{
    Impl& impl = *m_impl;
    if (!impl.bound)
        throw std::logic_error("serve() before bind()");
    impl.workers.emplace(static_cast<std::size_t>(std::max(1, impl.options.workers)));
    net::post(impl.io, [&impl] { impl.accept(); });
    std::atomic<bool> failed{false};
    const auto run = [&] {
        try {
            impl.io.run();
        } catch (const std::exception& e) {
            impl.log(std::string("HTTP server stopped: ") + e.what());
            failed = true;
            impl.io.stop();
        }
    };
    std::vector<std::thread> io_threads;
    for (int i = 1; i < std::max(1, impl.options.io_threads); ++i)
        io_threads.emplace_back(run);
    run();
    for (std::thread& thread : io_threads)
        thread.join();
    // Requests still queued are dropped; a handler already running finishes first.
    impl.workers->stop();
    impl.workers->join();
    impl.workers.reset();
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    return !failed;
}

void HttpServer::stop()
{
    // The context stays stopped, so a stop() before serve() makes serve() return at once.
    m_impl->io.stop();
}

}  // namespace http
