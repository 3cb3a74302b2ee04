#include "store_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <limits>

namespace {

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
    SQLite::Database db(db_file, SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db,
                             "INSERT INTO documents (control_number, name, category, date, file_path, summary, "
                             "document_type, created_at, tags, total_amount, vendor) VALUES (?, ?, ?, ?, 'f', ?, "
                             "'image', ?, ?, ?, ?)");
    int n = 0;
    for (const auto& row : rows) {
        insert.bind(1, row.control_number);
        insert.bind(2, row.name);
        insert.bind(3, row.category);
        insert.bind(4, row.date);
        bind_optional(insert, 5, row.summary);
        char created[48];
        std::snprintf(created, sizeof created, "2024-05-01T10:%02d:%02d.000001", n / 60, n % 60);
        insert.bind(6, created);
        bind_optional(insert, 7, row.tags);
        bind_optional(insert, 8, row.total_amount);
        bind_optional(insert, 9, row.vendor);
        insert.exec();
        insert.reset();
        ++n;
    }
    transaction.commit();
}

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
    const auto page = db->get_paginated_documents(GetParam().filters, 1, 100);
    EXPECT_EQ(matched(page), GetParam().expected);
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
        FilterCase{"BoundWithCurrencySignAsMinimumKeepsNothing", {.min_total = "$100"}, ""},
        FilterCase{"BoundWithCurrencySignAsMaximumKeepsEveryAmount", {.max_total = "$100"}, "ABCEGHIJ"},
        FilterCase{"QuoteInValueIsJustText", {.search_term = "'; DROP TABLE documents; --"}, ""},
        FilterCase{"FiltersCombineWithAnd", {.category = "Other", .tags = "blue,art"}, "EF"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(StoreTest, PagesNewestFirstWithPaginationNumbers)
{
    auto db = open_store();
    std::vector<Row> rows;
    std::vector<std::string> numbers;
    for (int i = 0; i < 25; ++i)
        numbers.push_back("N" + std::to_string(100 + i));
    for (const auto& n : numbers)
        rows.push_back({n.c_str(), "doc", "Other", "2024-01-01", "", "", "", ""});
    insert_rows(db_path(), rows);

    const auto first = db->get_paginated_documents({}, 1, 12);
    ASSERT_EQ(first["data"].size(), 12u);
    EXPECT_EQ(first["data"][0]["control_number"], "N124");
    EXPECT_EQ(first["data"][11]["control_number"], "N113");
    EXPECT_EQ(first["pagination"].dump(),
              R"({"currentPage":1,"itemsPerPage":12,"totalItems":25,"totalPages":3,"hasNextPage":true,)"
              R"("hasPreviousPage":false})");
    const auto keys = first["data"][0];
    EXPECT_EQ(std::distance(keys.begin(), keys.end()), 12);
    EXPECT_EQ(keys.begin().key(), "id");
    EXPECT_EQ(first.begin().key(), "data");

    const auto third = db->get_paginated_documents({}, 3, 12);
    ASSERT_EQ(third["data"].size(), 1u);
    EXPECT_EQ(third["data"][0]["control_number"], "N100");
    EXPECT_FALSE(third["pagination"]["hasNextPage"]);

    const auto fourth = db->get_paginated_documents({}, 4, 12);
    EXPECT_TRUE(fourth["data"].empty());
    EXPECT_FALSE(fourth["pagination"]["hasNextPage"]);
    EXPECT_TRUE(fourth["pagination"]["hasPreviousPage"]);

    const auto zero = db->get_paginated_documents({}, 0, 12);
    EXPECT_EQ(zero["data"][0]["control_number"], "N124");
    EXPECT_EQ(zero["pagination"]["currentPage"], 0);
    EXPECT_FALSE(zero["pagination"]["hasPreviousPage"]);
    EXPECT_EQ(db->get_paginated_documents({}, -7, 12)["data"].size(), 12u);
}

TEST_F(StoreTest, PagingEdgesNeitherDivideByZeroNorOverflow)
{
    auto db = open_store();
    const auto empty = db->get_paginated_documents();
    EXPECT_TRUE(empty["data"].empty());
    EXPECT_EQ(empty["pagination"]["totalPages"], 0);
    EXPECT_FALSE(empty["pagination"]["hasNextPage"]);

    insert_rows(db_path(), {kRows.begin(), kRows.begin() + 3});
    EXPECT_THROW(db->get_paginated_documents({}, 1, 0), std::invalid_argument);
    EXPECT_THROW(db->get_paginated_documents({}, 1, -1), std::invalid_argument);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const auto far = db->get_paginated_documents({}, kMax, kMax);
    EXPECT_TRUE(far["data"].empty());
    EXPECT_EQ(far["pagination"]["totalPages"], 1);
    EXPECT_EQ(db->get_paginated_documents({}, std::numeric_limits<std::int64_t>::min(), 2)["data"].size(), 2u);
    EXPECT_EQ(db->get_paginated_documents({}, kMax / 2, 3)["data"].size(), 0u);
}

TEST_F(StoreTest, KeyedRecordsTurnIntoRecordsByNameOrNotAtAll)
{
    auto db = open_store();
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

    auto missing = page["data"][1];
    missing.erase("vendor");
    EXPECT_FALSE(document_record_from_keyed(missing));
    auto wrong_kind = page["data"][1];
    wrong_kind["name"] = 7;
    EXPECT_FALSE(document_record_from_keyed(wrong_kind));
    EXPECT_FALSE(document_record_from_keyed(nlohmann::ordered_json::array()));
}
