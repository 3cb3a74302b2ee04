// The HTTP server under slow, idle, oversized and half-closed clients, and its ranges and form files.
#include "tests/support/raw_socket.h"
#include "tests/support/temp_folder.h"
#include "http/http_server.h"

#include <httplib.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

mode_t mode_of(const fs::path& file)
{
    // Gives only the nine permission bits of the file, or 0 when stat fails, so a missing file
    // never matches an expected mode such as 0600.
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The exact number of body bytes the failing stream hands out; the broken-stream case checks that
// the answer's body is exactly this long.
constexpr std::size_t kSentBeforeFailure = 64 * 1024;

// A file answer whose stream fails after its first chunk: the head is out by then.
http::Reply broken_stream_reply()
{
    // Its first underflow hands out one buffer of 64 KiB of 'a'; the next underflow, reached once
    // that buffer is used up, throws.
    struct Failing : std::streambuf {
        std::vector<char> first = std::vector<char>(kSentBeforeFailure, 'a');
        bool given = false;
        int_type underflow() override
        {
            // This is reached only after all kSentBeforeFailure bytes have been read, so the
            // failure comes after the head and the first chunk have gone out.
            if (given)
                throw std::runtime_error("the disk went away");
            given = true;
            setg(first.data(), first.data(), first.data() + first.size());
            return traits_type::to_int_type(first[0]);
        }
        // Any seek reports position 0 and leaves `given` as it is, so a seek to the start succeeds
        // without giving the first chunk again.
        pos_type seekpos(pos_type, std::ios::openmode) override { return pos_type(0); }
    };
    struct FailingStream : std::istream {
        // With badbit in the exception mask, the exception thrown by underflow leaves the stream's
        // reads instead of only setting badbit.
        FailingStream() : std::istream(&buffer) { exceptions(std::ios::badbit); }
        Failing buffer;
    };
    http::Reply reply;
    reply.content_type = "application/octet-stream";
    reply.stream = std::make_shared<FailingStream>();
    // The declared size, 200000, is larger than the 65536 bytes the stream can give, so the
    // failure comes partway through the body.
    reply.stream_size = 200000;
    return reply;
}

class HttpServerTest : public ::testing::Test {
protected:
    // Guarded by m_server and reset at the end, so a second call is a no-op; the shedding test
    // calls it itself before each start and gtest calls it again afterwards.
    void TearDown() override
    {
        if (m_server) {
            // stop must come before join, because serve only returns once the server is stopped.
            m_server->stop();
            m_thread.join();
            m_server.reset();
        }
    }

    // The address and access log are overwritten whatever the caller passes, so every test binds
    // to loopback with no log.
    void start(http::ServerOptions options = {})
    {
        options.address = "127.0.0.1";
        options.access_log = false;
        write_text_file(m_folder / "file.bin", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN");
        m_server = std::make_unique<http::HttpServer>(options);
        // Routes by exact target: /file, /throw, /huge-header and /broken-stream are special, and
        // any other target, /status included, gets the plain "ok".
        m_server->set_handler([this](const http::Request& request) {
            if (request.target == "/file")
                return http::file_reply(m_folder / "file.bin", "application/octet-stream");
            if (request.target == "/throw")
                throw std::runtime_error("handler failed");
            if (request.target == "/huge-header") {
                // More than the answer's own header container holds: its head cannot be built.
                http::Reply reply;
                reply.body = "never sent";
                // One header value of 70000 bytes, so the server fails while building the head and
                // "never sent" must never reach the client.
                reply.headers.emplace_back("X-Huge", std::string(70000, 'h'));
                return reply;
            }
            if (request.target == "/broken-stream")
                return broken_stream_reply();
            http::Reply reply;
            reply.content_type = "text/plain";
            reply.body = "ok";
            return reply;
        });
        // The spool folder that the upload tests watch for files that appear during an upload and
        // for files that are left behind.
        fs::create_directories(m_folder / "uploads");
        // Only requests to /form go to the form reader. Their parts are spooled under uploads, and
        // the callback runs on a server thread while the test thread reads the shared fields.
        m_server->set_form_handler(
            [](const http::Request& request) { return request.target == "/form"; }, m_folder / "uploads",
            [this](const http::Request&, const std::optional<http::UploadForm>& form) {
                // The lock is needed because the test thread reads m_forms, m_part_modes and
                // m_part_files at the same time.
                const std::lock_guard lock(m_mutex);
                ++m_forms;
                http::Reply reply;
                reply.content_type = "text/plain";
                // When no form is given, the callback answers "no form" but still counts the call.
                if (!form) {
                    reply.body = "no form";
                    return reply;
                }
                // Only parts backed by a file are recorded; text parts count only toward
                // "parts=N".
                for (const auto& [name, part] : form->parts)
                    if (!part.file.empty()) {
                        // The mode is read inside the handler, while the part file still exists,
                        // which lets the upload test check that every part file is 0600.
                        m_part_modes.push_back(mode_of(part.file));
                        m_part_files[name] = read_text_file(part.file);
                    }
                // For example, a form with a file part and a note answers "parts=2", which the
                // tests look for in the raw answer.
                reply.body = "parts=" + std::to_string(form->parts.size());
                return reply;
            });
        // Port 0 lets the system pick a free port, which port() reads back for each client.
        m_server->bind(0);
        // serve blocks until stop, so it runs on its own thread, which TearDown joins.
        m_thread = std::thread([this] { m_server->serve(); });
    }

    int port() const { return m_server->port(); }
    std::unique_ptr<httplib::Client> client() const
    {
        // The 10 s read timeout makes a stalled server fail a probe instead of hanging the test.
        auto made = std::make_unique<httplib::Client>("127.0.0.1", port());
        made->set_read_timeout(10, 0);
        return made;
    }
    int forms()
    {
        const std::lock_guard lock(m_mutex);
        return m_forms;
    }

    TempFolder m_folder;
    std::mutex m_mutex;
    // Counts every call of the form callback, including calls with no form; the limit tests expect
    // only accepted forms here.
    int m_forms = 0;
    std::vector<mode_t> m_part_modes;
    std::map<std::string, std::string> m_part_files;  // the file parts' bytes by field name

private:
    std::unique_ptr<http::HttpServer> m_server;
    std::thread m_thread;
};

// Sends `head`, then one byte every 100 ms until the server closes or `stop` is set.
class Drip {
public:
    // The head goes out before the thread starts, so the server already holds a half-read request
    // when the constructor returns.
    Drip(int port, std::string head) : m_socket(port)
    {
        m_socket.send(head);
        m_thread = std::thread([this] {
            while (!m_stop) {
                // A failed send means the server has closed the connection, which cut() then
                // reports.
                if (!m_socket.send("x")) {
                    m_cut = true;
                    return;
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    // The loop checks m_stop at most every 100 ms, so destruction can wait up to that long.
    ~Drip()
    {
        m_stop = true;
        m_thread.join();
    }
    bool cut() const { return m_cut; }

private:
    RawSocket m_socket;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cut{false};
    std::thread m_thread;
};

// Declares a body of 1,000,000 bytes but sends only the start of a file part, so each dripped byte
// is more of that file's content.
const std::string kDripBodyHead =
    "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
    "Content-Length: 1000000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";

TEST_F(HttpServerTest, DripAndIdleClientsDoNotHoldUpOthers)
{
    start();
    // Ten connections that never send anything, next to the two slow senders.
    std::vector<std::unique_ptr<RawSocket>> idle;
    for (int i = 0; i < 10; ++i)
        idle.push_back(std::make_unique<RawSocket>(port()));
    Drip head_drip(port(), "GET /status HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    Drip body_drip(port(), kDripBodyHead);
    // Gives the server time to accept and begin reading the slow clients before the timing starts.
    std::this_thread::sleep_for(200ms);

    const auto started = std::chrono::steady_clock::now();
    // Sixteen full requests, one after another, must all be answered within 5 s while the slow
    // clients stay open.
    for (int i = 0; i < 16; ++i) {
        const auto res = client()->Get("/status");
        ASSERT_TRUE(res) << "probe " << i << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->body, "ok");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Answered while the slow clients were still being read.
    EXPECT_FALSE(head_drip.cut());
    EXPECT_FALSE(body_drip.cut());
}

TEST_F(HttpServerTest, ADripIsCutOffByTheHeadDeadlineOrTheMinimumBodyRate)
{
    http::ServerOptions options;
    // A 1 s head deadline and a 1 s body grace let both drips be cut off well within the 5 s limit
    // checked below.
    options.head_timeout_seconds = 1;
    options.body_rate_grace_seconds = 1;
    start(options);
    const auto started = std::chrono::steady_clock::now();
    {
        Drip head_drip(port(), "GET /status HTTP/1.1\r\nHost: x\r\nX-Slow: ");
        Drip body_drip(port(), kDripBodyHead);
        // Polls every 50 ms for up to 10 s, so a server that never cuts them off fails the
        // expectations below instead of hanging.
        while ((!head_drip.cut() || !body_drip.cut()) && std::chrono::steady_clock::now() - started < 10s)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(head_drip.cut());
        EXPECT_TRUE(body_drip.cut());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The cut-off upload must not reach the form handler.
    EXPECT_EQ(forms(), 0) << "a cut-off upload reached the handler";
    // Nothing of the cut-off upload is left on disk.
    for (int i = 0; i < 100 && !fs::is_empty(m_folder / "uploads"); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::is_empty(m_folder / "uploads"));
}

// Builds text parts named f0, f1, and so on, each holding field_bytes of 'v', then the closing
// delimiter. For example, form_body(1, 3) gives one part with the value "vvv" followed by
// "--b--\r\n".
std::string form_body(int text_parts, std::size_t field_bytes)
{
    std::string body;
    for (int i = 0; i < text_parts; ++i)
        body += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n" +
                std::string(field_bytes, 'v') + "\r\n";
    return body + "--b--\r\n";
}

std::string form_request(const std::string& body)
{
    // Content-Length is taken from the body's real size, so the server reads exactly this body.
    return "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(HttpServerTest, SizeLimitsAreAnsweredWithTheirCodes)
{
    start();
    std::string many_lines;
    // 101 short header lines, one more than the count that is still accepted below.
    for (int i = 0; i < 101; ++i)
        many_lines += "X-" + std::to_string(i) + ": v\r\n";
    std::string hundred_lines;
    // 99 lines of about 8 KB, plus Host, make 100 header lines of nearly 800 KB in all, which must
    // still be answered with 200.
    for (int i = 0; i < 99; ++i)
        hundred_lines += "X-" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
    // Each case has its own connection. `status` is the expected code and `body` is text the
    // answer must contain; an empty `body` is always found.
    const struct {
        const char* label;
        std::string request;
        const char* status;
        const char* body;
    } cases[] = {
        {"request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414", ""},
        {"header line", "GET /status HTTP/1.1\r\nX-Long: " + std::string(9000, 'v') + "\r\n\r\n", "431", ""},
        {"header name of 70,000 bytes", oversized_field_requests("/status")[0], "431", ""},
        {"header value of 70,000 bytes", oversized_field_requests("/status")[1], "431", ""},
        {"1 MB header line", "GET /status HTTP/1.1\r\nX-Long: " + std::string(1024 * 1024, 'v') + "\r\n\r\n", "431", ""},
        {"101 header lines", "GET /status HTTP/1.1\r\n" + many_lines + "\r\n", "431", ""},
        {"100 long header lines", "GET /status HTTP/1.1\r\nHost: x\r\n" + hundred_lines + "\r\n", "200", "ok"},
        {"text field over 1 MB", form_request(form_body(1, 1024 * 1024 + 1)), "413", ""},
        {"text field of 1 MB", form_request(form_body(1, 1024 * 1024)), "200", "parts=1"},
        {"five text fields of 1 MB", form_request(form_body(5, 1024 * 1024)), "413", ""},
        {"1001 parts", form_request(form_body(1001, 1)), "413", ""},
        {"1000 parts", form_request(form_body(1000, 1)), "200", "parts=1000"},
    };
    // A fresh socket for each case, read until the server closes it, so a refusal ends only that
    // one connection.
    for (const auto& c : cases) {
        RawSocket socket(port());
        socket.send(c.request);
        const std::string answer = socket.read_until_closed();
        // The code is searched for with a space on each side, so "200" cannot match digits
        // elsewhere in the status line.
        EXPECT_NE(status_line_of(answer).find(std::string(" ") + c.status + " "), std::string::npos)
            << c.label << ": " << status_line_of(answer);
        EXPECT_NE(answer.find(c.body), std::string::npos) << c.label;
    }
    // The two forms counted are "text field of 1 MB" and "1000 parts"; every refused form must
    // stop before the handler.
    EXPECT_EQ(forms(), 2) << "only the forms within the limits reach the handler";
    EXPECT_EQ(client()->Get("/status")->body, "ok") << "the server goes on serving";

    // A head that never ends is refused long before it could fill the memory.
    RawSocket endless(port());
    endless.send("GET /status HTTP/1.1\r\n");
    // Each line is 8 + 40 + 2 = 50 bytes, so a block of 1000 lines is 50,000 bytes, and 2000
    // blocks would be 100 MB.
    const std::string line = "X-Line: " + std::string(40, 'v') + "\r\n";
    std::string block;
    for (int i = 0; i < 1000; ++i)
        block += line;
    // The loop stops at the first failed send, that is, once the server has refused and closed.
    for (int i = 0; i < 2000 && endless.send(block); ++i) {
    }
    // Characters 9 to 11 of "HTTP/1.1 431 ..." are the status code.
    EXPECT_EQ(status_line_of(endless.read_until_closed()).substr(9, 3), "431");
}

TEST_F(HttpServerTest, FormFilesArePrivateWhileTheUploadRuns)
{
    start();
    const std::string content(200 * 1024, 'c');
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\n" +
                             content + "\r\n--b\r\nContent-Disposition: form-data; name=\"other\"; filename=\"b.txt\"\r\n\r\n"
                             "b\r\n--b--\r\n";
    const std::string request = form_request(body);
    RawSocket socket(port());
    // Only the first half is sent, so the upload is still running while its spooled file is
    // inspected.
    const std::size_t half = request.size() / 2;
    socket.send(request.substr(0, half));
    // The body on its way is spooled into a file only its owner can read.
    std::vector<fs::path> spooled;
    // Polls for up to 200 × 10 ms for the first file to appear in the spool folder.
    for (int i = 0; i < 200 && spooled.empty(); ++i) {
        for (const auto& entry : fs::directory_iterator(m_folder / "uploads"))
            spooled.push_back(entry.path());
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(spooled.empty());
    for (const fs::path& file : spooled) {
        EXPECT_EQ(mode_of(file), 0600u) << file;
        // rfind with position 0 is a starts-with test: the name must begin with ".upload.", this
        // process's id, and a dot.
        EXPECT_EQ(file.filename().string().rfind(".upload." + std::to_string(::getpid()) + ".", 0), 0u) << file;
    }
    socket.send(request.substr(half));
    const std::string answer = socket.read_until_closed();
    EXPECT_NE(answer.find("parts=2"), std::string::npos) << answer;
    const std::lock_guard lock(m_mutex);
    // The two file parts, a.pdf and b.txt, each leave one mode recorded by the handler.
    ASSERT_EQ(m_part_modes.size(), 2u);
    for (mode_t mode : m_part_modes)
        EXPECT_EQ(mode, 0600u);
}

// Bytes that nearly make the boundary, line ends and a form's end, so a reader that loses its place
// where one piece of the body ends and the next begins shows.
std::string lure_content(std::size_t size)
{
    // Near misses of the boundary "b": the wrong boundary name, a wrong end marker, and wrong line
    // ends.
    const std::string lures[] = {"\r\n--bb\r\n", "\r\n--a", "\r\n--b-\r\n", "\r\r\n-", "\n--bx", "\r\n-b"};
    // A fixed seed, 5, gives the same content on every run.
    std::mt19937 random(5);
    std::string content;
    while (content.size() < size) {
        // About one position in 64 gets a lure; the others get a random byte.
        if (random() % 64 == 0)
            content += lures[random() % std::size(lures)];
        else
            content += static_cast<char>(random());
    }
    // The last lure can go past `size`, so the content is cut back to exactly `size` bytes.
    content.resize(size);
    return content;
}

std::string file_form(const std::string& content)
{
    // A file part and then a text part named "note", so a complete form answers "parts=2".
    return "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\n" + content +
           "\r\n--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nn\r\n--b--\r\n";
}

// Waits until `folder` holds `count` files: a spooled body and a part file mean the form reader has
// begun the file part.
bool wait_for_files(const fs::path& folder, std::size_t count)
{
    for (int i = 0; i < 500; ++i) {
        // Counts the folder's entries; the loop tries for up to 500 × 10 ms = 5 s.
        if (static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {})) >= count)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool wait_until_empty(const fs::path& folder)
{
    // Polls for up to 2 s, then reports whether the folder ended empty.
    for (int i = 0; i < 200 && !fs::is_empty(folder); ++i)
        std::this_thread::sleep_for(10ms);
    return fs::is_empty(folder);
}

// The form is read while its body arrives; a form that comes while every form reader is taken is read
// once its body is in. Both keep every byte.
TEST_F(HttpServerTest, AFormReadAsItArrivesKeepsEveryByte)
{
    http::ServerOptions options;
    // A single form reader, so the second form arrives while the first upload holds it.
    options.form_reader_threads = 1;
    start(options);
    // A file of 3 MiB + 17 bytes, so it does not end on a round size.
    const std::string content = lure_content(3 * 1024 * 1024 + 17);
    const std::string other = lure_content(300 * 1024);
    // Checks that the random content holds no real delimiter, so a mismatch can only come from the
    // reader losing its place.
    for (const char* delimiter : {"\n--b\r", "\n--b\n", "\n--b--"})
        ASSERT_EQ((content + other).find(delimiter), std::string::npos) << "the content holds a real boundary";
    const std::string request = form_request(file_form(content));
    RawSocket first(port());
    // The first 600 KiB reach into the file part, so the reader begins that part and then waits
    // for more bytes.
    const std::size_t opening = 600 * 1024;
    first.send(request.substr(0, opening));
    ASSERT_TRUE(wait_for_files(m_folder / "uploads", 2));

    RawSocket second(port());
    // A complete second form. Its answer must come while the first upload is still open, so it
    // does not wait for the busy reader.
    second.send(form_request(file_form(other)));
    const std::string second_answer = second.read_until_closed();
    EXPECT_NE(second_answer.find("parts=2"), std::string::npos) << status_line_of(second_answer);
    {
        const std::lock_guard lock(m_mutex);
        // m_part_files is overwritten by each form, so at this point it holds the second form's
        // file.
        EXPECT_TRUE(m_part_files["file"] == other) << "the form read after its body came";
    }

    // The rest in uneven pieces, with pauses, so the reader waits for bytes at many places.
    const std::size_t pieces[] = {1, 4095, 65536, 262145, 777, 131072};
    std::size_t at = opening;
    // The pieces cycle 1, 4095, 65536, 262145, 777, 131072 bytes, and the last is clipped by min
    // to what is left; every third piece is followed by a 1 ms pause.
    for (int i = 0; at < request.size(); ++i) {
        const std::size_t piece = std::min(pieces[i % std::size(pieces)], request.size() - at);
        ASSERT_TRUE(first.send(request.substr(at, piece)));
        at += piece;
        if (i % 3 == 0)
            std::this_thread::sleep_for(1ms);
    }
    const std::string first_answer = first.read_until_closed();
    EXPECT_NE(first_answer.find("parts=2"), std::string::npos) << status_line_of(first_answer);
    const std::lock_guard lock(m_mutex);
    EXPECT_TRUE(m_part_files["file"] == content) << "the form read while its body came";
}

// An upload whose body stops while its form is being read stops the form reader: nothing reaches the
// handler and nothing stays on disk. A limit passed is answered at once, also before the body is in.
TEST_F(HttpServerTest, AnUploadThatStopsWhileItsFormIsReadLeavesNothing)
{
    http::ServerOptions options;
    // A 4 MiB body limit, which the chunked case passes after its first piece plus at most 24 more
    // chunks of 256 KiB (6 MiB).
    options.max_body_bytes = 4 * 1024 * 1024;
    start(options);
    const std::string piece(256 * 1024, 'p');
    // Frames bytes as one HTTP chunk: the size in hex, then the data. For example, 256 KiB gives
    // the size line "40000\r\n".
    const auto chunk = [](const std::string& bytes) {
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        return size + bytes + "\r\n";
    };
    const std::string form_head = "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n";
    // What the client does once its first bytes are out: Goes closes the socket, SendsMore keeps
    // sending chunks, and Waits sends nothing more.
    enum class Then { Goes, SendsMore, Waits };
    const struct {
        const char* label;
        std::string first;  // the head and the body's first bytes
        Then then;          // once the form reader is at work
        const char* status;  // of the answer; empty: none is read
    } cases[] = {
        {"client gone in the file part", form_request(file_form(std::string(3 * 1024 * 1024, 'c'))).substr(0, 512 * 1024),
         Then::Goes, ""},
        {"chunked body past the body limit",
         form_head + "Transfer-Encoding: chunked\r\n\r\n" +
             chunk("--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\n" + piece),
         Then::SendsMore, "413"},
        {"text field past its limit, the rest not sent",
         form_head + "Content-Length: 3000000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" +
             std::string(1024 * 1024 + 4096, 'v'),
         Then::Waits, "413"},
    };
    for (const auto& c : cases) {
        auto socket = std::make_unique<RawSocket>(port());
        socket->send(c.first);
        // Only the cases with a file part wait for the spooled body and the part file before going
        // on.
        if (c.then != Then::Waits) {
            ASSERT_TRUE(wait_for_files(m_folder / "uploads", 2)) << c.label;
        }
        // Closing the socket here ends the first case's upload in the middle of its file part; no
        // answer is read for it.
        if (c.then == Then::Goes)
            socket.reset();
        // Past the body limit, then quiet, so the client reads the answer before the server closes.
        for (int i = 0; c.then == Then::SendsMore && i < 24 && socket->send(chunk(piece)); ++i) {
        }
        if (socket) {
            // The first 12 characters, such as "HTTP/1.1 413", are compared. The 5 s limit stops
            // the read even if the server keeps the connection open.
            EXPECT_EQ(status_line_of(socket->read_until_closed(5s)).substr(0, 12), std::string("HTTP/1.1 ") + c.status)
                << c.label;
            // A refusal's answer goes out once the upload's files are gone.
            EXPECT_TRUE(fs::is_empty(m_folder / "uploads")) << c.label;
        }
        // In every case, including the client that went away, the spool folder must end empty.
        EXPECT_TRUE(wait_until_empty(m_folder / "uploads")) << c.label;
    }
    // None of the three uploads may reach the handler.
    EXPECT_EQ(forms(), 0);
    EXPECT_EQ(client()->Get("/status")->body, "ok");
}

TEST_F(HttpServerTest, AClientThatHalfClosesStillGetsItsAnswer)
{
    start();
    RawSocket socket(port());
    socket.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
    // Only the sending side is closed, so the server sees the end of input after a complete
    // request and must still write its answer.
    socket.shutdown_write();
    const std::string answer = socket.read_until_closed();
    EXPECT_EQ(status_line_of(answer), "HTTP/1.1 200 OK");
    // The answer must end with the blank line and the body "ok", so it was not cut short by the
    // half close.
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
}

TEST_F(HttpServerTest, HandlerFailureIsA500AndServingGoesOn)
{
    start();
    const auto failed = client()->Get("/throw");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    // The failed handler's answer asks the client to close, and a fresh client then gets "ok".
    EXPECT_EQ(failed->get_header_value("Connection"), "close");
    EXPECT_EQ(client()->Get("/status")->body, "ok");
}

// A step of the server itself that fails ends that one connection: with a 500 while its answer has not
// begun, cut off once it has; the next request is served.
TEST_F(HttpServerTest, AFailureWhileAnsweringEndsOnlyThatConnection)
{
    start();
    RawSocket huge(port());
    huge.send("GET /huge-header HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string refused = huge.read_until_closed();
    EXPECT_EQ(status_line_of(refused), "HTTP/1.1 500 Internal Server Error");
    // The body must not be sent when the head cannot be built.
    EXPECT_EQ(refused.find("never sent"), std::string::npos);

    RawSocket broken(port());
    broken.send("GET /broken-stream HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string cut = broken.read_until_closed();
    // The head had already gone out as 200 before the stream failed, so the failure can only cut
    // the body short.
    EXPECT_EQ(status_line_of(cut), "HTTP/1.1 200 OK");
    // Body length = total length − position of the blank line − 4 bytes for "\r\n\r\n".
    EXPECT_EQ(cut.size() - cut.find("\r\n\r\n") - 4, kSentBeforeFailure) << "the answer ends where the stream failed";

    EXPECT_EQ(client()->Get("/status")->body, "ok");
}

// Idle connections (waiting for a request head) beyond a client's share, or beyond what the server
// holds in all, are closed oldest first to make room; a request that comes then is answered.
TEST_F(HttpServerTest, IdleConnectionsPastTheLimitsAreShedOldestFirst)
{
    const struct {
        const char* label;
        std::size_t per_client;
        std::size_t total;
        bool many_clients;
    } cases[] = {
        {"one client past its share", 4, 0, false},
        {"many clients past the server's total", 0, 4, true},
    };
    for (const auto& c : cases) {
        TearDown();
        http::ServerOptions options;
        options.max_connections_per_client = c.per_client;
        options.max_connections = c.total;
        start(options);
        std::vector<std::string> sources;
        std::vector<std::unique_ptr<RawSocket>> idle;
        for (int i = 0; i < 10; ++i) {
            sources.push_back(c.many_clients ? "127.0.0." + std::to_string(2 + i) : "127.0.0.1");
            idle.push_back(std::make_unique<RawSocket>(port(), sources.back().c_str()));
            std::this_thread::sleep_for(5ms);  // accepted in this order
        }
        const auto probe = client()->Get("/status");
        ASSERT_TRUE(probe) << c.label << ": " << httplib::to_string(probe.error());
        EXPECT_EQ(probe->body, "ok") << c.label;
        // Ten idle and the probe against four places: the seven oldest have gone.
        for (int i = 0; i < 7; ++i)
            EXPECT_TRUE(idle[i]->closed_within(2s)) << c.label << ": idle connection " << i;
        // The three newest idle connections must still be open after 100 ms.
        for (int i = 7; i < 10; ++i)
            EXPECT_FALSE(idle[i]->closed_within(100ms)) << c.label << ": idle connection " << i;
    }
}

TEST_F(HttpServerTest, TheListenBacklogHoldsABurstOfConnections)
{
    start();
    // ss shows a listening socket's backlog in its Send-Q column.
    const std::string command = "ss -ltnH 'sport = :" + std::to_string(port()) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    ASSERT_TRUE(read) << command;
    char state[32] = {};
    unsigned long queued = 0;
    unsigned long backlog = 0;
    // %31s fits the 32-byte state array; all three fields must parse.
    ASSERT_EQ(std::sscanf(line, "%31s %lu %lu", state, &queued, &backlog), 3) << line;
    // The backlog must hold at least 128 waiting connections.
    EXPECT_GE(backlog, 128u) << line;
}

TEST_F(HttpServerTest, RangesOfAFile)
{
    start();
    const std::string file = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
    std::string eleven;
    for (int i = 0; i < 11; ++i)
        eleven += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
    std::string seven_hundred;
    for (int i = 0; i < 700; ++i)
        seven_hundred += (i ? "," : "") + std::string("0-49");
    const struct {
        const char* label;
        std::string range;
        int status;
        std::string content_range;
        std::string body;  // empty: not compared
    } cases[] = {
        {"first ten", "bytes=0-9", 206, "bytes 0-9/50", file.substr(0, 10)},
        {"open end", "bytes=45-", 206, "bytes 45-49/50", file.substr(45)},
        {"suffix", "bytes=-5", 206, "bytes 45-49/50", file.substr(45)},
        {"end past the file", "bytes=40-100", 206, "bytes 40-49/50", file.substr(40)},
        {"start past the file", "bytes=50-60", 416, "bytes */50", ""},
        {"far past the file", "bytes=100000000000-", 416, "bytes */50", ""},
        {"unreadable", "bytes=abc", 200, "", file},
        {"eleven ranges", "bytes=" + eleven, 200, "", file},
        {"seven hundred ranges", "bytes=" + seven_hundred, 200, "", file},
    };
    for (const auto& c : cases) {
        const auto res = client()->Get("/file", {{"Range", c.range}});
        ASSERT_TRUE(res) << c.label;
        EXPECT_EQ(res->status, c.status) << c.label;
        EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.label;
        // The 416 cases have an empty body and are not compared.
        if (!c.body.empty()) {
            EXPECT_EQ(res->body, c.body) << c.label;
        }
    }
    // Two ranges come as the two parts of a multipart/byteranges body.
    const auto two = client()->Get("/file", {{"Range", "bytes=0-1,10-12"}});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->status, 206);
    EXPECT_EQ(two->get_header_value("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
    // Bytes 0-1 are "01", and bytes 10-12 are "abc" because the file's letters start at offset 10.
    EXPECT_NE(two->body.find("Content-Range: bytes 0-1/50\r\n\r\n01\r\n"), std::string::npos) << two->body;
    EXPECT_NE(two->body.find("Content-Range: bytes 10-12/50\r\n\r\nabc\r\n"), std::string::npos) << two->body;
    // The declared length must match the multipart body that was actually received.
    EXPECT_EQ(two->get_header_value("Content-Length"), std::to_string(two->body.size()));
}

}  // namespace
