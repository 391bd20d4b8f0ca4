// The kernel services of the imaging toolkit that the library runs on: memory blocks,
// a locked global memory block, and bitmaps with pixel access. The library's own
// records, queues and buffers come from here.
#pragma once

#include <cstdint>

#include "vinet/toolkit.h"

namespace vinet::kernel {

// At least `size` writable bytes (a block of size 0 is a valid block), or null.
void* KernelAllocate(std::uint32_t size);
// Contents survive up to the smaller size; on null the old block stays valid and
// unchanged. A null block behaves as KernelAllocate.
void* KernelReallocate(void* block, std::uint32_t size);
// KernelAllocate for a block of megabytes that is read and written in long runs (a
// receive buffer, a queued copy), on large pages where the system has them (see
// plat::AllocateLargeBlock). It may be passed to KernelReallocate, which then gives an
// ordinary block.
void* KernelAllocateLarge(std::uint32_t size);
// Releases a block of the calls above; null is ignored.
void KernelFree(void* block);
// The locked address (lock count 1) of a movable Win32 global memory block of at least
// `size` bytes, zero-filled; GlobalHandle maps it to the block's handle. `flags` is 1.
void* KernelAllocateGlobal(std::uint32_t size, std::uint32_t flags);

// Releases the image data the record owns and clears its image flag; the record's own
// memory stays the caller's. A record without image data is left alone.
void KernelFreeBitmap(VINET_BITMAP* bitmap);
// Pixels may be read from now on, until KernelReleaseBitmap.
void KernelAccessBitmap(VINET_BITMAP* bitmap);
// Turns column *x and row *y, in place, into the coordinates KernelGetPixelColor takes.
// `mode` is 1.
void KernelConvertPoint(VINET_BITMAP* bitmap, std::int32_t mode, std::int32_t* x, std::int32_t* y);
// The colour of the pixel at (converted) row y, column x, as 0x00RRGGBB; 0 outside.
std::uint32_t KernelGetPixelColor(VINET_BITMAP* bitmap, std::int32_t y, std::int32_t x);
void KernelReleaseBitmap(VINET_BITMAP* bitmap);

namespace testing {
// Makes KernelAllocate, KernelAllocateLarge and KernelReallocate fail once `successes` more calls have
// succeeded (0: the next call fails). Negative turns failures off. Per thread.
void FailAllocationsAfter(int successes);
// Blocks from those three not yet freed, process-wide.
long OutstandingBlocks();
}  // namespace testing

}  // namespace vinet::kernel
