#pragma once
// Timing, data and window helpers shared by the benchmarks.
#include "desktop/main_window.h"
#include "store/document_db.h"
#include "store/paths.h"

#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStringList>
#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <functional>
#include <memory>
#include <vector>

// The median wall time of `runs` calls of `work`, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Runs a program to its end, its output read and dropped; true when it exited with 0.
inline bool run(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(600000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A photo-like picture: smooth colour ramps under fixed-seed noise, so JPEG has real work to do.
inline QImage noisy_photo(int width, int height)
{
    QImage photo(width, height, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < photo.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(photo.scanLine(y));
        for (int x = 0; x < photo.width(); ++x) {
            const int noise = static_cast<int>(random.bounded(40));
            row[x] = qRgb((x / 16 + noise) & 255, (y / 12 + noise) & 255, ((x + y) / 28 + noise) & 255);
        }
    }
    return photo;
}

// `count` documents written straight into the store's file in one transaction, every column filled,
// each created a microsecond after the one before.
inline void fill_documents(const std::filesystem::path& db_file, int count)
{
    SQLite::Database db(db_file.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db, "INSERT INTO documents (name, control_number, category, date, file_path, summary, "
                                 "document_type, created_at, tags, total_amount, vendor) "
                                 "VALUES (?, ?, ?, ?, ?, ?, 'image', ?, ?, ?, ?)");
    static const char* categories[] = {"Invoice", "Receipt", "Contract", "Letter", "Report"};
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        char created[40];
        std::snprintf(created, sizeof created, "2024-01-01T10:00:00.%06d", i % 1000000);
        insert.bind(1, "Document number " + n);
        insert.bind(2, "DOC-" + n);
        insert.bind(3, categories[i % 5]);
        insert.bind(4, "2024-03-" + std::to_string(1 + i % 28));
        insert.bind(5, "/data/images/DOC-" + n + ".png");
        insert.bind(6, "Summary of document " + n + " with a few words of text in it.");
        insert.bind(7, created);
        insert.bind(8, "tag" + std::to_string(i % 7) + ",scan");
        insert.bind(9, std::to_string(i % 1000) + ".50");
        insert.bind(10, "Vendor " + std::to_string(i % 50));
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

// Every row of `sql` read and kept as strings: what any listing of those rows costs at the least.
inline std::size_t keep_rows(SQLite::Database& db, const char* sql)
{
    SQLite::Statement query(db, sql);
    std::vector<std::vector<std::string>> rows;
    while (query.executeStep()) {
        std::vector<std::string> row;
        for (int c = 0; c < query.getColumnCount(); ++c)
            row.push_back(query.getColumn(c).getString());
        rows.push_back(std::move(row));
    }
    return rows.size();
}

// The main window, shown, over a fresh per-user folder in `base`, which also becomes the working
// directory; no web server child, no start-up disclaimer.
inline std::unique_ptr<QuillboxApp> quiet_window(const std::filesystem::path& base)
{
    set_appdata_base(base / "appdata");
    std::filesystem::current_path(base);
    AppStartOptions options;
    options.start_web_server = false;
    options.schedule_startup_disclaimer = false;
    auto window = std::make_unique<QuillboxApp>(options);
    window->show();
    return window;
}

// ---- Side-by-side timing, the 1M-document databases and the server process.
#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <httplib.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <httplib.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Adds the documents numbered first..last (from 1) to the `documents` table of an existing store file:
// five categories, dates over fifteen years, creation times one every 31 seconds in id order with
// scattered microseconds, the tags, amounts and vendors the filters look at. False when sqlite3 failed.
inline bool fill_documents_with_sqlite3(const std::filesystem::path& db_file, long first, long last)
{
    const std::string sql =
        "PRAGMA synchronous=OFF;\n"
        "BEGIN;\n"
        "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(last) + ")\n"
        "INSERT INTO documents (name, control_number, category, date, file_path, summary, document_type, "
        "created_at, tags, total_amount, vendor)\n"
        "SELECT 'Document number ' || i, printf('DOC-%08X', i),\n"
        "  CASE i % 5 WHEN 0 THEN 'Invoice' WHEN 1 THEN 'Receipt' WHEN 2 THEN 'Contract' WHEN 3 THEN 'Letter' "
        "ELSE 'Report' END,\n"
        "  printf('20%02d-%02d-%02d', 10 + i % 15, 1 + i % 12, 1 + i % 28),\n"
        "  printf('/data/images/DOC-%08X.pdf', i),\n"
        "  'Summary of document ' || i || ' with a few words of text in it.', 'pdf',\n"
        "  strftime('%Y-%m-%dT%H:%M:%S', 1600000000 + i * 31, 'unixepoch') || printf('.%06d', (i * 7919) % 1000000),\n"
        "  CASE i % 3 WHEN 0 THEN 'green' ELSE 'red, blue' END, (i % 1000) || '.50',\n"
        "  CASE WHEN i % 7 = 0 THEN 'ACME' ELSE '' END\n"
        "FROM n;\n"
        "COMMIT;\n";
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {QString::fromStdString(db_file.string())});
    if (!sqlite.waitForStarted())
        return false;
    sqlite.write(sql.data(), static_cast<qint64>(sql.size()));
    sqlite.closeWriteChannel();
    if (!sqlite.waitForFinished(-1) || sqlite.exitCode() != 0) {
        std::fprintf(stderr, "sqlite3 failed: %s\n", sqlite.readAllStandardError().constData());
        return false;
    }
    return true;
}

// The per-user folder `home`/.quillbox made the program's (set_appdata_base), its database with the
// store's tables, categories and indexes and the documents 1..documents filled by sqlite3; the
// database file, or nothing when sqlite3 failed.
inline std::optional<std::filesystem::path> documents_home(const std::filesystem::path& home, long documents)
{
    set_appdata_base(home / ".quillbox");
    const std::filesystem::path db_file = home / ".quillbox" / "database" / "documents.db";
    { DocumentDatabase schema(db_file, home / "settings.json"); }
    if (!fill_documents_with_sqlite3(db_file, 1, documents))
        return std::nullopt;
    return db_file;
}

// The statements the store runs for one page of get_paginated_documents, bare: the count, then the
// page's ids through the listing index and their rows. `where` is the store's condition with the values
// written in. Every column of the page is read as text; the count is the result.
inline std::int64_t bare_count_and_page(SQLite::Database& db, const std::string& where, std::int64_t offset,
                                        int per_page = 12)
{
    SQLite::Statement count(db, "SELECT COUNT(*) FROM documents" + where);
    count.executeStep();
    SQLite::Statement page(db, "SELECT documents.* FROM (SELECT id AS page_id, created_at AS page_created_at "
                               "FROM documents" + where + " ORDER BY created_at DESC, id DESC LIMIT " +
                                   std::to_string(per_page) + " OFFSET " + std::to_string(offset) +
                                   ") JOIN documents ON documents.id = page_id "
                                   "ORDER BY page_created_at DESC, page_id DESC");
    std::size_t bytes = 0;
    while (page.executeStep())
        for (int i = 0; i < page.getColumnCount(); ++i)
            bytes += std::strlen(page.getColumn(i).getText());
    volatile std::size_t sink = bytes;
    (void)sink;
    return count.getColumn(0).getInt64();
}

// A read-only connection kept open with the store's cache size, so the bare statements start as warm
// as the store's own.
inline void match_store_cache(SQLite::Database& db)
{
    db.exec("PRAGMA cache_size = -65536");
}

inline double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Ours and the reference, one after the other in each round, so both meet the same load; the medians.
struct SideBySide {
    double ours = 0;
    double reference = 0;
    std::vector<double> ratios{};  // ours / reference in each round
    double ratio() const { return reference > 0 ? ours / reference : 0; }
    double median_ratio() const { return median(ratios); }
    double lowest_ratio() const { return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()); }
    double highest_ratio() const { return ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()); }
};

