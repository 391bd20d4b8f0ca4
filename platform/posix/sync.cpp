// Critical sections as re-entrant pthread mutexes built inside the caller's opaque
// storage, so a section needs no allocation and cannot fail to initialise for want of
// memory. A null section is ignored rather than dereferenced.
#include <pthread.h>

#include <new>

#include "platform/platform.h"

namespace vinet::plat {

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque),
              "the mutex must fit in the opaque storage");
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION),
              "the opaque storage must be aligned for the mutex");

namespace {
pthread_mutex_t* MutexOf(CRITICAL_SECTION* section) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(section->opaque));
}
}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  if (section == nullptr) return;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  auto* mutex = new (section->opaque) pthread_mutex_t;
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
  if (section == nullptr) return;
  pthread_mutex_lock(MutexOf(section));
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
  if (section == nullptr) return FALSE;
  return pthread_mutex_trylock(MutexOf(section)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
  if (section == nullptr) return;
  pthread_mutex_unlock(MutexOf(section));
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
  if (section == nullptr) return;
  pthread_mutex_destroy(MutexOf(section));
}

}  // namespace vinet::plat
