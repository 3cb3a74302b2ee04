#include "webserver/web_mobile_sessions.h"

#include "store/store_files.h"

#include "http/lan_address.h"
#include "http/qr_code.h"
#include "webserver/web_json.h"

#include <QByteArray>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <istream>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace web_json;

struct MobileUploadSessions::Table {
    std::mutex lock;
    std::unordered_map<std::string, MobileUploadSession> sessions;

    // Under `lock`: drops the sessions made before `oldest`; their files, to be removed outside the lock.
    std::vector<fs::path> drop_made_before(Clock::time_point oldest)
    {
        std::vector<fs::path> files;
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (it->second.created >= oldest) {
                ++it;
                continue;
            }
            if (it->second.file_path)
                files.push_back(*it->second.file_path);
            it = sessions.erase(it);
        }
        return files;
    }
};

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

void remove_files(const std::vector<fs::path>& files)
{
    for (const fs::path& file : files) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

// The completed status answer read as a stream: the JSON text around the file's Base64, which is
// encoded chunk by chunk as the server sends it, so the answer never sits in memory whole. Seeks land
// anywhere (the server may send ranges of it).
class Base64AnswerBuffer : public std::streambuf {
public:
    Base64AnswerBuffer(std::string head, const fs::path& file, std::string tail)
        : m_head(std::move(head)), m_file(file), m_tail(std::move(tail)), m_encoded_size(4 * ((m_file.size() + 2) / 3))
    {
    }

    std::uint64_t size() const { return m_head.size() + m_encoded_size + m_tail.size(); }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        return fill(m_area_start + static_cast<std::uint64_t>(egptr() - eback())) ? traits_type::to_int_type(*gptr())
                                                                                  : traits_type::eof();
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
        const auto here = static_cast<off_type>(m_area_start + static_cast<std::uint64_t>(gptr() - eback()));
        const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? here : static_cast<off_type>(size());
        return seekpos(pos_type(base + offset), which);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode) override
    {
        const auto target = static_cast<off_type>(position);
        if (target < 0 || static_cast<std::uint64_t>(target) > size())
            return pos_type(off_type(-1));
        m_area_start = static_cast<std::uint64_t>(target);
        setg(m_area.data(), m_area.data(), m_area.data());
        return position;
    }

private:
    // The bytes from `position` on into the get area; false at the end (or when the file shrank).
    bool fill(std::uint64_t position)
    {
        constexpr std::size_t kGroups = 16 * 1024;  // 48 KiB of the file, 64 KiB of text
        const std::uint64_t encoded_end = m_head.size() + m_encoded_size;
        std::string_view text;
        std::size_t skip = 0;
        if (position < m_head.size()) {
            text = m_head;
            skip = static_cast<std::size_t>(position);
            m_area_start = 0;
        } else if (position < encoded_end) {
            const std::uint64_t group = (position - m_head.size()) / 4;
            std::string bytes(std::min<std::uint64_t>(kGroups * 3, m_file.size() - group * 3), '\0');
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::pread(m_file.fd(), bytes.data() + done, bytes.size() - done,
                                          static_cast<off_t>(group * 3 + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                done += static_cast<std::size_t>(n);
            }
            m_area = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
            text = m_area;
            m_area_start = m_head.size() + group * 4;
            skip = static_cast<std::size_t>(position - m_area_start);
        } else if (position < size()) {
            text = m_tail;
            m_area_start = encoded_end;
            skip = static_cast<std::size_t>(position - encoded_end);
        } else {
            return false;
        }
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin + skip, begin + text.size());
        return true;
    }

    std::string m_head;
    store_files::FileReader m_file;
    std::string m_tail;
    std::uint64_t m_encoded_size;
    std::string m_area;
    std::uint64_t m_area_start = 0;  // the answer's position of eback()
};

class Base64AnswerStream : public std::istream {
public:
    Base64AnswerStream(std::string head, const fs::path& file, std::string tail)
        : std::istream(nullptr), m_buffer(std::move(head), file, std::move(tail))
    {
        rdbuf(&m_buffer);
    }
    std::uint64_t size() const { return m_buffer.size(); }

private:
    Base64AnswerBuffer m_buffer;
};

// A completed session on its way to the page. When the answer went out whole, the file goes; when
// not, the session goes back into the table (unless the table is gone with the server).
class Handout {
public:
    Handout(std::weak_ptr<MobileUploadSessions::Table> table, std::string id, MobileUploadSession session)
        : m_table(std::move(table)), m_id(std::move(id)), m_session(std::move(session))
    {
    }
    ~Handout()
    {
        try {
            if (m_sent) {
                remove_files({*m_session.file_path});
            } else if (const auto table = m_table.lock()) {
                const std::lock_guard guard(table->lock);
                table->sessions.try_emplace(m_id, std::move(m_session));
            }
        } catch (...) {
            // Nothing to tell and nobody to tell it to: the file stays in temp_uploads.
        }
    }
    Handout(const Handout&) = delete;
    Handout& operator=(const Handout&) = delete;

    void sent() { m_sent = true; }
    const MobileUploadSession& session() const { return m_session; }

private:
    std::weak_ptr<MobileUploadSessions::Table> m_table;
    std::string m_id;
    MobileUploadSession m_session;
    std::atomic<bool> m_sent{false};
};

}  // namespace

MobileUploadSessions::MobileUploadSessions(std::function<Clock::time_point()> clock)
    : m_table(std::make_shared<Table>()), m_clock(std::move(clock))
{
}

