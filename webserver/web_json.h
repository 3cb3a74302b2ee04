#pragma once
// JSON answers and request-parameter parsing of the web server's routes.
#include "webserver/http/http_reply.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web_json {

// The bytes as UTF-8, bad sequences replaced.
std::string valid_utf8(const std::string& bytes);
// Compact, ASCII only (bad UTF-8 replaced).
std::string json_text(const nlohmann::ordered_json& data);
// A JSON answer; every JSON answer allows any origin.
http::Reply json_reply(const nlohmann::ordered_json& data, int status = 200);
// {"success": false, "error": error}
http::Reply json_failure(const std::string& error, int status);

bool is_digits(std::string_view text);
// A digit text as a whole number; none when it does not fit (no document has such an id).
std::optional<std::int64_t> parse_id(std::string_view digits);
// A decimal whole number with an optional sign, blanks around it allowed; throws std::invalid_argument
// or std::out_of_range.
std::int64_t parse_whole_number(const std::string& text);

// "+" is a blank, percent escapes are UTF-8 (bad bytes replaced); an empty value counts as absent and of
// a repeated parameter the first value counts.
std::unordered_map<std::string, std::string> parse_form_query(const std::string& query);

}  // namespace web_json
