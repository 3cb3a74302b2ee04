/*
 * Checks ParallelCount, which counts the rows matching a document query within an inclusive id
 * range using a chosen number of connections, against counts worked out by other means. The
 * parameterised test writes a bare documents table in which rows at even positions carry the
 * matching vendor, and it compares the result with a count made by hand over the same bounds. The
 * other tests cover three cases. A count that cannot run returns std::nullopt and does not block
 * the next count. A paged listing over 60000 rows matches a single-statement COUNT(*). Idle
 * connections close and reopen for the next count.
 */
#include "store_fixture.h"

#include "store/document_query.h"
#include "store/parallel_count.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <limits>
#include <thread>

namespace {

// The two ends of the 64-bit id type, so a count is asked to split the widest possible range.
constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();

// One count scenario: the number of connections, the ids the rows get, and the inclusive bounds
// handed to count.
struct CutCase {
    const char* label;
    std::size_t connections;
    std::vector<std::int64_t> ids;  // every second one is counted
    std::int64_t first_id;
    std::int64_t last_id;
};

// Lets gtest name a failing case by its label instead of printing the struct's bytes.
void PrintTo(const CutCase& c, std::ostream* out)
{
    *out << c.label;
}

class CountCuts : public StoreTest, public ::testing::WithParamInterface<CutCase> {};

// A documents table of just the ids and the one column the condition looks at.
void write_rows(const std::filesystem::path& file, const std::vector<std::int64_t>& ids)
{
    // The fixture's database folder may not exist yet, and opening with OPEN_CREATE makes only the
    // file.
    std::filesystem::create_directories(file.parent_path());
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, vendor TEXT)");
    SQLite::Statement insert(db, "INSERT INTO documents (id, vendor) VALUES (?, ?)");
    for (std::size_t i = 0; i < ids.size(); ++i) {
        insert.bind(1, ids[i]);
        // Rows at even positions (0, 2, 4, ...) get the vendor kKept asks for; with ids 1 to 16
        // these are ids 1, 3, ..., 15, so eight rows.
        insert.bind(2, i % 2 == 0 ? "kept" : "other");
        insert.exec();
        // Reset so the same prepared insert can be bound and run again for the next id.
        insert.reset();
    }
}

// Matches exactly the rows write_rows marked "kept".
const DocumentFilters kKept{.vendor = "kept"};

}  // namespace

TEST_P(CountCuts, CountsEveryMatchingRowInTheBoundsOnce)
{
    const CutCase& c = GetParam();
    write_rows(db_path(), c.ids);
    // Recomputes the expectation from the same even positions, keeping only ids within [first_id,
    // last_id]. For BoundsInsideTheRows (ids 1 to 9, bounds 3 to 7) that leaves 3, 5 and 7, so 3.
    std::int64_t expected = 0;
    for (std::size_t i = 0; i < c.ids.size(); i += 2)
        expected += c.ids[i] >= c.first_id && c.ids[i] <= c.last_id ? 1 : 0;

    // Spreads the count over c.connections connections to the file just written.
    ParallelCount counter(db_path(), c.connections, 1000);
    EXPECT_EQ(counter.count(build_document_query(kKept, TextIndexUse::None, IdBounds::Named), c.first_id, c.last_id),
              expected);
}

