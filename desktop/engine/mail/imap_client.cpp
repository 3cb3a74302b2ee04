#include "desktop/engine/mail/imap_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace {
struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
};

// What one transfer collects: the server's response lines and, for a fetch, the message.
struct Collected {
    std::string lines;
    std::string* message = nullptr;
};

size_t collect_lines(char* data, size_t size, size_t count, void* target)
{
    auto* collected = static_cast<Collected*>(target);
    const std::string_view line(data, size * count);
    collected->lines.append(line);
    // The message's size comes first ("* 3 FETCH (UID 9 BODY[] {1434567}"): room for it at once
    // rather than growing as it arrives, bounded should a server announce more than it sends.
    const size_t open = line.rfind('{');
    if (collected->message && open != std::string_view::npos && line.ends_with("}\r\n")) {
        const std::string_view digits = line.substr(open + 1, line.size() - open - 4);
        if (!digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string_view::npos)
            collected->message->reserve(std::min<size_t>(std::stoul(std::string(digits)), 256u << 20));
    }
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

bool is_number(const std::string& text)
{
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string upper_ascii(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The number after `keyword` and a blank in `line` ("UIDVALIDITY 17", "UID 5"), matched as a whole word.
std::optional<std::int64_t> number_after(const std::string& line, const std::string& keyword)
{
    const std::string upper = upper_ascii(line);
    for (size_t at = upper.find(keyword); at != std::string::npos; at = upper.find(keyword, at + 1)) {
        const bool starts_word = at == 0 || upper[at - 1] == ' ' || upper[at - 1] == '(' || upper[at - 1] == '[';
        const size_t digits = at + keyword.size() + 1;
        if (!starts_word || digits >= upper.size() || upper[digits - 1] != ' ')
            continue;
        const size_t end = std::min(upper.find_first_not_of("0123456789", digits), upper.size());
        const std::string number = upper.substr(digits, end - digits);
        if (is_number(number))
            return std::stoll(number);
    }
    return std::nullopt;
}

// The numbers as IMAP sequence sets ("3:5,9" for 3, 4, 5 and 9), at most `per_set` numbers in each.
std::vector<std::string> sequence_sets(const std::vector<std::string>& numbers, size_t per_set)
{
    std::vector<long long> sorted;
    for (const std::string& number : numbers)
        if (is_number(number))
            sorted.push_back(std::stoll(number));
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<std::string> sets;
    for (size_t from = 0; from < sorted.size(); from += per_set) {
        const size_t to = std::min(sorted.size(), from + per_set);
        std::string set;
        for (size_t i = from; i < to;) {
            size_t last = i;
            while (last + 1 < to && sorted[last + 1] == sorted[last] + 1)
                ++last;
            set += (set.empty() ? "" : ",") + std::to_string(sorted[i]);
            if (last > i)
                set += ":" + std::to_string(sorted[last]);
            i = last + 1;
        }
        sets.push_back(std::move(set));
    }
    return sets;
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

std::optional<std::int64_t> imap_uidvalidity(const ImapResponse& selected)
{
    for (const std::string& line : selected.untagged)
        if (const std::optional<std::int64_t> value = number_after(line, "UIDVALIDITY"))
            return value;
    return std::nullopt;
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

namespace {
// Fetches a list of messages in order on a thread of its own, up to a number of bytes ahead of the
// caller taking them, so the transfers go on while the caller works on the messages before.
class FetchAhead {
public:
    using Fetch = std::function<ImapFetch(const std::string& path)>;

    FetchAhead(std::vector<std::string> paths, Fetch fetch)
        : m_paths(std::move(paths)), m_fetch(std::move(fetch)), m_thread([this] { run(); })
    {
    }
    // Waits for the transfer under way, if any, and drops what was fetched.
    ~FetchAhead()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    FetchAhead(const FetchAhead&) = delete;
    FetchAhead& operator=(const FetchAhead&) = delete;

    // The path take() hands out next, if any.
    std::optional<std::string> next() const
    {
        return m_taken < m_paths.size() ? std::optional<std::string>(m_paths[m_taken]) : std::nullopt;
    }

    // The next message; its fetch's failure is thrown here.
    ImapFetch take()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_done.empty(); });
        Result result = std::move(m_done.front());
        m_done.pop_front();
        m_queued_bytes -= result.fetched.message.size();
        ++m_taken;
        lock.unlock();
        m_changed.notify_all();
        if (result.failure)
            std::rethrow_exception(result.failure);
        return std::move(result.fetched);
    }

private:
    static constexpr std::uint64_t kBytesAhead = 32ull << 20;

    struct Result {
        ImapFetch fetched;
        std::exception_ptr failure;
    };

    void run()
    {
        for (const std::string& path : m_paths) {
            {
                // At least one message waits ready, however large.
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stop || m_done.empty() || m_queued_bytes < kBytesAhead; });
                if (m_stop)
                    return;
            }
            Result result;
            try {
                result.fetched = m_fetch(path);
            } catch (...) {
                result.failure = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_queued_bytes += result.fetched.message.size();
                m_done.push_back(std::move(result));
            }
            m_changed.notify_all();
        }
    }

    const std::vector<std::string> m_paths;
    const Fetch m_fetch;
    size_t m_taken = 0;  // the caller's side only
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Result> m_done;
    std::uint64_t m_queued_bytes = 0;
    bool m_stop = false;
    std::thread m_thread;  // last: it starts once everything above is built
};
}  // namespace

