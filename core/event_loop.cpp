// The message loop for applications that have none of their own: dispatch what is
// pending for the calling thread's windows, or wait for it, and a descriptor to fit
// the library into another event loop.
#include "platform/hot_path.h"
#include "platform/platform.h"
#include "vinet/core.h"

namespace {

namespace plat = vinet::plat;

// Bounds one call, so a steady stream of notifications cannot keep the caller from
// its own work; what is left stays pending (and the descriptor readable).
constexpr int kMaxMessagesPerCall = 256;

// Dispatches up to kMaxMessagesPerCall messages. `lookFurther`: when the queue runs
// dry, look once more for readiness it has not taken in; a wait that just returned has
// done that, and what arrives later wakes the next wait at once.
VINET_HOT int DispatchPending(bool lookFurther) {
  int dispatched = 0;
  plat::MSG message{};
  while (dispatched < kMaxMessagesPerCall && (lookFurther || plat::HasQueuedMessages()) &&
         plat::PeekMessageW(&message, nullptr, 0, 0, plat::PM_REMOVE)) {
    if (message.message == plat::WM_QUIT) {
      // The application's own loop is meant to see it.
      plat::PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    plat::DispatchMessageW(&message);
    ++dispatched;
  }
  return dispatched;
}

}  // namespace

extern "C" {

VINET_HOT VINET_API int32_t VINET_CALL V_InetProcessEvents(int32_t timeoutMs) {
  if (timeoutMs == 0) return DispatchPending(/*lookFurther=*/true);
  // The wait returns at once when something is queued or ready, so it comes first:
  // one look at the sockets per call instead of one before and one after it.
  const plat::DWORD wait = timeoutMs < 0 ? plat::INFINITE : static_cast<plat::DWORD>(timeoutMs);
  if (plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, wait, plat::QS_ALLINPUT) !=
      plat::WAIT_OBJECT_0)
    return 0;
  return DispatchPending(/*lookFurther=*/false);
}

VINET_API int32_t VINET_CALL V_InetGetEventDescriptor(void) {
  return plat::MessageQueueDescriptor();
}

}  // extern "C"
