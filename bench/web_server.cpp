// Web server figures over a database of 1,000,000 documents filled by sqlite3: the time of
// /api/documents for page 1, the last page and a q= text filter, end to end over HTTP, against the same
// count and page statements run bare through SQLiteCpp on the same file (a connection kept open, with
// the store's cache size); how long /api/status waits behind one request for the last page; and the
// server process's peak memory while it takes a 200 MB upload, with folder and with database storage,
// against the size of the file. The server runs as its own process (the real executable), so its
// memory is measured alone.
#include "bench/bench_support.h"
#include "store/document_db.h"
#include "store/paths.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <SQLiteCpp/SQLiteCpp.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr long kDocuments = 1000000;
constexpr std::size_t kUploadBytes = 200u * 1024 * 1024;
constexpr int kRounds = 7;

// Peak resident memory of the server while it takes one upload, and the answer's status.
struct Upload {
    long peak_kib = 0;
    long before_kib = 0;
    int status = 0;
    double seconds = 0;
};

Upload upload(const bench::WebServerProcess& server)
{
    Upload result;
    result.before_kib = server.resident_kib();
    server.reset_peak();
    std::string chunk(1024 * 1024, 'x');
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(600, 0);
    client.set_write_timeout(600, 0);
    httplib::MultipartFormDataItems fields = {
        {"name", "Big upload", "", ""}, {"category", "Other", "", ""}, {"date", "2024-01-01", "", ""}};
    httplib::MultipartFormDataProviderItems files = {
        {"file",
         [&](std::size_t offset, httplib::DataSink& sink) {
             if (offset >= kUploadBytes) {
                 sink.done();
                 return true;
             }
             return sink.write(chunk.data(), std::min(chunk.size(), kUploadBytes - offset));
         },
         "big.bin", "application/octet-stream"}};
    result.seconds = bench::seconds_of([&] {
        const auto res = client.Post("/api/upload", {}, fields, files);
        result.status = res ? res->status : 0;
    });
    result.peak_kib = server.peak_kib();
    return result;
}

struct ApiCase {
    const char* label;
    std::string target;
    std::string where;
    long offset;
    double target_ms;
};

void print_upload(const char* storage, const Upload& u)
{
    const double upload_mib = kUploadBytes / (1024.0 * 1024.0);
    // The server's idle memory at this store size is its own figure: the upload's share is the peak
    // above it.
    std::printf("  %-8s storage: answer %d in %.1f s; server idle %.1f MiB, peak %.1f MiB: the upload %.1f MiB "
                "above idle = %.2fx the file (target <= 1.2x), load %.1f\n",
                storage, u.status, u.seconds, u.before_kib / 1024.0, u.peak_kib / 1024.0,
                (u.peak_kib - u.before_kib) / 1024.0, ((u.peak_kib - u.before_kib) / 1024.0) / upload_mib,
                bench::load_average());
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch;
    const fs::path home = scratch.path().toStdString();
    std::optional<fs::path> filled;
    const double fill = bench::seconds_of([&] { filled = bench::documents_home(home, kDocuments); });
    if (!filled)
        return 1;
    const fs::path db_file = *filled;
    std::printf("database: %ld documents filled by sqlite3 in %.1f s\n", kDocuments, fill);

    const int port = 18000 + static_cast<int>(QCoreApplication::applicationPid() % 2000);
    {
        bench::WebServerProcess server(home, port);
        if (!server.ready()) {
            std::fprintf(stderr, "the web server did not start\n");
            return 1;
        }
        const long last_page = (kDocuments + 11) / 12;
        const std::vector<ApiCase> cases = {
            {"page 1", "/api/documents", "", 0, 50},
            {"last page", "/api/documents?page=" + std::to_string(last_page), "", (last_page - 1) * 12, 250},
            {"q= text filter", "/api/documents?q=ACME", " WHERE (name LIKE '%ACME%' OR control_number LIKE "
             "'%ACME%' OR summary LIKE '%ACME%' OR tags LIKE '%ACME%' OR IFNULL(vendor, '') LIKE '%ACME%')", 0, 1500},
        };
        SQLite::Database bare(db_file.string(), SQLite::OPEN_READONLY);
        bench::match_store_cache(bare);
        std::printf("GET /api/documents at %ld documents, end to end over HTTP, against the store's count and page "
                    "statements run bare through SQLiteCpp; medians of %d alternating rounds\n",
                    kDocuments, kRounds);
        for (const ApiCase& c : cases) {
            server.get(c.target);  // warm
            const bench::SideBySide t =
                bench::side_by_side(kRounds, [&] { server.get(c.target); }, [&] { bench::bare_count_and_page(bare, c.where, c.offset); });
            std::printf("  %-15s %8.1f ms (target %6.0f ms, %.2fx of it); bare statements %8.1f ms, ratio %.2fx; "
                        "load %.1f\n",
                        c.label, t.ours * 1000, c.target_ms, t.ours * 1000 / c.target_ms, t.reference * 1000,
                        t.ratio(), bench::load_average());
        }

        // A status probe sent while a deep page is being read: it has a store of its own.
        std::vector<double> behind;
        std::vector<double> alone;
        for (int i = 0; i < kRounds; ++i) {
            alone.push_back(bench::seconds_of([&] { server.get("/api/status"); }));
            auto deep = std::async(std::launch::async, [&] { server.get(cases[1].target); });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            behind.push_back(bench::seconds_of([&] { server.get("/api/status"); }));
            deep.wait();
        }
        std::printf("  /api/status sent 5 ms after a last-page request: %.1f ms (target: no longer than the last "
                    "page, 250 ms); alone %.1f ms\n",
                    bench::median(behind) * 1000, bench::median(alone) * 1000);

        std::printf("POST /api/upload of %zu MiB, the server's peak memory against the file's size\n",
                    kUploadBytes >> 20);
        print_upload("folder", upload(server));
    }
    {
        std::ofstream(home / "settings.json") << R"({"storage_method": "database"})";
        bench::WebServerProcess server(home, port + 1);
        if (!server.ready()) {
            std::fprintf(stderr, "the web server did not start with database storage\n");
            return 1;
        }
        print_upload("database", upload(server));
    }
    return 0;
}
