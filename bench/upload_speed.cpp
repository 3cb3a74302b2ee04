// A 200 MB upload to the web server (the real executable, empty store) against the same curl command
// posting the same form to a sink on loopback that reads the body and drops it, in alternating rounds;
// beside it a second sink that writes the body to a file and syncs it, the least that storing the
// upload costs. Prints the medians, the median ratio and its spread, and the server's memory: idle,
// and at its peak during the upload.
#include "bench/bench_support.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kUploadBytes = 200u * 1024 * 1024;
constexpr int kRounds = 5;

// An HTTP sink on loopback: reads each request's head and its Content-Length body, answers 200. With
// a file, the body is written there and synced before the answer.
class Sink {
public:
    explicit Sink(fs::path store = {}) : m_store(std::move(store))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 16);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~Sink()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    void serve()
    {
        std::vector<char> buffer(1024 * 1024);
        while (!m_stop) {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string head;
            std::size_t body_seen = 0;
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(client, buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                head.append(buffer.data(), static_cast<std::size_t>(n));
            }
            const std::size_t end = head.find("\r\n\r\n");
            std::size_t length = 0;
            if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos)
                length = std::stoull(head.substr(at + 16));
            int out = m_store.empty() ? -1 : ::open(m_store.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (end != std::string::npos) {
                body_seen = head.size() - end - 4;
                if (out >= 0 && ::write(out, head.data() + end + 4, body_seen) < 0)
                    break;
            }
            while (body_seen < length) {
                const ssize_t n = ::read(client, buffer.data(), std::min(buffer.size(), length - body_seen));
                if (n <= 0)
                    break;
                if (out >= 0 && ::write(out, buffer.data(), static_cast<std::size_t>(n)) < 0)
                    break;
                body_seen += static_cast<std::size_t>(n);
            }
            if (out >= 0) {
                ::fsync(out);
                ::close(out);
            }
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            if (::write(client, answer, sizeof answer - 1) < 0) {
            }
            ::close(client);
        }
    }

    fs::path m_store;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The same curl command for every side; only the port differs.
QStringList curl_arguments(const fs::path& file, int port)
{
    return {"-s", "-o", "/dev/null", "-H", "Expect:", "-F", "name=Big upload", "-F", "category=Other", "-F",
            "date=2024-01-01", "-F", "file=@" + QString::fromStdString(file.string()),
            QStringLiteral("http://127.0.0.1:%1/api/upload").arg(port)};
}

double curl_seconds(const fs::path& file, int port)
{
    return bench::seconds_of([&] { run(QStringLiteral("curl"), curl_arguments(file, port)); });
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch;
    const fs::path home = scratch.path().toStdString();
    const fs::path file = home / "big.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::string chunk(1024 * 1024, '\0');
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (std::size_t done = 0; done < kUploadBytes; done += chunk.size())
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }

    const int port = 22000 + static_cast<int>(QCoreApplication::applicationPid() % 2000);
    QProcess server;
    if (!bench::start_web_server(server, QString::fromStdString(home.string()), port)) {
        std::fprintf(stderr, "the web server did not start\n");
        return 1;
    }
    Sink sink;
    Sink durable(home / "sink.bin");

    std::printf("POST /api/upload of %zu MiB (multipart form), %d alternating rounds, Release build\n",
                kUploadBytes >> 20, kRounds);
    std::printf("reference: curl %s\n", curl_arguments(file, sink.port()).join(' ').toStdString().c_str());
    const long idle_kib = bench::status_kib(server.processId(), "VmRSS");
    std::vector<double> ours, reference, stored, ratios, stored_ratios;
    long peak_kib = 0;
    for (int round = 0; round < kRounds; ++round) {
        reference.push_back(curl_seconds(file, sink.port()));
        {
            // The peak-usage counter starts afresh, so the figure belongs to the upload alone.
            std::ofstream reset("/proc/" + std::to_string(server.processId()) + "/clear_refs");
            reset << "5";
        }
        ours.push_back(curl_seconds(file, port));
        peak_kib = std::max(peak_kib, bench::status_kib(server.processId(), "VmHWM"));
        stored.push_back(curl_seconds(file, durable.port()));
        ratios.push_back(ours.back() / reference.back());
        stored_ratios.push_back(ours.back() / stored.back());
        // Each upload is stored (and then removed, or the copies would fill the disk).
        std::size_t kept = 0;
        for (const auto& entry : fs::directory_iterator(home / ".quillbox" / "images")) {
            kept += fs::file_size(entry.path()) == kUploadBytes;
            fs::remove(entry.path());
        }
        if (kept != 1) {
            std::fprintf(stderr, "round %d: the upload was not stored\n", round);
            return 1;
        }
    }
    const auto spread = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        char text[64];
        std::snprintf(text, sizeof text, "%.2fx to %.2fx", values.front(), values.back());
        return std::string(text);
    };
    std::printf("  ours %.2f s, sink %.2f s: ratio %.2fx (spread %s), target at most 2x; load %.1f\n",
                bench::median(ours), bench::median(reference), bench::median(ratios), spread(ratios).c_str(),
                bench::load_average());
    std::printf("  beside a sink that writes and syncs the body (%.2f s): ratio %.2fx (spread %s)\n",
                bench::median(stored), bench::median(stored_ratios), spread(stored_ratios).c_str());
    std::printf("  server memory: idle %.1f MiB, peak during an upload %.1f MiB (%.1f MiB above idle, %.2fx the "
                "file)\n",
                idle_kib / 1024.0, peak_kib / 1024.0, (peak_kib - idle_kib) / 1024.0,
                (peak_kib - idle_kib) / 1024.0 / (kUploadBytes >> 20));
    server.kill();
    server.waitForFinished(5000);
    return 0;
}
