/*
 * Checks the document store's filtered, paged queries against rows written straight into its
 * SQLite file. A fixed row table goes in with created_at stamps that rise in insertion order, so
 * the newest-first order is known in advance, and parameterised cases check which control numbers
 * each DocumentFilters value selects. Other tests cover how amount bounds are read or refused,
 * page arithmetic at extreme numbers, turning keyed JSON rows into records, agreement between the
 * list readers and the plain readers, very large tag filters, and the text index matching a plain
 * scan while triggers keep it current. The store is opened before rows are inserted, except where
 * a test first builds an older file by hand.
 */
#include "store_fixture.h"

#include "store/parallel_count.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <limits>
#include <tuple>

namespace {

// One row as inserted. The char pointers must outlive insert_rows, so they point at literals or at
// strings in a vector the test keeps. An optional that is nullopt is stored as NULL, while "" is
// stored as empty text, and several cases depend on that difference.
struct Row {
    const char* control_number;
    const char* name;
    const char* category;
    const char* date;
    std::optional<std::string> summary;
    std::optional<std::string> tags;
    std::optional<std::string> total_amount;
    std::optional<std::string> vendor;
};

// Amounts come in mixed forms ("$150.00", "1 200", "$1,200", "1200", "abc", "", NULL) so that the
// bound cases can show which forms are read as the same number. B's leap-day date and C's tag
// "party", which contains "art", are also relied on below.
const std::vector<Row> kRows = {
    {"A", "Alpha invoice", "Invoice", "2024-01-10", "first", "red", "$150.00", "Acme"},
    {"B", "Beta", "Receipt", "2024-02-29", "s", "red,blue", "99.99", std::nullopt},
    {"C", "Gamma", "Receipt", "2024-03-01", "s", "party", "1 200", "Shop"},
    {"D", "Delta 100%", "Other", "2024-03-15", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"E", "Epsilon", "Other", "2023-12-31", "s", "blue", "abc", ""},
    {"F", "Phi", "Other", "2024-01-01", "s", "art", "", ""},
    {"G", "Gee", "Other", "2022-06-01", "s", "", "50", ""},
    {"H", "Aitch", "Other", "2022-06-01", "s", "", "$50.00", ""},
    {"I", "Iota", "Other", "2022-06-01", "s", "", "$1,200", ""},
    {"J", "Jay", "Other", "2022-06-01", "s", "", "1200", ""},
};

// Calling bind with only an index binds SQL NULL in SQLiteCpp.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value)
{
    if (value)
        statement.bind(index, *value);
    else
        statement.bind(index);
}

// Rows go in directly, with created_at in insertion order, so the newest-first order is known.
void insert_rows(const std::filesystem::path& db_file, const std::vector<Row>& rows)
{
    // Opened without OPEN_CREATE, so the file must already exist, made either by open_store or by
    // hand.
    SQLite::Database db(db_file, SQLite::OPEN_READWRITE);
    // All rows are committed at once. If an exec throws, the uncommitted Transaction rolls back
    // when destroyed, so no partial set stays behind.
    SQLite::Transaction transaction(db);
    // file_path and document_type are fixed literals. created_at is parameter 6, between summary
    // and tags, which is why the bind calls below are not in column order.
    SQLite::Statement insert(db,
                             "INSERT INTO documents (control_number, name, category, date, file_path, summary, "
                             "document_type, created_at, tags, total_amount, vendor) VALUES (?, ?, ?, ?, 'f', ?, "
                             "'image', ?, ?, ?, ?)");
    // Each call restarts this counter at zero, so a second insert_rows repeats the first call's
    // timestamps. TextIndexTest relies on that.
    int n = 0;
    for (const auto& row : rows) {
        insert.bind(1, row.control_number);
        insert.bind(2, row.name);
        insert.bind(3, row.category);
        insert.bind(4, row.date);
        bind_optional(insert, 5, row.summary);
        char created[48];
        // Minutes are n / 60 and seconds are n % 60. For example, n = 0 gives "10:00:00" and n =
        // 61 gives "10:01:01". Zero padding keeps text order the same as time order.
        std::snprintf(created, sizeof created, "2024-05-01T10:%02d:%02d.000001", n / 60, n % 60);
        insert.bind(6, created);
        bind_optional(insert, 7, row.tags);
        bind_optional(insert, 8, row.total_amount);
        bind_optional(insert, 9, row.vendor);
        insert.exec();
        // The statement must be reset before it can run again. Every parameter is bound afresh on
        // the next pass.
        insert.reset();
        ++n;
    }
    transaction.commit();
}

// Sorting and joining makes the result independent of page order. Because control numbers are
// single letters, "ABE" names exactly three rows, and no match gives "".
std::string matched(const nlohmann::ordered_json& page)
{
    std::vector<std::string> numbers;
    for (const auto& row : page["data"])
        numbers.push_back(row["control_number"]);
    std::sort(numbers.begin(), numbers.end());
    std::string text;
    for (const auto& n : numbers)
        text += n;
    return text;
}

struct FilterCase {
    const char* label;
    DocumentFilters filters;
    const char* expected;  // matching control numbers, sorted
};

// GoogleTest calls this to print a parameter, so failures show the label and not the struct's
// bytes.
void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.label;
}

