// Global memory handles: the system's own; large blocks from the heap.
#include <cstdlib>
#include <cstring>

#include "platform/win32/native.h"

namespace vinet::plat {

HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes) { return ::GlobalAlloc(flags, bytes); }

void* GlobalLock(HGLOBAL memory) { return ::GlobalLock(memory); }

BOOL GlobalUnlock(HGLOBAL memory) { return ::GlobalUnlock(memory); }

BOOL GlobalRead(HGLOBAL memory, void* out, std::size_t bytes) {
  const void* data = ::GlobalLock(memory);
  if (data == nullptr) return FALSE;
  if (bytes > 0) std::memcpy(out, data, bytes);
  ::GlobalUnlock(memory);
  return TRUE;
}

HGLOBAL GlobalHandle(const void* address) { return ::GlobalHandle(address); }

HGLOBAL GlobalFree(HGLOBAL memory) { return ::GlobalFree(memory); }

std::size_t GlobalSize(HGLOBAL memory) { return ::GlobalSize(memory); }

UINT GlobalFlags(HGLOBAL memory) { return ::GlobalFlags(memory); }

// Large pages need a privilege applications seldom hold: an ordinary block.
void* AllocateLargeBlock(std::size_t bytes) { return std::malloc(bytes); }

}  // namespace vinet::plat
