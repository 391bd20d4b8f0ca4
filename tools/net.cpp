// Addresses and ports (see net.h).
#include "net.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vinet::tool {

// Accepts digits only, with no sign, space or hex prefix. Leading zeros pass, so "00080" gives 80.
// `port` is written on success alone.
bool ParsePort(const std::string& text, bool allowZero, std::uint16_t* port) {
  // Five digits make 99999 at most, so `value` cannot overflow before the range check below.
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

bool ParseHostPort(const std::string& text, std::string* host, std::uint16_t* port, std::string* error) {
  const std::size_t colon = text.rfind(':');
  // More than one colon is taken for IPv6: in "::1" the first colon is at 0 and the last at 1.
  if ((!text.empty() && text.front() == '[') || (colon != std::string::npos && text.find(':') != colon)) {
    *error = "'" + text + "' is an IPv6 address; vinet speaks IPv4 only (try 127.0.0.1 or a host name)";
    return false;
  }
  // ":5000" fails on the colon at 0, and "host:" on its empty port text. `host` stays untouched on
  // either failure.
  if (colon == std::string::npos || colon == 0 || !ParsePort(text.substr(colon + 1), false, port)) {
    *error = "'" + text + "' is not HOST:PORT with a port from 1 to 65535";
    return false;
  }
  *host = text.substr(0, colon);
  return true;
}

// Tries the port with a throwaway socket that binds, never listens and is closed at once, so the
// answer holds only for that moment. Failures other than the two named below give an empty string.
std::string PortProblem(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
#if defined(_WIN32)
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return {};
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Read before the socket is closed, since closing may replace the last error.
  const int error = bound ? 0 : ::WSAGetLastError();
  ::closesocket(s);
  const bool taken = error == WSAEADDRINUSE, denied = error == WSAEACCES;
#else
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  // As the library's listeners do: a connection in TIME_WAIT does not hold the port.
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Saved before close(), which may change errno.
  const int error = bound ? 0 : errno;
  ::close(s);
  const bool taken = error == EADDRINUSE, denied = error == EACCES;
#endif
  const std::string p = "port " + std::to_string(port);
  if (taken) return p + " is taken: another program listens on it";
  if (denied) return p + " needs administrator rights (ports below 1024 usually do)";
  return {};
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
  // sin_port is in network byte order, so it has to be converted before use as a number.
  return ntohs(address.sin_port);
}

}  // namespace vinet::tool
