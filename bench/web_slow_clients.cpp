// GET /api/status under load: 50 clients asking as fast as they can, first alone, then beside two drip
// clients (one dripping a request head, one an upload body, a byte every 100 ms, reconnecting whenever
// the server cuts them off). Prints requests per second and the 99th-percentile latency of both runs;
// the target is a p99 with the drips at most twice the one without. The server is the real executable.
#include "bench/bench_support.h"
#include "tests/support/raw_socket.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kClients = 50;
constexpr auto kRun = 8s;

struct Figures {
    double per_second = 0;
    double p99_ms = 0;
    double median_ms = 0;
    int failed = 0;
};

Figures load(int port)
{
    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<int> failed{0};
    const auto until = Clock::now() + kRun;
    std::vector<std::thread> clients;
    const auto started = Clock::now();
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            std::vector<double> mine;
            while (Clock::now() < until) {
                httplib::Client client("127.0.0.1", port);
                client.set_read_timeout(30, 0);
                const auto sent = Clock::now();
                const auto res = client.Get("/api/status");
                if (!res || res->status != 200) {
                    ++failed;
                    continue;
                }
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
            const std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (std::thread& client : clients)
        client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::sort(latencies.begin(), latencies.end());
    Figures figures;
    figures.failed = failed;
    if (latencies.empty())
        return figures;
    figures.per_second = static_cast<double>(latencies.size()) / seconds;
    figures.p99_ms = latencies[latencies.size() * 99 / 100];
    figures.median_ms = latencies[latencies.size() / 2];
    return figures;
}

// A client that sends `head`, then a byte every 100 ms, and starts again when it is cut off.
class Drip {
public:
    Drip(int port, std::string head)
        : m_thread([this, port, head = std::move(head)] {
              while (!m_stop) {
                  try {
                      RawSocket socket(port);
                      socket.send(head);
                      while (!m_stop && socket.send("x"))
                          std::this_thread::sleep_for(100ms);
                      ++m_cuts;
                  } catch (const std::exception&) {
                      std::this_thread::sleep_for(100ms);
                  }
              }
          })
    {
    }
    ~Drip()
    {
        m_stop = true;
        m_thread.join();
    }
    int cuts() const { return m_cuts; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_cuts{0};
    std::thread m_thread;
};

void print(const char* label, const Figures& figures)
{
    std::printf("%-32s %8.0f requests/s   median %6.2f ms   p99 %7.2f ms   failed %d\n", label,
                figures.per_second, figures.median_ms, figures.p99_ms, figures.failed);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    const int port = 20000 + static_cast<int>(QCoreApplication::applicationPid() % 2000);
    QProcess server;
    if (!bench::start_web_server(server, home.path(), port))
        return 1;

    std::printf("%d clients, %lld s per run\n", kClients, static_cast<long long>(kRun.count()));
    const Figures alone = load(port);
    print("GET /api/status", alone);
    Figures beside;
    int cuts = 0;
    {
        Drip head(port, "GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: ");
        Drip body(port, "POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                        "Content-Length: 1000000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; "
                        "filename=\"f.pdf\"\r\n\r\n");
        beside = load(port);
        cuts = head.cuts() + body.cuts();
    }
    print("... beside two drip clients", beside);
    std::printf("p99 with drips / without: %.2fx (target at most 2x); drip clients cut off %d times\n",
                alone.p99_ms > 0 ? beside.p99_ms / alone.p99_ms : 0.0, cuts);
    server.kill();
    server.waitForFinished(5000);
    return 0;
}