class QueryFilterTest : public StoreTest, public ::testing::WithParamInterface<FilterCase> {};

}  // namespace

TEST_P(QueryFilterTest, SelectsTheMatchingDocuments)
{
    auto db = open_store();
    insert_rows(db_path(), kRows);
    // A page size of 100 holds all ten rows, so matched sees every match.
    const auto page = db->get_paginated_documents(GetParam().filters, 1, 100);
    EXPECT_EQ(matched(page), GetParam().expected);
    // Each expected letter is one row, so the string's length is the expected total.
    EXPECT_EQ(page["pagination"]["totalItems"], std::string(GetParam().expected).size());
}

INSTANTIATE_TEST_SUITE_P(
    Filters, QueryFilterTest,
    ::testing::Values(
        FilterCase{"None", {}, "ABCDEFGHIJ"},
        FilterCase{"CategoryExact", {.category = "Receipt"}, "BC"},
        FilterCase{"CategoryCaseMatters", {.category = "receipt"}, ""},
        FilterCase{"SearchIgnoresAsciiCase", {.search_term = "ALPHA"}, "A"},
        FilterCase{"SearchFindsNameWithNullSummaryAndTags", {.search_term = "delta"}, "D"},
        FilterCase{"SearchTrailingPercentIsAWildcard", {.search_term = "Delta 1%"}, "D"},
        FilterCase{"SearchUnderscoreIsAWildcard", {.search_term = "e_ta"}, "D"},
        FilterCase{"SearchLooksAtVendorAndControlNumber", {.search_term = "acme"}, "A"},
        FilterCase{"TagsAnyWithBlankPiece", {.tags = "red, ,blue"}, "ABE"},
        FilterCase{"TagsAllWithOne", {.tags = "red,blue", .match_all_tags = "1"}, "B"},
        FilterCase{"TagsAllWithTrueInBlanks", {.tags = "red,blue", .match_all_tags = " true "}, "B"},
        FilterCase{"TagsAllWithCapitalTrue", {.tags = "red,blue", .match_all_tags = "True"}, "B"},
        FilterCase{"TagsAnyWithUpperCaseTRUE", {.tags = "red,blue", .match_all_tags = "TRUE"}, "ABE"},
        FilterCase{"TagsAnyWithOtherWord", {.tags = "red,blue", .match_all_tags = "yes"}, "ABE"},
        FilterCase{"TagsOnlyCommasFilterNothing", {.tags = " , ,"}, "ABCDEFGHIJ"},
        FilterCase{"TagArtMatchesParty", {.tags = "art"}, "CF"},
        FilterCase{"VendorContains", {.vendor = "sho"}, "C"},
        FilterCase{"DateRangeBothEndsIncluded", {.start_date = "2024-01-01", .end_date = "2024-02-29"}, "ABF"},
        FilterCase{"MinTotalDropsLowerAndEmpty", {.min_total = "100"}, "ACIJ"},
        FilterCase{"AmountFormsNormaliseAlike", {.min_total = "1200", .max_total = "1200"}, "CIJ"},
        FilterCase{"MinAndMaxEqualKeepExactAmounts", {.min_total = "50", .max_total = "50"}, "GH"},
        FilterCase{"LettersOnlyAmountIsZero", {.max_total = "0"}, "E"},
        FilterCase{"EmptyAndNullAmountsNeverPass", {.min_total = "-1000000"}, "ABCEGHIJ"},
        FilterCase{"BoundWithCurrencySignAsMinimumReadsAsItsNumber", {.min_total = "$100"}, "ACIJ"},
        FilterCase{"BoundWithCurrencySignAsMaximumReadsAsItsNumber", {.max_total = "$100"}, "BEGH"},
        FilterCase{"QuoteInValueIsJustText", {.search_term = "'; DROP TABLE documents; --"}, ""},
        FilterCase{"FiltersCombineWithAnd", {.category = "Other", .tags = "blue,art"}, "EF"}),
    [](const auto& info) { return std::string(info.param.label); });

