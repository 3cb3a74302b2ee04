#include "accounts/tokenwell/service_client.h"

namespace service_client {

Answer post_json(const std::string& base_address, const std::string& path, const std::string& json_body,
                 std::chrono::seconds timeout)
{
    std::string base = base_address;
    const std::size_t scheme_end = base.find("://");
    const std::size_t path_start = scheme_end == std::string::npos ? std::string::npos : base.find('/', scheme_end + 3);
    // The `base.size() > path_start` test stops at that first slash, so the scheme's own slashes
    // are never removed.
    while (path_start != std::string::npos && base.size() > path_start && base.back() == '/')
        base.pop_back();
    return http::post(base + path, json_body, "application/json", timeout);
}

}  // namespace service_client
