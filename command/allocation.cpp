// The command protocol's allocations (see allocation.h).
#include "command/allocation.h"

#include <atomic>
#include <cstdlib>

#include "toolkit/kernel.h"

namespace vinet::command {
namespace {

// Calls on this thread that still pass before one is refused; thread-local, so a test arming it
// leaves the allocations of other threads alone.
thread_local int t_failAfter = -1;  // negative: no failure injected
std::atomic<long> g_outstanding{0};

bool InjectFailure() {
  if (t_failAfter < 0) return false;
  if (t_failAfter == 0) {
    // Disarmed before refusing, so one arming gives one failure: set to 2, the calls return false,
    // false, true, then false again.
    t_failAfter = -1;
    return true;
  }
  --t_failAfter;
  return false;
}

}  // namespace

void* AllocateBlock(std::uint32_t size) {
  return InjectFailure() ? nullptr : kernel::KernelAllocate(size);
}

void FreeBlock(void* block) { kernel::KernelFree(block); }

void* AllocateData(std::size_t size) {
  if (InjectFailure()) return nullptr;
  void* block = std::malloc(size);
  if (block) g_outstanding.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void FreeData(void* block) {
  if (!block) return;
  g_outstanding.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

void* AllocateGlobal(std::uint32_t size) {
  if (InjectFailure()) return nullptr;
  void* address = kernel::KernelAllocateGlobal(size, 1);
  if (address) g_outstanding.fetch_add(1, std::memory_order_relaxed);
  return address;
}

void FreeGlobal(void* lockedAddress) {
  // The handle is recovered first because freeing takes the handle, not the address, and
  // GlobalFree wants the block's lock count at zero.
  plat::HGLOBAL handle = plat::GlobalHandle(lockedAddress);
  plat::GlobalUnlock(handle);
  FreeGlobalHandle(handle);
}

void FreeGlobalHandle(plat::HGLOBAL handle) {
  // GlobalFree returns null on success, so a failed free leaves the block counted as outstanding.
  if (handle && plat::GlobalFree(handle) == nullptr) g_outstanding.fetch_sub(1, std::memory_order_relaxed);
}

namespace testing {

void FailAllocationsAfter(int successes) { t_failAfter = successes < 0 ? -1 : successes; }

long OutstandingBlocks() { return g_outstanding.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace vinet::command