// A bound is read as the rows' amounts are; one that is no number after that is refused, naming its field.
TEST_F(StoreTest, AmountBoundsReadLikeTheRowsAmountsOrAreRefused)
{
    // Each bound is tried first as min_total and then as max_total against the same ten rows.
    auto db = open_store();
    insert_rows(db_path(), kRows);
    const struct {
        const char* bound;
        const char* as_minimum;  // matches, or nullptr when refused
        const char* as_maximum;
    } cases[] = {
        {"100", "ACIJ", "BEGH"},      {"$100", "ACIJ", "BEGH"},   {" 100 ", "ACIJ", "BEGH"},
        {"1,000", "CIJ", "ABEGH"},    {"$1 200.00", "CIJ", "ABCEGHIJ"}, {"+99.99", "ABCIJ", "BEGH"},
        {"-5", "ABCEGHIJ", ""},       {"1e2", "ACIJ", "BEGH"},    {"abc", nullptr, nullptr},
        {"1.2.3", nullptr, nullptr},  {"$", nullptr, nullptr},    {"12abc", nullptr, nullptr},
        {"inf", nullptr, nullptr},    {"0x10", nullptr, nullptr}, {"1e999", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        for (const auto bound : {AmountBoundError::Bound::min_total, AmountBoundError::Bound::max_total}) {
            const bool minimum = bound == AmountBoundError::Bound::min_total;
            SCOPED_TRACE(std::string(minimum ? "min_total " : "max_total ") + '"' + c.bound + '"');
            DocumentFilters filters;
            (minimum ? filters.min_total : filters.max_total) = c.bound;
            const char* expected = minimum ? c.as_minimum : c.as_maximum;
            // An accepted bound is checked on the keyed page. A refused one is checked on the
            // typed page below.
            if (expected) {
                EXPECT_EQ(matched(db->get_paginated_documents(filters, 1, 100)), expected);
                continue;
            }
            // If the call returns without throwing AmountBoundError, the case fails. Any other
            // exception type escapes the test.
            try {
                (void)db->get_paginated_records(filters, 1, 100);
                ADD_FAILURE() << "no error";
            } catch (const AmountBoundError& e) {
                EXPECT_EQ(e.bound(), bound);
                EXPECT_EQ(e.text(), c.bound);
                // The same label is passed for both bounds, so the message is built from the label
                // given and the raw bound text, whichever field was refused.
                EXPECT_EQ(e.message_for("Min Total"), std::string("Min Total must be a number, not \"") + c.bound + '"');
            }
        }
    }
}

TEST_F(StoreTest, PagesNewestFirstWithPaginationNumbers)
{
    auto db = open_store();
    std::vector<Row> rows;
    std::vector<std::string> numbers;
    // This vector is complete before any Row takes c_str from it, so those pointers stay valid.
    for (int i = 0; i < 25; ++i)
        numbers.push_back("N" + std::to_string(100 + i));
    for (const auto& n : numbers)
        rows.push_back({n.c_str(), "doc", "Other", "2024-01-01", "", "", "", ""});
    insert_rows(db_path(), rows);

    // N124 was inserted last and has the latest created_at, so it heads page 1, and N113 is the
    // twelfth row.
    const auto first = db->get_paginated_documents({}, 1, 12);
    ASSERT_EQ(first["data"].size(), 12u);
    EXPECT_EQ(first["data"][0]["control_number"], "N124");
    EXPECT_EQ(first["data"][11]["control_number"], "N113");
    // Comparing the dump also checks key order, which ordered_json keeps. totalPages is 25 / 12
    // rounded up, which is 3.
    EXPECT_EQ(first["pagination"].dump(),
              R"({"currentPage":1,"itemsPerPage":12,"totalItems":25,"totalPages":3,"hasNextPage":true,)"
              R"("hasPreviousPage":false})");
    const auto keys = first["data"][0];
    // Each keyed row has twelve fields, with id first, and data comes before pagination at the top
    // level.
    EXPECT_EQ(std::distance(keys.begin(), keys.end()), 12);
    EXPECT_EQ(keys.begin().key(), "id");
    EXPECT_EQ(first.begin().key(), "data");

    // Page 3 starts at offset 24, the single row left, which is the oldest one, N100.
    const auto third = db->get_paginated_documents({}, 3, 12);
    ASSERT_EQ(third["data"].size(), 1u);
    EXPECT_EQ(third["data"][0]["control_number"], "N100");
    EXPECT_FALSE(third["pagination"]["hasNextPage"]);

    // A page past the end is empty, but it still reports a previous page.
    const auto fourth = db->get_paginated_documents({}, 4, 12);
    EXPECT_TRUE(fourth["data"].empty());
    EXPECT_FALSE(fourth["pagination"]["hasNextPage"]);
    EXPECT_TRUE(fourth["pagination"]["hasPreviousPage"]);

    // Page 0 is served as the first page's rows, yet it echoes currentPage 0 and says there is no
    // previous page. A negative page number likewise returns a full first page.
    const auto zero = db->get_paginated_documents({}, 0, 12);
    EXPECT_EQ(zero["data"][0]["control_number"], "N124");
    EXPECT_EQ(zero["pagination"]["currentPage"], 0);
    EXPECT_FALSE(zero["pagination"]["hasPreviousPage"]);
    EXPECT_EQ(db->get_paginated_documents({}, -7, 12)["data"].size(), 12u);
}

TEST_F(StoreTest, PagingEdgesNeitherDivideByZeroNorOverflow)
{
    auto db = open_store();
    // Defaults with no rows give totalPages 0, not a division by a zero count.
    const auto empty = db->get_paginated_documents();
    EXPECT_TRUE(empty["data"].empty());
    EXPECT_EQ(empty["pagination"]["totalPages"], 0);
    EXPECT_FALSE(empty["pagination"]["hasNextPage"]);

    insert_rows(db_path(), {kRows.begin(), kRows.begin() + 3});
    // A page size of zero or less is refused with std::invalid_argument rather than giving an
    // empty page.
    EXPECT_THROW(db->get_paginated_documents({}, 1, 0), std::invalid_argument);
    EXPECT_THROW(db->get_paginated_documents({}, 1, -1), std::invalid_argument);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // page times size would overflow int64. The result is still an empty page, and three rows fit
    // in one page of that size.
    const auto far = db->get_paginated_documents({}, kMax, kMax);
    EXPECT_TRUE(far["data"].empty());
    EXPECT_EQ(far["pagination"]["totalPages"], 1);
    // The lowest int64 page is served as the first page, giving 2 rows for a size of 2.
    EXPECT_EQ(db->get_paginated_documents({}, std::numeric_limits<std::int64_t>::min(), 2)["data"].size(), 2u);
    // kMax / 2 times 3 also passes the int64 range and must give an empty page.
    EXPECT_EQ(db->get_paginated_documents({}, kMax / 2, 3)["data"].size(), 0u);
}

TEST_F(StoreTest, KeyedRecordsTurnIntoRecordsByNameOrNotAtAll)
{
    auto db = open_store();
    // D is inserted after A, so it is newer and comes first in data.
    insert_rows(db_path(), {kRows[0], kRows[3]});
    auto page = db->get_paginated_documents();
    ASSERT_EQ(page["data"].size(), 2u);
    const auto delta = document_record_from_keyed(page["data"][0]);
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->control_number, "D");
    EXPECT_EQ(delta->name, "Delta 100%");
    EXPECT_EQ(delta->id, db->get_document_by_control_number("D")->id);
    EXPECT_FALSE(delta->summary);  // null stays absent
    EXPECT_FALSE(delta->vendor);
    const auto alpha = document_record_from_keyed(page["data"][1]);
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->total_amount, "$150.00");
    EXPECT_EQ(alpha->vendor, "Acme");
    EXPECT_EQ(alpha->created_at, db->get_document_by_control_number("A")->created_at);

    // A missing key is refused even for a field that may be null, so absence is not the same as a
    // null value.
    auto missing = page["data"][1];
    missing.erase("vendor");
    EXPECT_FALSE(document_record_from_keyed(missing));
    auto wrong_kind = page["data"][1];
    // A number where text is expected is refused, and so is an array instead of an object.
    wrong_kind["name"] = 7;
    EXPECT_FALSE(document_record_from_keyed(wrong_kind));
    EXPECT_FALSE(document_record_from_keyed(nlohmann::ordered_json::array()));
}

