/*
 * Builds the server-neutral parts of answers: error replies and their HTML pages, streamed file
 * replies, MIME types by extension, reason phrases, download-name headers, log timestamps and
 * exception text. A file is opened and measured up front, so a failure throws before any answer is
 * written. Name cutting works on UTF-32 text through cut_keeping_extension, with a size function
 * chosen by the caller: characters for the plain filename, UTF-8 bytes for the encoded form and
 * for name_within.
 */
#include "http/http_reply.h"

#include <QDateTime>
#include <QMimeDatabase>
#include <QString>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace fs = std::filesystem;

namespace http {
namespace {

// This is the longer text for the error page. Codes not listed here, such as 408 and 416, get
// "Error".
std::string explanation_of(int status)
{
    switch (status) {
    case 400: return "Bad request syntax or unsupported method";
    case 403: return "Request forbidden -- authorization will not help";
    case 404: return "Nothing matches the given URI";
    case 413: return "Body is too large";
    case 414: return "URI is too long";
    case 431: return "The server is unwilling to process the request because its header fields are too large";
    case 500: return "Server got itself in trouble";
    case 501: return "Server does not support this operation";
    default: return "Error";
    }
}

}  // namespace

Reply Reply::error(int status, std::string message)
{
    Reply reply;
    reply.status = status;
    reply.error_message = std::move(message);
    return reply;
}

Reply file_reply(const fs::path& file, const std::string& content_type)
{
    // The texts end up in answers: the reason only, never the path.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        throw std::runtime_error(ec ? ec.message() : "Not a regular file");
    // The stream is held through a shared_ptr, so every copy of the Reply reads through one stream
    // and one read position.
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (!*stream)
        throw std::runtime_error(std::strerror(errno));
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec)
        throw std::runtime_error(ec.message());
    Reply reply;
    reply.content_type = content_type;
    reply.stream_size = size;
    reply.stream = std::move(stream);
    return reply;
}

std::string mime_type_of(const std::string& file_name)
{
    // The database is built once and shared by all calls. With MatchExtension only the name is
    // consulted and the file's content is never read.
    static const QMimeDatabase mime_db;
    const QMimeType type = mime_db.mimeTypeForFile(QString::fromStdString(file_name), QMimeDatabase::MatchExtension);
    return type.isValid() && !type.isDefault() ? type.name().toStdString() : "application/octet-stream";
}

std::string html_escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // The text is escaped in a single pass, character by character, so UTF-8 bytes pass through
    // untouched and no inserted entity is escaped again: "<" becomes "&lt;", never "&amp;lt;".
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string error_page(int status, const std::string& message)
{
    const std::string code = std::to_string(status);
    // Only the message is escaped, because the explanation text is fixed. A "." is added after
    // both.
    return "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
           "        <title>Error response</title>\n    </head>\n    <body>\n        <h1>Error response</h1>\n"
           "        <p>Error code: " + code + "</p>\n        <p>Message: " + html_escaped(message) + ".</p>\n"
           "        <p>Error code explanation: " + code + " - " + explanation_of(status) + ".</p>\n"
           "    </body>\n</html>\n";
}

std::string reason_of(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    // The default also covers every status not listed: 500 comes from here, and so would 200 or
    // 206.
    default: return "Internal Server Error";
    }
}

namespace {

// `name` cut so that `size` of it is at most `limit`, the extension (a short last ".xyz") kept at the end.
std::u32string cut_keeping_extension(const std::u32string& name, std::size_t limit,
                                     const std::function<std::size_t(const std::u32string&)>& size)
{
    if (size(name) <= limit)
        return name;
    constexpr std::size_t kLongestExtension = 16;
    const std::size_t dot = name.rfind(U'.');
    // The extension starts at the last dot, provided that dot is not the first character
    // (".bashrc" is all stem) and the extension is at most 16 characters long, dot included. For
    // example, "report.final.pdf" keeps ".pdf".
    const bool has_extension = dot != std::u32string::npos && dot > 0 && name.size() - dot <= kLongestExtension;
    const std::u32string extension = has_extension ? name.substr(dot) : std::u32string();
    std::u32string stem = name.substr(0, has_extension ? dot : name.size());
    // Every character takes at least one unit, so no more than `limit` of them can stay; a name of
    // megabytes is then measured a few hundred times, not once per character.
    if (stem.size() > limit)
        stem.resize(limit);
    // Characters are removed one at a time from the end of the stem. When even the extension alone
    // is too long, the stem empties and only the extension is returned.
    while (!stem.empty() && size(stem + extension) > limit)
        stem.pop_back();
    return stem + extension;
}

std::size_t utf8_size(const std::u32string& text)
{
    return static_cast<std::size_t>(QString::fromStdU32String(text).toUtf8().size());
}

}  // namespace

std::string name_within(const std::string& name, std::size_t max_bytes)
{
    // name.size() already counts UTF-8 bytes, so a name that fits needs no decoding.
    if (name.size() <= max_bytes)
        return name;
    // The cut is measured in UTF-8 bytes on whole characters, so no character is ever split. For
    // example, "фото.jpg" is 12 bytes; cut to 10 bytes it becomes "фот.jpg" (6 + 4 bytes).
    return QString::fromStdU32String(cut_keeping_extension(QString::fromStdString(name).toStdU32String(), max_bytes, utf8_size))
        .toStdString();
}

std::string content_disposition(const std::string& download_name)
{
    // Browsers and file systems take no longer names; a header of such a value is always sendable.
    constexpr std::size_t kPlainCharacters = 100;
    constexpr std::size_t kEncodedBytes = 255;
    const std::u32string name = QString::fromStdString(download_name).toStdU32String();
    std::u32string clean;
    bool ascii = true;
    for (char32_t c : name) {
        // This drops C0 and C1 control characters, DEL, quotes and backslashes, so none of them
        // can break out of the quoted value.
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == U'"' || c == U'\\')
            continue;
        ascii = ascii && c < 0x80;
        clean += c;
    }
    const auto characters = [](const std::u32string& text) { return text.size(); };
    // The plain form and the encoded form are cut from `clean` separately, each to its own limit.
    const std::u32string plain = cut_keeping_extension(clean, kPlainCharacters, characters);
    std::string fallback;
    for (char32_t c : plain)
        fallback += c < 0x80 ? static_cast<char>(c) : '_';
    std::string value = "attachment; filename=\"" + fallback + "\"";
    if (!ascii || plain.size() < clean.size()) {
        const QByteArray encoded = QString::fromStdU32String(cut_keeping_extension(clean, kEncodedBytes, utf8_size))
                                       .toUtf8()
                                       .toPercentEncoding("!#$&+-.^_`|~");
        value += "; filename*=UTF-8''" + encoded.toStdString();
    }
    return value;
}

std::string log_time_bracket()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("[dd/MMM/yyyy HH:mm:ss]")).toStdString();
}

std::string exception_trace(std::exception_ptr error)
{
    try {
        // A null pointer throws nothing and falls through to the empty string at the end.
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // typeid of the reference gives the dynamic type, whose name() text depends on the
        // implementation. For example, runtime_error("x") gives "Traceback: " + that name + ": x".
        return std::string("Traceback: ") + typeid(e).name() + ": " + e.what();
    } catch (...) {
        return "Traceback: unknown exception";
    }
    return {};
}

}  // namespace http
