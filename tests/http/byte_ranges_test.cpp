// The Range header's reading, against RFC 7233's examples (a 10000-byte file) and the edges where the
// server answers the whole file or 416.
#include "http/byte_ranges.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using Kind = http::RangeAnswer::Kind;
using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // first and last byte, inclusive

// One row: label names the instance, header is the Range value, size is the file's length, and
// spans holds the expected inclusive byte pairs, empty in every row whose kind is not Partial.
struct RangeCase {
    const char* label;
    std::string header;
    std::uint64_t size;
    Kind kind;
    Spans spans;
};

// gtest calls this to print a parameter, so a failing case shows its label rather than the
// struct's raw bytes.
void PrintTo(const RangeCase& c, std::ostream* out)
{
    *out << c.label;
}

// The comma goes before every range but the first; for a count of 3 this gives
// "bytes=0-0,1-1,2-2".
std::string ranges_of_one_byte(int count)
{
    std::string header = "bytes=";
    for (int i = 0; i < count; ++i)
        header += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
    return header;
}

class ByteRangesTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ByteRangesTest, AnswersTheHeader)
{
    const RangeCase& c = GetParam();
    const http::RangeAnswer answer = http::answer_range(c.header, c.size);
    EXPECT_EQ(answer.kind, c.kind);
    Spans spans;
    // Each answered range holds its first byte and length; the last byte is first + length - 1, so
    // first 9500 and length 500 give 9999.
    for (const http::ByteRange& range : answer.ranges)
        spans.emplace_back(range.first, range.first + range.length - 1);
    // Spans are compared in order, so the answer keeps the header's order and leaves overlapping
    // ranges unmerged, as second_500_overlapping shows.
    EXPECT_EQ(spans, c.spans);
}

// Partial gives ranges clipped to the file's end; Unsatisfiable is chosen when no range starts
// inside the file, also for any range on an empty file; Whole is chosen for an unreadable header
// or more than ten ranges. One malformed range spoils the whole header, while a range starting
// past the end is only dropped.
INSTANTIATE_TEST_SUITE_P(
    Rfc7233AndEdges, ByteRangesTest,
    ::testing::Values(
        RangeCase{"first_500", "bytes=0-499", 10000, Kind::Partial, {{0, 499}}},
        RangeCase{"second_500", "bytes=500-999", 10000, Kind::Partial, {{500, 999}}},
        RangeCase{"final_500_as_suffix", "bytes=-500", 10000, Kind::Partial, {{9500, 9999}}},
        RangeCase{"final_500_open_end", "bytes=9500-", 10000, Kind::Partial, {{9500, 9999}}},
        RangeCase{"first_and_last_byte", "bytes=0-0,-1", 10000, Kind::Partial, {{0, 0}, {9999, 9999}}},
        RangeCase{"second_500_split", "bytes=500-600,601-999", 10000, Kind::Partial, {{500, 600}, {601, 999}}},
        RangeCase{"second_500_overlapping", "bytes=500-700,601-999", 10000, Kind::Partial, {{500, 700}, {601, 999}}},
        RangeCase{"end_past_the_file", "bytes=9000-20000", 10000, Kind::Partial, {{9000, 9999}}},
        RangeCase{"suffix_longer_than_the_file", "bytes=-20000", 10000, Kind::Partial, {{0, 9999}}},
        RangeCase{"unit_in_capitals", "Bytes=0-9", 10000, Kind::Partial, {{0, 9}}},
        RangeCase{"blanks_and_empty_elements", "bytes=0-9 , ,\t20-29,", 10000, Kind::Partial, {{0, 9}, {20, 29}}},
        RangeCase{"one_range_past_the_end_dropped", "bytes=10000-10005,0-1", 10000, Kind::Partial, {{0, 1}}},
        RangeCase{"start_at_the_end", "bytes=10000-", 10000, Kind::Unsatisfiable, {}},
        RangeCase{"zero_suffix", "bytes=-0", 10000, Kind::Unsatisfiable, {}},
        RangeCase{"empty_file", "bytes=0-0", 0, Kind::Unsatisfiable, {}},
        RangeCase{"suffix_of_an_empty_file", "bytes=-5", 0, Kind::Unsatisfiable, {}},
        RangeCase{"ten_ranges", ranges_of_one_byte(10), 10000, Kind::Partial,
                  {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}}},
        RangeCase{"eleven_ranges", ranges_of_one_byte(11), 10000, Kind::Whole, {}},
        RangeCase{"end_before_start", "bytes=500-400", 10000, Kind::Whole, {}},
        RangeCase{"one_bad_range_spoils_all", "bytes=0-9,20-10", 10000, Kind::Whole, {}},
        RangeCase{"no_numbers", "bytes=-", 10000, Kind::Whole, {}},
        RangeCase{"no_ranges", "bytes=", 10000, Kind::Whole, {}},
        RangeCase{"no_dash", "bytes=12", 10000, Kind::Whole, {}},
        RangeCase{"blank_inside_a_range", "bytes=0 - 9", 10000, Kind::Whole, {}},
        RangeCase{"signed_number", "bytes=+0-9", 10000, Kind::Whole, {}},
        RangeCase{"number_too_large", "bytes=0-99999999999999999999", 10000, Kind::Whole, {}},
        RangeCase{"other_unit", "items=0-9", 10000, Kind::Whole, {}},
        RangeCase{"blank_before_the_equals", "bytes =0-9", 10000, Kind::Whole, {}},
        RangeCase{"not_a_range_header", "", 10000, Kind::Whole, {}}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.label); });

}  // namespace
