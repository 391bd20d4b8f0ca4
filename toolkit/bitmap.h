// The toolkit's own fields of a VINET_BITMAP, shared by the kernel services and the file
// library. The rest of the library sees only width, height and flags.
//
// Layout of the record (byte offsets):
//   0 width, 4 height, 8 flags (bit 0: holds an image)
//  12 bits per pixel (24)
//  16 bytes per row (3 × width rounded up to a multiple of 4, as in a BMP file)
//  20 bytes of pixels (bytes per row × height)
//  24 address of the pixel block, 8 bytes written with memcpy (upper half 0 on 32 bits)
//  32 access depth (KernelAccessBitmap minus KernelReleaseBitmap)
//  36 owner tag: tells a record the toolkit filled from one built by hand
//  40 the VINET_FILE_ format the image was decoded from; 0 for a created one
//  44..163 zero
// Pixels are blue, green, red, rows bottom-up: storage row 0 is the image's bottom row,
// so a 24-bit BMP file's pixel array is the block itself.
#pragma once

#include <cstdint>

#include "vinet/toolkit.h"

namespace vinet::kernel {

constexpr std::int32_t kMaxSide = VINET_BITMAP_MAX_SIDE;
constexpr std::int64_t kMaxPixels = VINET_BITMAP_MAX_PIXELS;

// Bytes per row of 24-bit pixels, padded to 4 bytes. `width` must be within kMaxSide.
constexpr std::uint32_t RowBytes(std::int32_t width) {
  return (static_cast<std::uint32_t>(width) * 3u + 3u) & ~3u;
}

// Whether a bitmap of width × height may exist: both at least 1 and within the limits.
constexpr bool SizeAllowed(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide &&
         width * height <= kMaxPixels;
}

// The pixels of a record, as the toolkit stores them.
struct Image {
  std::uint8_t* pixels;  // storage row 0 = bottom image row
  std::uint32_t stride;
  std::int32_t width;
  std::int32_t height;
};

// The image a record holds: false for null, a record without the image flag, or one the
// toolkit did not fill (its fields are then never trusted).
bool GetImage(const VINET_BITMAP* bitmap, Image* image);

// Overwrites the record with a new black image: INET_SUCCESS, INET_ERR_INVALID_PARAMETER
// when !SizeAllowed, INET_ERR_NO_MEMORY. The pixel block is a KernelAllocate block, so
// the allocation seam and the block count cover it. The record is untouched on failure.
std::int32_t CreateImage(VINET_BITMAP* bitmap, std::int32_t width, std::int32_t height);

// The file format a record's image came from, kept in the record (0: none).
void SetSourceFormat(VINET_BITMAP* bitmap, std::int32_t format);
std::int32_t SourceFormat(const VINET_BITMAP* bitmap);

}  // namespace vinet::kernel
