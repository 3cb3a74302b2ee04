/*
 * Runs one HTTP GET or POST per call through its own libcurl easy handle: get() and post() both go
 * through exchange(), which checks the scheme, sets up the handle, runs the transfer on the
 * calling thread and returns the status with the whole body kept in memory. The library's global
 * setup runs once per process and is shared by every calling thread. A failed transfer becomes an
 * ExchangeError; any status the server answers with, error statuses included, comes back as an
 * answer.
 */
#include "http/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

namespace http {
namespace {

// These deleters free the handle and the header list on every way out of exchange(), throws
// included.
struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// This is curl's write callback, which appends each block to the std::string given as WRITEDATA.
// Returning size * count tells curl that every byte was taken; any other count makes curl abort
// the transfer.
size_t keep_body(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// The request body when there is one (a POST); `content_type` goes with it.
struct Upload {
    // These are references, so they are only valid during the exchange() call that holds this
    // Upload.
    const std::string& body;
    const std::string& content_type;
};

ClientAnswer exchange(const std::string& url, const std::optional<Upload>& upload, std::chrono::milliseconds timeout)
{
    const std::size_t scheme_end = url.find("://");
    const std::string scheme = scheme_end == std::string::npos ? std::string() : url.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https")
        throw ExchangeError("not an http or https address: " + url);
    static std::once_flag once;
    // No curl_global_cleanup: another thread may still be in an exchange when the program exits.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    const std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy)
        throw ExchangeError("cannot start a request to " + url);
    CURL* curl = easy.get();
    ClientAnswer answer;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the environment's proxy settings do not apply
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // any thread: no SIGALRM for name look-ups
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    std::unique_ptr<curl_slist, ListCleanup> headers;
    if (upload) {
        // "Expect:" sends the body at once, without waiting for a "100 Continue" first.
        for (const std::string& line : {"Content-Type: " + upload->content_type, std::string("Expect:")}) {
            // curl_slist_append returns the list's head, or null on failure. On failure the list
            // built so far stays owned by `headers` and is freed by the throw. On success the old
            // pointer is released before the reset, so the nodes that `longer` now heads are not
            // freed.
            curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
            if (!longer)
                throw ExchangeError("cannot start a request to " + url);
            (void)headers.release();
            headers.reset(longer);
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        // With the size given explicitly, curl sends exactly body.size() bytes and does not look
        // for a terminating zero. POSTFIELDS points into `body` without copying it, which works
        // because `body` lives until curl_easy_perform returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload->body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, upload->body.data());
    }
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        std::string text = curl_easy_strerror(code);
        if (error_text[0] != '\0')
            text += std::string(": ") + error_text;
        throw ExchangeError("request to " + url + " failed (" + text + ")");
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    return answer;
}

}  // namespace

ClientAnswer get(const std::string& url, std::chrono::milliseconds timeout)
{
    return exchange(url, std::nullopt, timeout);
}

ClientAnswer post(const std::string& url, const std::string& body, const std::string& content_type,
                  std::chrono::milliseconds timeout)
{
    return exchange(url, Upload{body, content_type}, timeout);
}

}  // namespace http
