#include "accounts/tokenwell/service_client.h"

#include <httplib.h>

namespace service_client {
namespace {

struct SplitAddress {
    std::string origin;  // scheme, host and port: what httplib::Client takes
    std::string path;    // the rest, prefixed to every request path
};

SplitAddress split(const std::string& base_address)
{
    const std::size_t scheme_end = base_address.find("://");
    if (scheme_end == std::string::npos)
        throw ExchangeError("not an http or https address: " + base_address);
    const std::string scheme = base_address.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https")
        throw ExchangeError("not an http or https address: " + base_address);
    const std::size_t path_start = base_address.find('/', scheme_end + 3);
    if (path_start == std::string::npos)
        return {base_address, ""};
    std::string path = base_address.substr(path_start);
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return {base_address.substr(0, path_start), path};
}

}  // namespace

Answer post_json(const std::string& base_address, const std::string& path, const std::string& json_body,
                 std::chrono::seconds timeout)
{
    const SplitAddress address = split(base_address);
    httplib::Client client(address.origin);
    if (!client.is_valid())
        throw ExchangeError("cannot use the address " + base_address);
    client.enable_server_certificate_verification(true);
    client.set_follow_location(false);
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    const httplib::Result result = client.Post(address.path + path, json_body, "application/json");
    if (!result)
        throw ExchangeError("request to " + base_address + path + " failed (" + httplib::to_string(result.error()) +
                            ")");
    return {result->status, result->body};
}

}  // namespace service_client
