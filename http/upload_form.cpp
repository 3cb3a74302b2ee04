#include "http/upload_form.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace http {
namespace {

// A file part's bytes are sent to the disk while it is still being received, this much at a time, so
// the store's sync before its answer waits only for the last stretch instead of the whole file.
constexpr std::uint64_t kWritebackBytes = 8 * 1024 * 1024;

}  // namespace

bool write_all(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

UploadTempFile create_upload_temp_file(const fs::path& folder)
{
    // mkstemp creates the file exclusively with mode 0600.
    std::string pattern = (folder / (".upload." + std::to_string(::getpid()) + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary file in " + folder.string() + ": " + std::strerror(errno));
    return {fs::path(pattern), fd};
}

UploadFormWriter::UploadFormWriter(fs::path temp_folder) : m_folder(std::move(temp_folder)) {}

UploadFormWriter::~UploadFormWriter()
{
    close_current();
    for (const fs::path& file : m_files) {
        std::error_code ec;
        fs::remove(file, ec);
    }
}

void UploadFormWriter::close_current()
{
    if (m_fd >= 0 && ::close(m_fd) != 0)
        m_failed = true;
    m_fd = -1;
    m_written = 0;
    m_flushed = 0;
}

bool UploadFormWriter::begin_part(const std::string& name, const std::string& filename)
{
    close_current();
    UploadPart part;
    if (!filename.empty())
        part.filename = filename;
    if (name == "file" || !filename.empty()) {
        try {
            UploadTempFile temp = create_upload_temp_file(m_folder);
            m_files.push_back(temp.path);
            part.file = temp.path;
            m_fd = temp.fd;
        } catch (const std::runtime_error&) {
            m_failed = true;
            return false;
        }
    }
    m_current = &m_form.parts.emplace(name, std::move(part))->second;
    return true;
}

bool UploadFormWriter::append(const char* data, std::size_t length)
{
    if (!m_current)
        return false;
    if (m_fd < 0) {
        m_current->value.append(data, length);
        return true;
    }
    if (!write_all(m_fd, data, length)) {
        m_failed = true;
        return false;
    }
    m_written += length;
    if (m_written - m_flushed >= kWritebackBytes) {
        // Only starts the writing (no wait, no promise): durability stays with the store's fsync.
        ::sync_file_range(m_fd, static_cast<off64_t>(m_flushed), static_cast<off64_t>(m_written - m_flushed),
                          SYNC_FILE_RANGE_WRITE);
        m_flushed = m_written;
    }
    return true;
}

std::optional<UploadForm> UploadFormWriter::finish(bool read_ok)
{
    close_current();
    if (!read_ok || m_failed)
        return std::nullopt;
    m_current = nullptr;
    return std::move(m_form);
}

}  // namespace http