inline SideBySide side_by_side(int rounds, const std::function<void()>& ours, const std::function<void()>& reference)
{
    std::vector<double> our_times;
    std::vector<double> reference_times;
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        reference_times.push_back(seconds_of(reference));
        our_times.push_back(seconds_of(ours));
        if (reference_times.back() > 0)
            ratios.push_back(our_times.back() / reference_times.back());
    }
    return {median(our_times), median(reference_times), std::move(ratios)};
}

// Rounds that alternate the reference and ours (the reference first), each side timed by its own
// function in milliseconds; the ratio of each round gives the median and the spread.
struct RatioRounds {
    std::vector<double> ours;
    std::vector<double> reference;
    std::vector<double> ratios;
    double lowest() const { return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()); }
    double highest() const { return ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()); }
};

inline RatioRounds ratio_rounds(int rounds, const std::function<double()>& ours,
                                const std::function<double()>& reference)
{
    RatioRounds r;
    for (int i = 0; i < rounds; ++i) {
        r.reference.push_back(reference());
        r.ours.push_back(ours());
        r.ratios.push_back(r.reference.back() > 0 ? r.ours.back() / r.reference.back() : 0);
    }
    return r;
}

inline double load_average();

// One line: both medians, the median ratio with its spread, the goal (none when 0) and the load average.
inline void print_ratio_row(const std::string& label, const RatioRounds& r, double goal)
{
    const double ratio = median(r.ratios);
    char verdict[64] = "no goal";
    if (goal > 0)
        std::snprintf(verdict, sizeof verdict, "goal <= %.2fx: %s", goal, ratio <= goal ? "within" : "ABOVE");
    std::printf("  %-30s ours %9.1f ms  reference %9.1f ms  median ratio %5.2fx  spread %.2f-%.2fx  (%s)  "
                "load %.1f\n",
                label.c_str(), median(r.ours), median(r.reference), ratio, r.lowest(), r.highest(), verdict,
                load_average());
}

