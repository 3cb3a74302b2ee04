#pragma once
// The in-window phone upload: a small HTTP server on a port the system picks, on every interface, that
// serves an upload page to phones and keeps each photo they send in the upload folder. It shares nothing
// with the web server's phone sessions. Requests run concurrently, each on a worker thread of the server;
// the callback runs there too, after the file is complete and before the phone gets its answer, so it
// must only hand the path on (to the GUI thread, say). A body larger than 50 MB is refused with 413.
#include "http/http_reply.h"
#include "http/upload_form.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

inline constexpr std::uintmax_t kMobileUploadMaxBytes = http::kPhoneUploadMaxBytes;

// `temp_uploads` in the program folder when it can be written there, else in the per-user folder;
// created. Throws std::filesystem::filesystem_error when neither can be made.
std::filesystem::path mobile_upload_folder();

// The extension a received file keeps: the phone's file name's own (after its last "/" or "\"),
// lower-cased, when it is one to 16 ASCII letters or digits; ".jpg" otherwise.
std::string mobile_upload_extension(const std::string& sent_name);

// The request handler: the upload page for GET "/" and "/upload", the upload for POST "/upload",
// compared with the raw target; 404 "Not Found" for everything else.
class MobileUploadHandler {
public:
    using Callback = std::function<void(const QString& file_path)>;

    MobileUploadHandler(std::filesystem::path upload_folder, Callback callback);

    http::Reply do_GET(const std::string& target) const;
    // `form`: the body read as multipart/form-data; none when it is not readable as one.
    http::Reply do_POST(const std::string& target, const std::optional<std::string>& content_type,
                        const std::optional<http::UploadForm>& form) const;

    const std::filesystem::path& upload_folder() const { return m_upload_folder; }

private:
    http::Reply receive(const std::optional<http::UploadForm>& form) const;

    std::filesystem::path m_upload_folder;
    Callback m_callback;
};

class MobileUploadServer {
public:
    // Port 0 lets the system choose a free one at start(). Creates the upload folder (throws when it
    // cannot).
    explicit MobileUploadServer(int port = 0, MobileUploadHandler::Callback callback = {});
    ~MobileUploadServer();
    MobileUploadServer(const MobileUploadServer&) = delete;
    MobileUploadServer& operator=(const MobileUploadServer&) = delete;

    // Binds once (no probe-and-rebind race) and serves on a thread of its own. True when serving (also
    // when it already was); false when the port cannot be bound or the server was stopped before.
    [[nodiscard]] bool start();
    // Closes the port at once and waits at most 1 s for the serving thread; requests still in progress
    // finish on their own.
    void stop();

    // "http://{LAN address}:{port}/upload"; none when not running.
    std::optional<QString> get_upload_url() const;
    static QString get_local_ip();
    // The upload address as a QR code scaled to `size` square pixels without smoothing; none when not
    // running or when it cannot be made.
    std::optional<QImage> get_qr_code_image(int size = 200) const;

    int port() const { return m_port; }
    bool is_running() const { return m_running; }
    const std::filesystem::path& upload_folder() const;

private:
    struct State;
    // Shared with the serving thread, which may outlive this object by the time its requests take.
    std::shared_ptr<State> m_state;
    std::filesystem::path m_upload_folder;
    std::string m_setup_failure;
    std::future<void> m_served;
    int m_port = 0;
    bool m_running = false;
    bool m_started = false;
};
