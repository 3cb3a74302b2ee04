#pragma once
// Phone upload sessions of the web upload server: a page asks for a session and its QR code, the phone
// sends a photo to the session's address, and the page fetches that photo once through the session's
// status. The table is the only state these routes share: every look-up and change holds its lock, file
// reading and writing never do, so the routes may run on several threads at once.
#include "webserver/http/http_reply.h"
#include "webserver/http/upload_form.h"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

struct MobileUploadSession {
    std::string status = "pending";                  // "pending", then "completed"
    std::optional<std::filesystem::path> file_path;  // the received file in temp_uploads
    std::optional<std::string> filename;             // the file name as the phone sent it
};

class MobileUploadSessions {
public:
    // A new pending session and the QR code of its address on this machine's LAN address and `port`.
    http::Reply init(int port);
    // "pending", or the received file (Base64) once; the session is gone after that answer.
    http::Reply status(const std::string& session_id);
    // A phone's file into temp_uploads of the working directory; the session is completed with it.
    http::Reply receive(const std::string& session_id, const std::optional<http::UploadForm>& form);

    std::size_t size() const;

private:
    std::optional<MobileUploadSession> take_completed(const std::string& session_id);
    void restore(const std::string& session_id, MobileUploadSession session);

    mutable std::mutex m_lock;
    std::unordered_map<std::string, MobileUploadSession> m_sessions;
};
