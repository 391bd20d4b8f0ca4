// Addresses and ports (see net.h).
#include "net.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace vinet::tool {

bool ParsePort(const std::string& text, bool allowZero, std::uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535 || (value == 0 && !allowZero)) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

bool ParseHostPort(const std::string& text, std::string* host, std::uint16_t* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = text.substr(0, colon);
  if (host->find(':') != std::string::npos || host->front() == '[') return false;
  return ParsePort(text.substr(colon + 1), false, port);
}

std::uint16_t LocalPort(VINET_SOCKET socket) {
  // The library's socket handle is the system's: the descriptor itself on POSIX.
  sockaddr_in address{};
#if defined(_WIN32)
  int size = sizeof address;
  if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 0;
#else
  socklen_t size = sizeof address;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 0;
#endif
  return ntohs(address.sin_port);
}

}  // namespace vinet::tool
