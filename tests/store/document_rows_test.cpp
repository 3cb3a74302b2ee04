#include "store/document_rows.h"

#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

namespace {

auto fields_of(const DocumentRecord& r)
{
    return std::tie(r.id, r.name, r.control_number, r.category, r.date, r.file_path, r.summary, r.document_type,
                    r.created_at, r.tags, r.total_amount, r.vendor);
}

void expect_same(const std::vector<DocumentRecord>& actual, const std::vector<DocumentRecord>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(fields_of(actual[i]) == fields_of(expected[i])) << "row " << i << ", " << expected[i].control_number;
}

// Rows of every shape: NULL and empty optional fields, bytes that are not plain text, a field longer
// than a block, and enough rows for many blocks.
std::vector<DocumentRecord> sample_records()
{
    std::vector<DocumentRecord> records;
    DocumentRecord full{7, "Straße Müller", "CN-1", "Invoice", "2024-01-01", "/data/a.pdf", "summary",
                        "pdf", "2024-01-01T10:00:00.5", "red, blue", "$1,200", "Acme"};
    records.push_back(full);
    DocumentRecord nulls{8, "", "CN-2", "", "", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt,
                         std::nullopt};
    records.push_back(nulls);
    DocumentRecord empties = nulls;
    empties.id = 9;
    empties.control_number = "CN-3";
    empties.summary = empties.document_type = empties.tags = empties.total_amount = empties.vendor = "";
    records.push_back(empties);
    DocumentRecord odd = full;
    odd.id = 10;
    odd.control_number = "CN-4";
    odd.summary = std::string("before\0after", 12);
    odd.vendor = std::string(3 << 20, 'v');  // three times the largest block
    records.push_back(odd);
    for (int i = 0; i < 20000; ++i) {
        DocumentRecord r = full;
        r.id = 100 + i;
        r.control_number = "N" + std::to_string(i);
        r.summary = std::string(static_cast<std::size_t>(i % 300), 's');
        if (i % 3 == 0)
            r.tags.reset();
        records.push_back(r);
    }
    return records;
}

}  // namespace

TEST(DocumentRows, KeepEveryFieldOfEveryRowThroughBlocksAndJoins)
{
    const std::vector<DocumentRecord> records = sample_records();
    const DocumentRows whole(records);
    expect_same(whole.records(), records);

    // A list read in pieces, as the View tab's batches arrive, with single rows in between: each piece
    // joins the end in order, and the rows already held stay as they were.
    DocumentRows joined;
    std::vector<DocumentRecord> expected;
    std::size_t next = 0;
    for (std::size_t size = 1; next < records.size(); size *= 3) {
        DocumentRows piece;
        for (; next < records.size() && piece.size() < size; ++next) {
            piece.append(records[next]);
            expected.push_back(records[next]);
        }
        joined.append(std::move(piece));
        EXPECT_TRUE(piece.empty());
        joined.append(records[size % records.size()]);
        expected.push_back(records[size % records.size()]);
    }
    expect_same(joined.records(), expected);
    std::vector<DocumentRecord> walked;
    for (const DocumentRecord& record : joined)
        walked.push_back(record);
    expect_same(walked, expected);
}
