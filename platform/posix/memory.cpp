// Global memory handles. Every live block is kept in a registry under one mutex, so a
// handle that was never allocated, or was freed already, is recognised and refused
// (ERROR_INVALID_HANDLE) instead of being dereferenced. Each command or response sent
// locks its packet, so the mutex is the emulation's cheap one.
//
// A fixed block's handle is its address. A moveable block's handle is the address of
// its registry record, which is distinct from the data address and unique while the
// block lives; it is only ever used as a key, never followed without a lookup.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/posix/fast_mutex.h"

namespace vinet::plat {

namespace {

// Windows' value for a handle GlobalFlags does not know, and its flag of a discarded
// block.
constexpr UINT kGmemInvalidHandle = 0x8000;
constexpr UINT kGmemDiscarded = 0x4000;
constexpr DWORD kErrorDiscarded = 157;
// The lock count field of GlobalFlags is one byte.
constexpr unsigned kLockCountField = 0xff;

struct Block {
  void* data = nullptr;
  std::size_t size = 0;
  bool moveable = false;
  bool discarded = false;  // a moveable block of 0 bytes: it has no memory to lock
  unsigned locks = 0;
};

struct Registry {
  posix::FastMutex mutex;
  std::unordered_map<const void*, std::unique_ptr<Block>> byHandle;
  std::unordered_map<const void*, void*> handleOfAddress;
};

Registry& registry() {
  static auto* instance = new Registry;  // never destroyed: blocks may outlive statics
  return *instance;
}

// Caller holds the mutex. Null (and ERROR_INVALID_HANDLE) for anything not live.
Block* Find(Registry& r, HGLOBAL memory) {
  auto it = memory == nullptr ? r.byHandle.end() : r.byHandle.find(memory);
  if (it == r.byHandle.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second.get();
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes) {
  // No object can be larger than PTRDIFF_MAX; refusing it here also keeps such sizes
  // away from allocators that abort on them (sanitizers) instead of returning null.
  // One byte at least, so a block of size 0 still has an address of its own to lock.
  void* data = bytes > static_cast<std::size_t>(PTRDIFF_MAX) ||
                       fault::ReachPoint(fault::PointKind::kMemory)
                   ? nullptr
                   : std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (data == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Registry& r = registry();
  try {
    auto block = std::make_unique<Block>();
    block->data = data;
    block->size = bytes;
    block->moveable = (flags & GMEM_MOVEABLE) != 0;
    block->discarded = block->moveable && bytes == 0;
    HGLOBAL handle = block->moveable ? static_cast<HGLOBAL>(block.get()) : data;
    std::lock_guard<posix::FastMutex> lock(r.mutex);
    r.handleOfAddress.emplace(data, handle);
    try {
      r.byHandle.emplace(handle, std::move(block));
    } catch (...) {
      r.handleOfAddress.erase(data);
      throw;
    }
    return handle;
  } catch (const std::bad_alloc&) {
    std::free(data);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

void* GlobalLock(HGLOBAL memory) {
  Registry& r = registry();
  std::lock_guard<posix::FastMutex> lock(r.mutex);
  Block* block = Find(r, memory);
  if (block == nullptr) return nullptr;
  if (block->discarded) {
    SetLastError(kErrorDiscarded);
    return nullptr;
  }
  if (block->moveable) ++block->locks;
  return block->data;
}

BOOL GlobalUnlock(HGLOBAL memory) {
  Registry& r = registry();
  std::lock_guard<posix::FastMutex> lock(r.mutex);
  Block* block = Find(r, memory);
  if (block == nullptr) return FALSE;
  if (!block->moveable) return TRUE;  // fixed memory: no count, and TRUE, as Windows says
  if (block->locks == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  if (--block->locks == 0) {
    SetLastError(ERROR_SUCCESS);
    return FALSE;
  }
  return TRUE;
}

// Under one look-up: each command or response sent reads its packet so.
BOOL GlobalRead(HGLOBAL memory, void* out, std::size_t bytes) {
  Registry& r = registry();
  std::lock_guard<posix::FastMutex> lock(r.mutex);
  Block* block = Find(r, memory);
  if (block == nullptr) return FALSE;
  if (block->discarded) {
    SetLastError(kErrorDiscarded);
    return FALSE;
  }
  if (bytes > 0) std::memcpy(out, block->data, bytes);
  // The unlock that follows a lock of a block that was not locked reaches 0.
  if (block->moveable && block->locks == 0) SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HGLOBAL GlobalHandle(const void* address) {
  Registry& r = registry();
  std::lock_guard<posix::FastMutex> lock(r.mutex);
  auto it = address == nullptr ? r.handleOfAddress.end() : r.handleOfAddress.find(address);
  if (it == r.handleOfAddress.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  Registry& r = registry();
  std::unique_ptr<Block> block;
  {
    std::lock_guard<posix::FastMutex> lock(r.mutex);
    if (Find(r, memory) == nullptr) return memory;
    auto it = r.byHandle.find(memory);
    block = std::move(it->second);
    r.byHandle.erase(it);
    r.handleOfAddress.erase(block->data);
  }
  std::free(block->data);
  return nullptr;
}

std::size_t GlobalSize(HGLOBAL memory) {
  Registry& r = registry();
  std::lock_guard<posix::FastMutex> lock(r.mutex);
  Block* block = Find(r, memory);
  return block == nullptr ? 0 : block->size;
}

UINT GlobalFlags(HGLOBAL memory) {
  Registry& r = registry();
  std::lock_guard<posix::FastMutex> lock(r.mutex);
  Block* block = Find(r, memory);
  if (block == nullptr) return kGmemInvalidHandle;
  if (block->discarded) return kGmemDiscarded;
  // Windows reports the count in one byte; the full count is still kept for unlocking.
  return block->locks > kLockCountField ? kLockCountField : block->locks;
}

// Linux backs an aligned range with transparent huge pages where it is asked to (the
// usual setting is "madvise"); without that the block is an ordinary one.
void* AllocateLargeBlock(std::size_t bytes) {
  constexpr std::size_t kHugePage = 2u << 20;
  const std::size_t size = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  if (size < bytes) return nullptr;
  void* block = std::aligned_alloc(kHugePage, size);
  if (block) ::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

}  // namespace vinet::plat