// The 1-minute load average, printed beside the figures: they mean little on a machine running hot.
// A "VmRSS"/"VmHWM"-style figure of /proc/<pid>/status in KiB, or -1.
inline long status_kib(qint64 pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    return -1;
}

inline double load_average()
{
    double load = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1;
        std::fclose(f);
    }
    return load;
}

// The real executable as a web server child over `home` (its HOME and working directory, whose
// settings.json picks the storage method), on `port`, `wrapper` (a program and its arguments, prlimit
// say) in front; its output dropped. Ready once /api/status answers; killed when it goes.
class WebServerProcess {
public:
    WebServerProcess(const std::filesystem::path& home, int port, const QStringList& wrapper = {}) : m_port(port)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.string()));
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(QString::fromStdString(home.string()));
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        QStringList command = wrapper;
        command << QString::fromStdString((program_folder() / "quillbox").string()) << "--run-web-server" << "--port"
                << QString::number(port);
        m_process.start(command.takeFirst(), command);
        if (!m_process.waitForStarted())
            return;
        for (int i = 0; i < 300; ++i) {
            httplib::Client probe("127.0.0.1", port);
            if (auto res = probe.Get("/api/status"); res && res->status == 200) {
                m_ready = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~WebServerProcess()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    WebServerProcess(const WebServerProcess&) = delete;
    WebServerProcess& operator=(const WebServerProcess&) = delete;

    bool ready() const { return m_ready; }
    qint64 pid() const { return m_process.processId(); }
    int port() const { return m_port; }

    bool get(const std::string& target) const
    {
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(120, 0);
        const auto res = client.Get(target);
        if (!res || res->status != 200) {
            std::fprintf(stderr, "request failed: %s\n", target.c_str());
            return false;
        }
        return true;
    }

    // The peak-usage counter starts afresh, so the next peak_kib belongs to what follows alone.
    void reset_peak() const
    {
        std::ofstream reset("/proc/" + std::to_string(pid()) + "/clear_refs");
        reset << "5";
    }
    long peak_kib() const { return status_kib(pid(), "VmHWM"); }
    long resident_kib() const { return status_kib(pid(), "VmRSS"); }

private:
    QProcess m_process;
    int m_port;
    bool m_ready = false;
};

}  // namespace bench
