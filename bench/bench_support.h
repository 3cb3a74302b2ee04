#pragma once
// Shared by the benchmarks: large document tables filled by the sqlite3 command itself (one INSERT over
// a recursive series, a few seconds for a million rows), and a median of alternating rounds.
#include <QProcess>
#include <QString>
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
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

// The statements the store runs for one page of get_paginated_documents, bare: the count, then the
// page's ids through the listing index and their rows. `where` is the store's condition with the values
// written in. Every column of the page is read as text; the count is the result.
inline std::int64_t bare_count_and_page(SQLite::Database& db, const std::string& where, std::int64_t offset,
                                        int per_page = 12)
{
    SQLite::Statement count(db, "SELECT COUNT(*) FROM documents" + where);
    count.executeStep();
    SQLite::Statement page(db, "SELECT documents.* FROM (SELECT id AS page_id, created_at AS page_created_at "
                               "FROM documents" + where + " ORDER BY created_at DESC LIMIT " +
                                   std::to_string(per_page) + " OFFSET " + std::to_string(offset) +
                                   ") JOIN documents ON documents.id = page_id ORDER BY page_created_at DESC");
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
    double ratio() const { return reference > 0 ? ours / reference : 0; }
};

inline SideBySide side_by_side(int rounds, const std::function<void()>& ours, const std::function<void()>& reference)
{
    std::vector<double> our_times;
    std::vector<double> reference_times;
    for (int i = 0; i < rounds; ++i) {
        reference_times.push_back(seconds_of(reference));
        our_times.push_back(seconds_of(ours));
    }
    return {median(our_times), median(reference_times)};
}

// The 1-minute load average, printed beside the figures: they mean little on a machine running hot.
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

}  // namespace bench
