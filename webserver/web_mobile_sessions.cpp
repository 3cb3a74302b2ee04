#include "webserver/web_mobile_sessions.h"

#include "store/store_files.h"

#include "webserver/http/lan_address.h"
#include "webserver/http/qr_code.h"
#include "webserver/web_json.h"

#include <QFile>
#include <QUuid>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace web_json;

namespace {

// The phone's file name without any folder, whichever separator the phone used.
std::string base_name(const std::string& file_name)
{
    const std::size_t separator = file_name.find_last_of("/\\");
    return separator == std::string::npos ? file_name : file_name.substr(separator + 1);
}

// Control characters (a line break above all) never reach a file name on disk.
std::string without_control_characters(std::string name)
{
    name.erase(std::remove_if(name.begin(), name.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
               name.end());
    return name;
}

}  // namespace

http::Reply MobileUploadSessions::init(int port)
{
    // QUuid draws its random bits from the system's cryptographic generator: ids cannot be guessed.
    const std::string session_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    // The server listens on every interface, so the phone is sent to the LAN address.
    const std::string address =
        "http://" + http::lan_address() + ":" + std::to_string(port) + "/mobile/upload/" + session_id;
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_sessions.emplace(session_id, MobileUploadSession{});
    }
    const std::string qr_code = http::png_data_url(http::qr_code_image(address, http::QrErrorCorrection::M));
    json data;
    data["success"] = true;
    data["session_id"] = session_id;
    data["qr_code"] = qr_code;
    return json_reply(data);
}

std::optional<MobileUploadSession> MobileUploadSessions::take_completed(const std::string& session_id)
{
    const std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_sessions.find(session_id);
    if (it == m_sessions.end() || it->second.status != "completed")
        return std::nullopt;
    MobileUploadSession session = std::move(it->second);
    m_sessions.erase(it);
    return session;
}

void MobileUploadSessions::restore(const std::string& session_id, MobileUploadSession session)
{
    const std::lock_guard<std::mutex> guard(m_lock);
    m_sessions.try_emplace(session_id, std::move(session));
}

http::Reply MobileUploadSessions::status(const std::string& session_id)
{
    if (std::optional<MobileUploadSession> session = take_completed(session_id)) {
        try {
            QFile file(QString::fromStdString(session->file_path->string()));
            if (!file.open(QIODevice::ReadOnly))
                throw std::runtime_error("cannot read " + session->file_path->string() + ": " +
                                         file.errorString().toStdString());
            const QByteArray content = file.readAll();
            if (file.error() != QFileDevice::NoError)
                throw std::runtime_error("cannot read " + session->file_path->string() + ": " +
                                         file.errorString().toStdString());
            json data;
            data["success"] = true;
            data["status"] = "completed";
            data["filename"] = session->filename.value_or("");
            data["file_content"] = content.toBase64().toStdString();
            http::Reply reply = json_reply(data);
            fs::remove(*session->file_path);
            return reply;
        } catch (...) {
            // The page may ask again: the session and its file stay.
            restore(session_id, std::move(*session));
            throw;
        }
    }
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        if (!m_sessions.contains(session_id))
            return json_failure("Invalid session ID", 404);
    }
    json data;
    data["success"] = true;
    data["status"] = "pending";
    return json_reply(data);
}

http::Reply MobileUploadSessions::receive(const std::string& session_id, const std::optional<http::UploadForm>& form)
{
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        if (!m_sessions.contains(session_id))
            return json_failure("Invalid session ID", 400);
    }
    try {
        if (!form)
            throw std::runtime_error("the body is no readable multipart/form-data");
        const auto part = form->parts.find("file");
        if (part == form->parts.end())
            throw std::runtime_error("the form has no file part");
        const std::optional<std::string>& sent_name = part->second.filename;
        if (!sent_name || sent_name->empty())
            return json_failure("No file uploaded", 400);
        const fs::path folder = fs::absolute("temp_uploads");
        fs::create_directories(folder);
        const fs::path target = folder / (session_id + "_" + without_control_characters(base_name(*sent_name)));
        // A second file of the same name replaces the first, as a whole.
        store_files::place_handed_over(part->second.file, target, /*replace=*/true, 0600);
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            MobileUploadSession& session = m_sessions[session_id];
            session.status = "completed";
            session.file_path = target;
            session.filename = *sent_name;
        }
        json data;
        data["success"] = true;
        data["message"] = "File uploaded successfully";
        return json_reply(data);
    } catch (const std::exception& e) {
        return json_failure(std::string("Internal server error: ") + e.what(), 500);
    }
}

std::size_t MobileUploadSessions::size() const
{
    const std::lock_guard<std::mutex> guard(m_lock);
    return m_sessions.size();
}
