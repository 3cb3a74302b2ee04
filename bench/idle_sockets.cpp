// GET /api/status, one request after another, beside 1,500 idle sockets that reconnect whenever the
// server drops them, against the same probe alone, in alternating rounds. The web server is the real
// executable under a limit of 1,024 descriptors (soft and hard, so raising the soft one gains
// nothing). The idle sockets come from the probe's own address, and in a second row from 30 other
// loopback addresses (50 each, within a client's share, so the server's total decides). Prints the
// probe's p99 with and without them, the median ratio and its spread; the target is a p99 under 100 ms.
#include "bench/bench_support.h"
#include "tests/support/raw_socket.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <httplib.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kIdleSockets = 1500;
constexpr int kRounds = 5;
constexpr auto kProbeTime = 4s;

struct Probe {
    double p99_ms = 0;
    int answered = 0;
    int failed = 0;
};

Probe probe(int port)
{
    std::vector<double> latencies;
    Probe result;
    const auto until = Clock::now() + kProbeTime;
    while (Clock::now() < until) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(10, 0);
        client.set_read_timeout(10, 0);
        const auto sent = Clock::now();
        const auto res = client.Get("/api/status");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        if (!res || res->status != 200) {
            ++result.failed;
            latencies.push_back(ms);
            continue;
        }
        ++result.answered;
        latencies.push_back(ms);
        std::this_thread::sleep_for(5ms);
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty())
        result.p99_ms = latencies[latencies.size() * 99 / 100];
    return result;
}

// Holds `count` connections that send nothing, from `addresses` in turn, opening a new one whenever
// the server closes one.
class IdleFlood {
public:
    IdleFlood(int port, std::vector<std::string> addresses, int count)
        : m_port(port), m_addresses(std::move(addresses)), m_thread([this, count] { hold(count); })
    {
    }
    ~IdleFlood()
    {
        m_stop = true;
        m_thread.join();
    }
    long reconnects() const { return m_reconnects; }

private:
    void hold(int count)
    {
        std::vector<pollfd> sockets(static_cast<std::size_t>(count), pollfd{-1, POLLIN, 0});
        std::size_t next_address = 0;
        while (!m_stop) {
            for (pollfd& socket : sockets) {
                if (socket.fd >= 0 || m_stop)
                    continue;
                socket.fd = connect_loopback(m_port, m_addresses[next_address++ % m_addresses.size()].c_str());
                ++m_reconnects;
            }
            if (::poll(sockets.data(), sockets.size(), 20) <= 0)
                continue;
            for (pollfd& socket : sockets)
                if (socket.fd >= 0 && socket.revents != 0) {
                    ::close(socket.fd);
                    socket.fd = -1;
                    socket.revents = 0;
                }
        }
        for (pollfd& socket : sockets)
            if (socket.fd >= 0)
                ::close(socket.fd);
    }

    int m_port;
    std::vector<std::string> m_addresses;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_reconnects{0};
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // This side holds the 1,500 sockets.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);

    QTemporaryDir home;
    const int port = 24000 + static_cast<int>(QCoreApplication::applicationPid() % 2000);
    QProcess server;
    if (!bench::start_web_server(server, home.path(), port, {"prlimit", "--nofile=1024:1024"})) {
        std::fprintf(stderr, "the web server did not start\n");
        return 1;
    }
    std::printf("GET /api/status one after another for %lld s, beside %d idle sockets and alone, %d alternating "
                "rounds; server under prlimit --nofile=1024:1024\n",
                static_cast<long long>(kProbeTime.count()), kIdleSockets, kRounds);
    std::printf("reference: the same probe against the same server with no idle sockets\n");
    std::vector<std::string> many;
    for (int i = 1; i <= 30; ++i)
        many.push_back("127.0.1." + std::to_string(i));
    const struct {
        const char* label;
        std::vector<std::string> addresses;
    } layouts[] = {{"from the probe's address", {"127.0.0.1"}}, {"from 30 other addresses", many}};
    for (const auto& layout : layouts) {
        std::vector<double> alone, beside, ratios;
        int failed = 0;
        long reconnects = 0;
        for (int round = 0; round < kRounds; ++round) {
            const Probe reference = probe(port);
            alone.push_back(reference.p99_ms);
            failed += reference.failed;
            {
                IdleFlood flood(port, layout.addresses, kIdleSockets);
                std::this_thread::sleep_for(1s);  // the sockets are open and the server full
                const Probe ours = probe(port);
                beside.push_back(ours.p99_ms);
                failed += ours.failed;
                reconnects += flood.reconnects();
            }
            ratios.push_back(beside.back() / std::max(alone.back(), 0.01));
            std::this_thread::sleep_for(500ms);
        }
        std::vector<double> sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  idle sockets %-25s probe p99 %7.2f ms (target < 100 ms), alone %6.2f ms: ratio %.1fx "
                    "(spread %.1fx to %.1fx); failed probes %d; sockets opened %ld; load %.1f\n",
                    layout.label, bench::median(beside), bench::median(alone), bench::median(ratios), sorted.front(),
                    sorted.back(), failed, reconnects, bench::load_average());
    }
    server.kill();
    server.waitForFinished(5000);
    return 0;
}
