#pragma once
// The program's one HTTP(S) client, for the few exchanges with a web service: the verification
// service and the window's probe of its web server child (libcurl stays inside http_client.cpp).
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

// GETs `url` ("http://host:port/path?query" or https). Certificates and host names are checked,
// redirects are not followed and no proxy is used; the whole exchange, connecting included, ends
// within `timeout`. Throws ExchangeError.
ClientAnswer get(const std::string& url, std::chrono::milliseconds timeout);

// POSTs `body` as `content_type` to `url`, under the same rules as get().
ClientAnswer post(const std::string& url, const std::string& body, const std::string& content_type,
                  std::chrono::milliseconds timeout);

}  // namespace http
