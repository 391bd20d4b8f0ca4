// MapSocketError: the errors an application may act on get their own result code;
// every other one, WSAEWOULDBLOCK included, is a plain socket error.
#include "core/socket_errors.h"

#include "platform/platform.h"
#include "vinet/base.h"

namespace vinet {

std::int32_t MapSocketError(int error) {
  switch (error) {
    case plat::WSAEMFILE: return INET_ERR_TOO_MANY_SOCKETS;
    case plat::WSAENETDOWN: return INET_ERR_NETWORK_DOWN;
    case plat::WSAENETUNREACH: return INET_ERR_NETWORK_UNREACHABLE;
    case plat::WSAECONNRESET: return INET_ERR_CONNECTION_RESET;
    case plat::WSAENOBUFS: return INET_ERR_NO_BUFFERS;
    case plat::WSAEISCONN: return INET_ERR_ALREADY_CONNECTED;
    case plat::WSAETIMEDOUT: return INET_ERR_TIMED_OUT;
    case plat::WSAECONNREFUSED: return INET_ERR_CONNECTION_REFUSED;
    default: return INET_ERR_SOCKET;
  }
}

}  // namespace vinet
