// Critical sections: the system's own, built inside the caller's opaque storage. A
// null section is ignored rather than dereferenced.
#include "platform/win32/native.h"

#include <new>

namespace vinet::plat {

static_assert(sizeof(::CRITICAL_SECTION) <= sizeof(CRITICAL_SECTION::opaque),
              "the system's section must fit in the opaque storage");
static_assert(alignof(::CRITICAL_SECTION) <= alignof(CRITICAL_SECTION),
              "the opaque storage must be aligned for it");

namespace {
::CRITICAL_SECTION* Native(CRITICAL_SECTION* section) {
  // Launder is needed because the system's section was created by placement new inside `opaque`, a
  // member of another type; valid only after InitializeCriticalSection has run.
  return std::launder(reinterpret_cast<::CRITICAL_SECTION*>(section->opaque));
}
}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  if (section == nullptr) return;
  ::InitializeCriticalSection(new (section->opaque) ::CRITICAL_SECTION);
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
  if (section != nullptr) ::EnterCriticalSection(Native(section));
}

// FALSE means either a null section or one held by another thread; only TRUE obliges the caller to
// call LeaveCriticalSection.
BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
  return section != nullptr && ::TryEnterCriticalSection(Native(section)) ? TRUE : FALSE;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
  if (section != nullptr) ::LeaveCriticalSection(Native(section));
}

// Frees what the system holds for the section, not the storage, which stays the caller's and needs
// InitializeCriticalSection again before reuse.
void DeleteCriticalSection(CRITICAL_SECTION* section) {
  if (section != nullptr) ::DeleteCriticalSection(Native(section));
}

}  // namespace vinet::plat
