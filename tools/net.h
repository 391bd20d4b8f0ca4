// Addresses on the command line, and the one fact about a socket that the library does
// not tell: the local port a listener was given when it asked for port 0.
#pragma once

#include <cstdint>
#include <string>

#include "vinet.h"

namespace vinet::tool {

// "65535" -> 65535. `allowZero`: 0 asks the system for a free port.
bool ParsePort(const std::string& text, bool allowZero, std::uint16_t* port);
// "HOST:PORT", "[::1]:PORT" is refused (the library speaks IPv4). Port 0 is refused.
bool ParseHostPort(const std::string& text, std::string* host, std::uint16_t* port);
// The local port of a socket of the library; 0 if it cannot be read.
std::uint16_t LocalPort(VINET_SOCKET socket);

}  // namespace vinet::tool
