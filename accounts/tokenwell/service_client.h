#pragma once
// The verification service's HTTP exchange, through the program's HTTP client.
#include "http/http_client.h"

#include <chrono>
#include <string>

namespace service_client {

using ExchangeError = http::ExchangeError;
using Answer = http::ClientAnswer;

// POSTs `json_body` to `base_address` + `path` ("https://host/api" + "/verify/request"); slashes that
// end the base address are dropped. Certificates and host names are checked; redirects are not
// followed. Throws ExchangeError.
Answer post_json(const std::string& base_address, const std::string& path, const std::string& json_body,
                 std::chrono::seconds timeout);

}  // namespace service_client