// The list readers (the View tab's batches, the Search tab's page) against the plain readers: the same
// rows in the same order, every field alike, NULLs, empty texts, bytes past ASCII and a NUL included.
TEST_F(StoreTest, ListReadersGiveThePlainRecordsFieldForField)
{
    auto db = open_store();
    std::vector<Row> rows = kRows;
    // The explicit length keeps the embedded NUL, so the summary holds 8 bytes. The rows also mix
    // non-ASCII text, empty text and NULL.
    rows.push_back({"K", "Straße Müller", "Other", "2024-01-01", std::string("line\0two", 8), "", std::nullopt, "é"});
    rows.push_back({"L", "日本語の請求書", "Invoice", "2024-04-01", "€ 12", std::nullopt, "", std::nullopt});
    insert_rows(db_path(), rows);
    {
        // A value of another storage class than the column's (a hand-edited file): read as its bytes.
        SQLite::Database raw(db_path(), SQLite::OPEN_READWRITE);
        raw.exec("UPDATE documents SET summary = x'00ff41', document_type = NULL WHERE control_number = 'E'");
    }
    // std::tie over every field lets one == compare whole records, with optionals and strings
    // compared by value.
    const auto fields_of = [](const DocumentRecord& r) {
        return std::tie(r.id, r.name, r.control_number, r.category, r.date, r.file_path, r.summary, r.document_type,
                        r.created_at, r.tags, r.total_amount, r.vendor);
    };
    // ASSERT_EQ inside the lambda leaves only the lambda, so a size mismatch skips the row loop
    // and the test goes on.
    const auto expect_same = [&](const std::vector<DocumentRecord>& listed, const std::vector<DocumentRecord>& plain,
                                 const std::string& what) {
        ASSERT_EQ(listed.size(), plain.size()) << what;
        for (std::size_t i = 0; i < plain.size(); ++i)
            EXPECT_TRUE(fields_of(listed[i]) == fields_of(plain[i])) << what << ", row " << i << ": "
                                                                        << listed[i].control_number << " for "
                                                                        << plain[i].control_number;
    };

    const std::vector<DocumentRecord> all = db->get_all_documents();
    ASSERT_EQ(all.size(), rows.size());
    const std::int64_t last = db->count_documents().last_id;
    expect_same(db->get_documents_after(0, last, 100).records(), all, "one batch");
    // Batches continue after the id they are given, up to the listing's last id.
    DocumentRows batches;
    // Each following batch starts after the id of the last record gathered so far, and the loop
    // ends on the first empty batch. Ten batches of at most three cover the twelve rows.
    for (DocumentRows next = db->get_documents_after(0, last, 3); !next.empty();
         next = db->get_documents_after(batches.id(batches.size() - 1), last, 3))
        batches.append(std::move(next));
    expect_same(batches.records(), all, "batches of 3");
    // The start id is excluded and the end id included: after all[1] through all[5] gives all[2]
    // to all[5].
    expect_same(db->get_documents_after(all[1].id, all[5].id, 100).records(), {all.begin() + 2, all.begin() + 6},
                "a range");
    // The optional category restricts the batch the same way get_documents_by_category does.
    expect_same(db->get_documents_after(0, last, 100, std::string("Other")).records(),
                db->get_documents_by_category("Other"), "a category");

    // The typed page against the keyed page, for the filters the page can run by, page by page.
    const std::pair<const char*, DocumentFilters> kFilters[] = {
        {"no filter", {}},
        {"a category", {.category = "Other"}},
        {"a short term", {.search_term = "e"}},
        {"an indexed term", {.search_term = "lta"}},
        {"non-ASCII", {.search_term = "Müll"}},
        {"tags", {.tags = "red"}},
    };
    for (const auto& [label, filters] : kFilters) {
        // Twelve rows in pages of four: page 4 is empty with no filter and must be empty on both
        // sides.
        for (std::int64_t page = 1; page <= 4; ++page) {
            const auto keyed = db->get_paginated_documents(filters, page, 4);
            std::vector<DocumentRecord> plain;
            for (const auto& row : keyed["data"])
                plain.push_back(document_record_from_keyed(row).value());
            const DocumentDatabase::RecordPage typed = db->get_paginated_records(filters, page, 4);
            expect_same(typed.documents.records(), plain, std::string(label) + ", page " + std::to_string(page));
            EXPECT_EQ(typed.total_items, keyed["pagination"]["totalItems"].get<std::int64_t>()) << label;
        }
    }
}

