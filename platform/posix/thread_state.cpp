// The per-thread record of the emulation (thread_state.h).
//
// The record is freed as the thread ends, but not before the thread's other
// thread-local objects are gone: one the application made before the thread first
// called in is destroyed after ours, and may still call in (close a connection, pump).
// So the thread-local owner only hands the record over to a key of the C library,
// whose destructors run after every thread-local destructor, and that frees it.
#include "platform/posix/thread_state.h"

#include <pthread.h>

#include "platform/posix/emulation.h"

namespace vinet::plat::posix {

__thread ThreadState* t_threadState __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

void FreeRecord(void* record) {
  t_threadState = nullptr;
  // Whatever this calls that makes a new record hands it to the key again, and the C
  // library calls this once more.
  delete static_cast<ThreadState*>(record);
}

// The key, or null when none could be had (the owner then frees the record itself).
pthread_key_t* LateKey() {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, &FreeRecord) == 0;
  return made ? &key : nullptr;
}

thread_local bool t_ownerGone = false;

// Reached only when the record is made; its destruction also keeps the library
// loaded until the thread has ended.
struct Owner {
  ThreadState* state = nullptr;
  ~Owner() {
    t_ownerGone = true;
    ThreadState* s = state;
    state = nullptr;
    if (!s) return;
    if (pthread_key_t* key = LateKey(); key && pthread_setspecific(*key, s) == 0) return;
    FreeRecord(s);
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
  t_threadState = s;
  if (!t_ownerGone)
    t_owner.state = s;
  else if (pthread_key_t* key = LateKey())
    pthread_setspecific(*key, s);
  return *s;
}

}  // namespace vinet::plat::posix
