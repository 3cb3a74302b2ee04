#pragma once
// One IMAP session over implicit TLS, behind libcurl. The first request connects, checks the server's
// certificate and host name (always; no option turns that off), logs in and keeps the connection for
// the requests after it. Closing the client logs out; it never sends CLOSE, which would expunge every
// message flagged \Deleted in the selected folder.
//
// An object belongs to one thread; only its fetch ahead runs on a thread of its own, one at a time.
// Nothing here logs, and curl's verbose trace stays off: it would print the password.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Transport, TLS and log-in failures; the text never holds the password.
class ImapError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server's answer to one command.
struct ImapResponse {
    std::string status;                 // "OK", "NO" or "BAD" of the tagged completion line
    std::string status_line;            // that line without its tag
    std::vector<std::string> untagged;  // the "* ..." lines of the command, without "* "
};

struct ImapFetch {
    ImapResponse response;
    std::string message;  // the message's bytes, as the server holds them
};

struct ImapEndpoint {
    std::string host;
    int port = 993;
    std::string ca_file{};  // empty: the system's trusted certificates
};

// Initialises libcurl for the process. Call once from main before any thread starts; the client
// calls it as well, so a forgotten call only costs thread safety at start.
void initialize_imap_library();

class ImapClient final {
public:
    ImapClient(ImapEndpoint endpoint, std::string user, std::string password);
    ~ImapClient();  // logs out when a session is open
    ImapClient(const ImapClient&) = delete;
    ImapClient& operator=(const ImapClient&) = delete;

    // Sends `command` (e.g. "SELECT INBOX", "SEARCH ALL") as typed. A tagged NO or BAD comes back as
    // the response (curl then drops the connection; the next request opens a new one); any other
    // failure throws ImapError. Text with CR, LF or NUL is refused before anything is sent.
    ImapResponse command(const std::string& command);

    // The UIDs of the selected folder's messages with these sequence numbers, asked in one FETCH. A
    // number the server does not answer for is left out; a refused FETCH throws ImapError.
    std::map<std::int64_t, std::int64_t> fetch_uids(const std::vector<std::string>& sequence_numbers);

    // The whole message with UID `uid` of `mailbox` (the name itself, not IMAP-quoted), fetched with
    // BODY[], so the server marks it seen. The folder is selected once for all fetches from it; when
    // its UIDVALIDITY is no longer `uidvalidity` (0: not checked), the fetch fails. A tagged NO or BAD
    // comes back in the response.
    ImapFetch fetch_message(const std::string& mailbox, std::int64_t uidvalidity, std::int64_t uid);

    // Starts fetching these messages, in this order, on a thread of its own and some megabytes ahead
    // of the caller, so the transfers go on while the caller works on the messages before; each
    // fetch_message of them in the same order takes its result. Any other request ends the fetching
    // first (after the transfer under way) and drops what it fetched.
    void fetch_ahead(const std::string& mailbox, std::int64_t uidvalidity, const std::vector<std::int64_t>& uids);

    // Ends the session with LOGOUT when one is open; never throws.
    void logout() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The UIDVALIDITY a SELECT's response names ("OK [UIDVALIDITY 1700000000]"), if any.
std::optional<std::int64_t> imap_uidvalidity(const ImapResponse& selected);

// The folder text as typed, for a URL: a name in IMAP double quotes loses them and its escapes.
std::string imap_unquote(const std::string& folder);

// True when `text` holds CR, LF or NUL, which would end an IMAP command early.
bool has_imap_line_break(const std::string& text);
