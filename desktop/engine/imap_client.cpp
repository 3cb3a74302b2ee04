#include "desktop/engine/imap_client.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>

namespace {
struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
};

size_t collect_lines(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

size_t collect_body(char* data, size_t size, size_t count, void* target)
{
    if (target)
        static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

bool is_tagged(const std::string& line)
{
    return !line.empty() && line[0] != '*' && line[0] != '+';
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// "A003 NO Mailbox doesn't exist" -> status "NO", line "NO Mailbox doesn't exist".
void read_status(const std::string& tagged, ImapResponse& response)
{
    const size_t space = tagged.find(' ');
    response.status_line = space == std::string::npos ? std::string() : tagged.substr(space + 1);
    response.status = response.status_line.substr(0, response.status_line.find(' '));
}

// The lines of one transfer hold, in a row, the greeting and log-in of a new connection, curl's own
// SELECT before a FETCH, our command, and after a NO or BAD curl's LOGOUT. Our command's completion
// is the last tagged line on success and the last refusing one otherwise; its untagged lines are the
// ones right before it.
std::optional<ImapResponse> command_response(const std::string& header_text, bool succeeded)
{
    const std::vector<std::string> lines = split_lines(header_text);
    std::optional<size_t> found;
    for (size_t i = lines.size(); i-- > 0;) {
        if (!is_tagged(lines[i]))
            continue;
        ImapResponse probe;
        read_status(lines[i], probe);
        if (succeeded || probe.status == "NO" || probe.status == "BAD") {
            found = i;
            break;
        }
    }
    if (!found)
        return std::nullopt;
    ImapResponse response;
    read_status(lines[*found], response);
    size_t first = *found;
    while (first > 0 && !is_tagged(lines[first - 1]))
        --first;
    for (size_t i = first; i < *found; ++i)
        if (lines[i].rfind("* ", 0) == 0)
            response.untagged.push_back(lines[i].substr(2));
    return response;
}
}  // namespace

void initialize_imap_library()
{
    static std::once_flag once;
    // No curl_global_cleanup: a mail worker may still be running when the program exits.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_imap_line_break(const std::string& text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string imap_unquote(const std::string& folder)
{
    if (folder.size() < 2 || folder.front() != '"' || folder.back() != '"')
        return folder;
    std::string name;
    for (size_t i = 1; i + 1 < folder.size(); ++i) {
        if (folder[i] == '\\' && i + 2 < folder.size())
            ++i;
        name += folder[i];
    }
    return name;
}

struct ImapClient::Impl {
    ImapEndpoint endpoint;
    std::string user;
    std::string password;
    CURL* curl = nullptr;
    std::string header_text;
    char error_text[CURL_ERROR_SIZE] = {};

    ~Impl() { close(); }

    void close() noexcept
    {
        if (curl)
            curl_easy_cleanup(curl);  // sends LOGOUT on a live connection
        curl = nullptr;
    }

    void refuse_line_breaks(const std::string& text, const char* what) const
    {
        if (has_imap_line_break(text))
            throw ImapError(std::string(what) + " must not contain line breaks or NUL characters");
    }

    CURL* handle()
    {
        if (curl)
            return curl;
        initialize_imap_library();
        refuse_line_breaks(user, "The user name");
        refuse_line_breaks(password, "The password");
        curl = curl_easy_init();
        if (!curl)
            throw ImapError("cannot start an IMAP session");
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "imaps");
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!endpoint.ca_file.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, endpoint.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for name look-ups
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_lines);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header_text);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
        return curl;
    }

    // The server's responses reach the header callback line by line; the body callback gets the
    // untagged lines of a custom command again (dropped) or a fetched message (kept).
    ImapResponse perform(const std::string& path, const char* custom, std::string* body)
    {
        CURL* easy = handle();
        UrlHandle url;
        if (curl_url_set(url.url, CURLUPART_SCHEME, "imaps", 0) != CURLUE_OK ||
            curl_url_set(url.url, CURLUPART_HOST, endpoint.host.c_str(), 0) != CURLUE_OK)
            throw ImapError("invalid server name: " + endpoint.host);
        if (curl_url_set(url.url, CURLUPART_PORT, std::to_string(endpoint.port).c_str(), 0) != CURLUE_OK)
            throw ImapError("invalid port: " + std::to_string(endpoint.port));
        if (curl_url_set(url.url, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK)
            throw ImapError("invalid folder name");
        curl_easy_setopt(easy, CURLOPT_CURLU, url.url);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, custom);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
        header_text.clear();
        error_text[0] = '\0';
        const CURLcode code = curl_easy_perform(easy);
        curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
        // A refused command: curl reports it as a failed transfer, the server's answer says why.
        const bool refused = code == CURLE_QUOTE_ERROR || code == CURLE_REMOTE_FILE_NOT_FOUND;
        if (code == CURLE_OK || refused) {
            if (std::optional<ImapResponse> response = command_response(header_text, code == CURLE_OK))
                return *response;
            if (code == CURLE_OK)
                return ImapResponse{"OK", "OK", {}};
        }
        std::string text = curl_easy_strerror(code);
        if (error_text[0] != '\0')
            text += std::string(": ") + error_text;
        throw ImapError(text);
    }
};

ImapClient::ImapClient(ImapEndpoint endpoint, std::string user, std::string password)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->endpoint = std::move(endpoint);
    m_impl->user = std::move(user);
    m_impl->password = std::move(password);
}

ImapClient::~ImapClient() = default;

ImapResponse ImapClient::command(const std::string& command)
{
    // A line break would end the command early and send the rest as a command of its own.
    m_impl->refuse_line_breaks(command, "An IMAP command");
    return m_impl->perform("/", command.c_str(), nullptr);
}

ImapFetch ImapClient::fetch_message(const std::string& mailbox, const std::string& sequence)
{
    m_impl->refuse_line_breaks(mailbox, "The folder name");
    if (sequence.empty() || sequence.find_first_not_of("0123456789") != std::string::npos)
        throw ImapError("not a message sequence number: " + sequence);
    char* escaped = curl_easy_escape(nullptr, mailbox.data(), static_cast<int>(mailbox.size()));
    if (!escaped)
        throw ImapError("invalid folder name");
    const std::string path = "/" + std::string(escaped) + ";MAILINDEX=" + sequence;
    curl_free(escaped);
    ImapFetch fetched;
    fetched.response = m_impl->perform(path, nullptr, &fetched.message);
    if (fetched.response.status != "OK")
        fetched.message.clear();
    return fetched;
}

void ImapClient::logout() noexcept
{
    m_impl->close();
}
