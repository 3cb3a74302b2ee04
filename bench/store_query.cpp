// get_paginated_documents on 100,000 documents against the same count and page statements (the page's
// ids through the listing index first) run bare through SQLiteCpp on the same file, on a connection kept
// open like the store's. Prints the medians and the ratio (target: at most 1.2x): what the store adds.
// Then the text filter (the web API's q=, the Search tab's text) at 1,000,000 documents: the store's
// page through its search index against the scan it replaces, the same matches in the same order
// required (target: under 100 ms), and the index's build at a file's first opening.
#include "bench/bench_support.h"
#include "store/document_db.h"
#include "store/parallel_count.h"
#include "store/paths.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <SQLiteCpp/SQLiteCpp.h>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kDocuments = 100000;
constexpr int kRuns = 15;

// Inserts every row through one prepared statement, rebound and reset per row, inside a single
// transaction committed at the end; the values cycle with i, so each filter case matches a known
// share of rows.
void fill(const fs::path& db_file)
{
    SQLite::Database db(db_file, SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db,
                             "INSERT INTO documents (name, control_number, category, date, file_path, summary, "
                             "document_type, created_at, tags, total_amount, vendor) "
                             "VALUES (?, ?, ?, ?, ?, ?, 'image', ?, ?, ?, ?)");
    // Tags cycle over six values and vendors over four. Only "red,tax" holds both red and tax, so
    // the all-tags case matches i % 6 == 4, which is 16,666 of 100,000 rows.
    const char* tags[] = {"red", "blue,green", "tax,home", "work", "red,tax", ""};
    const char* vendors[] = {"Acme", "Shop & Co", "", "Northwind"};
    char buffer[64];
    for (int i = 0; i < kDocuments; ++i) {
        std::snprintf(buffer, sizeof buffer, "Document %d", i);
        insert.bind(1, buffer);
        insert.bind(2, "CN-" + std::to_string(i));
        insert.bind(3, i % 3 == 0 ? "Invoice" : "Receipt");
        // Dates run over the years 2010 to 2024, months 1 to 12 and days 1 to 28; for example, i =
        // 17 gives 2012-06-18.
        std::snprintf(buffer, sizeof buffer, "20%02d-%02d-%02d", 10 + i % 15, 1 + i % 12, 1 + i % 28);
        insert.bind(4, buffer);
        insert.bind(5, "/images/CN-" + std::to_string(i) + ".png");
        // Every seventh row, 14,286 of 100,000, gets the summary that the search_term case looks
        // for.
        insert.bind(6, i % 7 == 0 ? "quarterly invoice summary" : "scanned page");
        // The microsecond field is i itself below 1,000,000, so no two rows share a created_at.
        std::snprintf(buffer, sizeof buffer, "2024-%02d-%02dT%02d:%02d:%02d.%06d", 1 + i % 12, 1 + i % 28, i % 24,
                      i % 60, (i / 60) % 60, i % 1000000);
        insert.bind(7, buffer);
        insert.bind(8, tags[i % 6]);
        // Odd rows get a dollar amount with a thousands comma and even rows a bare number: i =
        // 1003 gives $3,003.03 and i = 12346 gives 46346.46. Every eleventh row gets an empty
        // string instead.
        std::snprintf(buffer, sizeof buffer, i % 2 ? "$%d,%03d.%02d" : "%d%03d.%02d", (i % 50), i % 1000, i % 100);
        insert.bind(9, i % 11 == 0 ? std::string() : std::string(buffer));
        insert.bind(10, vendors[i % 4]);
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

// One comparison: the filters given to the store and the literal SQL condition the bare statements
// use for the same rows.
struct Case {
    const char* label;
    DocumentFilters filters;
    std::string where;  // the store's condition for these filters, with the values written in
};

// Strips dollar, euro and pound signs, commas and spaces, maps NULL to an empty string and an
// empty result to NULL, then casts to REAL. For example, $3,003.03 becomes 3003.03, while an empty
// amount stays NULL and falls outside any BETWEEN.
const std::string kAmount =
    "CAST(NULLIF(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(IFNULL(total_amount, ''), '$', ''), '\u20ac', ''), "
    "'\u00a3', ''), ',', ''), ' ', ''), '') AS REAL)";

// The count and the page of 12 for `query`, bound as the store binds it; the page's ids and the count.
std::pair<std::int64_t, std::vector<std::int64_t>> bare_page(SQLite::Database& db, const DocumentQuery& query)
{
    const auto bind = [&](SQLite::Statement& statement) {
        bind_query_values(statement, query);
    };
    // The count statement is stepped once, and its row is read only at the end, after the page has
    // been walked.
    SQLite::Statement count(db, "SELECT COUNT(*) FROM documents" + query.where);
    bind(count);
    count.executeStep();
    // The inner select picks the 12 newest ids by created_at, then id, both descending; the outer
    // join fetches their full rows and sorts again by the same keys, because the join alone does
    // not fix the order.
    SQLite::Statement page(db, "SELECT documents.* FROM (SELECT id AS page_id, created_at AS page_created_at FROM "
                               "documents" + query.where + " ORDER BY created_at DESC, id DESC LIMIT 12) JOIN documents "
                               "ON documents.id = page_id ORDER BY page_created_at DESC, page_id DESC");
    bind(page);
    std::vector<std::int64_t> ids;
    // Column 0 of each row is collected for comparison with the store's record ids.
    while (page.executeStep())
        ids.push_back(page.getColumn(0).getInt64());
    return {count.getColumn(0).getInt64(), ids};
}

bool text_filter_at_a_million(const fs::path& dir)
{
    constexpr long kMillion = 1000000;
    const fs::path db_file = dir / "million.db";
    {
        DocumentDatabase schema(db_file, dir / "settings.json");
    }
    {
        // A file from before the index: the rows go in bare, the store's next opening builds it.
        SQLite::Database raw(db_file.string(), SQLite::OPEN_READWRITE);
        // The three triggers are dropped before the text table, so the fill writes no index rows
        // and the next store opening meets a file without the table.
        for (const char* piece : {"documents_text_insert", "documents_text_delete", "documents_text_update"})
            raw.exec(std::string("DROP TRIGGER ") + piece);
        raw.exec("DROP TABLE documents_text");
    }
    std::cout << "filling " << kMillion << " documents..." << std::endl;
    if (!bench::fill_documents_with_sqlite3(db_file, 1, kMillion))
        return false;
    // File sizes are in MB of 10^6 bytes, taken before and after the index build.
    const double size_before = static_cast<double>(fs::file_size(db_file)) / 1e6;
    std::unique_ptr<DocumentDatabase> db;
    // The build time is the whole construction of the store on the filled file, opening included.
    const double build = bench::seconds_of([&] { db = std::make_unique<DocumentDatabase>(db_file, dir / "settings.json"); });
    const double size_after = static_cast<double>(fs::file_size(db_file)) / 1e6;
    std::printf("\ntext filter at %ld documents, page 1 of 12 (the web API's q=, the Search tab's text): the store "
                "against\nthe same count and page matched by scanning every row (reference: SELECT COUNT(*) FROM "
                "documents WHERE\n(name LIKE ? OR control_number LIKE ? OR summary LIKE ? OR tags LIKE ? OR "
                "IFNULL(vendor, '') LIKE ?), then its\npage of 12 through the listing index, on a connection kept "
                "open like the store's); the index's build at\nthe file's first opening: %.1f s; the file %.0f MB before it, "
                "%.0f MB with it; a count over many rows spread over %zu connections; load %.1f\n",
                kMillion, build, size_before, size_after, parallel_count_width(std::thread::hardware_concurrency()),
                bench::load_average());
    SQLite::Database bare(db_file.string(), SQLite::OPEN_READONLY);
    bench::match_store_cache(bare);
    std::printf("%-22s %10s %10s %8s %16s %9s\n", "term", "store ms", "scan ms", "ratio", "spread", "matches");
    bool all_fast = true;
    bool all_same = true;
    for (const char* term : {"000F42", "number 12345", "of document 4242", "num%er 99_9", "ACME", "Document", "AC", "zq"}) {
        const DocumentFilters filters{.search_term = term};
        // build_document_query gives the scanning LIKE condition and its values, which bare_page
        // runs as the reference.
        const DocumentQuery scan = build_document_query(filters);
        DocumentDatabase::RecordPage page;
        std::pair<std::int64_t, std::vector<std::int64_t>> scanned;
        // Five rounds per term; the page and scan results from the last round are kept for the
        // comparison below.
        const bench::SideBySide t = bench::side_by_side(
            5, [&] { page = db->get_paginated_records(filters, 1, 12); }, [&] { scanned = bare_page(bare, scan); });
        std::vector<std::int64_t> ids;
        for (const auto& record : page.documents)
            ids.push_back(record.id);
        // A term agrees only when the store's 12 ids match the scan's in the same order and the
        // totals are equal.
        const bool same = ids == scanned.second && page.total_items == scanned.first;
        all_same = all_same && same;
        // The goal holds for every term with a run of three characters the index can serve, however
        // many rows it is in; a shorter one may scan.
        if (!text_index_match(term).empty())
            all_fast = all_fast && t.ours < 0.1;
        char spread[32];
        std::snprintf(spread, sizeof spread, "%.2f-%.2fx", t.lowest_ratio(), t.highest_ratio());
        std::printf("%-22s %10.1f %10.1f %7.2fx %16s %9lld%s\n", term, t.ours * 1000, t.reference * 1000,
                    t.median_ratio(), spread, static_cast<long long>(page.total_items), same ? "" : "  DIFFERENT");
    }
    // The rounds above find the counting connections open; a store just opened (or idle for half a
    // minute) opens and maps them first.
    for (const char* term : {"ACME", "Document"}) {
        // A new store is opened for each term, and only its first page call is timed.
        DocumentDatabase fresh(db_file, dir / "settings.json");
        const double first = bench::seconds_of([&] { fresh.get_paginated_records({.search_term = term}, 1, 12); });
        std::printf("first count of a store just opened, %s: %.1f ms\n", term, first * 1000);
    }
    std::printf("%s; %s\n", all_same ? "the same matches and order as the scan" : "SOME TERM DIFFERS FROM THE SCAN",
                all_fast ? "every term of three or more characters under 100 ms"
                         : "some term of three or more characters at or above 100 ms");
    // Only a differing term fails the run; a slow term shows up only in the printed line.
    return all_same;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // The appdata base and program folder point into the temporary directory before the store is
    // opened.
    set_appdata_base(fs::path(dir.path().toStdString()) / "appdata");
    set_program_folder(fs::path(dir.path().toStdString()) / "program");
    const fs::path settings = fs::path(dir.path().toStdString()) / "settings.json";

    // The store is opened with no file given; its file path is then taken from db_file() for the
    // fill and the bare connection.
    DocumentDatabase db(std::nullopt, settings);
    std::cout << "filling " << kDocuments << " documents..." << std::endl;
    fill(db.db_file());

    // Each where clause must select the same rows as its filters: 100,000 with no filter, 14,286
    // for quarterly, and 16,666 for red and tax.
    const std::vector<Case> cases = {
        {"no filter", {}, ""},
        {"search_term", {.search_term = "quarterly"},
         " WHERE (name LIKE '%quarterly%' OR control_number LIKE '%quarterly%' OR summary LIKE "
         "'%quarterly%' OR tags LIKE '%quarterly%' OR IFNULL(vendor, '') LIKE '%quarterly%')"},
        {"tags", {.tags = "red,tax", .match_all_tags = "1"},
         " WHERE (IFNULL(tags, '') LIKE '%red%' AND IFNULL(tags, '') LIKE '%tax%')"},
        {"amount range", {.min_total = "100", .max_total = "20000"},
         " WHERE " + kAmount + " BETWEEN 100.0 AND 20000.0"},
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
                // The store's total comes from the pagination.totalItems field of the JSON page.
                total = page["pagination"]["totalItems"].get<std::int64_t>();
            },
            [&] { bare_total = bench::bare_count_and_page(bare, c.where, 0); });
        // A count mismatch is printed but does not stop the run or change the exit code.
        if (bare_total != total)
            std::printf("  mismatch: store counted %lld, the bare count %lld\n", static_cast<long long>(total),
                        static_cast<long long>(bare_total));
        all_within = all_within && t.ratio() <= 1.2;
        std::printf("%-14s %12.2f %12.2f %7.2fx  (%lld matches)\n", c.label, t.ours * 1000, t.reference * 1000,
                    t.ratio(), static_cast<long long>(total));
    }
    std::printf("%s\n", all_within ? "all within 1.2x" : "some case above 1.2x");
    // The exit code comes from the text-filter part alone: it is 1 when any term's matches differ
    // from the scan or the million-row fill fails, while the 1.2x result is only printed.
    return text_filter_at_a_million(fs::path(dir.path().toStdString())) ? 0 : 1;
}
