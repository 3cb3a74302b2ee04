#pragma once
// A listening socket on an ephemeral port (of all interfaces unless given one), held for the object's
// life; release() gives the port back, so a test can hand a free port to a server of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

class HeldPort {
public:
    explicit HeldPort(in_addr_t interface_address = INADDR_ANY) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(interface_address);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot hold a port");
        m_port = ntohs(address.sin_port);
    }
    ~HeldPort() { release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int port() const { return m_port; }
    int fd() const { return m_fd; }

private:
    int m_fd;
    int m_port = 0;
};

// A port that nothing listened on a moment ago, for a server the test starts itself.
inline int free_port()
{
    HeldPort held;
    return held.port();
}
