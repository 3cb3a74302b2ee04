#pragma once
// A plain TCP client on loopback for tests that must send bytes no HTTP client library would: partial
// heads, drips, half-closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A socket connected to 127.0.0.1:`port`, or -1 when nothing accepts there. `from` (another loopback
// address such as "127.0.0.2") makes the connection come from a client of that address. A
// `receive_buffer` in bytes keeps the system from growing the buffer, so a server's long answer stays
// mostly unsent while the test does not read.
inline int connect_loopback(int port, const char* from = nullptr, int receive_buffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (from) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd);
            return -1;
        }
    }
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether something accepts connections on 127.0.0.1:`port` just now.
inline bool accepts_connections(int port)
{
    const int fd = connect_loopback(port);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

class RawSocket {
public:
    explicit RawSocket(int port, const char* from = nullptr, int receive_buffer = 0)
        : m_fd(connect_loopback(port, from, receive_buffer))
    {
        // A write to a socket the server closed must fail, not end the test binary.
        ::signal(SIGPIPE, SIG_IGN);
        if (m_fd < 0)
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    ~RawSocket() { ::close(m_fd); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    // False once the server has closed the connection.
    bool send(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void shutdown_write() { ::shutdown(m_fd, SHUT_WR); }

    // What has arrived once something has, at most 16 KiB; empty when nothing came within `limit`.
    std::string read_some(std::chrono::milliseconds limit)
    {
        pollfd waiting{m_fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0)
            return {};
        char buffer[16 * 1024];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    // Everything until the server closes, or until `limit` has passed.
    std::string read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::string received;
        const auto until = std::chrono::steady_clock::now() + limit;
        char buffer[16 * 1024];
        while (std::chrono::steady_clock::now() < until) {
            pollfd waiting{m_fd, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }

    // Whether the server closes the connection within `limit`, sending nothing.
    bool closed_within(std::chrono::milliseconds limit)
    {
        pollfd waiting{m_fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0)
            return false;
        char byte = 0;
        return ::recv(m_fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int m_fd;
};

// The first line of an answer.
inline std::string status_line_of(const std::string& answer)
{
    return answer.substr(0, answer.find("\r\n"));
}

// Requests whose one header has a name, or a value, of 70,000 bytes: past the 65,533 bytes a field of
// Beast's own header container can hold.
inline std::vector<std::string> oversized_field_requests(const std::string& target)
{
    const std::string start = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
    return {start + std::string(70000, 'n') + ": v\r\n\r\n", start + "X-Long: " + std::string(70000, 'v') + "\r\n\r\n"};
}

// The status lines of the answers to those requests, each on a connection of its own.
inline std::vector<std::string> oversized_field_statuses(int port, const std::string& target)
{
    std::vector<std::string> statuses;
    for (const std::string& request : oversized_field_requests(target)) {
        RawSocket socket(port);
        socket.send(request);
        statuses.push_back(status_line_of(socket.read_until_closed()));
    }
    return statuses;
}

inline const std::vector<std::string> kOversizedFieldsRefused(2, "HTTP/1.1 431 Request Header Fields Too Large");