TEST_F(StoreTest, ATagsFilterPastTheEnginesLimitsStillSelects)
{
    auto store = open_store();
    ASSERT_TRUE(store->add_document("Red", "DOC-1", "Invoice", "2024-01-01", source_file("r.pdf").string(), {.tags = "red"}));
    ASSERT_TRUE(store->add_document("Both", "DOC-2", "Invoice", "2024-01-01", source_file("b.pdf").string(),
                                    {.tags = "red, blue"}));
    // More pieces than the engine takes bound values (32,766), and far deeper than its expressions (1,000).
    std::string tags = "red,blue";
    for (int i = 0; i < 40000; ++i)
        tags += ",piece" + std::to_string(i);
    // Match-any keeps both documents through red. Match-all keeps neither, since no document holds
    // every piece.
    EXPECT_EQ(store->get_paginated_documents({.tags = tags})["data"].size(), 2u);
    EXPECT_EQ(store->get_paginated_documents({.tags = tags, .match_all_tags = "1"})["data"].size(), 0u);
    // Past the plain form's size the same rules hold: contained text, any or all.
    std::string only_red_and_blue = "red,blue";
    for (int i = 0; i < 100; ++i)
        only_red_and_blue += ",re,lu";
    EXPECT_EQ(store->get_paginated_documents({.tags = only_red_and_blue, .match_all_tags = "true"})["data"].size(), 1u);
}

