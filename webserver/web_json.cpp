/*
 * Turns ordered JSON into HTTP replies: json_failure builds its object and goes through
 * json_reply, which serialises with json_text and marks the reply as JSON for any origin;
 * failure_text picks which part of an exception a reply may quote.
 */
#include "webserver/web_json.h"

#include <QString>

#include <system_error>

using json = nlohmann::ordered_json;

namespace web_json {

std::string valid_utf8(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

std::string json_text(const json& data)
{
    return data.dump(-1, ' ', true, json::error_handler_t::replace);
}

http::Reply json_reply(const json& data, int status)
{
    http::Reply reply;
    reply.status = status;
    reply.content_type = "application/json";
    reply.body = json_text(data);
    reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return reply;
}

http::Reply json_failure(const std::string& error, int status)
{
    json data;
    data["success"] = false;
    data["error"] = error;
    return json_reply(data, status);
}

std::string failure_text(const std::exception& failure)
{
    // For a system_error only the code's message is taken, never what(), which may carry more.
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure))
        return system->code().message();
    return failure.what();
}

}  // namespace web_json