struct ImapClient::Impl {
    ImapEndpoint endpoint;
    std::string user;
    std::string password;
    CURL* curl = nullptr;
    Collected collected;
    char error_text[CURL_ERROR_SIZE] = {};
    // Fetches running ahead on a thread of their own. While they run, nothing else touches the handle:
    // every other request first ends them.
    std::unique_ptr<FetchAhead> ahead;

    ~Impl()
    {
        drop_ahead();
        close();
    }

    void close() noexcept
    {
        if (curl)
            curl_easy_cleanup(curl);  // sends LOGOUT on a live connection
        curl = nullptr;
    }

    void drop_ahead() noexcept { ahead.reset(); }

    ImapFetch fetch(const std::string& path)
    {
        ImapFetch fetched;
        fetched.response = perform(path, nullptr, &fetched.message);
        if (fetched.response.status != "OK")
            fetched.message.clear();
        return fetched;
    }

    std::string fetch_path(const std::string& mailbox, std::int64_t uidvalidity, std::int64_t uid) const
    {
        refuse_line_breaks(mailbox, "The folder name");
        if (uid <= 0)
            throw ImapError("not a message UID: " + std::to_string(uid));
        char* escaped = curl_easy_escape(nullptr, mailbox.data(), static_cast<int>(mailbox.size()));
        if (!escaped)
            throw ImapError("invalid folder name");
        // curl selects the folder for the first fetch and keeps it selected for the ones after it.
        std::string path = "/" + std::string(escaped);
        curl_free(escaped);
        if (uidvalidity > 0)
            path += ";UIDVALIDITY=" + std::to_string(uidvalidity);
        return path + "/;UID=" + std::to_string(uid);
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
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &collected);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
        // Messages of a megabyte or more: larger reads mean fewer trips through TLS and the callbacks.
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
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
        collected.lines.clear();
        collected.message = body;
        error_text[0] = '\0';
        const CURLcode code = curl_easy_perform(easy);
        curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
        // A refused command: curl reports it as a failed transfer, the server's answer says why.
        const bool refused = code == CURLE_QUOTE_ERROR || code == CURLE_REMOTE_FILE_NOT_FOUND;
        if (code == CURLE_OK || refused) {
            if (std::optional<ImapResponse> response = command_response(collected.lines, code == CURLE_OK))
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
    m_impl->drop_ahead();
    // A line break would end the command early and send the rest as a command of its own.
    m_impl->refuse_line_breaks(command, "An IMAP command");
    return m_impl->perform("/", command.c_str(), nullptr);
}

std::map<std::int64_t, std::int64_t> ImapClient::fetch_uids(const std::vector<std::string>& sequence_numbers)
{
    std::map<std::int64_t, std::int64_t> uids;
    // A few dozen answer lines per command: curl counts every line of an answer as a header line and
    // ends a transfer whose lines it has counted past 300 KB, a count that grows faster than the
    // answer itself when the lines arrive in one read.
    for (const std::string& set : sequence_sets(sequence_numbers, 40)) {
        const ImapResponse response = command("FETCH " + set + " (UID)");
        if (response.status != "OK")
            throw ImapError("FETCH of the UIDs failed: " + response.status_line);
        // "12 FETCH (UID 240)"; a server may add flags that changed meanwhile.
        for (const std::string& line : response.untagged) {
            const size_t space = line.find(' ');
            if (space == std::string::npos || upper_ascii(line.substr(space + 1, 6)) != "FETCH ")
                continue;
            const std::string sequence = line.substr(0, space);
            if (const std::optional<std::int64_t> uid = number_after(line.substr(space), "UID"); uid && is_number(sequence))
                uids[std::stoll(sequence)] = *uid;
        }
    }
    return uids;
}

ImapFetch ImapClient::fetch_message(const std::string& mailbox, std::int64_t uidvalidity, std::int64_t uid)
{
    const std::string path = m_impl->fetch_path(mailbox, uidvalidity, uid);
    if (m_impl->ahead && m_impl->ahead->next() == path)
        return m_impl->ahead->take();
    m_impl->drop_ahead();
    return m_impl->fetch(path);
}

void ImapClient::fetch_ahead(const std::string& mailbox, std::int64_t uidvalidity, const std::vector<std::int64_t>& uids)
{
    std::vector<std::string> paths;
    for (const std::int64_t uid : uids)
        paths.push_back(m_impl->fetch_path(mailbox, uidvalidity, uid));
    m_impl->drop_ahead();
    m_impl->handle();  // set up here, so the thread only transfers
    Impl* impl = m_impl.get();
    m_impl->ahead = std::make_unique<FetchAhead>(std::move(paths), [impl](const std::string& path) { return impl->fetch(path); });
}

void ImapClient::logout() noexcept
{
    m_impl->drop_ahead();
    m_impl->close();
}
