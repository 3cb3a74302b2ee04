// Start-up: from starting the real program to its main window mapped on an X server (Xvfb, its own
// display), with an empty store and with 1,000,000 documents (filled by sqlite3), against a bare Qt
// window (bench/reference/bare_window.cpp: QApplication, QMainWindow 900x700, show) started and timed
// the same way. The window's start includes its web server child and the probe, whose one fixed pause
// of 0.5 s after the first failed try (the child not listening yet) belongs to it. Rounds alternate
// bare, empty, 1M. Then the idle web server's memory (VmRSS, a few seconds after its first answer) over
// both stores. Goals: the 1M start within 1.5x of the empty store's; the idle server under 80 MB at 1M.
#include "bench/bench_support.h"
#include "store/document_db.h"
#include "store/paths.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <httplib.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace {

constexpr long kDocuments = 1000000;
constexpr int kRounds = 7;

// Xvfb on a display number it chooses itself, so no other X server of the machine is met.
class XServer {
public:
    XServer()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty())
            m_display = ":" + number;
    }
    ~XServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

bool port_accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepts = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepts;
}

// Watches the X server for top-level windows being mapped.
class MapWatch {
public:
    explicit MapWatch(const std::string& display) : m_display(XOpenDisplay(display.c_str()))
    {
        if (m_display) {
            XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
            XSync(m_display, False);
        }
    }
    ~MapWatch()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;
    bool ok() const { return m_display != nullptr; }

    void drain()
    {
        XSync(m_display, False);
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
        }
    }

    // Waits until a window that is not a pop-up is mapped; false after `limit`.
    bool wait_for_map(std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (XPending(m_display)) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == MapNotify && !event.xmap.override_redirect)
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd waiting{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&waiting, 1, static_cast<int>(left.count()));
        }
    }

private:
    Display* m_display;
};

QProcessEnvironment environment_for(const fs::path& home, const std::string& display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("LOCALAPPDATA");
    return env;
}

// Starts `program` in `home` and times it until its window is mapped; then ends it (SIGTERM closes the
// program's window like its close box, which ends its child) and waits until the ports are free again.
double time_to_window(MapWatch& watch, const QString& program, const fs::path& home, const std::string& display)
{
    watch.drain();
    QProcess process;
    process.setProcessEnvironment(environment_for(home, display));
    process.setWorkingDirectory(QString::fromStdString(home.string()));
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const auto start = std::chrono::steady_clock::now();
    process.start(program, {});
    if (!process.waitForStarted() || !watch.wait_for_map(std::chrono::seconds(120))) {
        std::fprintf(stderr, "%s showed no window\n", qPrintable(program));
        std::exit(1);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished();
    }
    for (int i = 0; i < 100 && (port_accepts(8080) || port_accepts(9090)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ms;
}

// The idle web server's resident memory over `home`, in MiB.
double idle_server_mib(const fs::path& home, int port)
{
    QProcess server;
    server.setProcessEnvironment(environment_for(home, ""));
    server.setWorkingDirectory(QString::fromStdString(home.string()));
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(QString::fromStdString((program_folder() / "quillbox").string()),
                 {"--run-web-server", "--port", QString::number(port)});
    server.waitForStarted();
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
        httplib::Client probe("127.0.0.1", port);
        const auto answer = probe.Get("/api/status");
        up = answer && answer->status == 200;
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Idle: whatever ran beside the first requests has had its time.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long kib = bench::status_kib(server.processId(), "VmRSS");
    server.terminate();
    server.waitForFinished(10000);
    if (!up) {
        std::fprintf(stderr, "the web server did not answer\n");
        std::exit(1);
    }
    return double(kib) / 1024;
}

void write_settings(const fs::path& home)
{
    fs::create_directories(home);
    std::ofstream(home / "settings.json") << R"({"show_disclaimer": false})";
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const fs::path base = dir.path().toStdString();
    const fs::path empty = base / "empty";
    const fs::path full = base / "million";
    write_settings(empty);
    write_settings(full);
    {
        set_appdata_base(full / ".quillbox");
        const fs::path db_file = full / ".quillbox" / "database" / "documents.db";
        fs::create_directories(db_file.parent_path());
        { DocumentDatabase schema(db_file, full / "settings.json"); }
        if (!bench::fill_documents_with_sqlite3(db_file, 1, kDocuments))
            return 1;
        // What killed writers would have left, for the sweep to find.
        const fs::path storage = full / ".quillbox" / "images";
        fs::create_directories(storage);
        for (const char* name : {".DOC-00000001.pdf.999999.a1B2c3", ".upload.999999.Zz9Yy8"})
            std::ofstream(storage / name) << "half";
    }

    XServer x;
    if (x.display().empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    MapWatch watch(x.display());
    if (!watch.ok()) {
        std::fprintf(stderr, "cannot reach %s\n", x.display().c_str());
        return 1;
    }
    const QString ours = QString::fromStdString((program_folder() / "quillbox").string());
    const QString bare = QString::fromStdString((program_folder() / "reference_bare_window").string());
    std::printf("reference: %s (QApplication, QMainWindow 900x700, show), started and timed like ours\n",
                qPrintable(bare));
    std::printf("ours: %s, start to main window mapped on Xvfb %s; %d rounds, alternating bare, empty, 1M\n",
                qPrintable(ours), x.display().c_str(), kRounds);
    // One start of each before the rounds: the store's first opening builds its indexes.
    time_to_window(watch, bare, empty, x.display());
    time_to_window(watch, ours, empty, x.display());
    time_to_window(watch, ours, full, x.display());

    bench::RatioRounds empty_vs_bare;
    bench::RatioRounds full_vs_empty;
    for (int i = 0; i < kRounds; ++i) {
        const double bare_ms = time_to_window(watch, bare, empty, x.display());
        const double empty_ms = time_to_window(watch, ours, empty, x.display());
        const double full_ms = time_to_window(watch, ours, full, x.display());
        empty_vs_bare.reference.push_back(bare_ms);
        empty_vs_bare.ours.push_back(empty_ms);
        empty_vs_bare.ratios.push_back(empty_ms / bare_ms);
        full_vs_empty.reference.push_back(empty_ms);
        full_vs_empty.ours.push_back(full_ms);
        full_vs_empty.ratios.push_back(full_ms / empty_ms);
    }
    bench::print_ratio_row("empty store vs bare window", empty_vs_bare, 0);
    bench::print_ratio_row("1M documents vs empty store", full_vs_empty, 1.5);

    std::vector<double> empty_mib;
    std::vector<double> full_mib;
    for (int i = 0; i < 3; ++i) {
        empty_mib.push_back(idle_server_mib(empty, 18080));
        full_mib.push_back(idle_server_mib(full, 18080));
    }
    const double full_median = bench::median(full_mib);
    std::printf("  idle web server (VmRSS, median of 3): empty store %.1f MiB, 1M documents %.1f MiB (goal < 80 MB at "
                "1M: %s), load %.1f\n",
                bench::median(empty_mib), full_median, full_median * 1.048576 < 80 ? "within" : "ABOVE",
                bench::load_average());
    return 0;
}
