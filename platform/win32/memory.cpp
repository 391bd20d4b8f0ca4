// Global memory handles: the system's own.
#include "platform/win32/native.h"

namespace vinet::plat {

HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes) { return ::GlobalAlloc(flags, bytes); }

void* GlobalLock(HGLOBAL memory) { return ::GlobalLock(memory); }

BOOL GlobalUnlock(HGLOBAL memory) { return ::GlobalUnlock(memory); }

HGLOBAL GlobalHandle(const void* address) { return ::GlobalHandle(address); }

HGLOBAL GlobalFree(HGLOBAL memory) { return ::GlobalFree(memory); }

std::size_t GlobalSize(HGLOBAL memory) { return ::GlobalSize(memory); }

UINT GlobalFlags(HGLOBAL memory) { return ::GlobalFlags(memory); }

}  // namespace vinet::plat
