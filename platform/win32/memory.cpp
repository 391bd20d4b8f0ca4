// Global memory handles: the system's own; large blocks from the heap.
#include <cstdlib>

#include "platform/win32/native.h"

namespace vinet::plat {

HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes) { return ::GlobalAlloc(flags, bytes); }

void* GlobalLock(HGLOBAL memory) { return ::GlobalLock(memory); }

BOOL GlobalUnlock(HGLOBAL memory) { return ::GlobalUnlock(memory); }

HGLOBAL GlobalHandle(const void* address) { return ::GlobalHandle(address); }

HGLOBAL GlobalFree(HGLOBAL memory) { return ::GlobalFree(memory); }

std::size_t GlobalSize(HGLOBAL memory) { return ::GlobalSize(memory); }

UINT GlobalFlags(HGLOBAL memory) { return ::GlobalFlags(memory); }

// Large pages need a privilege applications seldom hold: an ordinary block.
void* AllocateLargeBlock(std::size_t bytes) { return std::malloc(bytes); }

}  // namespace vinet::plat
