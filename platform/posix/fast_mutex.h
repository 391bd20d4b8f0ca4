// A mutex whose uncontended lock and unlock are one atomic instruction each, inline.
//
// The emulation takes a socket's lock, the handle table's or the message queues' for a
// few instructions several times per notification; through pthread_mutex_lock each
// pair costs a few dozen instructions in two calls. Contended, a locker spins briefly
// (the holders' sections are short) and then sleeps on a futex, so a lock held across
// a large copy costs its waiters no CPU.
//
// state: 0 free, 1 held, 2 held and someone may sleep on it.
#pragma once

#include <atomic>

namespace vinet::plat::posix {

class FastMutex {
 public:
  FastMutex() = default;
  FastMutex(const FastMutex&) = delete;
  FastMutex& operator=(const FastMutex&) = delete;

  void lock() {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
      LockContended();
  }
  bool try_lock() {
    int expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) WakeOne();
  }

 private:
  void LockContended();
  void WakeOne();
  std::atomic<int> state_{0};
};

}  // namespace vinet::plat::posix
