/*
 * Reads numbers and form-encoded parameters from a request target. query_of cuts the query off the
 * raw target, parse_form_query splits it into decoded name and value pairs, and parse_whole_number
 * trims and checks the sign and digits before parse_id converts them.
 */
#include "http/request_params.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace http {

bool is_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> parse_id(std::string_view digits)
{
    std::int64_t value = 0;
    // An empty text, or one too large for 64 bits, comes back as none.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::int64_t parse_whole_number(const std::string& text)
{
    // Only spaces and tabs count as blanks.
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t");
    if (first == std::string::npos)
        throw std::invalid_argument("not a whole number: " + text);
    std::string_view digits(text.data() + first, last - first + 1);
    bool negative = false;
    // After the trim the view is never empty, so front() is safe here.
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (!is_digits(digits))
        throw std::invalid_argument("not a whole number: " + text);
    const std::optional<std::int64_t> value = parse_id(digits);
    if (!value)
        throw std::out_of_range("number out of range: " + text);
    // The magnitude must fit in int64 before the sign is applied, so the least accepted value is
    // -9223372036854775807.
    return negative ? -*value : *value;
}

std::unordered_map<std::string, std::string> parse_form_query(const std::string& query)
{
    const auto decode = [](std::string text) {
        // Plus signs are turned into blanks before percent-decoding, so "%2B" still decodes to a
        // literal "+".
        std::replace(text.begin(), text.end(), '+', ' ');
        const QByteArray bytes = QByteArray::fromPercentEncoding(QByteArray::fromStdString(text));
        return QString::fromUtf8(bytes).toStdString();
    };
    std::unordered_map<std::string, std::string> values;
    std::size_t start = 0;
    // Using <= also handles the last piece, including an empty one after a trailing '&'. For
    // "a=1&b=&c" this gives a→"1": b has an empty value and c has no '='.
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string piece = query.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        if (eq != std::string::npos) {
            std::string value = decode(piece.substr(eq + 1));
            if (!value.empty())
                values.try_emplace(decode(piece.substr(0, eq)), std::move(value));
        }
        start = end + 1;
    }
    return values;
}

std::string query_of(const std::string& target)
{
    const std::size_t mark = target.find('?');
    // Only the first '?' splits; any later one stays in the query.
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

}  // namespace http
