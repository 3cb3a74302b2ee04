#pragma once
// The verification service's HTTP exchange (cpp-httplib stays inside service_client.cpp).
#include <chrono>
#include <stdexcept>
#include <string>

namespace service_client {

// The exchange itself failed: no connection, a time-out, a TLS failure, an address that cannot be used.
class ExchangeError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct [[nodiscard]] Answer {
    int status = 0;
    std::string body;
};

// POSTs `json_body` to `base_address` + `path` ("https://host/api" + "/verify/request"). Certificates and
// host names are checked; redirects are not followed. Throws ExchangeError.
Answer post_json(const std::string& base_address, const std::string& path, const std::string& json_body,
                 std::chrono::seconds timeout);

}  // namespace service_client
