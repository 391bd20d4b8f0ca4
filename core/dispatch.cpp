// EventWindowProc: every socket notification arrives here as message 1030 and becomes
// work on its Connection. A callback may pump messages, so the procedure can be entered
// again for the same Connection; it counts its activations and leaves reads and closes
// that arrive in a nested one to the outermost, so a Connection is never read twice at
// once nor released under an activation that still uses it. Closes and detaches asked
// for by the application meanwhile wait there too.
//
// The count and whether anything waits live in one atomic word (Connection::activity).
// A notification with nothing deferred enters and leaves with one compare-and-swap each
// and takes no lock; whatever defers work takes stateLock and changes the word by
// compare-and-swap too, so an activation that ends while another thread defers a close
// either sees the close or leaves the count at 0 for that thread to see.
#include "core/dispatch.h"

#include <utility>

#include "core/callbacks.h"
#include "core/close.h"
#include "core/lifetime.h"
#include "core/socket_errors.h"
#include "core/transport_hooks.h"
#include "platform/hot_path.h"
#include "vinet/transport.h"

namespace vinet {

namespace {

using namespace Activity;

// The flags that the pending fields stand for; stateLock is held.
std::uint32_t FlagsLocked(const Connection& c) {
  std::uint32_t flags = 0;
  if (c.pendingRead || c.pendingClose || c.pendingDetach) flags |= kDeferred;
  if (c.pendingClose && c.pendingCloseError == 0) flags |= kHardClose;
  return flags;
}

// Publishes the pending fields as flags and moves the count by `depthChange`; for the
// dispatching thread (whose own entries and exits cannot run meanwhile) or a
// Connection without activations.
void PublishLocked(Connection& c, std::int32_t depthChange) {
  std::uint32_t w = c.activity.load(std::memory_order_relaxed);
  while (!c.activity.compare_exchange_weak(
      w, (((w & kDepth) + static_cast<std::uint32_t>(depthChange)) & kDepth) | (w & kEnded) | FlagsLocked(c),
      std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

// Leaves the activation that is not the outermost.
void LeaveNested(Connection& c) { c.activity.fetch_sub(1, std::memory_order_acq_rel); }

// Ends the outermost activation and works off what nested activations and other
// threads left: a close wins, then a detach, then the reads (all deferred reads as one,
// with the last status).
void FinishOutermost(ConnectionRef ref) {
  Connection& c = *ref;
  for (;;) {
    std::uint32_t alone = 1;  // this activation, nothing deferred, not ended
    if (c.activity.compare_exchange_strong(alone, 0, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
      return;
    std::unique_lock<std::mutex> state(c.stateLock);
    // Ended meanwhile (unload, the socket layer's clean-up): nothing left to do.
    if (c.activity.load(std::memory_order_relaxed) & kEnded) return;
    if (c.pendingClose) {
      const std::int32_t status = c.pendingCloseError;
      MarkEndedLocked(c);
      state.unlock();
      CloseAndNotify(std::move(ref), status);
      return;
    }
    if (c.pendingDetach && c.pendingDetachWaits) {
      // What was queued since the detach was asked goes out first: the flush detaches
      // once its last run has left the queue. Under sendLock (entered before stateLock),
      // so no frame begun meanwhile is cut by the end.
      state.unlock();
      CriticalSectionLock send(c.sendLock);
      state.lock();
      if ((c.activity.load(std::memory_order_relaxed) & kEnded) || !c.pendingDetach ||
          !c.pendingDetachWaits)
        continue;  // changed meanwhile: looked at again
      if (kTransportHooks.markLastRun(c, PART_DETACH_AFTER_SEND)) {
        c.pendingDetach = false;
        PublishLocked(c, 0);
        continue;
      }
      MarkEndedLocked(c);
      state.unlock();
      Retire(c, /*closeSocket=*/false);
      return;
    }
    if (c.pendingDetach) {
      MarkEndedLocked(c);
      state.unlock();
      Retire(c, /*closeSocket=*/false);
      return;
    }
    if (!c.pendingRead) {
      PublishLocked(c, -1);
      return;
    }
    const std::int32_t status = c.pendingReadError;
    c.pendingRead = false;
    PublishLocked(c, 0);
    state.unlock();
    kTransportHooks.onReadable(c, status);
  }
}

}  // namespace

void DeferCloseLocked(Connection& c, std::int32_t status) {
  if (!c.pendingDetach) {
    c.pendingClose = true;
    c.pendingCloseError = status;
  }
  PublishLocked(c, 0);
}

bool EndOrDeferLocked(Connection& c, bool close) {
  std::uint32_t w = c.activity.load(std::memory_order_acquire);
  for (;;) {
    if (w & kEnded) return false;
    if ((w & kDepth) == 0) {
      // No activation runs: end now, unless one starts first.
      if (!c.activity.compare_exchange_weak(w, w | kEnded, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
        continue;
      c.ended.store(true);
      return true;
    }
    // What the fields become; they change only once the word says so, as the running
    // activation may end first (then this ends it instead).
    const bool pendingClose = close || c.pendingClose;
    const bool pendingDetach = close ? false : !c.pendingClose;
    std::uint32_t flags = w & ~(kHardClose);
    flags |= kDeferred;
    if (pendingClose && c.pendingCloseError == 0) flags |= kHardClose;
    if (!c.activity.compare_exchange_weak(w, flags, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
      continue;
    c.pendingClose = pendingClose;
    c.pendingDetach = pendingDetach;
    return false;
  }
}

void MarkEndedLocked(Connection& c) {
  c.activity.fetch_or(kEnded, std::memory_order_acq_rel);
  c.ended.store(true);
}

VINET_HOT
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
  std::uint32_t before = c.activity.load(std::memory_order_acquire);
  do {
    if (before & kEnded) return 0;
  } while (!c.activity.compare_exchange_weak(before, before + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire));
  const bool outermost = (before & kDepth) == 0;

  switch (event) {
    case plat::FD_READ:
      if (!outermost) {
        std::lock_guard<std::mutex> state(c.stateLock);
        c.pendingRead = true;
        c.pendingReadError = status;
        PublishLocked(c, -1);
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
          DeferCloseLocked(c, status);
          PublishLocked(c, -1);
          return 0;
        }
        MarkEndedLocked(c);
      }
      CloseAndNotify(std::move(ref), status);
      return 0;
    }
    default:
      break;
  }

  if (!outermost) {
    LeaveNested(c);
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
