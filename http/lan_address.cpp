/*
 * Finds the machine's local network address by connecting a UDP socket towards a probe address and
 * reading back the address the system bound it to. The probe address is a shared global behind a
 * mutex, so it can be changed from any thread while lookups run. Each failed step falls back to
 * the loopback address.
 */
#include "http/lan_address.h"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

std::mutex g_probe_lock;
std::string g_probe_address = kDefaultLanProbeAddress;

// Returns a copy taken under the lock, so a concurrent change cannot alter the text while it is
// parsed.
std::string probe_address()
{
    const std::lock_guard<std::mutex> guard(g_probe_lock);
    return g_probe_address;
}

// Closes the socket on each return that follows its creation.
struct SocketCloser {
    int fd;
    ~SocketCloser() { ::close(fd); }
};

}  // namespace

void set_lan_probe_address(const std::string& address)
{
    const std::lock_guard<std::mutex> guard(g_probe_lock);
    g_probe_address = address.empty() ? std::string(kDefaultLanProbeAddress) : address;
}

std::string lan_address()
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    if (::inet_pton(AF_INET, probe_address().c_str(), &target.sin_addr) != 1)
        return kLoopback;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kLoopback;
    const SocketCloser closer{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
        return kLoopback;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // An unspecified local address means no interface was chosen, so it counts as no answer.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_addr.s_addr == INADDR_ANY)
        return kLoopback;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
        return kLoopback;
    return text;
}

}  // namespace http
