/*
 * Turns a Range header into byte ranges of a `size`-byte body, clamped to its end; ranges starting
 * past the end are skipped, and none left means unsatisfiable.
 */
#include "webserver/http/byte_ranges.h"

#include <httplib.h>

namespace http {

RangeAnswer answer_range(const std::string& range_header, std::uint64_t size, std::size_t max_ranges)
{
    httplib::Ranges asked;
    // A header that does not parse, names no range or too many gives the default-constructed
    // answer.
    if (!httplib::detail::parse_range_header(range_header, asked) || asked.empty() || asked.size() > max_ranges)
        return {};
    RangeAnswer answer;
    for (const auto& [first, last] : asked) {
        if (first < 0 && last < 0)
            return {};  // "bytes=-": no range at all
        ByteRange range;
        if (first < 0) {
            // The last `last` bytes.
            const auto wanted = static_cast<std::uint64_t>(last);
            if (wanted == 0 || size == 0)
                continue;
            // Suffix ranges: on 1000 bytes, bytes=-300 gives first 700, length 300; bytes=-5000
            // gives the whole 1000.
            range.length = std::min(wanted, size);
            range.first = size - range.length;
        } else {
            const auto start = static_cast<std::uint64_t>(first);
            if (start >= size)
                continue;
            // bytes=900-2000 on 1000 bytes ends at 999, length 100.
            const std::uint64_t end = last < 0 ? size - 1 : std::min(static_cast<std::uint64_t>(last), size - 1);
            range.first = start;
            range.length = end - start + 1;
        }
        answer.ranges.push_back(range);
    }
    answer.kind = answer.ranges.empty() ? RangeAnswer::Kind::Unsatisfiable : RangeAnswer::Kind::Partial;
    return answer;
}

}  // namespace http
