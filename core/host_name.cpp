// The peer of a connected socket: its host name by reverse lookup, or its dotted
// address. Works on any socket handle; touches no library state.
#include <cstring>

#include "core/socket_errors.h"
#include "platform/platform.h"
#include "vinet/core.h"

extern "C" VINET_API int32_t VINET_CALL V_InetGetHostName(VINET_SOCKET socket, char* buffer,
                                                          int32_t selector, int32_t* size) {
  namespace plat = vinet::plat;
  if (selector != INET_HOST_NAME && selector != INET_HOST_ADDRESS) return INET_ERR_INVALID_PARAMETER;
  if (!size || (buffer && *size < 0)) return INET_ERR_INVALID_PARAMETER;

  plat::sockaddr_in peer{};
  int peerLength = sizeof peer;
  if (plat::getpeername(socket, reinterpret_cast<plat::sockaddr*>(&peer), &peerLength) ==
      plat::SOCKET_ERROR) {
    const int error = plat::WSAGetLastError();
    if (error == plat::WSAENOTCONN) return INET_ERR_NOT_CONNECTED;
    if (error == plat::WSAENOTSOCK) return INET_ERR_INVALID_PARAMETER;
    return vinet::MapSocketError(error);
  }

  // Both texts live in the socket layer's per-thread storage: used before any other call.
  const char* text = plat::inet_ntoa(peer.sin_addr);
  if (selector == INET_HOST_NAME) {
    const plat::hostent* entry = plat::gethostbyaddr(
        reinterpret_cast<const char*>(&peer.sin_addr), sizeof peer.sin_addr, plat::AF_INET);
    if (!entry || !entry->h_name) {
      return plat::WSAGetLastError() == plat::WSAHOST_NOT_FOUND ? INET_ERR_NO_HOST_NAME
                                                                : INET_FAILURE;
    }
    text = entry->h_name;
  }
  if (!text) return INET_FAILURE;

  const std::size_t length = std::strlen(text);
  if (!buffer) {
    *size = static_cast<int32_t>(length + 1);
    return INET_SUCCESS;
  }
  // strncpy's contract: NULs up to the size, no NUL when the text fills the buffer.
  const auto room = static_cast<std::size_t>(*size);
  const std::size_t copied = length < room ? length : room;
  std::memcpy(buffer, text, copied);
  std::memset(buffer + copied, 0, room - copied);
  return INET_SUCCESS;
}
