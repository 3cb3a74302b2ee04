#pragma once
// What a Range header asks of a file of a known size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace http {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

struct [[nodiscard]] RangeAnswer {
    enum class Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::vector<ByteRange> ranges;  // Partial: the satisfiable ranges, in the order asked
};

// A header that cannot be read, or that asks for more than `max_ranges` ranges, is answered with the
// whole file (a few hundred small ranges would multiply the answer's size); ranges that start past the
// end are dropped, and when none is left the answer is Unsatisfiable (416).
RangeAnswer answer_range(const std::string& range_header, std::uint64_t size, std::size_t max_ranges = 10);

}  // namespace http
