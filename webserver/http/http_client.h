#pragma once
// One HTTP(S) GET with a time-out, for the few places the desktop program asks a web service something
// (the server library stays inside http_client.cpp).
#include <chrono>
#include <stdexcept>
#include <string>

namespace http {

// The exchange itself failed: no connection, a time-out, a TLS failure, an address that cannot be used.
class ExchangeError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct [[nodiscard]] ClientAnswer {
    int status = 0;
    std::string body;
};

// GETs `url` ("http://host:port/path?query" or https). Certificates and host names are checked and
// redirects are not followed; the time-out applies to connecting and to each read and write. Throws
// ExchangeError.
ClientAnswer get(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace http
