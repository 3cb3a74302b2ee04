#include "http/http_server.h"

#include "http/body_spool.h"
#include "http/byte_ranges.h"
#include "http/form_reader.h"

#include <boost/asio/dispatch.hpp>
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
#include <iostream>
#include <limits>
#include <list>
#include <mutex>
#include <random>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace http {

std::optional<std::string> Request::header(std::string_view name) const
{
    const QString wanted = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    for (const auto& [key, value] : headers)
        if (QString::fromStdString(key).compare(wanted, Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}

bool raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 64 * 1024;
// What a connection reads and drops at a time once its answer is out.
constexpr std::size_t kDrainBytes = 16 * 1024;
// After the last answer of a connection: how long the rest of what the client sends is read and
// dropped before the socket closes, so the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// A client refused while it still sends its body has finished once it falls quiet this long.
constexpr auto kQuietTime = std::chrono::milliseconds(200);
// Descriptors kept back from the connections for the process's own files (database, logs, its
// children's pipes).
constexpr std::size_t kReservedDescriptors = 64;

void close_on_exec(int fd)
{
    // Children the program starts (the web server child, lpr, xdg-open) must not inherit sockets.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The connections the descriptor limit leaves room for: each may need one more descriptor for the file
// it sends or the body it spools.
std::size_t connections_for_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1u << 20;
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    return std::max<std::size_t>(16, descriptors > kReservedDescriptors ? (descriptors - kReservedDescriptors) / 2 : 0);
}

// The form of one request, read from its spooled body: on a form reader thread while the body arrives,
// or on the worker once it is in. Its part files go with it.
struct FormJob {
    FormJob(std::shared_ptr<BodySpool> body, std::string form_boundary, FormLimits form_limits,
            const std::filesystem::path& folder)
        : spool(std::move(body)),
          boundary(std::move(form_boundary)),
          limits(form_limits),
          writer(std::make_unique<UploadFormWriter>(folder))
    {
    }

    void run()
    {
        {
            SpoolStream body(*spool);
            result = read_form(body, boundary, limits, *writer);
        }
        spool.reset();  // the parts are in their own files now
        done = true;
    }

    std::shared_ptr<BodySpool> spool;
    std::string boundary;
    FormLimits limits;
    std::unique_ptr<UploadFormWriter> writer;
    FormReadResult result;
    bool done = false;
};

// The spools that form readers may be waiting on, so that a server that stops can wake them.
class SpoolRegistry {
public:
    void add(const std::shared_ptr<BodySpool>& spool)
    {
        const std::lock_guard lock(m_mutex);
        std::erase_if(m_spools, [](const std::weak_ptr<BodySpool>& listed) { return listed.expired(); });
        if (m_stopped)
            spool->abandon();
        m_spools.push_back(spool);
    }

    void abandon_all()
    {
        const std::lock_guard lock(m_mutex);
        m_stopped = true;
        for (const std::weak_ptr<BodySpool>& listed : m_spools)
            if (const auto spool = listed.lock())
                spool->abandon();
        m_spools.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::weak_ptr<BodySpool>> m_spools;
    bool m_stopped = false;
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

// Where the parser hands the body's bytes; returns how many it took, or sets `ec` to stop the read.
class BodySink {
public:
    virtual std::size_t take_body(std::string_view bytes, beast::error_code& ec) = 0;

protected:
    ~BodySink() = default;
};

// The request parser. Beast's own stores each field in its header container, which throws for a name
// or value past 65,533 bytes; this one keeps the fields in the Request and refuses a line over the
// limit as soon as it is parsed, and hands the body's bytes to the connection without a copy.
class RequestParser final : public bhttp::basic_parser<true> {
public:
    RequestParser(const ServerOptions& options, Request& request, BodySink& sink)
        : m_options(options), m_request(request), m_sink(sink)
    {
    }

    // 414 or 431 when this parser refused the head itself.
    int refusal() const { return m_refusal; }
    bool start_line_seen() const { return m_start_line_seen; }
    int version() const { return m_version; }

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                         beast::error_code& ec) override
    {
        m_start_line_seen = true;
        m_version = version;
        m_request.method = std::string(method);
        m_request.target = std::string(target);
        m_request.version = version_text(static_cast<unsigned>(version));
        if (method.size() + 1 + target.size() + 1 + m_request.version.size() > m_options.max_request_line_bytes)
            refuse(414, ec);
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override
    {
        if (++m_lines > m_options.max_header_lines || name.size() + 2 + value.size() > m_options.max_header_line_bytes)
            return refuse(431, ec);
        m_request.headers.emplace_back(std::string(name), std::string(value));
    }

    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override
    {
        return m_sink.take_body({body.data(), body.size()}, ec);
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override
    {
        return m_sink.take_body({body.data(), body.size()}, ec);
    }

    void on_finish_impl(beast::error_code&) override {}

    void refuse(int status, beast::error_code& ec)
    {
        m_refusal = status;
        ec = bhttp::error::header_limit;
    }

    const ServerOptions& m_options;
    Request& m_request;
    BodySink& m_sink;
    std::size_t m_lines = 0;
    int m_refusal = 0;
    int m_version = 11;
    bool m_start_line_seen = false;
};

class Connection;
using ConnectionList = std::list<std::weak_ptr<Connection>>;

// Where a connection stands in the server's table: counted for its client, and listed as idle while
// it waits for a request head (or lingers after its last answer).
struct TableEntry {
    bool counted = false;
    bool idle = false;
    ConnectionList::iterator in_idle;
    ConnectionList::iterator in_client_idle;
};

// The open connections by client address, and the idle ones oldest first, so that a flood of idle
// sockets is shed before it takes the descriptors that real requests need.
class ConnectionTable {
public:
    // Whether `connection` may be served; sheds an idle connection of its client (or, when the server
    // is full, the oldest idle one of any client) to make room. An admitted connection is idle (it
    // waits for its request head) from here on, in the order of acceptance.
    bool admit(const std::shared_ptr<Connection>& connection);
    void set_idle(const std::shared_ptr<Connection>& connection, const std::string& client, TableEntry& entry, bool idle);
    void release(const std::string& client, TableEntry& entry);
    // Closes the oldest idle connection of all; false when none is idle.
    bool shed_oldest();

    std::size_t per_client = 64;
    std::size_t total = 0;

private:
    struct Client {
        std::size_t open = 0;
        ConnectionList idle;
    };
    std::shared_ptr<Connection> shed_first_of(ConnectionList& list);
    void release_locked(const std::string& client, TableEntry& entry);

    std::mutex m_mutex;
    std::unordered_map<std::string, Client> m_clients;
    ConnectionList m_idle;
    std::size_t m_open = 0;
};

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
    ConnectionTable connections;
    // Destroyed before the members above: pending connections go with the I/O context.
    net::io_context io;
    tcp::acceptor acceptor{io};
    net::steady_timer accept_pause{io};
    std::optional<net::thread_pool> workers;
    // Forms read while their bodies arrive; past `form_reader_threads` at once, on the worker after.
    std::optional<net::thread_pool> form_readers;
    std::atomic<int> form_readers_busy{0};
    SpoolRegistry spools;
};

// One client connection. Every step runs on the connection's strand; the handler runs on a worker and
// hands its reply back to the strand, so the socket is never touched by two threads at once. A step
// that throws ends this connection only: answered 500 while no answer has begun, else closed.
class Connection final : public std::enable_shared_from_this<Connection>, private BodySink {
public:
    Connection(tcp::socket socket, ServerCore& server) : m_server(server), m_stream(std::move(socket))
    {
        beast::error_code ec;
        m_remote_addr = m_stream.socket().remote_endpoint(ec).address().to_string(ec);
    }
    ~Connection() { m_server.connections.release(m_remote_addr, m_entry); }

    const std::string& client() const { return m_remote_addr; }
    TableEntry& entry() { return m_entry; }

    // On the strand: once listed as idle, the connection may be shed from another thread at any time.
    void start()
    {
        net::dispatch(m_stream.get_executor(), [self = shared_from_this()] {
            self->guard([&] { self->read_head(self->m_server.options.head_timeout_seconds); });
        });
    }

    // Closes the socket from the connection's own strand; its pending steps end with it.
    void shed()
    {
        net::post(m_stream.get_executor(), [self = shared_from_this()] { self->close_now(); });
    }

private:
    const ServerOptions& options() const { return m_server.options; }

    template <class Step>
    void guard(Step&& step)
    {
        try {
            step();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // The completion handler of an asynchronous step, run under guard().
    template <class Step>
    auto guarded(Step step)
    {
        return [self = shared_from_this(), step = std::move(step)](auto&&... args) mutable {
            self->guard([&] { step(*self, args...); });
        };
    }

    void fail(std::exception_ptr error) noexcept
    {
        try {
            m_server.log("Exception while serving " + m_request_line + "\n" + exception_trace(error));
            if (!m_answer_started && !m_failed) {
                m_failed = true;
                refuse(500);
                return;
            }
        } catch (...) {
        }
        close_now();
    }

    void close_now() noexcept
    {
        end_body();
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.socket().close(ignored);
    }

    void set_idle(bool idle) { m_server.connections.set_idle(shared_from_this(), m_remote_addr, m_entry, idle); }

    std::uint32_t head_limit() const
    {
        const std::uint64_t limit = options().max_request_line_bytes + 2 +
                                    options().max_header_lines * (options().max_header_line_bytes + 2) + 2;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 0xffffffffu));
    }

    void read_head(int timeout_seconds)
    {
        m_request = Request();
        m_request.remote_addr = m_remote_addr;
        m_request_line = "-";
        m_parser.emplace(options(), m_request, static_cast<BodySink&>(*this));
        m_parser->header_limit(head_limit());
        // Bodies are streamed to disk, never held. (Boost 1.74 compares a length with an empty limit as
        // larger, so "none" would refuse every body: the largest value stands for no limit.)
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        m_parser->eager(true);
        m_body_refused = false;
        set_idle(true);
        // The whole head, not each read: a client dripping a byte at a time is cut off all the same.
        m_stream.expires_after(std::chrono::seconds(timeout_seconds));
        bhttp::async_read_header(m_stream, m_buffer, *m_parser,
                                 guarded([](Connection& self, beast::error_code ec, std::size_t) { self.on_head(ec); }));
    }

    void on_head(beast::error_code ec)
    {
        set_idle(false);
        if (ec == bhttp::error::header_limit) {
            // Past the whole head's limit before the request line was complete: that line is too long.
            if (const int refusal = m_parser->refusal())
                return refuse(refusal);
            return refuse(m_parser->start_line_seen() ? 431 : 414);
        }
        if (ec) {
            // A closed or timed-out connection has nobody to answer; bad syntax gets a 400.
            const bool syntax = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                                ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
            if (syntax)
                return refuse(400);
            return;
        }
        m_request_line = m_request.method + " " + m_request.target + " " + m_request.version;
        ++m_served;
        m_keep_alive = m_parser->keep_alive() && m_served < std::max(1, options().max_requests_per_connection);
        m_head_only = m_request.method == "HEAD";
        m_form = m_server.form_route && m_server.form_route(m_request);
        m_spool.reset();
        m_spool_failed = false;
        m_job.reset();
        m_job_running = false;
        m_form_read = false;
        m_body_complete = false;
        m_body_ended = false;
        m_form_refusal.reset();
        m_answer_after_read.reset();
        m_body_bytes = 0;
        if (m_parser->is_done())
            return dispatch();

        const auto length = m_parser->content_length();
        if (options().max_body_bytes && length && *length > options().max_body_bytes)
            return refuse_body_too_large();
        if (m_form)
            start_form();
        m_body_start = Clock::now();
        // Reads of a whole chunk at a time: the parser reads no more than the buffer has room for.
        m_buffer.reserve(4 * kChunkBytes);
        const auto expect = m_request.header("Expect");
        if (expect && QString::fromStdString(*expect).compare(QStringLiteral("100-continue"), Qt::CaseInsensitive) == 0) {
            m_continue = {bhttp::status::continue_, static_cast<unsigned>(m_parser->version())};
            m_stream.expires_after(std::chrono::seconds(m_server.read_timeout.load()));
            bhttp::async_write(m_stream, m_continue, guarded([](Connection& self, beast::error_code error, std::size_t) {
                                   if (error)
                                       return self.end_body();
                                   self.read_body();
                               }));
            return;
        }
        read_body();
    }

    // A form's body is spooled as it arrives, and read as a form by a form reader thread following the
    // spool when one is free (else on the worker once the body is in).
    void start_form()
    {
        const std::optional<std::string> boundary = form_boundary(m_request.header("Content-Type").value_or(""));
        if (!boundary)
            return;
        try {
            m_spool = std::make_shared<BodySpool>(m_server.form_folder);
            m_job = std::make_shared<FormJob>(
                m_spool, *boundary,
                FormLimits{options().max_form_field_bytes, options().max_form_text_bytes, options().max_form_parts},
                m_server.form_folder);
        } catch (const std::exception&) {
            m_spool.reset();
            m_job.reset();
            m_spool_failed = true;  // the handler learns that no form could be read
            return;
        }
        m_server.spools.add(m_spool);
        if (!m_server.form_readers || m_server.form_readers_busy.fetch_add(1) >= options().form_reader_threads) {
            if (m_server.form_readers)
                m_server.form_readers_busy.fetch_sub(1);
            return;
        }
        m_job_running = true;
        net::post(*m_server.form_readers, [self = shared_from_this(), job = m_job, strand = m_stream.get_executor()]() mutable {
            try {
                job->run();
            } catch (const std::exception& e) {
                // read_form answers its own failures; what is left is a lack of memory or threads.
                self->m_server.log(std::string("Cannot read a form: ") + e.what());
                job->result = {};
                job->done = true;
            }
            // The connection's own hold decides when the part files go: a refusal removes them before
            // its answer is out.
            job.reset();
            self->m_server.form_readers_busy.fetch_sub(1);
            net::post(strand, [self] { self->guard([&] { self->on_form_read(); }); });
        });
    }

    // On the strand: the form reader has finished with this request's form.
    void on_form_read()
    {
        m_job_running = false;
        m_form_read = true;
        if (m_answer_after_read) {
            // The body was refused meanwhile: its part files go before the answer does.
            m_job.reset();
            Reply reply = std::move(*m_answer_after_read);
            m_answer_after_read.reset();
            return answer(std::move(reply));
        }
        if (m_body_ended) {
            m_job.reset();
            return;
        }
        if (m_body_complete)
            return dispatch();
        // The form was read before the rest of the body came (an epilogue follows), or a limit refused
        // it: the read in flight is called off, and that answer goes out as it returns.
        if (m_job->result.refused_status) {
            m_form_refusal = Reply::error(m_job->result.refused_status, m_job->result.refusal);
            m_stream.cancel();
        }
    }

    // The body will not be read whole: the form reader stops, and what it wrote goes with it.
    void end_body()
    {
        m_body_ended = true;
        if (m_spool)
            m_spool->abandon();
        m_spool.reset();
        if (!m_job_running)
            m_job.reset();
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
        m_stream.expires_at(body_deadline());
        bhttp::async_read_some(m_stream, m_buffer, *m_parser,
                               guarded([](Connection& self, beast::error_code ec, std::size_t) { self.on_body(ec); }));
    }

    // On the strand, from inside the parser: the body's next bytes.
    std::size_t take_body(std::string_view bytes, beast::error_code& ec) override
    {
        m_body_bytes += bytes.size();
        if (options().max_body_bytes && m_body_bytes > options().max_body_bytes) {
            m_body_refused = true;
            ec = bhttp::error::body_limit;
            return 0;
        }
        // Once the form was read, what follows its end is not kept.
        if (m_spool && !m_spool_failed && !m_form_read && !m_spool->append(bytes.data(), bytes.size()))
            m_spool_failed = true;
        return bytes.size();
    }

    void on_body(beast::error_code ec)
    {
        if (m_body_refused)
            return refuse_body_too_large();
        if (m_form_refusal) {
            Reply reply = std::move(*m_form_refusal);
            m_form_refusal.reset();
            return refuse(std::move(reply));
        }
        if (ec) {
            if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                ec != bhttp::error::partial_message)
                return refuse(400);
            return end_body();  // timed out or gone: nothing is handed on
        }
        if (m_parser->is_done()) {
            if (m_spool)
                m_spool->complete();
            m_body_complete = true;
            if (m_job_running)
                return;  // dispatched when the form reader is done
            return dispatch();
        }
        read_body();
    }

    void dispatch()
    {
        // Nothing is read while the handler runs; the socket simply waits.
        m_stream.expires_never();
        net::post(*m_server.workers, [self = shared_from_this()] {
            Reply reply = self->run_handler();
            net::post(self->m_stream.get_executor(), [self, reply = std::move(reply)]() mutable {
                self->guard([&] { self->answer(std::move(reply)); });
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
            if (m_job && !m_spool_failed) {
                if (!m_job->done)
                    m_job->run();
                m_spool.reset();
                FormReadResult read = std::move(m_job->result);
                if (read.refused_status) {
                    m_job.reset();
                    return Reply::error(read.refused_status, read.refusal);
                }
                form = std::move(read.form);
            }
            Reply reply = m_server.form_handler(m_request, form);
            m_job.reset();  // the handler has taken what it wanted from the part files
            return reply;
        } catch (...) {
            m_job.reset();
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
        // A refused body leaves nothing behind, also while the connection lingers.
        end_body();
        if (m_job_running) {
            m_answer_after_read = std::move(reply);
            return;
        }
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
        m_head.version(m_parser && m_parser->is_header_done() && m_parser->version() == 10 ? 10 : 11);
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
        m_answer_started = true;
        bhttp::async_write_header(m_stream, *m_serializer, guarded([](Connection& self, beast::error_code ec, std::size_t) {
                                      if (!ec)
                                          self.write_segment();
                                  }));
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
        net::async_write(m_stream, net::buffer(m_out), guarded([](Connection& self, beast::error_code ec, std::size_t) {
                             if (!ec)
                                 self.write_segment();
                         }));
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
        if (m_keep_alive) {
            m_answer_started = false;
            m_failed = false;
            return read_head(m_server.keep_alive_timeout.load());
        }
        linger();
    }

    // Ends the sending side, then reads and drops what the client still sends for a short while.
    void linger()
    {
        set_idle(true);
        m_chunk.resize(kDrainBytes);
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
        m_stream.async_read_some(net::buffer(m_chunk), guarded([](Connection& self, beast::error_code ec, std::size_t) {
                                     if (!ec)
                                         self.drain_until_quiet();
                                 }));
    }

    void drain()
    {
        m_stream.async_read_some(net::buffer(m_chunk), guarded([](Connection& self, beast::error_code ec, std::size_t) {
                                     if (!ec)
                                         self.drain();
                                 }));
    }


    ServerCore& m_server;
    beast::tcp_stream m_stream;
    std::string m_remote_addr;
    TableEntry m_entry;  // guarded by the server's connection table
    beast::flat_buffer m_buffer;
    std::optional<RequestParser> m_parser;
    std::vector<char> m_chunk;  // for reading and dropping what comes after the last answer
    Request m_request;
    std::string m_request_line = "-";
    int m_served = 0;
    bool m_keep_alive = false;
    bool m_head_only = false;
    bool m_body_unread = false;  // refused before its body was read whole
    bool m_body_refused = false;
    bool m_answer_started = false;  // the answer's head is on its way: a failure can only close
    bool m_failed = false;
    Clock::time_point m_linger_until;
    bool m_form = false;
    std::shared_ptr<BodySpool> m_spool;
    bool m_spool_failed = false;
    // The form of the request and where its read stands.
    std::shared_ptr<FormJob> m_job;
    bool m_job_running = false;       // on a form reader thread
    bool m_form_read = false;         // by the form reader, before the body was in
    bool m_body_complete = false;     // the body is in; waits for the form reader when it still runs
    bool m_body_ended = false;        // the body will not be read whole
    std::optional<Reply> m_form_refusal;     // a form limit passed while the body still arrives
    std::optional<Reply> m_answer_after_read;  // a refusal that waits for the form reader to let go
    Clock::time_point m_body_start;
    std::uint64_t m_body_bytes = 0;
    bhttp::response<bhttp::empty_body> m_continue;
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

bool ConnectionTable::admit(const std::shared_ptr<Connection>& connection)
{
    const std::string& client = connection->client();
    TableEntry& entry = connection->entry();
    // Let go of after the lock: the last owner of a connection takes the lock in its destructor.
    std::shared_ptr<Connection> of_client;
    std::shared_ptr<Connection> of_all;
    const std::lock_guard lock(m_mutex);
    if (const auto it = m_clients.find(client); it != m_clients.end() && it->second.open >= per_client) {
        of_client = shed_first_of(it->second.idle);
        if (!of_client)
            return false;
    }
    if (m_open >= total) {
        of_all = shed_first_of(m_idle);
        if (!of_all)
            return false;
    }
    Client& owner = m_clients[client];
    ++owner.open;
    ++m_open;
    entry.counted = true;
    entry.idle = true;
    entry.in_idle = m_idle.insert(m_idle.end(), connection);
    entry.in_client_idle = owner.idle.insert(owner.idle.end(), connection);
    return true;
}

void ConnectionTable::set_idle(const std::shared_ptr<Connection>& connection, const std::string& client,
                               TableEntry& entry, bool idle)
{
    const std::lock_guard lock(m_mutex);
    // A connection already shed is on its way out.
    if (!entry.counted || entry.idle == idle)
        return;
    Client& owner = m_clients[client];
    if (idle) {
        entry.in_idle = m_idle.insert(m_idle.end(), connection);
        entry.in_client_idle = owner.idle.insert(owner.idle.end(), connection);
    } else {
        m_idle.erase(entry.in_idle);
        owner.idle.erase(entry.in_client_idle);
    }
    entry.idle = idle;
}

void ConnectionTable::release(const std::string& client, TableEntry& entry)
{
    const std::lock_guard lock(m_mutex);
    release_locked(client, entry);
}

void ConnectionTable::release_locked(const std::string& client, TableEntry& entry)
{
    if (!entry.counted)
        return;
    const auto it = m_clients.find(client);
    if (entry.idle) {
        m_idle.erase(entry.in_idle);
        it->second.idle.erase(entry.in_client_idle);
        entry.idle = false;
    }
    entry.counted = false;
    --m_open;
    if (--it->second.open == 0)
        m_clients.erase(it);
}

bool ConnectionTable::shed_oldest()
{
    std::shared_ptr<Connection> shed;
    const std::lock_guard lock(m_mutex);
    shed = shed_first_of(m_idle);
    return shed != nullptr;
}

std::shared_ptr<Connection> ConnectionTable::shed_first_of(ConnectionList& list)
{
    for (const std::weak_ptr<Connection>& candidate : list) {
        // One whose last owner is gone is being destroyed and removes itself.
        std::shared_ptr<Connection> connection = candidate.lock();
        if (!connection)
            continue;
        // `list` may go with the entry: nothing of it is touched after this.
        release_locked(connection->client(), connection->entry());
        connection->shed();
        return connection;
    }
    return nullptr;
}

void ServerCore::accept()
{
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors: the oldest idle connection makes room. Otherwise try again shortly
            // instead of spinning.
            const bool no_descriptors = ec == net::error::no_descriptors || ec.value() == ENFILE;
            const bool room = no_descriptors && connections.shed_oldest();
            accept_pause.expires_after(std::chrono::milliseconds(room ? 2 : 50));
            accept_pause.async_wait([this](beast::error_code) { accept(); });
            return;
        }
        try {
            close_on_exec(socket.native_handle());
            const auto connection = std::make_shared<Connection>(std::move(socket), *this);
            // A client past its share with nothing idle to give up is closed at once.
            if (connections.admit(connection))
                connection->start();
        } catch (const std::exception& e) {
            log(std::string("Cannot take a connection: ") + e.what());
        }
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
    const std::size_t per_client = impl.options.max_connections_per_client;
    impl.connections.per_client = per_client ? per_client : std::numeric_limits<std::size_t>::max();
    impl.connections.total = impl.options.max_connections ? impl.options.max_connections : connections_for_descriptor_limit();
    impl.workers.emplace(static_cast<std::size_t>(std::max(1, impl.options.workers)));
    if (impl.options.form_reader_threads > 0)
        impl.form_readers.emplace(static_cast<std::size_t>(impl.options.form_reader_threads));
    net::post(impl.io, [&impl] { impl.accept(); });
    const auto run = [&] {
        // A step of a connection that throws past its own guard loses that connection, not the thread:
        // the context goes on where it was.
        for (;;) {
            try {
                impl.io.run();
                return;
            } catch (const std::exception& e) {
                impl.log(std::string("Error while serving a connection: ") + e.what());
            } catch (...) {
                impl.log("Error while serving a connection");
            }
        }
    };
    std::vector<std::thread> io_threads;
    for (int i = 1; i < std::max(1, impl.options.io_threads); ++i)
        io_threads.emplace_back(run);
    run();
    for (std::thread& thread : io_threads)
        thread.join();
    // Form readers waiting for bodies that will not come any more stop now.
    impl.spools.abandon_all();
    if (impl.form_readers) {
        impl.form_readers->join();
        impl.form_readers.reset();
    }
    // Requests still queued are dropped; a handler already running finishes first.
    impl.workers->stop();
    impl.workers->join();
    impl.workers.reset();
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    return true;
}

void HttpServer::stop()
{
    // The context stays stopped, so a stop() before serve() makes serve() return at once.
    m_impl->io.stop();
}

}  // namespace http
