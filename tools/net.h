// Addresses on the command line, and the one fact about a socket that the library does
// not tell: the local port a listener was given when it asked for port 0.
#pragma once

#include <cstdint>
#include <string>

#include "vinet.h"

namespace vinet::tool {

// "65535" -> 65535. `allowZero`: 0 asks the system for a free port.
bool ParsePort(const std::string& text, bool allowZero, std::uint16_t* port);
// "HOST:PORT" with a port from 1 to 65535. On failure `error` says why: IPv6 addresses
// ("[::1]:5000") are refused, as the library speaks IPv4 only.
bool ParseHostPort(const std::string& text, std::string* host, std::uint16_t* port, std::string* error);
// Why a listener on `port` (every local address) could not be made, as far as a bind of
// our own tells: "port 5000 is taken: another program listens on it", or empty.
std::string PortProblem(std::uint16_t port);
// The local port of a socket of the library; 0 if it cannot be read.
std::uint16_t LocalPort(VINET_SOCKET socket);

}  // namespace vinet::tool
