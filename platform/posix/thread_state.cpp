// The per-thread record of the emulation (thread_state.h).
#include "platform/posix/thread_state.h"

#include "platform/posix/emulation.h"

namespace vinet::plat::posix {

__thread ThreadState* t_threadState __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {
// Frees the record when the thread ends. Reached only when the record is made.
struct Owner {
  ThreadState* state = nullptr;
  ~Owner() {
    ThreadState* s = state;
    state = nullptr;
    t_threadState = nullptr;
    delete s;
  }
};
thread_local Owner t_owner;
}  // namespace

ThreadState::~ThreadState() {
  // A notification taken and never dispatched is settled as the thread ends.
  if (inHandSocket) NotificationDone(*inHandSocket);
}

ThreadState& CreateThreadState() {
  auto* s = new ThreadState;
  t_owner.state = s;
  t_threadState = s;
  return *s;
}

}  // namespace vinet::plat::posix
