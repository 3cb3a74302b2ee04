// get_paginated_documents on 100,000 documents against the same count and page statements (the page's
// ids through the listing index first) run bare through SQLiteCpp on the same file, on a connection kept
// open like the store's. Prints the medians and the ratio (target: at most 1.2x): what the store adds.
#include "bench/bench_support.h"
#include "store/document_db.h"
#include "store/paths.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <SQLiteCpp/SQLiteCpp.h>
#include <cstdio>
#include <iostream>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kDocuments = 100000;
constexpr int kRuns = 15;

void fill(const fs::path& db_file)
{
    SQLite::Database db(db_file, SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db,
                             "INSERT INTO documents (name, control_number, category, date, file_path, summary, "
                             "document_type, created_at, tags, total_amount, vendor) "
                             "VALUES (?, ?, ?, ?, ?, ?, 'image', ?, ?, ?, ?)");
    const char* tags[] = {"red", "blue,green", "tax,home", "work", "red,tax", ""};
    const char* vendors[] = {"Acme", "Shop & Co", "", "Northwind"};
    char buffer[64];
    for (int i = 0; i < kDocuments; ++i) {
        std::snprintf(buffer, sizeof buffer, "Document %d", i);
        insert.bind(1, buffer);
        insert.bind(2, "CN-" + std::to_string(i));
        insert.bind(3, i % 3 == 0 ? "Invoice" : "Receipt");
        std::snprintf(buffer, sizeof buffer, "20%02d-%02d-%02d", 10 + i % 15, 1 + i % 12, 1 + i % 28);
        insert.bind(4, buffer);
        insert.bind(5, "/images/CN-" + std::to_string(i) + ".png");
        insert.bind(6, i % 7 == 0 ? "quarterly invoice summary" : "scanned page");
        std::snprintf(buffer, sizeof buffer, "2024-%02d-%02dT%02d:%02d:%02d.%06d", 1 + i % 12, 1 + i % 28, i % 24,
                      i % 60, (i / 60) % 60, i % 1000000);
        insert.bind(7, buffer);
        insert.bind(8, tags[i % 6]);
        std::snprintf(buffer, sizeof buffer, i % 2 ? "$%d,%03d.%02d" : "%d%03d.%02d", (i % 50), i % 1000, i % 100);
        insert.bind(9, i % 11 == 0 ? std::string() : std::string(buffer));
        insert.bind(10, vendors[i % 4]);
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

struct Case {
    const char* label;
    DocumentFilters filters;
    std::string where;  // the store's condition for these filters, with the values written in
};

const std::string kAmount =
    "CAST(NULLIF(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(IFNULL(total_amount, ''), '$', ''), '\u20ac', ''), "
    "'\u00a3', ''), ',', ''), ' ', ''), '') AS REAL)";

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    set_appdata_base(fs::path(dir.path().toStdString()) / "appdata");
    set_program_folder(fs::path(dir.path().toStdString()) / "program");
    const fs::path settings = fs::path(dir.path().toStdString()) / "settings.json";

    DocumentDatabase db(std::nullopt, settings);
    std::cout << "filling " << kDocuments << " documents..." << std::endl;
    fill(db.db_file());

    const std::vector<Case> cases = {
        {"no filter", {}, ""},
        {"search_term", {.search_term = "quarterly"},
         " WHERE (name LIKE '%quarterly%' OR control_number LIKE '%quarterly%' OR summary LIKE "
         "'%quarterly%' OR tags LIKE '%quarterly%' OR IFNULL(vendor, '') LIKE '%quarterly%')"},
        {"tags", {.tags = "red,tax", .match_all_tags = "1"},
         " WHERE (IFNULL(tags, '') LIKE '%red%' AND IFNULL(tags, '') LIKE '%tax%')"},
        {"amount range", {.min_total = "100", .max_total = "20000"},
         " WHERE " + kAmount + " BETWEEN '100' AND '20000'"},
    };

    SQLite::Database bare(db.db_file().string(), SQLite::OPEN_READONLY);
    bench::match_store_cache(bare);
    std::printf("get_paginated_documents, page 1 of 12, against its statements run bare through SQLiteCpp;\n"
                "medians of %d alternating rounds, load %.1f\n", kRuns, bench::load_average());
    std::printf("%-14s %12s %12s %8s\n", "case", "store ms", "bare ms", "ratio");
    bool all_within = true;
    for (const auto& c : cases) {
        std::int64_t total = 0;
        std::int64_t bare_total = 0;
        const bench::SideBySide t = bench::side_by_side(
            kRuns,
            [&] {
                const auto page = db.get_paginated_documents(c.filters, 1, 12);
                total = page["pagination"]["totalItems"].get<std::int64_t>();
            },
            [&] { bare_total = bench::bare_count_and_page(bare, c.where, 0); });
        if (bare_total != total)
            std::printf("  mismatch: store counted %lld, the bare count %lld\n", static_cast<long long>(total),
                        static_cast<long long>(bare_total));
        all_within = all_within && t.ratio() <= 1.2;
        std::printf("%-14s %12.2f %12.2f %7.2fx  (%lld matches)\n", c.label, t.ours * 1000, t.reference * 1000,
                    t.ratio(), static_cast<long long>(total));
    }
    std::printf("%s\n", all_within ? "all within 1.2x" : "some case above 1.2x");
    return 0;
}
