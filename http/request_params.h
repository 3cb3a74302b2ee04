#pragma once
// Request parameters as the program's servers read them from a raw target's query.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace http {

bool is_digits(std::string_view text);
// A digit text as a whole number; none when it does not fit.
std::optional<std::int64_t> parse_id(std::string_view digits);
// A decimal whole number with an optional sign, blanks around it allowed; throws std::invalid_argument
// when it is no such number, std::out_of_range when it does not fit.
std::int64_t parse_whole_number(const std::string& text);

// "+" is a blank, percent escapes are UTF-8 (bad bytes replaced); an empty value counts as absent and of
// a repeated parameter the first value counts.
std::unordered_map<std::string, std::string> parse_form_query(const std::string& query);

// The part of a raw target after its first "?" (empty when there is none).
std::string query_of(const std::string& target);

}  // namespace http
