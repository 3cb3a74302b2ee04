// The in-window phone upload server against the web server:
//  1. a 10 MB JPEG posted to the in-window server's /upload against the same post to the web server's
//     /api/upload (target <= 1.2x), median of several posts each;
//  2. the in-window server's peak memory while it takes a 50 MB upload (target <= 1.5x the file).
// Both servers run as processes of their own (the in-window one in this executable, started again with
// --in-window-server), so each one's memory is its own.
#include "bench/bench_support.h"
#include "desktop/engine/phone/mobile_upload_server.h"
#include "store/paths.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// After sorting nine times, index 9 / 2 = 4 is the exact middle, so the median needs no averaging.
constexpr int kPosts = 9;
// 50,000,000 bytes is about 47.68 MiB, so a peak of 71.5 MiB would print 1.50x.
constexpr std::size_t kBigUpload = 50'000'000;

// Writing 5 to a process's Linux clear_refs file resets its VmHWM peak to its current resident
// size, so a later VmHWM read covers only what came after; if the file cannot be opened, nothing
// is written and the old peak stays.
void reset_peak(qint64 pid)
{
    std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
    reset << "5";
}

// A photo-like JPEG of about 10 MB: noise does not compress.
std::string ten_megabyte_jpeg()
{
    // Each pixel gets a random 24-bit colour with the top byte forced to 0xff, as Format_RGB32
    // stores pixels; the encoded size is measured afterwards and printed with the result.
    QImage image(2250, 2250, QImage::Format_RGB32);
    auto* random = QRandomGenerator::global();
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = 0xff000000u | (random->generate() & 0xffffffu);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 100);
    return bytes.toStdString();
}

// Makes up to 100 tries 100 ms apart, each with a fresh client, so it gives up after roughly ten
// seconds.
bool wait_for_status(int port, const std::string& target)
{
    for (int i = 0; i < 100; ++i) {
        httplib::Client probe("127.0.0.1", port);
        if (auto res = probe.Get(target); res && res->status == 200)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Each post uses a new client and so a new connection; it returns -1 at the first post that gets
// no answer or a non-200 status, and the remaining posts are not sent.
double median_post_ms(int port, const std::string& target, const httplib::MultipartFormDataItems& items)
{
    std::vector<double> times;
    for (int i = 0; i < kPosts; ++i) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(120, 0);
        client.set_write_timeout(120, 0);
        const auto start = Clock::now();
        const auto res = client.Post(target, items);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!res || res->status != 200) {
            std::cerr << "post to " << target << " failed: " << (res ? res->body : httplib::to_string(res.error()))
                      << "\n";
            return -1;
        }
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The child: an in-window server in the given program folder; prints its port, serves until stdin ends.
int serve_in_window(const fs::path& folder)
{
    // If start fails, the child exits with 1 before printing any PORT line, and the parent then
    // gives up.
    set_program_folder(folder);
    MobileUploadServer server;
    if (!server.start())
        return 1;
    // stdout is a pipe to the parent, so the flush sends the PORT line now rather than leaving it
    // in the buffer while the parent waits.
    std::printf("PORT %d\n", server.port());
    std::fflush(stdout);
    std::string line;
    // Blocks until stdin ends, which happens when the parent closes its write channel or exits;
    // only then is the server stopped.
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--in-window-server") {
        QCoreApplication app(argc, argv);
        return serve_in_window(argv[2]);
    }
    QGuiApplication app(argc, argv);
    QTemporaryDir scratch;
    const fs::path home = scratch.path().toStdString();
    fs::create_directories(home / "program");
    const QProcessEnvironment env = [&] {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("HOME", QString::fromStdString(home.string()));
        return e;
    }();

    QProcess in_window;
    in_window.setProcessEnvironment(env);
    // stderr is discarded, while stdout stays a pipe for the PORT line.
    in_window.setStandardErrorFile(QProcess::nullDevice());
    in_window.start(QCoreApplication::applicationFilePath(),
                    {"--in-window-server", QString::fromStdString((home / "program").string())});
    if (!in_window.waitForStarted())
        return 1;
    int in_window_port = 0;
    // Lines already buffered are read without waiting; otherwise each wait allows 10 s, so the
    // loop ends at the PORT line or after 10 s of silence. For example, PORT 45123 yields 45123.
    while (in_window_port == 0 && (in_window.canReadLine() || in_window.waitForReadyRead(10000))) {
        const QString line = QString::fromUtf8(in_window.readLine()).trimmed();
        if (line.startsWith("PORT "))
            in_window_port = line.section(' ', 1).toInt();
    }
    if (in_window_port == 0)
        return 1;

    // This gives a port from 18000 to 19999 taken from this process id; for example, pid 123456
    // gives 18000 + 1456 = 19456.
    const int web_port = 18000 + static_cast<int>(QCoreApplication::applicationPid() % 2000);
    const bench::WebServerProcess web(home, web_port);
    if (!web.ready() || !wait_for_status(in_window_port, "/upload"))
        return 1;

    const std::string photo = ten_megabyte_jpeg();
    const double photo_mb = photo.size() / 1e6;
    // The web API's post adds name, category and date fields around the same photo bytes, file
    // name and type.
    const httplib::MultipartFormDataItems phone_post = {{"file", photo, "IMG_0001.jpg", "image/jpeg"}};
    httplib::MultipartFormDataItems web_post = {{"name", "Photo", "", ""},
                                                {"category", "Other", "", ""},
                                                {"date", "2024-01-01", "", ""},
                                                {"file", photo, "IMG_0001.jpg", "image/jpeg"}};
    // All nine in-window posts run before the web server's nine; the two sets are not interleaved.
    const double in_window_ms = median_post_ms(in_window_port, "/upload", phone_post);
    const double web_ms = median_post_ms(web_port, "/api/upload", web_post);
    std::printf("POST of a %.1f MB JPEG (median of %d): in-window /upload %.1f ms, web server /api/upload %.1f ms"
                " = %.2fx (target 1.2x)\n",
                photo_mb, kPosts, in_window_ms, web_ms, in_window_ms / web_ms);

    const std::string big(kBigUpload, 'x');
    const httplib::MultipartFormDataItems big_post = {{"file", big, "big.jpg", "image/jpeg"}};
    // The resident size is read before the peak reset, so the peak covers only this upload.
    const long rss_before = bench::status_kib(in_window.processId(), "VmRSS");
    reset_peak(in_window.processId());
    httplib::Client client("127.0.0.1", in_window_port);
    client.set_read_timeout(300, 0);
    client.set_write_timeout(300, 0);
    const auto start = Clock::now();
    const auto res = client.Post("/upload", big_post);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = bench::status_kib(in_window.processId(), "VmHWM");
    const double big_mib = kBigUpload / (1024.0 * 1024.0);
    std::printf("POST /upload of %.0f MB: %s in %.2f s\n", kBigUpload / 1e6,
                res ? std::to_string(res->status).c_str() : "no answer", seconds);
    std::printf("in-window server memory: %.1f MiB before, peak %.1f MiB during the upload = %.2fx the upload"
                " (target 1.5x)\n",
                rss_before / 1024.0, peak / 1024.0, (peak / 1024.0) / big_mib);

    // Ending the child's stdin makes it stop its server and exit; up to 5 s is allowed for that.
    in_window.closeWriteChannel();
    in_window.waitForFinished(5000);
    return 0;
}
