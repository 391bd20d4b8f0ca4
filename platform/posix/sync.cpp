// Critical sections: a FastMutex with an owner and a depth, built inside the caller's
// opaque storage, so a section needs no allocation and cannot fail to initialise for
// want of memory. Entering a section the thread already owns only counts, and an
// uncontended enter or leave is one atomic instruction (a pthread recursive mutex
// costs a few dozen instructions per pair, and the senders take one per frame). A
// null section is ignored rather than dereferenced.
#include <atomic>
#include <cstdint>
#include <new>

#include "platform/platform.h"
#include "platform/posix/fast_mutex.h"
#include "platform/posix/thread_state.h"
#include "platform/hot_path.h"

namespace vinet::plat {

namespace {

struct Section {
  posix::FastMutex mutex;
  // The owning thread (0: none): written by the owner only, so a thread that reads
  // its own identity here owns the section.
  std::atomic<std::uintptr_t> owner{0};
  std::uint32_t depth = 0;  // the owner's
};

static_assert(sizeof(Section) <= sizeof(CRITICAL_SECTION::opaque),
              "the section must fit in the opaque storage");
static_assert(alignof(Section) <= alignof(CRITICAL_SECTION),
              "the opaque storage must be aligned for the section");

Section* SectionOf(CRITICAL_SECTION* section) {
  return std::launder(reinterpret_cast<Section*>(section->opaque));
}

// Distinct for every running thread: the address of its own thread-local slot.
std::uintptr_t Self() { return reinterpret_cast<std::uintptr_t>(&posix::t_threadState); }

}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  if (section == nullptr) return;
  new (section->opaque) Section;
}

VINET_HOT
void EnterCriticalSection(CRITICAL_SECTION* section) {
  if (section == nullptr) return;
  Section* s = SectionOf(section);
  const std::uintptr_t self = Self();
  if (s->owner.load(std::memory_order_relaxed) == self) {
    ++s->depth;
    return;
  }
  s->mutex.lock();
  s->owner.store(self, std::memory_order_relaxed);
  s->depth = 1;
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
  if (section == nullptr) return FALSE;
  Section* s = SectionOf(section);
  const std::uintptr_t self = Self();
  if (s->owner.load(std::memory_order_relaxed) == self) {
    ++s->depth;
    return TRUE;
  }
  if (!s->mutex.try_lock()) return FALSE;
  s->owner.store(self, std::memory_order_relaxed);
  s->depth = 1;
  return TRUE;
}

VINET_HOT
void LeaveCriticalSection(CRITICAL_SECTION* section) {
  if (section == nullptr) return;
  Section* s = SectionOf(section);
  if (--s->depth > 0) return;
  s->owner.store(0, std::memory_order_relaxed);
  s->mutex.unlock();
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
  if (section == nullptr) return;
  SectionOf(section)->~Section();
}

}  // namespace vinet::plat
