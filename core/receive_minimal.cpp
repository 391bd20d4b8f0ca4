// Read notifications until the frame receiver takes this file's place: report what is
// waiting (automatic processing off), or read it and hand it over as unframed bytes.
// The receive buffer is grown as the receiver grows it and dropped with the Connection.
#include <climits>

#include "core/callbacks.h"
#include "core/dispatch.h"
#include "core/socket_errors.h"
#include "toolkit/kernel.h"

namespace vinet {

void ReceiveEngine(Connection& c, std::int32_t status) {
  plat::ULONG waiting = 0;
  plat::ioctlsocket(c.socket, plat::FIONREAD, &waiting);  // a failure reads as nothing waiting
  if (waiting > static_cast<plat::ULONG>(INT_MAX)) waiting = INT_MAX;
  const auto count = static_cast<std::int32_t>(waiting);
  if (c.autoProcess.load() == 0) {
    RaiseEvent(c, INET_EVENT_DATA_AVAILABLE, INET_SUCCESS, nullptr, count);
    return;
  }
  if (count == 0) return;
  if (count > c.recvCapacity) {
    void* grown = kernel::KernelReallocate(c.recvBuffer, static_cast<std::uint32_t>(count));
    if (!grown) {
      RaiseEvent(c, INET_EVENT_RECEIVE_START, INET_ERR_NO_MEMORY, nullptr, count);
      return;
    }
    c.recvBuffer = static_cast<std::uint8_t*>(grown);
    c.recvCapacity = count;
  }
  const int received = plat::recv(c.socket, reinterpret_cast<char*>(c.recvBuffer), count, 0);
  if (received == plat::SOCKET_ERROR) {
    RaiseEvent(c, INET_EVENT_RECEIVE_START, MapSocketError(plat::WSAGetLastError()), nullptr,
               count);
    return;
  }
  if (received == 0) return;  // the close notification follows
  RaiseEvent(c, INET_EVENT_USER1, status, c.recvBuffer, received);
}

}  // namespace vinet