namespace {

// Texts that tell an index's case folding and wildcard handling from LIKE's: ASCII letters match in
// any case, every other character only as itself ("Ü" is not "ü", the Kelvin sign is not "K").
const std::vector<Row> kTextRows = {
    {"T01", "Straße Müller", "Other", "2024-01-01", "Brief an MÜLLER", "red, blue", "1", "müller gmbh"},
    {"T02", "ABCdef report", "Other", "2024-01-01", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"T03", "abcDEF copy", "Other", "2024-01-01", "s", "", "", "Ünïcode"},
    {"T04", "Invoice 100% paid", "Invoice", "2024-01-01", "100_200 lines", "tax", "", ""},
    {"T05", "\xe2\x84\xaa" "elvin scale", "Other", "2024-01-01", "s", "", "", ""},
    {"T06", "kelvin again", "Other", "2024-01-01", "a \"quoted\" word", "", "", ""},
    {"T07", "\xf0\x9f\x93\x84 scan", "Other", "2024-01-01", "s", "x", "", "Shop & Co"},
    {"T08", "Red Blue", "Other", "2024-01-01", "s", "RED, BLUE", "", ""},
};

// The order matches the page's: newest created_at first, with ties broken by the higher id.
std::vector<std::string> numbers_of(SQLite::Database& db, const DocumentQuery& query)
{
    SQLite::Statement select(db, "SELECT control_number FROM documents" + query.where +
                                     " ORDER BY created_at DESC, id DESC");
    // Binds the values the query's WHERE text refers to.
    bind_query_values(select, query);
    std::vector<std::string> numbers;
    while (select.executeStep())
        numbers.push_back(select.getColumn(0).getString());
    return numbers;
}

class TextIndexTest : public StoreTest, public ::testing::WithParamInterface<const char*> {};

}  // namespace