// MoreConnectionsThanIds asks for 8 connections over 3 ids. SparseAndNegativeIds spans the whole
// int64 range with 3 connections. NoIdsInTheBounds passes first_id 7 above last_id 6, an empty
// range whose expected count is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CountCuts,
    ::testing::Values(
        CutCase{"EvenStretches", 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 1, 16},
        CutCase{"UnevenStretches", 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, 1, 17},
        CutCase{"MoreConnectionsThanIds", 8, {10, 11, 12}, 10, 12},
        CutCase{"SparseAndNegativeIds", 3, {kLowest, -5, -1, 0, 3, 999999, kHighest}, kLowest, kHighest},
        CutCase{"BoundsInsideTheRows", 2, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 7},
        CutCase{"OneConnection", 1, {1, 2, 3, 4, 5}, 1, 5},
        CutCase{"NoIdsInTheBounds", 4, {1, 2, 3}, 7, 6}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(StoreTest, ACountThatFailsGivesNothingAndTheNextOneOpensItsConnectionsAgain)
{
    // Nothing has been written to db_path() yet, so this count has no table to read and must
    // return std::nullopt instead of throwing.
    ParallelCount missing(db_path(), 2, 100);
    EXPECT_EQ(missing.count(build_document_query(kKept, TextIndexUse::None, IdBounds::Named), 1, 10), std::nullopt);

    write_rows(db_path(), {1, 2, 3, 4});
    ParallelCount counter(db_path(), 2, 100);
    // A condition the file cannot answer: its index is not there.
    EXPECT_EQ(counter.count(build_document_query({.search_term = "kept"}, TextIndexUse::Drive, IdBounds::Named), 1, 4),
              std::nullopt);
    // The same counter answers after its failed count: ids 1 and 3 carry the kept vendor, so the
    // result is 2.
    EXPECT_EQ(counter.count(build_document_query(kKept, TextIndexUse::None, IdBounds::Named), 1, 4), 2);
}

TEST_F(StoreTest, AListingOfManyRowsCountsTheSameSpreadAsAlone)
{
    // Past the row count where the store spreads a count that looks at every row.
    auto store = open_store();
    {
        SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
        // Builds 60000 rows with a recursive CTE. Every third row is tagged red. Rows divisible by
        // 7, plus row 60000, get the vendor. created_at rises with i, so row 60000 is the newest.
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
                "INSERT INTO documents (name, control_number, category, date, file_path, summary, created_at, tags, "
                "total_amount, vendor) SELECT 'Paper ' || i, 'P' || i, 'Other', '2024-01-01', 'f', 's', "
                "printf('2024-01-01T00:00:%06d', i), CASE i % 3 WHEN 0 THEN 'red' ELSE 'blue' END, (i % 100) || '.00', "
                "CASE WHEN i % 7 = 0 OR i = 60000 THEN 'Northwind' ELSE '' END FROM n");
    }
    // A separate read-only connection runs the same WHERE clause with the same bound values in one
    // statement, which gives the reference each paged total must equal.
    SQLite::Database bare(db_path().string(), SQLite::OPEN_READONLY);
    const auto alone = [&](const DocumentFilters& filters) {
        const DocumentQuery query = build_document_query(filters);
        SQLite::Statement count(bare, "SELECT COUNT(*) FROM documents" + query.where);
        bind_query_values(count, query);
        count.executeStep();
        return count.getColumn(0).getInt64();
    };
    // Search terms that match every row ("paper"), a fragment inside words ("ape"), no row at all,
    // and a two-letter term, plus vendor (in lower case), tag and amount-range filters.
    const DocumentFilters cases[] = {
        {.search_term = "paper"}, {.search_term = "ape"}, {.vendor = "northwind"}, {.tags = "red"},
        {.min_total = "10", .max_total = "20"}, {.search_term = "no such words"}, {.search_term = "pa"},
    };
    for (const DocumentFilters& filters : cases) {
        // Page 1 of size 5: totalItems must be the full match count, while data holds at most 5
        // rows.
        const auto page = store->get_paginated_documents(filters, 1, 5);
        EXPECT_EQ(page["pagination"]["totalItems"].get<std::int64_t>(), alone(filters))
            << filters.search_term << filters.vendor << filters.tags << filters.min_total;
        EXPECT_EQ(page["data"].size(), std::min<std::int64_t>(5, alone(filters)));
    }
    // The newest document is the last one, whose vendor matches: the page starts with it.
    EXPECT_EQ(store->get_paginated_documents({.vendor = "northwind"}, 1, 5)["data"][0]["control_number"], "P60000");
}

TEST_F(StoreTest, TheConnectionsCloseOnceNoCountCameForAWhileAndOpenAgainForTheNext)
{
    write_rows(db_path(), {1, 2, 3, 4});
    // The fourth argument is the idle time after which the open connections close, 100 ms here.
    ParallelCount counter(db_path(), 2, 100, std::chrono::milliseconds(100));
    const DocumentQuery query = build_document_query(kKept, TextIndexUse::None, IdBounds::Named);
    ASSERT_EQ(counter.count(query, 1, 4), 2);
    // A finished count keeps both connections open for reuse.
    EXPECT_EQ(counter.open_connections(), 2u);
    // Polls up to 100 times at 50 ms, about five seconds, so a slow machine still gets to see the
    // idle close.
    const auto closed = [&] {
        for (int i = 0; i < 100 && counter.open_connections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return counter.open_connections() == 0;
    };
    EXPECT_TRUE(closed());
    EXPECT_EQ(counter.count(query, 1, 4), 2);
    EXPECT_EQ(counter.open_connections(), 2u);
    EXPECT_TRUE(closed());
}
