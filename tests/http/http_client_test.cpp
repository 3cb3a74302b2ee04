// The program's HTTP client against stand-in servers of cpp-httplib on loopback, so the client is not
// tested with the program's own server.
#include "tests/support/captured_output.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_folder.h"
#include "http/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A server of cpp-httplib's on a free loopback port for the object's life; `routes` sets it up.
template <typename Server>
class StandIn {
public:
    // The extra arguments go to the server's constructor, which lets an SSLServer receive its
    // certificate and key paths.
    template <typename... Arguments>
    explicit StandIn(const std::function<void(Server&)>& routes, Arguments&&... arguments)
        : m_server(std::forward<Arguments>(arguments)...)
    {
        // Routes are added before binding, so every handler exists once requests can arrive.
        routes(m_server);
        // bind_to_any_port returns the port it took, or zero or less when binding failed.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            throw std::runtime_error("cannot bind the stand-in server");
        // listen_after_bind blocks until stop(), so it runs on its own thread.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Polls every 5 ms for up to ten seconds until the listener runs, so a test's first
        // request does not race the start; on timeout it carries on regardless.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
    // stop() makes listen_after_bind return so that join can finish; the server member is
    // destroyed only after the join.
    ~StandIn()
    {
        m_server.stop();
        m_thread.join();
    }
    // The thread captures this, so a copy would leave it pointing at the wrong object.
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    int port() const { return m_port; }

private:
    Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

std::string on_loopback(int port, const std::string& target, const char* scheme = "http")
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + target;
}

TEST(HttpClient, AnswersComeBackWithTheirStatusAndBody)
{
    StandIn<httplib::Server> server([](httplib::Server& s) {
        s.Get("/status", [](const httplib::Request& request, httplib::Response& response) {
            response.status = 404;
            response.set_content("gone " + request.get_param_value("id"), "text/plain");
        });
        s.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.get_header_value("Content-Type") + " " + request.body, "text/plain");
        });
    });
    const http::ClientAnswer got = http::get(on_loopback(server.port(), "/status?id=7"), 5s);
    EXPECT_EQ(got.status, 404) << "a status other than 200 is an answer, not a failure";
    EXPECT_EQ(got.body, "gone 7");
    const std::string body = R"({"email": "ann@example.com", "name": "Ann"})";
    // The echo route replies with the request's Content-Type, a space and the body, so one
    // comparison shows that both arrived unchanged.
    const http::ClientAnswer posted = http::post(on_loopback(server.port(), "/echo"), body, "application/json", 5s);
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.body, "application/json " + body);
}

TEST(HttpClient, RedirectsAreNotFollowed)
{
    // Counts requests to /target; zero shows that the client returned the 302 without following
    // it.
    std::atomic<int> followed = 0;
    StandIn<httplib::Server> server([&followed](httplib::Server& s) {
        s.Get("/moved", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/target"); });
        s.Get("/target", [&followed](const httplib::Request&, httplib::Response& response) {
            ++followed;
            response.set_content("followed", "text/plain");
        });
    });
    const http::ClientAnswer got = http::get(on_loopback(server.port(), "/moved"), 5s);
    EXPECT_EQ(got.status, 302);
    EXPECT_EQ(followed, 0);
}

TEST(HttpClient, TheEnvironmentsProxyIsNotUsed)
{
    StandIn<httplib::Server> server([](httplib::Server& s) {
        s.Get("/api/status", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("ok", "text/plain");
        });
    });
    // A proxy that refuses every connection: through it, the window could never see its own server.
    const std::string refusing = "http://127.0.0.1:" + std::to_string(free_port());
    // Both http_proxy and ALL_PROXY point at the refusing port, so a client that honoured either
    // one would fail to reach the server.
    const ScopedEnvironment http_proxy("http_proxy", refusing);
    const ScopedEnvironment all_proxy("ALL_PROXY", refusing);
    const http::ClientAnswer got = http::get(on_loopback(server.port(), "/api/status"), 5s);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "ok");
}

// Each case must throw an ExchangeError whose text contains the expected part, and must do so
// within five seconds, with a 500 ms limit per exchange.
TEST(HttpClient, FailedExchangesThrow)
{
    TempFolder folder;
    const std::string key = (folder / "key.pem").string();
    const std::string certificate = (folder / "certificate.pem").string();
    const std::string make_certificate =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" + key + "' -out '" + certificate +
        "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make_certificate.c_str()), 0) << make_certificate;
    // A certificate nobody vouches for, though its names fit.
    StandIn<httplib::SSLServer> tls([](httplib::SSLServer& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("hi", "text/plain"); });
    }, certificate.c_str(), key.c_str());
    // Takes the connection into its backlog and never answers.
    HeldPort silent;

    const struct {
        const char* label;
        std::string url;
        std::string message;  // part of the error's text
    } cases[] = {
        {"a file address", "file:///etc/passwd", "not an http or https address"},
        {"another protocol", "ftp://127.0.0.1/x", "not an http or https address"},
        {"no scheme", "127.0.0.1/x", "not an http or https address"},
        {"refused connection", on_loopback(free_port(), "/"), "failed"},
        {"untrusted certificate", on_loopback(tls.port(), "/", "https"), "failed"},
        {"no answer in time", on_loopback(silent.port(), "/"), "failed"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        try {
            const http::ClientAnswer answer = http::get(c.url, 500ms);
            // Reaching this line means the exchange answered instead of throwing.
            ADD_FAILURE() << c.label << ": answered " << answer.status << " " << answer.body;
        } catch (const http::ExchangeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.label << ": " << e.what();
        }
        // This bound shows the 500 ms limit ended the wait on the silent port; without it the
        // client could wait indefinitely.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.label;
    }
}

}  // namespace