MobileUploadSessions::~MobileUploadSessions() = default;

http::Reply MobileUploadSessions::init(int port)
{
    // QUuid draws its random bits from the system's cryptographic generator: ids cannot be guessed.
    const std::string session_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    // The server listens on every interface, so the phone is sent to the LAN address.
    const std::string address =
        "http://" + http::lan_address() + ":" + std::to_string(port) + "/mobile/upload/" + session_id;
    std::vector<fs::path> dropped;
    {
        const Clock::time_point now = m_clock();
        const std::lock_guard guard(m_table->lock);
        dropped = m_table->drop_made_before(now - kLifetime);
        while (m_table->sessions.size() >= kMaxSessions) {
            const auto oldest = std::min_element(m_table->sessions.begin(), m_table->sessions.end(),
                                                 [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
            if (oldest->second.file_path)
                dropped.push_back(*oldest->second.file_path);
            m_table->sessions.erase(oldest);
        }
        MobileUploadSession session;
        session.created = now;
        m_table->sessions.emplace(session_id, std::move(session));
    }
    remove_files(dropped);
    const std::string qr_code = http::png_data_url(http::qr_code_image(address, http::QrErrorCorrection::M));
    json data;
    data["success"] = true;
    data["session_id"] = session_id;
    data["qr_code"] = qr_code;
    return json_reply(data);
}

http::Reply MobileUploadSessions::status(const std::string& session_id)
{
    std::optional<MobileUploadSession> completed;
    bool known = false;
    std::vector<fs::path> dropped;
    {
        const Clock::time_point now = m_clock();
        const std::lock_guard guard(m_table->lock);
        dropped = m_table->drop_made_before(now - kLifetime);
        const auto it = m_table->sessions.find(session_id);
        known = it != m_table->sessions.end();
        if (known && it->second.status == "completed") {
            completed = std::move(it->second);
            m_table->sessions.erase(it);
        }
    }
    remove_files(dropped);
    if (!known)
        return json_failure("Invalid session ID", 404);
    if (!completed) {
        json data;
        data["success"] = true;
        data["status"] = "pending";
        return json_reply(data);
    }
    // From here on the handout owns the session: dropped unsent (a file that cannot be read, a client
    // gone), it puts the session back.
    auto handout = std::make_shared<Handout>(m_table, session_id, std::move(*completed));
    const MobileUploadSession& session = handout->session();
    const std::string head = R"({"success":true,"status":"completed","filename":)" +
                             json_text(json(session.filename.value_or(""))) + R"(,"file_content":")";
    auto stream = std::make_shared<Base64AnswerStream>(head, *session.file_path, "\"}");
    http::Reply reply = json_reply(json::object());
    reply.body.clear();
    reply.stream_size = stream->size();
    reply.stream = std::move(stream);
    reply.on_sent = [handout] { handout->sent(); };
    return reply;
}

http::Reply MobileUploadSessions::receive(const std::string& session_id, const std::optional<http::UploadForm>& form)
{
    std::vector<fs::path> dropped;
    bool known = false;
    {
        const Clock::time_point now = m_clock();
        const std::lock_guard guard(m_table->lock);
        dropped = m_table->drop_made_before(now - kLifetime);
        known = m_table->sessions.contains(session_id);
    }
    remove_files(dropped);
    if (!known)
        return json_failure("Invalid session ID", 400);
    try {
        if (!form)
            throw std::runtime_error("the body is no readable multipart/form-data");
        const auto part = form->parts.find("file");
        if (part == form->parts.end())
            throw std::runtime_error("the form has no file part");
        const std::optional<std::string>& sent_name = part->second.filename;
        if (!sent_name || sent_name->empty())
            return json_failure("No file uploaded", 400);
        if (fs::file_size(part->second.file) > http::kPhoneUploadMaxBytes)
            return phone_upload_too_large();
        const fs::path folder = fs::absolute("temp_uploads");
        fs::create_directories(folder);
        // The session id and "_" before the name, and the whole within what a file system takes.
        constexpr std::size_t kLongestName = 255;
        const std::string name = without_control_characters(base_name(*sent_name));
        const fs::path target =
            folder / (session_id + "_" + http::name_within(name, kLongestName - session_id.size() - 1));
        // A second file of the same name replaces the first, as a whole.
        store_files::place_handed_over(part->second.file, target, /*replace=*/true, 0600);
        {
            const std::lock_guard guard(m_table->lock);
            const auto it = m_table->sessions.find(session_id);
            known = it != m_table->sessions.end();
            if (known) {
                it->second.status = "completed";
                it->second.file_path = target;
                it->second.filename = *sent_name;
            }
        }
        // Gone meanwhile (its hour was up, or its file is on the way to the page): the file has no session.
        if (!known) {
            remove_files({target});
            return json_failure("Invalid session ID", 400);
        }
        json data;
        data["success"] = true;
        data["message"] = "File uploaded successfully";
        return json_reply(data);
    } catch (const std::exception& e) {
        return json_failure("Internal server error: " + failure_text(e), 500);
    }
}

std::size_t MobileUploadSessions::size() const
{
    const std::lock_guard guard(m_table->lock);
    return m_table->sessions.size();
}

http::Reply phone_upload_too_large()
{
    return json_failure("Upload too large: at most " + std::to_string(http::kPhoneUploadMaxBytes >> 20) +
                            " MB can be sent",
                        413);
}
