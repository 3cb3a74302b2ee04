#pragma once
// A request body spooled into a private temporary file while it arrives, and read back by another
// thread as it grows: the connection's I/O thread appends and never waits for the reader; a read
// waits at the written end until more comes, the body is complete, or the writer gives up.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <vector>

namespace http {

// What a read of an abandoned spool throws: the body will never be complete.
class SpoolAbandoned : public std::runtime_error {
public:
    SpoolAbandoned() : std::runtime_error("the request body was not received whole") {}
};

class BodySpool {
public:
    // A new upload temporary file in `folder` (see create_upload_temp_file); throws std::runtime_error.
    explicit BodySpool(const std::filesystem::path& folder);
    ~BodySpool();  // closes and removes the file
    BodySpool(const BodySpool&) = delete;
    BodySpool& operator=(const BodySpool&) = delete;

    // The writer's side, one thread. False when the write failed; the spool is abandoned then.
    bool append(const char* data, std::size_t length);
    void complete();
    // Safe from any thread, also after complete(): readers fail from here on.
    void abandon();

    // Up to `size` bytes from `offset`, waiting while there are none yet; 0 past the end of a complete
    // body. Throws SpoolAbandoned, or std::runtime_error when the file cannot be read.
    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t size);

private:
    enum class State { Growing, Complete, Abandoned };

    std::filesystem::path m_path;
    int m_fd = -1;
    std::uint64_t m_appended = 0;  // the writer's own count
    std::mutex m_mutex;
    std::condition_variable m_grown;
    std::uint64_t m_size = 0;  // what readers may read: written whole before it is counted
    bool m_reader_waits = false;  // the writer wakes a reader only when one waits
    State m_state = State::Growing;
};

// A spool read from its start as an input stream, waiting for the bytes still to come; a read of an
// abandoned spool throws SpoolAbandoned through the stream (set its exceptions or check bad()).
class SpoolStream : public std::istream {
public:
    explicit SpoolStream(BodySpool& spool);

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(BodySpool& spool);

    protected:
        int_type underflow() override;

    private:
        BodySpool& m_spool;
        std::vector<char> m_data;
        std::uint64_t m_offset = 0;
    };
    Buffer m_buffer;
};

}  // namespace http
