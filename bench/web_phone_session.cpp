// A phone session through the web server, the real executable:
//  1. the server's peak memory while a phone sends 1 GiB, once with its length told beforehand and once
//     in chunks (both refused with 413: a phone may send 50 MB), against the size sent;
//  2. the server's peak memory while the page fetches a photo of the largest size a phone may send
//     (the answer streams, Base64-encoded as it goes), against the photo's size, and the fetch's time
//     against `base64 -w0` of the same file into /dev/null (the same encoding, without a server).
// Rounds alternate the reference and the server; medians, the median ratio and its spread.
#include "bench/bench_support.h"
#include "store/paths.h"
#include "http/upload_form.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 3;
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
// Frames the single file part: the head opens with it, the tail closes with it followed by "--",
// and the Content-Type header sent with each upload names the same value.
const std::string kBoundary = "benchboundary";

// Opens a phone session and returns its session_id from the JSON answer; with no answer at all the
// id is empty, and the upload path then ends in the bare prefix.
std::string session(const bench::WebServerProcess& server)
{
    httplib::Client client("127.0.0.1", server.port());
    const auto res = client.Get("/api/mobile/init");
    return res ? nlohmann::json::parse(res->body)["session_id"].get<std::string>() : std::string();
}

// One upload's outcome: status 0 means no answer came back, and peak_growth_kib is the peak minus
// the resident size measured just before the upload.
struct Sent {
    int status = 0;
    long peak_growth_kib = 0;
    long peak_kib = 0;
    double seconds = 0;
};

// A multipart body of one file part of `size` bytes, sent with its length or in chunks.
Sent send_photo(const bench::WebServerProcess& server, const std::string& id, std::uint64_t size, bool chunked)
{
    const std::string head = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"photo.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n";
    const std::string tail = "\r\n--" + kBoundary + "--\r\n";
    // The exact byte count of the body, e.g. for 1 GiB it is the head's length plus 1,073,741,824
    // plus the tail's length.
    const std::uint64_t total = head.size() + size + tail.size();
    // One 1 MiB patterned buffer is reused for every file byte, so the client never holds the
    // whole file in memory.
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>((i * 7919) >> 5);
    // Maps an absolute body offset to the section it falls in: the rest of the head, then at most
    // one chunk of file bytes stopping where the file region ends, then the rest of the tail. For
    // example, at offset head.size() + size - 100 it yields 100 file bytes, and the next call
    // falls into the tail.
    const auto provide = [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::string piece;
        if (offset < head.size())
            piece = head.substr(offset);
        else if (offset < head.size() + size)
            piece = chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), head.size() + size - offset)));
        else
            piece = tail.substr(offset - head.size() - size);
        // Never hands over more than the caller allows; the chunked path passes the bytes left
        // before total.
        piece.resize(std::min(piece.size(), length));
        return sink.write(piece.data(), piece.size());
    };
    httplib::Client client("127.0.0.1", server.port());
    // A gigabyte on loopback can take minutes, so both timeouts are raised to 600 seconds.
    client.set_read_timeout(600, 0);
    client.set_write_timeout(600, 0);
    const std::string type = "multipart/form-data; boundary=" + kBoundary;
    // The resident size is read before the peak is reset, so the growth reflects this request and
    // not earlier rounds.
    const long before = server.resident_kib();
    server.reset_peak();
    Sent sent;
    sent.seconds = bench::seconds_of([&] {
        // Without a length, httplib sends the body in chunked transfer encoding; with total given,
        // it sends a Content-Length header instead.
        httplib::Result res = chunked
                                  ? client.Post("/mobile/upload/" + id,
                                                [&](std::size_t offset, httplib::DataSink& sink) {
                                                    // Once the offset reaches total, done() ends the
                                                    // chunked body; without it the request would never
                                                    // finish.
                                                    if (offset >= total) {
                                                        sink.done();
                                                        return true;
                                                    }
                                                    return provide(offset, total - offset, sink);
                                                },
                                                type)
                                  : client.Post("/mobile/upload/" + id, total, provide, type);
        sent.status = res ? res->status : 0;
    });
    sent.peak_kib = server.peak_kib();
    sent.peak_growth_kib = sent.peak_kib - before;
    return sent;
}

struct Fetched {
    std::uint64_t bytes = 0;
    long peak_growth_kib = 0;
    long peak_kib = 0;
    double seconds = 0;
};

// Measures the status answer for a session the same way, with the peak reset just before the
// request.
Fetched fetch(const bench::WebServerProcess& server, const std::string& id)
{
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(600, 0);
    const long before = server.resident_kib();
    server.reset_peak();
    Fetched fetched;
    fetched.seconds = bench::seconds_of([&] {
        // Each received piece is counted and dropped, so the client keeps no copy; returning true
        // keeps the transfer going.
        client.Get("/api/mobile/status/" + id, [&](const char*, std::size_t n) {
            fetched.bytes += n;
            return true;
        });
    });
    fetched.peak_kib = server.peak_kib();
    fetched.peak_growth_kib = fetched.peak_kib - before;
    return fetched;
}

