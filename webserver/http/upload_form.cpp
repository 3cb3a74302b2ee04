/*
 * Moves uploaded multipart bodies onto disk and into their final place. UploadFormWriter is fed
 * one part at a time: begin_part() opens the part, append() adds its bytes, and finish() hands
 * back the form. A part named "file", or any part with a filename, goes into its own temporary
 * file in the writer's folder; other parts collect their bytes in memory. Every temporary file the
 * writer creates is deleted when the writer is destroyed. keep_upload_file() then moves a
 * temporary file to its destination, either replacing what is there or taking only a free name.
 */
#include "webserver/http/upload_form.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace http {

// Loops because write() may store fewer bytes than asked; an interrupted call (EINTR) is retried.
// False leaves errno from the failing write.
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

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Copies `from` into the open, empty `to_fd`; false with errno set on failure.
bool copy_into(const fs::path& from, int to_fd)
{
    const int from_fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (from_fd < 0)
        return false;
    // A 1 MiB buffer is reused for every read.
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(from_fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (!write_all(to_fd, buffer.data(), static_cast<std::size_t>(got))) {
            ok = false;
            break;
        }
    }
    // errno is saved around close() so the caller sees the read or write error rather than any
    // error from closing the source.
    const int error = errno;
    ::close(from_fd);
    errno = error;
    return ok;
}

// Copies `from` into the open, empty `fd` and closes it; throws, naming `target`, on failure.
void copy_and_close(const fs::path& from, int fd, const fs::path& target)
{
    const bool copied = copy_into(from, fd);
    const int error = errno;
    // The descriptor is closed on every path. A close error is reported only when the copy itself
    // succeeded; otherwise the copy's saved error is the one thrown.
    if (::close(fd) != 0 && copied)
        throw_errno(errno, "cannot write " + target.string());
    if (!copied)
        throw_errno(error, "cannot write " + target.string());
}

}  // namespace

// For replace, rename() swaps the file in place. Only a cross-filesystem failure (EXDEV) falls
// back to copying. Otherwise the destination is never overwritten: false means the name is already
// taken. The part file is removed only after it has been stored.
bool keep_upload_file(const fs::path& part_file, const fs::path& destination, KeepMode mode)
{
    if (mode == KeepMode::replace) {
        if (::rename(part_file.c_str(), destination.c_str()) == 0)
            return true;
        // Any error other than EXDEV is final; only a move across filesystems can be retried by
        // copying.
        if (errno != EXDEV)
            throw_errno(errno, "cannot store " + destination.string());
        // Copied beside the destination first, so the old file is only ever replaced by a complete one.
        std::string staged = (destination.parent_path() / ".upload-XXXXXX").string();
        const int fd = ::mkstemp(staged.data());
        if (fd < 0)
            throw_errno(errno, "cannot create a file beside " + destination.string());
        try {
            copy_and_close(part_file, fd, destination);
            if (::rename(staged.c_str(), destination.c_str()) != 0)
                throw_errno(errno, "cannot store " + destination.string());
        } catch (...) {
            ::unlink(staged.c_str());
            throw;
        }
        ::unlink(part_file.c_str());
        return true;
    }
    // A hard link creates the whole file at once, and only where the name is free.
    if (::link(part_file.c_str(), destination.c_str()) == 0) {
        ::unlink(part_file.c_str());
        return true;
    }
    if (errno == EEXIST)
        return false;
    // These errors mean a hard link cannot be made here. The code then falls back to an exclusive
    // create and a copy; any other error is thrown.
    if (errno != EXDEV && errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK)
        throw_errno(errno, "cannot store " + destination.string());
    // O_EXCL keeps the free-name rule for the copy as well. If the name was taken after link()
    // failed, the result is still false.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        throw_errno(errno, "cannot create " + destination.string());
    }
    try {
        copy_and_close(part_file, fd, destination);
    } catch (...) {
        ::unlink(destination.c_str());
        throw;
    }
    ::unlink(part_file.c_str());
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
    // The error_code overload never throws. A file that keep_upload_file already moved away is
    // simply skipped.
    for (const fs::path& file : m_files) {
        std::error_code ec;
        fs::remove(file, ec);
    }
}

void UploadFormWriter::close_current()
{
    // A failed close means buffered data may not have been written, so the whole form is marked
    // failed.
    if (m_fd >= 0 && ::close(m_fd) != 0)
        m_failed = true;
    m_fd = -1;
}

bool UploadFormWriter::begin_part(const std::string& name, const std::string& filename)
{
    close_current();
    UploadPart part;
    if (!filename.empty())
        part.filename = filename;
    // Only these parts are written to disk; any other part gets no file and its bytes go to
    // `value`.
    if (name == "file" || !filename.empty()) {
        try {
            UploadTempFile temp = create_upload_temp_file(m_folder);
            // The path is recorded before any data is written, so the destructor removes it even
            // if later writes fail.
            m_files.push_back(temp.path);
            part.file = temp.path;
            m_fd = temp.fd;
        } catch (const std::runtime_error&) {
            m_failed = true;
            return false;
        }
    }
    // emplace returns an iterator here, so a repeated name adds another part rather than being
    // refused.
    m_current = &m_form.parts.emplace(name, std::move(part))->second;
    return true;
}

bool UploadFormWriter::append(const char* data, std::size_t length)
{
    // Data that arrives before any begin_part() is refused.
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
    return true;
}

std::optional<UploadForm> UploadFormWriter::finish(bool read_ok)
{
    close_current();
    // A read error or any earlier write or close failure discards the whole form. The temporary
    // files still remain until the writer is destroyed.
    if (!read_ok || m_failed)
        return std::nullopt;
    return m_form;
}

}  // namespace http
