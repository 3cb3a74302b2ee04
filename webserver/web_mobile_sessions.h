#pragma once
// Phone upload sessions of the web upload server: a page asks for a session and its QR code, the phone
// sends a photo to the session's address, and the page fetches that photo once through the session's
// status. The table is the only state these routes share: every look-up and change holds its lock, file
// reading and writing never do, so the routes may run on several threads at once.
#include "http/http_reply.h"
#include "http/upload_form.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct MobileUploadSession {
    std::string status = "pending";                  // "pending", then "completed"
    std::optional<std::filesystem::path> file_path;  // the received file in temp_uploads
    std::optional<std::string> filename;             // the file name as the phone sent it
    std::chrono::steady_clock::time_point created{};
};

class MobileUploadSessions {
public:
    using Clock = std::chrono::steady_clock;
    // A session goes, with its file, an hour after it was made; past this many sessions the oldest goes
    // to make room for a new one, so no client can grow the table (or temp_uploads) without end.
    static constexpr std::chrono::seconds kLifetime{3600};
    static constexpr std::size_t kMaxSessions = 100;

    explicit MobileUploadSessions(std::function<Clock::time_point()> clock = Clock::now);
    ~MobileUploadSessions();
    MobileUploadSessions(const MobileUploadSessions&) = delete;
    MobileUploadSessions& operator=(const MobileUploadSessions&) = delete;

    // A new pending session and the QR code of its address on this machine's LAN address and `port`.
    http::Reply init(int port);
    // "pending", or the received file, Base64-encoded while the answer streams from the file. The
    // session and its file go once the whole answer has been written (the reply's on_sent); an answer
    // that was not sent whole puts the session back for the next request. Meanwhile the session is out
    // of the table, so it is handed out once.
    http::Reply status(const std::string& session_id);
    // A phone's file into temp_uploads of the working directory; the session is completed with it.
    // A file larger than http::kPhoneUploadMaxBytes is refused with 413.
    http::Reply receive(const std::string& session_id, const std::optional<http::UploadForm>& form);

    std::size_t size() const;

    struct Table;

private:
    std::shared_ptr<Table> m_table;
    std::function<Clock::time_point()> m_clock;
};

// The 413 answer of a phone upload past http::kPhoneUploadMaxBytes.
http::Reply phone_upload_too_large();
