// Closing and detaching. A close is hard (the socket is closed and the Connection
// removed now) or graceful (what is queued goes out first, the sending side is shut
// down, and the peer's close ends the Connection). While a dispatch of the same
// Connection runs, the end waits for its outermost activation (see dispatch.cpp).
#include "core/close.h"

#include <optional>
#include <utility>

#include "core/callbacks.h"
#include "core/dispatch.h"
#include "core/transport_hooks.h"
#include "vinet/transport.h"

namespace vinet {

namespace {

enum class End { Close, Detach };

// Ends the Connection now, or leaves the end to the outermost activation of a running
// dispatch (dispatch.h); a detach left so with `waitForQueue` waits for the queue there.
void EndOrDefer(ConnectionRef ref, End what, bool waitForQueue = false) {
  Connection& c = *ref;
  {
    std::lock_guard<std::mutex> state(c.stateLock);
    if (what == End::Detach) c.pendingDetachWaits = waitForQueue;
    if (!EndOrDeferLocked(c, what == End::Close)) return;
  }
  Retire(c, /*closeSocket=*/what == End::Close);
}

}  // namespace

std::int32_t CloseConnection(ConnectionRef ref, plat::SOCKET socket, bool graceful) {
  bool failed = false;
  int error = 0;
  {
    // A graceful close waits for a frame another thread is handing over: that frame is
    // then queued whole, with its last run marked, or gone out, never cut by the
    // shutdown. (Released before the Connection may be.)
    std::optional<CriticalSectionLock> send;
    if (graceful && ref) {
      send.emplace(ref->sendLock);
      // Runs queued: the flush closes once the marked run has left the queue.
      if (kTransportHooks.markLastRun(*ref, PART_CLOSE_AFTER_SEND)) return INET_SUCCESS;
    }
    if (plat::shutdown(socket, plat::SD_SEND) == plat::SOCKET_ERROR) {
      failed = true;
      error = plat::WSAGetLastError();
    }
  }
  bool shutDown = true;
  if (failed) {
    if (error == plat::WSAENOTSOCK || error == plat::WSANOTINITIALISED) {
      // The descriptor is gone (closed behind the library's back): the record goes
      // too, and the number, which may be another socket's now, is left alone.
      if (ref) EndOrDefer(std::move(ref), End::Detach);
      return INET_ERR_INVALID_PARAMETER;
    }
    shutDown = false;  // e.g. listening or never connected: ends as a hard close
  }
  if (graceful && shutDown) return INET_SUCCESS;  // the peer's close ends it
  if (ref) EndOrDefer(std::move(ref), End::Close);
  return INET_SUCCESS;
}

bool DetachConnection(ConnectionRef ref, bool waitForQueue) {
  if (!ref) return false;
  if (waitForQueue) {
    // As for a graceful close: a frame in hand is queued whole, or has gone out. The
    // lock is held until the Connection has ended (or its end is left to the dispatch,
    // which looks at the queue again), so no frame begun meanwhile is cut by the end.
    const ConnectionRef keep = ConnectionRef::Retain(*ref);  // outlives the lock
    CriticalSectionLock send(keep->sendLock);
    if (kTransportHooks.markLastRun(*ref, PART_DETACH_AFTER_SEND)) return true;
    EndOrDefer(std::move(ref), End::Detach, /*waitForQueue=*/true);
    return false;
  }
  EndOrDefer(std::move(ref), End::Detach);
  return false;
}

void CloseAndNotify(ConnectionRef ref, std::int32_t status) {
  Connection& c = *ref;
  const plat::SOCKET socket = c.socket;
  const InetCallbackPair pair = InetCallbackOf(c);
  Retire(c, /*closeSocket=*/true);
  ref.reset();  // closes the socket unless a sender still holds the Connection
  if (pair.callback) pair.callback(socket, INET_EVENT_CLOSE, status, nullptr, 0, pair.userData);
}

}  // namespace vinet

extern "C" {

VINET_API int32_t VINET_CALL V_InetClose(VINET_SOCKET socket, int32_t graceful) {
  return vinet::CloseConnection(vinet::FindConnection(socket), socket, graceful != 0);
}

VINET_API int32_t VINET_CALL V_InetCloseSockets(VINET_INET_CALLBACK callback, void* userData,
                                                int32_t graceful) {
  // Newest first, as each close may remove an entry.
  std::vector<vinet::ConnectionRef> all = vinet::SnapshotConnections();
  for (std::size_t i = all.size(); i-- > 0;) {
    vinet::ConnectionRef ref = std::move(all[i]);
    const vinet::InetCallbackPair pair = vinet::InetCallbackOf(*ref);
    if (pair.callback != callback || pair.userData != userData) continue;
    const vinet::plat::SOCKET socket = ref->socket;
    vinet::CloseConnection(std::move(ref), socket, graceful != 0);
  }
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetDetachFromSocket(VINET_SOCKET socket, int32_t waitForQueue,
                                                    VINET_SOCKET* socketOut) {
  if (vinet::DetachConnection(vinet::FindConnection(socket), waitForQueue != 0) && socketOut)
    *socketOut = socket;
  return INET_SUCCESS;
}

}  // extern "C"
