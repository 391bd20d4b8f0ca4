// The kernel services: memory blocks over the C heap with a per-thread failure seam and
// a process-wide count of live blocks, a locked global block, and bitmaps whose pixels
// live in one kernel block (layout in bitmap.h).
#include "toolkit/kernel.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/fault.h"
#include "platform/platform.h"
#include "toolkit/bitmap.h"

namespace vinet::kernel {
namespace {

// Successful calls left before the next injected failure; negative: none injected.
thread_local int t_failAfter = -1;
std::atomic<long> g_outstanding{0};

// One check per call: true when this call is the one to fail.
bool InjectFailure() {
  if (plat::fault::ReachPoint(plat::fault::PointKind::kMemory)) return true;
  if (t_failAfter < 0) return false;
  if (t_failAfter == 0) {
    t_failAfter = -1;
    return true;
  }
  --t_failAfter;
  return false;
}

// Record words after flags, as indices into `reserved`.
enum : int {
  kBitsPerPixel = 0,
  kStride = 1,
  kImageBytes = 2,
  kPixelAddress = 3,  // and 4
  kAccessDepth = 5,
  kOwnerTag = 6,
  kSourceFormat = 7,
};
constexpr std::uint32_t kTag = 0x504D4256u;  // "VBMP"

std::uint8_t* PixelAddress(const VINET_BITMAP* bitmap) {
  std::uint8_t* address = nullptr;
  static_assert(sizeof(address) <= 2 * sizeof(std::uint32_t), "an address fits two words");
  std::memcpy(&address, &bitmap->reserved[kPixelAddress], sizeof(address));
  return address;
}

}  // namespace

void* KernelAllocate(std::uint32_t size) {
  if (InjectFailure()) return nullptr;
  // malloc(0) may give null, which callers would take for failure.
  void* block = std::malloc(size != 0 ? size : 1);
  if (block != nullptr) g_outstanding.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* KernelAllocateLarge(std::uint32_t size) {
  if (InjectFailure()) return nullptr;
  void* block = plat::AllocateLargeBlock(size != 0 ? size : 1);
  if (block != nullptr) g_outstanding.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* KernelReallocate(void* block, std::uint32_t size) {
  if (block == nullptr) return KernelAllocate(size);
  if (InjectFailure()) return nullptr;
  // realloc(p, 0) may free p; a block of size 0 must stay a block.
  return std::realloc(block, size != 0 ? size : 1);
}

void KernelFree(void* block) {
  if (block == nullptr) return;
  g_outstanding.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

void* KernelAllocateGlobal(std::uint32_t size, std::uint32_t /*flags*/) {
  plat::HGLOBAL handle = plat::GlobalAlloc(plat::GHND, size);
  if (handle == nullptr) return nullptr;
  void* address = plat::GlobalLock(handle);
  if (address == nullptr) plat::GlobalFree(handle);
  return address;
}

bool GetImage(const VINET_BITMAP* bitmap, Image* image) {
  if (bitmap == nullptr || (bitmap->flags & VINET_BITMAP_HAS_IMAGE) == 0 ||
      bitmap->reserved[kOwnerTag] != kTag || bitmap->reserved[kBitsPerPixel] != 24 ||
      !SizeAllowed(bitmap->width, bitmap->height)) {
    return false;
  }
  const std::uint32_t stride = RowBytes(bitmap->width);
  std::uint8_t* pixels = PixelAddress(bitmap);
  if (pixels == nullptr || bitmap->reserved[kStride] != stride ||
      bitmap->reserved[kImageBytes] != stride * static_cast<std::uint32_t>(bitmap->height)) {
    return false;
  }
  *image = Image{pixels, stride, bitmap->width, bitmap->height};
  return true;
}

std::int32_t CreateImage(VINET_BITMAP* bitmap, std::int32_t width, std::int32_t height) {
  if (bitmap == nullptr || !SizeAllowed(width, height)) return INET_ERR_INVALID_PARAMETER;
  const std::uint32_t stride = RowBytes(width);
  const std::uint32_t bytes = stride * static_cast<std::uint32_t>(height);
  void* pixels = KernelAllocate(bytes);
  if (pixels == nullptr) return INET_ERR_NO_MEMORY;
  std::memset(pixels, 0, bytes);
  std::memset(bitmap, 0, sizeof(*bitmap));
  bitmap->width = width;
  bitmap->height = height;
  bitmap->flags = VINET_BITMAP_HAS_IMAGE;
  bitmap->reserved[kBitsPerPixel] = 24;
  bitmap->reserved[kStride] = stride;
  bitmap->reserved[kImageBytes] = bytes;
  std::memcpy(&bitmap->reserved[kPixelAddress], &pixels, sizeof(pixels));
  bitmap->reserved[kOwnerTag] = kTag;
  return INET_SUCCESS;
}

void SetSourceFormat(VINET_BITMAP* bitmap, std::int32_t format) {
  Image image;
  if (GetImage(bitmap, &image)) bitmap->reserved[kSourceFormat] = static_cast<std::uint32_t>(format);
}

std::int32_t SourceFormat(const VINET_BITMAP* bitmap) {
  Image image;
  return GetImage(bitmap, &image) ? static_cast<std::int32_t>(bitmap->reserved[kSourceFormat]) : 0;
}

void KernelFreeBitmap(VINET_BITMAP* bitmap) {
  Image image;
  if (!GetImage(bitmap, &image)) return;
  KernelFree(image.pixels);
  std::memset(bitmap->reserved, 0, sizeof(bitmap->reserved));
  bitmap->flags &= ~VINET_BITMAP_HAS_IMAGE;
}

// Pixels are always in memory; the depth is kept so that a record shows whether its
// accesses are balanced.
void KernelAccessBitmap(VINET_BITMAP* bitmap) {
  Image image;
  if (GetImage(bitmap, &image)) ++bitmap->reserved[kAccessDepth];
}

void KernelReleaseBitmap(VINET_BITMAP* bitmap) {
  Image image;
  if (GetImage(bitmap, &image) && bitmap->reserved[kAccessDepth] > 0) {
    --bitmap->reserved[kAccessDepth];
  }
}

// Mode 1 maps image coordinates (row 0 at the top) to storage coordinates (row 0 at
// the bottom, as BMP files store rows): the column stays, the row is flipped. Other
// modes leave the point as it is.
void KernelConvertPoint(VINET_BITMAP* bitmap, std::int32_t mode, std::int32_t* x, std::int32_t* y) {
  if (bitmap == nullptr || mode != 1 || x == nullptr || y == nullptr) return;
  // In 64 bits: a hand-built record may hold any height, and any row may be asked for.
  const std::int64_t flipped = static_cast<std::int64_t>(bitmap->height) - 1 - *y;
  // Clamped, a row past the 32-bit range stays outside every image.
  *y = static_cast<std::int32_t>(flipped > INT32_MAX ? INT32_MAX : flipped < INT32_MIN ? INT32_MIN : flipped);
}

std::uint32_t KernelGetPixelColor(VINET_BITMAP* bitmap, std::int32_t y, std::int32_t x) {
  Image image;
  if (!GetImage(bitmap, &image) || x < 0 || y < 0 || x >= image.width || y >= image.height) {
    return 0;
  }
  const std::uint8_t* p = image.pixels + static_cast<std::size_t>(y) * image.stride +
                          static_cast<std::size_t>(x) * 3;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

namespace testing {

void FailAllocationsAfter(int successes) { t_failAfter = successes < 0 ? -1 : successes; }

long OutstandingBlocks() { return g_outstanding.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace vinet::kernel
