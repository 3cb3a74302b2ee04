#include "http/byte_ranges.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace http {
namespace {

// One element of the list: "first-last", "first-" or "-suffix" (a missing number is nullopt).
struct AskedRange {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Digits only, and a value that fits: "" is nullopt, anything else that is not a number fails.
bool read_number(std::string_view digits, std::optional<std::uint64_t>& value)
{
    if (digits.empty())
        return true;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size())
        return false;
    value = number;
    return true;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20))
            return false;
    return true;
}

// `bytes=` and a comma-separated list of ranges, blanks around the commas and empty elements allowed.
// A range whose end lies before its start makes the whole header unreadable.
std::optional<std::vector<AskedRange>> parse(std::string_view header)
{
    const std::size_t equals = header.find('=');
    if (equals == std::string_view::npos || !equal_ignoring_case(header.substr(0, equals), "bytes"))
        return std::nullopt;
    std::vector<AskedRange> asked;
    std::string_view rest = header.substr(equals + 1);
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view element = trimmed(rest.substr(0, comma));
        if (!element.empty()) {
            const std::size_t dash = element.find('-');
            if (dash == std::string_view::npos)
                return std::nullopt;
            AskedRange range;
            if (!read_number(element.substr(0, dash), range.first) ||
                !read_number(element.substr(dash + 1), range.last))
                return std::nullopt;
            if (!range.first && !range.last)
                return std::nullopt;  // "-": no range at all
            if (range.first && range.last && *range.last < *range.first)
                return std::nullopt;
            asked.push_back(range);
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return asked;
}

}  // namespace

RangeAnswer answer_range(const std::string& range_header, std::uint64_t size, std::size_t max_ranges)
{
    const std::optional<std::vector<AskedRange>> asked = parse(range_header);
    if (!asked || asked->empty() || asked->size() > max_ranges)
        return {};
    RangeAnswer answer;
    for (const AskedRange& wanted : *asked) {
        ByteRange range;
        if (!wanted.first) {
            // The last `*wanted.last` bytes; all of them when the file is shorter.
            if (*wanted.last == 0 || size == 0)
                continue;
            range.length = std::min(*wanted.last, size);
            range.first = size - range.length;
        } else {
            if (*wanted.first >= size)
                continue;
            const std::uint64_t end = wanted.last ? std::min(*wanted.last, size - 1) : size - 1;
            range.first = *wanted.first;
            range.length = end - range.first + 1;
        }
        answer.ranges.push_back(range);
    }
    answer.kind = answer.ranges.empty() ? RangeAnswer::Kind::Unsatisfiable : RangeAnswer::Kind::Partial;
    return answer;
}

}  // namespace http
