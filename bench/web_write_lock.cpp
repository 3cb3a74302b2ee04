// The web server while another process holds the database's write lock: sqlite3 runs BEGIN EXCLUSIVE
// and an insert on the server's database and keeps the transaction open for the whole round. Meanwhile
// ten uploads are sent at once (each waits up to the store's 5 s for the lock and fails) and one
// client asks /api/status and /api/documents one after the other. The reference is the same round with
// nothing holding the lock (the uploads then succeed at once). Rounds alternate; the figures are the
// 99th-percentile latencies of each round, their medians, the median ratio and its spread. Targets:
// status p99 under 50 ms, reads under 200 ms. The server is the real executable over 10,000 documents.
#include "bench/bench_support.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The number of documents put in the store before the server starts, so every read is served from
// a filled database.
constexpr long kDocuments = 10000;
constexpr int kRounds = 5;
// Ten uploads start together at the top of each round and run on their own threads beside the
// single probing client.
constexpr int kUploads = 10;
// One round lasts six seconds; the probe loop starts no new pass after 5.5 s, and the uploads are
// then waited for however long they take.
constexpr auto kRound = 6s;

// sqlite3 holding the write lock until release() (or until it goes).
class LockHolder {
public:
    // Starts sqlite3 on the database file, writes the script to its standard input and returns
    // only once the marker has been printed, or once ten seconds pass with nothing to read, so the
    // round's clock starts after the lock was asked for.
    explicit LockHolder(const fs::path& db_file)
    {
        m_process.start(QStringLiteral("sqlite3"), {QString::fromStdString(db_file.string())});
        m_process.waitForStarted();
        // .timeout 5000 lets sqlite3 itself wait if the server is writing at that moment; the
        // SELECT prints its marker only after the statements before it have run.
        m_process.write(".timeout 5000\nBEGIN EXCLUSIVE;\n"
                        "INSERT INTO categories (name, description, created_at) VALUES ('held', '', 'now');\n"
                        "SELECT 'locked';\n");
        QByteArray said;
        // Output can arrive in pieces, so it is gathered until the marker appears; if sqlite3
        // never prints it, the loop ends after ten quiet seconds and the round goes on regardless.
        while (!said.contains("locked") && m_process.waitForReadyRead(10000))
            said += m_process.readAllStandardOutput();
    }
    ~LockHolder() { release(); }
    // ROLLBACK drops the inserted row and ends the transaction; closing the write channel ends
    // sqlite3's input so it exits. Once the process has finished, a further call returns at once,
    // so the destructor after an explicit release does nothing.
    void release()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("ROLLBACK;\n");
        m_process.closeWriteChannel();
        m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
};

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value, so sorting leaves the caller's copy alone. The index is size*99/100:
// for 150 values it is 148, and for 50 values it is 49, the last. An empty vector gives 0.
double p99(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

// The figures of one round; probes counts the status requests, one per pass of the probe loop.
struct Round {
    double status_p99 = 0;
    double reads_p99 = 0;
    double uploads_p99 = 0;
    int uploads_failed = 0;  // 500: the lock outlasted the store's wait
    int uploads_busy = 0;    // 503: more uploads at once than the server takes
    int probes = 0;
};

// With locked set, the lock is taken before the clock starts and is released when `lock` goes out
// of scope at return, after every upload has answered.
Round run_round(const bench::WebServerProcess& server, const fs::path& db_file, bool locked)
{
    std::optional<LockHolder> lock;
    if (locked)
        lock.emplace(db_file);
    const auto start = Clock::now();
    // Each future yields the HTTP status (0 when there was no response) and the milliseconds the
    // upload took.
    std::vector<std::future<std::pair<int, double>>> uploads;
    for (int i = 0; i < kUploads; ++i) {
        // The task captures server by reference; every future is waited on before run_round
        // returns, so the reference outlives the tasks.
        uploads.push_back(std::async(std::launch::async, [&server] {
            httplib::Client client("127.0.0.1", server.port());
            client.set_read_timeout(120, 0);
            const httplib::MultipartFormDataItems items = {{"name", "Upload", "", ""},
                                                           {"category", "Other", "", ""},
                                                           {"date", "2024-01-01", "", ""},
                                                           {"file", "%PDF-1.4 bench", "scan.pdf", "application/pdf"}};
            const auto sent = Clock::now();
            const auto res = client.Post("/api/upload", items);
            return std::pair{res ? res->status : 0, ms_since(sent)};
        }));
    }
    std::vector<double> status;
    std::vector<double> reads;
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(120, 0);
    // With keep-alive off, each probe opens a fresh connection.
    client.set_keep_alive(false);
    while (Clock::now() - start < kRound - 500ms) {
        // Each pass asks for the status once and for two document listings, so reads gets two
        // timings for every status timing.
        for (const char* target : {"/api/status", "/api/documents?page=3", "/api/documents?category=Invoice"}) {
            const auto sent = Clock::now();
            const auto res = client.Get(target);
            const double took = ms_since(sent);
            // A failed probe is reported on stderr, but its time is still counted among the
            // latencies.
            if (!res || res->status != 200)
                std::fprintf(stderr, "  %s failed: %d\n", target, res ? res->status : 0);
            (std::string(target) == "/api/status" ? status : reads).push_back(took);
        }
    }
    Round round;
    std::vector<double> upload_times;
    for (auto& upload : uploads) {
        // get() blocks until that upload has answered, so the round ends no sooner than its
        // slowest upload.
        const auto [code, took] = upload.get();
        upload_times.push_back(took);
        // The bools add as 0 or 1; a missing response (status 0) counts in neither total.
        round.uploads_failed += code == 500;
        round.uploads_busy += code == 503;
    }
    round.status_p99 = p99(status);
    round.reads_p99 = p99(reads);
    round.uploads_p99 = p99(upload_times);
    round.probes = static_cast<int>(status.size());
    return round;
}

// Pairs round i of ours with round i of the reference, so both vectors hold one value per round,
// and front() and back() need at least one. A zero reference gives a ratio of 0. For example,
// locked p99s of 40 and 60 against 20 and 20 give ratios of 2 and 3.
void print_row(const char* label, const std::vector<double>& ours, const std::vector<double>& reference, double target)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i)
        ratios.push_back(reference[i] > 0 ? ours[i] / reference[i] : 0);
    std::sort(ratios.begin(), ratios.end());
    std::printf("  %-22s p99 %8.1f ms locked (target < %.0f ms), %8.1f ms unlocked; ratio median %.2fx, spread "
                "%.2fx..%.2fx; load %.1f\n",
                label, bench::median(ours), target, bench::median(reference), bench::median(ratios), ratios.front(),
                ratios.back(), bench::load_average());
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch;
    const fs::path home = scratch.path().toStdString();
    // Fills a store under `home` with kDocuments documents; the path it returns is used below as
    // the database file that the lock holder opens.
    const std::optional<fs::path> filled = bench::documents_home(home, kDocuments);
    if (!filled)
        return 1;
    const fs::path db_file = *filled;
    // A port from 18000 to 19999, chosen from the process id.
    const int port = 18000 + static_cast<int>(QCoreApplication::applicationPid() % 2000);
    bench::WebServerProcess server(home, port);
    if (!server.ready()) {
        std::fprintf(stderr, "the web server did not start\n");
        return 1;
    }
    std::printf("web server with another process holding the write lock, %ld documents, %d uploads at once per "
                "round, %d alternating rounds of %lld s\n",
                kDocuments, kUploads, kRounds, static_cast<long long>(kRound.count()));
    std::printf("  lock: sqlite3 %s <<< '.timeout 5000; BEGIN EXCLUSIVE; INSERT INTO categories ...;' held for the "
                "round; reference: the same round, nothing holding the lock\n",
                db_file.c_str());
    std::vector<double> status_ours, status_ref, reads_ours, reads_ref, uploads_ours, uploads_ref;
    Round sum_locked;
    Round sum_unlocked;
    // Each iteration runs the unlocked reference first and then the locked round, so a slow spell
    // of the machine tends to fall on both sides.
    for (int i = 0; i < kRounds; ++i) {
        const Round reference = run_round(server, db_file, false);
        const Round ours = run_round(server, db_file, true);
        status_ref.push_back(reference.status_p99);
        reads_ref.push_back(reference.reads_p99);
        uploads_ref.push_back(reference.uploads_p99);
        status_ours.push_back(ours.status_p99);
        reads_ours.push_back(ours.reads_p99);
        uploads_ours.push_back(ours.uploads_p99);
        // Each pair points at a running total and at this iteration's round, so the locked round
        // adds into sum_locked and the reference adds into sum_unlocked.
        for (auto [sum, round] : {std::pair{&sum_locked, &ours}, std::pair{&sum_unlocked, &reference}}) {
            sum->uploads_failed += round->uploads_failed;
            sum->uploads_busy += round->uploads_busy;
            sum->probes += round->probes;
        }
    }
    print_row("GET /api/status", status_ours, status_ref, 50);
    print_row("GET /api/documents", reads_ours, reads_ref, 200);
    // The upload figures are medians of the per-round p99s; the probe count per round is the
    // locked total divided by kRounds, in integer division.
    std::printf("  POST /api/upload       p99 %8.1f ms locked (of %d: %d answered 500, the lock outlasting the 5 s "
                "wait, %d answered 503, past the uploads taken at once), %.1f ms unlocked (%d answered 500, %d 503); "
                "%d status probes per locked round\n",
                bench::median(uploads_ours), kRounds * kUploads, sum_locked.uploads_failed, sum_locked.uploads_busy,
                bench::median(uploads_ref), sum_unlocked.uploads_failed, sum_unlocked.uploads_busy,
                sum_locked.probes / kRounds);
    return 0;
}
