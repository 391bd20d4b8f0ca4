// Everything the emulation keeps per thread, in one record reached through one
// pointer.
//
// Each thread_local of a shared library costs a call into the dynamic loader per access
// (the general-dynamic model, the only one that works wherever the library is loaded),
// and a notification touched half a dozen of them several times over. The pointer uses
// the initial-exec model instead: a single load from the thread's own block. That model
// puts the library's whole thread-local block (every thread_local in it, not only this
// pointer) in static TLS space, of which the C library keeps a small reserve (about
// 1.5 KiB) shared by every library loaded later (dlopen): keep the library's
// thread_locals few and small, and anything larger on the heap. The record itself is
// allocated on the thread's first use and freed when the thread ends.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace vinet::plat::posix {

struct SocketRecord;
struct ThreadQueue;

struct ThreadState {
  ThreadState() = default;
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
  ~ThreadState();

  // GetLastError and WSAGetLastError: one value, as on Windows.
  DWORD lastError = ERROR_SUCCESS;

  // sockets.cpp: the last socket looked up, valid while the handle table's version is
  // unchanged; it also keeps the record alive for the call that looked it up.
  SOCKET lastHandle = INVALID_SOCKET;
  std::uint64_t lastVersion = ~std::uint64_t(0);
  std::shared_ptr<SocketRecord> lastSocket;
  // A block for the next socket whose waiting bytes FIONREAD takes in (sockets.cpp).
  std::unique_ptr<char[]> spareStash;

  // windows.cpp: the thread's message queue, the queue it is harvesting readiness for
  // (its own posts are signalled when the pump call returns), the socket notification
  // it took last and has not dispatched yet, and its window DispatchMessageW found last.
  std::shared_ptr<ThreadQueue> queue;
  ThreadQueue* harvesting = nullptr;
  MSG inHandMsg{};
  std::shared_ptr<SocketRecord> inHandSocket;
  HWND cachedWindow = nullptr;
  WNDPROC cachedProc = nullptr;
};

extern __thread ThreadState* t_threadState __attribute__((tls_model("initial-exec")));

ThreadState& CreateThreadState();

// The calling thread's record.
inline ThreadState& Thread() {
  ThreadState* s = t_threadState;
  return __builtin_expect(s != nullptr, 1) ? *s : CreateThreadState();
}

}  // namespace vinet::plat::posix
