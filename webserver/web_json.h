#pragma once
// JSON answers and request-parameter parsing of the web server's routes.
#include "http/http_reply.h"
#include "http/request_params.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace web_json {

// The bytes as UTF-8, bad sequences replaced.
std::string valid_utf8(const std::string& bytes);
// Compact, ASCII only (bad UTF-8 replaced).
std::string json_text(const nlohmann::ordered_json& data);
// A JSON answer; every JSON answer allows any origin.
http::Reply json_reply(const nlohmann::ordered_json& data, int status = 200);
// {"success": false, "error": error}
http::Reply json_failure(const std::string& error, int status);

// A failure's reason as an answer to a client may give it: where the failure carries the system's
// reason (its text names paths of this machine), that reason alone; else its text.
std::string failure_text(const std::exception& failure);

// The request-parameter readers live with the HTTP plumbing that the mock mail server shares.
using http::is_digits;
using http::parse_form_query;
using http::parse_id;
using http::parse_whole_number;

}  // namespace web_json
