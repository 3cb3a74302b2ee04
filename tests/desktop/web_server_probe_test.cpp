// The window's probe of its web server child against foreign servers on free ports.
#include "desktop/engine/tasks/background_threads.h"
#include "tests/desktop/main_window_fixture.h"
#include "tests/support/free_port.h"
#include "http/http_server.h"

#include <QProcess>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

// What this program's server answers on /api/status for `port`, as another process would send it.
std::string status_answer(int port, qint64 pid)
{
    nlohmann::ordered_json status;
    status["success"] = true;
    status["status"] = "ok";
    status["pid"] = pid;
    status["port"] = port;
    status["uptime_seconds"] = 3;
    status["resources"] = {{"templates_found", true}, {"database_path", "/elsewhere/documents.db"}};
    return status.dump();
}

// An HTTP server of somebody else's on a free port, answering 200 with `body` to everything.
class ForeignServer {
public:
    explicit ForeignServer(std::string body, int port = 0)
    {
        m_server.set_handler([body = std::move(body)](const http::Request&) {
            http::Reply reply;
            reply.content_type = "application/json";
            reply.body = body;
            return reply;
        });
        m_server.bind(port);
        m_thread = std::thread([this] { m_server.serve(); });
    }
    ~ForeignServer()
    {
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_server.port(); }

private:
    http::HttpServer m_server{http::ServerOptions{.address = "127.0.0.1", .access_log = false}};
    std::thread m_thread;
};

// A server that takes every connection and never answers, as a hung one would; it counts them.
class SilentServer {
public:
    SilentServer()
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd waiting{m_listener.fd(), POLLIN, 0};
                if (::poll(&waiting, 1, 20) == 1)
                    if (const int client = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC); client >= 0)
                        m_clients.push_back(client);  // held open, never read or answered
            }
        });
    }
    ~SilentServer()
    {
        m_stop = true;
        m_thread.join();
        for (const int client : m_clients)
            ::close(client);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port() const { return m_listener.port(); }
    // Only once the object is done with its thread's work: after the window's start has returned.
    std::size_t accepted() const { return m_clients.size(); }

private:
    HeldPort m_listener{INADDR_LOOPBACK};
    std::atomic<bool> m_stop{false};
    std::vector<int> m_clients;
    std::thread m_thread;
};

class WebServerProbeTest : public MainWindowTest {
protected:
    std::unique_ptr<QuillboxApp> open_window(const QString& executable, std::vector<int> ports, int retries = 4)
    {
        AppStartOptions options;
        options.schedule_startup_disclaimer = false;
        options.server_executable = executable;
        options.server_ports = std::move(ports);
        options.probe_retries = retries;
        options.probe_delay_ms = 50;
        return std::make_unique<QuillboxApp>(options);
    }
};

TEST_F(WebServerProbeTest, AForeignServerIsNotTakenForAChildThatDied)
{
    const int port = free_port();
    // A stranger's page, and a copy of this program's status answer from another process.
    for (const std::string& body : {std::string("<html>hello</html>"), status_answer(port, 1)}) {
        ForeignServer foreign(body, port);
        auto window = open_window(QStringLiteral("/bin/true"), {port});
        EXPECT_EQ(window->web_server_process, nullptr) << body;
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillbox | Web: OFF")) << body;
    }
}

// Each try against a silent server costs its whole time-out; once the child has ended, no answer on
// the port could be its own, so the probe stops instead of spending the remaining tries.
TEST_F(WebServerProbeTest, AChildThatDiedEndsTheProbeWhileAStrangerStaysSilent)
{
    SilentServer silent;
    AppStartOptions options;
    options.schedule_startup_disclaimer = false;
    options.server_executable = QStringLiteral("/bin/true");
    options.server_ports = {silent.port()};
    options.probe_retries = 8;
    options.probe_timeout_ms = 300;
    options.probe_delay_ms = 50;
    auto window = std::make_unique<QuillboxApp>(options);
    EXPECT_EQ(window->web_server_process, nullptr);
    EXPECT_LE(silent.accepted(), 2u) << "the probe went on after its child had ended";
}

// Before the child starts, the window removes what killed writers left, on a thread of its own.
TEST_F(WebServerProbeTest, TheWindowSweepsKilledWritersLeftoversBesideItsStart)
{
    const std::filesystem::path storage = dir / "appdata" / "images";
    std::filesystem::create_directories(storage);
    // No process can have this id (above the kernel's largest), so its writer is gone.
    const std::filesystem::path half = storage / ".DOC-1.pdf.999999999.a1B2c3";
    std::ofstream(half) << "half";
    const std::filesystem::path complete = storage / "DOC-2.pdf";
    std::ofstream(complete) << "whole";
    auto window = open_window(QStringLiteral("/bin/true"), {free_port()}, 1);
    wait_for_background_threads(std::chrono::seconds(10));
    EXPECT_FALSE(std::filesystem::exists(half));
    EXPECT_TRUE(std::filesystem::exists(complete));
}

TEST_F(WebServerProbeTest, WithoutAChildOnlyThisProgramsStatusAnswerCounts)
{
    const int port = free_port();
    const struct {
        const char* label;
        std::string body;
        bool counts;
    } cases[] = {
        {"a page", "<html>OK</html>", false},
        {"some JSON", R"({"success": true, "status": "ok"})", false},
        {"the status of another port", status_answer(port + 1, 42), false},
        {"the status answer", status_answer(port, 42), true},
    };
    for (const auto& c : cases) {
        ForeignServer server(c.body, port);
        ASSERT_EQ(window().web_server_process, nullptr);
        EXPECT_EQ(window()._probe_web_server(port, 2, 10), c.counts) << c.label;
    }
}

TEST_F(WebServerProbeTest, AForeignServerOnTheFirstPortSendsTheChildToTheNext)
{
    // The child inherits the environment: its per-user folder lies in the temp folder too.
    const QByteArray old_home = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString((dir / "home").string()));
    const int first = free_port();
    const int second = free_port();
    {
        ForeignServer foreign(status_answer(first, 1), first);
        auto window = open_window(QStringLiteral(QUILLBOX_PROGRAM_DIR "/quillbox"), {first, second}, 200);
        EXPECT_NE(window->web_server_process, nullptr);
        EXPECT_EQ(window->web_server_port, second);
        window->close();
    }
    qputenv("HOME", old_home);
}

}  // namespace
