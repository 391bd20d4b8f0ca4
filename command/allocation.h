// Every block the command protocol allocates: parameter lists and extra blocks
// (kernel blocks), string and buffer data (heap), packets (global memory), and the
// scratch of senders and delivery. They all pass through here so that one per-thread
// seam can fail any of them in turn, and a count shows the heap and global blocks
// still live (the kernel counts its own).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace vinet::command {

// KernelAllocate / KernelFree.
void* AllocateBlock(std::uint32_t size);
void FreeBlock(void* block);

// malloc / free: the data of string and buffer parameters. Size 0 is never asked for.
void* AllocateData(std::size_t size);
void FreeData(void* block);

// KernelAllocateGlobal(size, 1): a zeroed global block, locked once; null on failure.
void* AllocateGlobal(std::uint32_t size);
// Unlocks (once) and releases the global block whose locked address this is.
void FreeGlobal(void* lockedAddress);
// Releases an unlocked global block by its handle.
void FreeGlobalHandle(plat::HGLOBAL handle);

namespace testing {
// Makes the allocation that follows `successes` successful ones fail (0: the next one
// fails); negative turns failures off. Counts the calls above only. Per thread.
void FailAllocationsAfter(int successes);
// Heap and global blocks allocated here and not yet released, process-wide.
long OutstandingBlocks();
}  // namespace testing

}  // namespace vinet::command