// The reference: the same file Base64-encoded by the base64 tool, its output discarded, timed as a
// whole process run.
double base64_seconds(const fs::path& file)
{
    return bench::seconds_of([&] {
        QProcess base64;
        base64.setStandardOutputFile(QProcess::nullDevice());
        base64.start(QStringLiteral("base64"), {QStringLiteral("-w0"), QString::fromStdString(file.string())});
        base64.waitForFinished(-1);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch;
    const fs::path home = scratch.path().toStdString();
    // The port is derived from the process id, between 18000 and 19999, so that simultaneous runs
    // are unlikely to collide.
    const int port = 18000 + static_cast<int>(QCoreApplication::applicationPid() % 2000);
    bench::WebServerProcess server(home, port);
    if (!server.ready()) {
        std::fprintf(stderr, "the web server did not start\n");
        return 1;
    }
    const double largest_mib = static_cast<double>(http::kPhoneUploadMaxBytes) / (1024 * 1024);
    std::printf("phone sessions of the web server, %d rounds\n", kRounds);
    // The same 1 GiB is sent both ways, once with a declared length and once in chunks, each
    // through a fresh session per round.
    for (const bool chunked : {false, true}) {
        std::vector<double> growth;
        std::vector<double> peaks;
        std::vector<int> answers;
        std::vector<double> seconds;
        for (int i = 0; i < kRounds; ++i) {
            const Sent sent = send_photo(server, session(server), kGiB, chunked);
            growth.push_back(static_cast<double>(sent.peak_growth_kib) / 1024);
            peaks.push_back(static_cast<double>(sent.peak_kib) / 1024);
            answers.push_back(sent.status);
            seconds.push_back(sent.seconds);
        }
        // Sorted so front and back give the lowest and highest growth for the spread.
        std::sort(growth.begin(), growth.end());
        // Only the first round's status is printed. Dividing the median growth in MiB by 1024
        // relates it to the GiB sent, e.g. 12 MiB gives 0.0117x.
        std::printf("  1 GiB sent %-17s answer %d in %.1f s; server peak %.1f MiB, %.1f MiB above its start "
                    "(spread %.1f..%.1f) = %.4fx the size sent; load %.1f\n",
                    chunked ? "in chunks:" : "with its length:", answers.front(), bench::median(seconds),
                    bench::median(peaks), bench::median(growth), growth.front(), growth.back(),
                    bench::median(growth) / 1024, bench::load_average());
    }

    std::vector<double> growth;
    std::vector<double> peaks;
    std::vector<double> ratios;
    std::vector<double> ours;
    std::vector<double> reference;
    std::uint64_t answer_bytes = 0;
    for (int i = 0; i < kRounds; ++i) {
        const std::string id = session(server);
        // A photo of exactly the phone limit has to be accepted; otherwise there is nothing to
        // fetch, and the run stops.
        const Sent sent = send_photo(server, id, http::kPhoneUploadMaxBytes, false);
        if (sent.status != 200) {
            std::fprintf(stderr, "the photo of the largest size was refused: %d\n", sent.status);
            return 1;
        }
        // Encodes the file the server stored for this session, after the upload and before the
        // fetch, so the reference and the server alternate within each round.
        reference.push_back(base64_seconds(home / "temp_uploads" / (id + "_photo.jpg")));
        const Fetched fetched = fetch(server, id);
        ours.push_back(fetched.seconds);
        // Only the last round's byte count is kept for the report.
        answer_bytes = fetched.bytes;
        growth.push_back(static_cast<double>(fetched.peak_growth_kib) / 1024);
        peaks.push_back(static_cast<double>(fetched.peak_kib) / 1024);
        // Each ratio pairs a fetch with the reference timed in the same round.
        ratios.push_back(fetched.seconds / reference.back());
    }
    std::sort(growth.begin(), growth.end());
    std::sort(ratios.begin(), ratios.end());
    std::printf("  status answer of a %.0f MiB photo (%.1f MiB of JSON): server peak %.1f MiB, %.1f MiB above its "
                "start (spread %.1f..%.1f) = %.3fx the photo\n",
                largest_mib, static_cast<double>(answer_bytes) / (1024 * 1024), bench::median(peaks),
                bench::median(growth), growth.front(), growth.back(), bench::median(growth) / largest_mib);
    std::printf("  its time %.2f s against base64 -w0 FILE >/dev/null %.2f s: ratio median %.2fx, spread "
                "%.2fx..%.2fx; load %.1f\n",
                bench::median(ours), bench::median(reference), bench::median(ratios), ratios.front(), ratios.back(),
                bench::load_average());
    return 0;
}
