/*
 * Splits the address into origin and path, then makes one GET through httplib; a failed exchange
 * becomes ExchangeError, and any status the server sends is returned with the body.
 */
#include "webserver/http/http_client.h"

#include <httplib.h>

namespace http {

ClientAnswer get(const std::string& url, std::chrono::milliseconds timeout)
{
    const std::size_t scheme_end = url.find("://");
    const std::string scheme = scheme_end == std::string::npos ? std::string() : url.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https")
        throw ExchangeError("not an http or https address: " + url);
    const std::size_t path_start = url.find('/', scheme_end + 3);
    const std::string origin = url.substr(0, path_start);
    const std::string path = path_start == std::string::npos ? std::string("/") : url.substr(path_start);

    httplib::Client client(origin);
    if (!client.is_valid())
        throw ExchangeError("cannot use the address " + url);
    client.enable_server_certificate_verification(true);
    client.set_follow_location(false);
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    const httplib::Result result = client.Get(path);
    if (!result)
        throw ExchangeError("request to " + url + " failed (" + httplib::to_string(result.error()) + ")");
    return {result->status, result->body};
}

}  // namespace http
