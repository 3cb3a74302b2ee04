#pragma once
// What an HTTP handler answers, independent of the server library: a body in memory or a stream sent in
// chunks, or an error that the server renders as its standard HTML error page. Plus the small helpers
// every server of the program shares (MIME types, escaping, error pages, download names).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http {

struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::optional<std::string> error_message;  // set: rendered as error_page(status, message)
    std::shared_ptr<std::istream> stream;      // set: sent after the head instead of `body`
    std::uintmax_t stream_size = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // Called on the server's thread once the whole answer, as built here, has been written: not for a
    // part of it that a Range narrowed, not for a HEAD answer, never when the client went away first.
    // It must not throw.
    std::function<void()> on_sent;

    static Reply error(int status, std::string message);
};

// The file as a streamed answer; opened before any status goes out, so a file that cannot be read
// becomes an error (std::runtime_error, whose text names the reason but no path of the machine) instead
// of a broken answer.
Reply file_reply(const std::filesystem::path& file, const std::string& content_type);

// By extension only; "application/octet-stream" when the extension names no type.
std::string mime_type_of(const std::string& file_name);

std::string html_escaped(const std::string& text);

// The standard error page: code, message (escaped) and the code's explanation.
std::string error_page(int status, const std::string& message);
// The reason phrase of a status code.
std::string reason_of(int status);

// The Content-Disposition value of a download, short whatever the name: quotes, backslashes and control
// characters never reach the header; the name is cut (its extension kept) to 100 characters in the
// plain form and 255 bytes of UTF-8 in the filename*=UTF-8'' form, which is added when the name is not
// ASCII or was cut.
std::string content_disposition(const std::string& download_name);

// `name` (UTF-8) cut to at most `max_bytes`, at a character boundary, its extension (a short last
// ".xyz") kept; unchanged when it fits.
std::string name_within(const std::string& name, std::size_t max_bytes);

// "[dd/Mon/yyyy HH:MM:SS]" of the access log.
std::string log_time_bracket();

// C++ keeps no stack trace; the exception's type and text stand in for it ("Traceback: type: text").
std::string exception_trace(std::exception_ptr error);

}  // namespace http