TEST_P(TextIndexTest, GivesExactlyTheScansMatchesInItsOrder)
{
    auto store = open_store();
    std::vector<Row> rows = kTextRows;
    std::vector<std::string> filler;
    // 200 filler rows give the index enough rows to be worth driving by, and none of them should
    // match any term but "zzzz" and its parts.
    for (int i = 0; i < 200; ++i)
        filler.push_back("F" + std::to_string(i));
    for (const std::string& n : filler)
        rows.push_back({n.c_str(), "zzzz", "Other", "2024-01-01", "zzzz", "zzzz", "", "zzzz"});
    insert_rows(db_path(), rows);
    // The same texts again, created at the same times as the first two: equal times go by id.
    std::vector<Row> again(kTextRows.begin(), kTextRows.begin() + 2);
    // Only the control numbers change, since that column must be unique. The texts stay the same,
    // so both copies match the same terms.
    again[0].control_number = "T21";
    again[1].control_number = "T22";
    insert_rows(db_path(), again);

    SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
    const DocumentFilters filters{.search_term = GetParam()};
    // The default build uses no index and serves as the reference list, order included.
    const auto scanned = numbers_of(db, build_document_query(filters));
    EXPECT_EQ(numbers_of(db, build_document_query(filters, TextIndexUse::Drive)), scanned);
    EXPECT_EQ(numbers_of(db, build_document_query(filters, TextIndexUse::Check)), scanned);
    // Counted in stretches of the ids, each with its share of the index's matches: every match once.
    const std::int64_t last_id = db.execAndGet("SELECT MAX(id) FROM documents").getInt64();
    // The fixed counts apply to every term. The count below runs over ids 1 through last_id with
    // named id bounds.
    ParallelCount counter(db_path(), 3, 1000);
    for (const TextIndexUse use : {TextIndexUse::None, TextIndexUse::Drive, TextIndexUse::Check})
        EXPECT_EQ(counter.count(build_document_query(filters, use, IdBounds::Named), 1, last_id),
                  static_cast<std::int64_t>(scanned.size()));
    // And the store's own page, whichever way it takes, in the same order.
    std::vector<std::string> paged;
    // A page size of 1000 holds all 210 rows, so the whole match list is compared.
    for (const auto& record : store->get_paginated_records(filters, 1, 1000).documents)
        paged.push_back(record.control_number);
    EXPECT_EQ(paged, scanned);
    // A page of three must still report the full number of matches.
    EXPECT_EQ(store->get_paginated_documents(filters, 1, 3)["pagination"]["totalItems"], scanned.size());
}

// Terms cover case variants, % and _ as wildcards, quotes, lone multibyte characters, one- and
// two-letter terms, and an invalid UTF-8 sequence. Names use the index because the terms are not
// valid test names.
INSTANTIATE_TEST_SUITE_P(
    Terms, TextIndexTest,
    ::testing::Values("müller", "MÜLLER", "Müller", "MüLLER", "straße", "abcdef", "ABC", "bcd", "ab", "c%e",
                      "100%", "100_2", "0_2", "0%pa", "%", "_", "__", "___", "\"quoted\"", "\"", "\xf0\x9f\x93\x84 s",
                      "\xf0\x9f\x93\x84", "kelvin", "KELVIN", "\xe2\x84\xaa" "elvin", "elvin", "e%v%n", "ünï", "ÜNÏ",
                      "red, b", "d b", "& co", "zzzz", "xyz", "a", "in", "Ab_d%f r", "\xff\xfe bad utf-8"),
    [](const auto& info) { return "Term" + std::to_string(info.index); });

