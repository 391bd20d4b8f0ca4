// EventWindowProc: every socket notification arrives here as message 1030 and becomes
// work on its Connection. A callback may pump messages, so the procedure can be entered
// again for the same Connection; it counts its activations and leaves reads and closes
// that arrive in a nested one to the outermost, so a Connection is never read twice at
// once nor released under an activation that still uses it. Closes and detaches asked
// for by the application meanwhile wait there too.
#include "core/dispatch.h"

#include <utility>

#include "core/callbacks.h"
#include "core/close.h"
#include "core/lifetime.h"
#include "core/socket_errors.h"
#include "core/transport_hooks.h"

namespace vinet {

namespace {

// Works off what nested activations left: a close wins, then a detach, then the reads
// (all deferred reads as one, with the last status).
void FinishOutermost(ConnectionRef ref) {
  Connection& c = *ref;
  for (;;) {
    std::unique_lock<std::mutex> state(c.stateLock);
    if (c.ended) {  // ended meanwhile (unload, the socket layer's clean-up): nothing left to do
      c.dispatchDepth = 0;
      return;
    }
    if (c.pendingClose) {
      const std::int32_t status = c.pendingCloseError;
      c.ended = true;
      c.dispatchDepth = 0;
      state.unlock();
      CloseAndNotify(std::move(ref), status);
      return;
    }
    if (c.pendingDetach) {
      c.ended = true;
      c.dispatchDepth = 0;
      state.unlock();
      Retire(c, /*closeSocket=*/false);
      return;
    }
    if (!c.pendingRead) {
      --c.dispatchDepth;
      return;
    }
    const std::int32_t status = c.pendingReadError;
    c.pendingRead = false;
    state.unlock();
    kTransportHooks.onReadable(c, status);
  }
}

}  // namespace

plat::LRESULT VINET_WINAPI EventWindowProc(plat::HWND window, plat::UINT message,
                                           plat::WPARAM wParam, plat::LPARAM lParam) {
  if (message != kSocketMessage) return plat::DefWindowProcW(window, message, wParam, lParam);
  const int event = plat::LOWORD(lParam);
  const std::int32_t status = NotificationStatus(plat::HIWORD(lParam));

  // Notifications of sockets without a Connection (detached, never managed) are dropped.
  ConnectionRef ref = FindConnection(static_cast<plat::SOCKET>(wParam));
  if (!ref) return 0;
  Connection& c = *ref;
  if (status != INET_SUCCESS) StatSocketError(c.stats, status);
  bool outermost;
  {
    std::lock_guard<std::mutex> state(c.stateLock);
    if (c.ended) return 0;
    outermost = c.dispatchDepth == 0;
    ++c.dispatchDepth;
  }

  switch (event) {
    case plat::FD_READ:
      if (!outermost) {
        std::lock_guard<std::mutex> state(c.stateLock);
        c.pendingRead = true;
        c.pendingReadError = status;
        --c.dispatchDepth;
        return 0;
      }
      kTransportHooks.onReadable(c, status);
      break;
    case plat::FD_WRITE: {
      CriticalSectionLock send(c.sendLock);
      kTransportHooks.onWritable(c);
      break;
    }
    case plat::FD_ACCEPT:
      RaiseEvent(c, INET_EVENT_CONNECT_REQUEST, status, nullptr, 0);
      break;
    case plat::FD_CONNECT:
      // A failed connect keeps its Connection: the application closes it.
      RaiseEvent(c, INET_EVENT_CONNECT, status, nullptr, 0);
      break;
    case plat::FD_CLOSE: {
      {
        std::lock_guard<std::mutex> state(c.stateLock);
        if (!outermost) {
          // A detach asked for first keeps the socket the application's.
          if (!c.pendingDetach) {
            c.pendingClose = true;
            c.pendingCloseError = status;
          }
          --c.dispatchDepth;
          return 0;
        }
        c.ended = true;
        c.dispatchDepth = 0;
      }
      CloseAndNotify(std::move(ref), status);
      return 0;
    }
    default:
      break;
  }

  if (!outermost) {
    std::lock_guard<std::mutex> state(c.stateLock);
    --c.dispatchDepth;
    return 0;
  }
  FinishOutermost(std::move(ref));
  return 0;
}

}  // namespace vinet

extern "C" VINET_API int32_t VINET_CALL V_InetAutoProcess(VINET_SOCKET socket,
                                                          int32_t autoProcess) {
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  c->autoProcess.store(autoProcess);
  return INET_SUCCESS;
}
