// The contended paths of FastMutex (fast_mutex.h).
#include "platform/posix/fast_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vinet::plat::posix {

namespace {
long Futex(std::atomic<int>* word, int op, int value) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is a plain int");
  return ::syscall(SYS_futex, reinterpret_cast<int*>(word), op | FUTEX_PRIVATE_FLAG, value,
                   nullptr, nullptr, 0);
}
}  // namespace

void FastMutex::LockContended() {
  // The sections are short: a holder usually leaves within a few hundred cycles.
  for (int spin = 0; spin < 100; ++spin) {
    int expected = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Marked as possibly slept on: the holder's unlock then wakes one sleeper.
  while (state_.exchange(2, std::memory_order_acquire) != 0) Futex(&state_, FUTEX_WAIT, 2);
}

void FastMutex::WakeOne() { Futex(&state_, FUTEX_WAKE, 1); }

}  // namespace vinet::plat::posix