TEST_F(StoreTest, TheSearchIndexIsBuiltForOlderFilesAndKeptByEveryWriter)
{
    // A file of an older version: the table, its rows, no index.
    std::filesystem::create_directories(db_path().parent_path());
    {
        // The table is created with the same columns, but no index or triggers exist yet.
        SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, name TEXT NOT NULL, control_number TEXT UNIQUE NOT "
                "NULL, category TEXT NOT NULL, date TEXT NOT NULL, file_path TEXT NOT NULL, summary TEXT, document_type "
                "TEXT DEFAULT 'image', created_at TEXT NOT NULL, tags TEXT, total_amount TEXT, vendor TEXT)");
    }
    std::vector<Row> rows;
    std::vector<std::string> numbers;
    for (int i = 0; i < 40; ++i)
        numbers.push_back("N" + std::to_string(i));
    for (const std::string& n : numbers)
        rows.push_back({n.c_str(), "plain", "Other", "2024-01-01", "s", "", "", ""});
    rows[7].name = "Quarterly statement";
    // The file now exists, so insert_rows can open it without OPEN_CREATE.
    insert_rows(db_path(), rows);

    // Opening the store over the older file must build the index for rows already there.
    auto store = open_store();
    const auto found = [&](const char* term) {
        std::string text;
        for (const auto& record : store->get_paginated_records({.search_term = term}, 1, 100).documents)
            text += record.control_number + " ";
        return text;
    };
    EXPECT_EQ(found("quarterly"), "N7 ");

    // Another writer that knows nothing of the index: the file's triggers keep it.
    {
        // This plain connection writes directly to the table. Only triggers stored in the file can
        // update the index.
        SQLite::Database other(db_path().string(), SQLite::OPEN_READWRITE);
        other.exec("INSERT INTO documents (name, control_number, category, date, file_path, created_at, vendor) "
                   "VALUES ('x', 'N100', 'Other', '2024-01-01', 'f', '2024-06-01T00:00:00', 'Northwind Traders')");
        other.exec("UPDATE documents SET tags = 'annual review' WHERE control_number = 'N3'");
        // Renaming N7 removes its old text from the index, so "quarterly" then finds nothing.
        other.exec("UPDATE documents SET name = 'plain' WHERE control_number = 'N7'");
        // N5 is deleted here, and its index entries must go with it.
        other.exec("DELETE FROM documents WHERE control_number = 'N5'");
        other.exec("UPDATE documents SET summary = 'gone soon' WHERE control_number = 'N6'");
    }
    EXPECT_EQ(found("northwind"), "N100 ");
    EXPECT_EQ(found("annual"), "N3 ");
    EXPECT_EQ(found("quarterly"), "");
    EXPECT_EQ(found("gone soon"), "N6 ");
    // The store's own writes.
    ASSERT_TRUE(store->add_document("Harbour lease", "N200", "Contract", "2024-01-01", source_file("h.pdf").string()));
    ASSERT_TRUE(store->update_document_tags(std::nullopt, std::string("N1"), "harbour"));
    EXPECT_EQ(found("harbour"), "N200 N1 ");

    // A file where a piece of it went missing is given all of it anew at its next opening.
    {
        SQLite::Database other(db_path().string(), SQLite::OPEN_READWRITE);
        // Without this trigger, the following update is not carried into the index.
        other.exec("DROP TRIGGER documents_text_update");
        other.exec("UPDATE documents SET vendor = 'Contoso' WHERE control_number = 'N2'");
    }
    // Reopening the store rebuilds the whole index, which recovers the missed update to N2.
    store = open_store();
    EXPECT_EQ(found("contoso"), "N2 ");
    {
        SQLite::Database other(db_path().string(), SQLite::OPEN_READWRITE);
        // This later raw update is found, so reopening also restored the dropped trigger.
        other.exec("UPDATE documents SET vendor = 'Fabrikam' WHERE control_number = 'N4'");
    }
    EXPECT_EQ(found("fabrikam"), "N4 ");
}
