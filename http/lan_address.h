#pragma once
// The machine's address on the local network, as a phone on the same network reaches it. Connecting a
// UDP socket sends nothing; it only makes the system pick the interface that routes to the target, and
// that socket's own address is the answer.
#include <string>

namespace http {

// The address aimed at when nothing else is set: any public IPv4 address routed through the default
// gateway would do.
inline constexpr const char* kDefaultLanProbeAddress = "8.8.8.8";

// Found afresh at every call; "127.0.0.1" when there is no route (or no usable answer).
std::string lan_address();

// The public IPv4 address aimed at (port 80); an empty text restores the default. Safe from any thread.
void set_lan_probe_address(const std::string& address);

}  // namespace http
