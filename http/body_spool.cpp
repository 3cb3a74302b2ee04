/*
 * Implements the spool: the writer thread writes bytes to the temporary file first and then
 * publishes the new total under the mutex, and readers wait on the condition variable until that
 * total passes their offset or the state leaves Growing. SpoolStream turns read_at into a stream
 * buffer that walks the file from offset 0 in chunks of kReadBytes.
 */
#include "http/body_spool.h"

#include "http/upload_form.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace http {
namespace {

// What the reader takes from the file at a time, at most.
constexpr std::size_t kReadBytes = 256 * 1024;

}  // namespace

BodySpool::BodySpool(const std::filesystem::path& folder)
{
    UploadTempFile temp = create_upload_temp_file(folder);
    m_path = std::move(temp.path);
    m_fd = temp.fd;
}

BodySpool::~BodySpool()
{
    ::close(m_fd);
    ::unlink(m_path.c_str());
}

bool BodySpool::append(const char* data, std::size_t length)
{
    // The bytes are in the file before a reader may see them; the lock covers only the count.
    if (!write_all(m_fd, data, length)) {
        abandon();
        return false;
    }
    m_appended += length;
    bool wake = false;
    {
        const std::lock_guard lock(m_mutex);
        m_size = m_appended;
        // Notifies only when a reader is blocked in read_at, sparing the writer a wake-up per
        // chunk.
        wake = m_reader_waits;
    }
    if (wake)
        m_grown.notify_all();
    return true;
}

void BodySpool::complete()
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_state == State::Growing)
            m_state = State::Complete;
    }
    m_grown.notify_all();
}

void BodySpool::abandon()
{
    {
        const std::lock_guard lock(m_mutex);
        m_state = State::Abandoned;
    }
    m_grown.notify_all();
}

std::size_t BodySpool::read_at(std::uint64_t offset, char* buffer, std::size_t size)
{
    std::size_t wanted = 0;
    {
        std::unique_lock lock(m_mutex);
        m_reader_waits = true;
        m_grown.wait(lock, [&] { return m_state != State::Growing || m_size > offset; });
        m_reader_waits = false;
        if (m_state == State::Abandoned)
            throw SpoolAbandoned();
        if (m_size <= offset)
            return 0;
        // Example: 1000 bytes published, offset 900, size 262144: wanted is 100.
        wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_size - offset));
    }
    for (;;) {
        // pread at the offset touches no shared file position, so the writer's writes and this
        // read do not interfere; 0 bytes means the file holds less than was counted.
        const ssize_t got = ::pread(m_fd, buffer, wanted, static_cast<off_t>(offset));
        if (got > 0)
            return static_cast<std::size_t>(got);
        if (got < 0 && errno == EINTR)
            continue;
        throw std::runtime_error("cannot read the spooled request body: " +
                                 std::string(got < 0 ? std::strerror(errno) : "it is shorter than written"));
    }
}

SpoolStream::Buffer::Buffer(BodySpool& spool) : m_spool(spool), m_data(kReadBytes) {}

SpoolStream::Buffer::int_type SpoolStream::Buffer::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    const std::size_t got = m_spool.read_at(m_offset, m_data.data(), m_data.size());
    if (got == 0)
        return traits_type::eof();
    m_offset += got;
    setg(m_data.data(), m_data.data(), m_data.data() + got);
    return traits_type::to_int_type(*gptr());
}

// The base is built before m_buffer, so the stream starts with no buffer and gets it once m_buffer
// exists.
SpoolStream::SpoolStream(BodySpool& spool) : std::istream(nullptr), m_buffer(spool)
{
    rdbuf(&m_buffer);
}

}  // namespace http
