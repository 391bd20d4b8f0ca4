// The BMP reader of the file library: every header (OS/2 12-, 16- and 64-byte, Windows
// 40-, 52-, 56-byte, V4 and V5), 1/2/4/8-bit palettes, RLE8 and RLE4, 16- and 32-bit
// pixels with any bit-field masks, 24-bit pixels, rows in either order.
//
// Parse checks every field against the length before a pixel is touched (for RLE it
// walks the whole stream), so Decode walks only what Parse proved to be there.
#pragma once

#include <cstdint>

#include "toolkit/bitmap.h"

namespace vinet::filelib::bmp {

enum class Layout { kPalette, kDirect24, kMasked, kRle8, kRle4 };

struct Header {
  std::int32_t width;
  std::int32_t height;
  bool topDown;
  std::uint32_t bitCount;
  std::uint32_t compression;  // as the file says
  std::uint32_t headerSize;
  Layout layout;
  std::uint32_t colors;         // palette entries read (bitCount <= 8)
  std::uint32_t paletteOffset;  // of the first entry
  std::uint32_t entryBytes;     // 3 (OS/2 1.x) or 4
  std::uint32_t dataOffset;
  std::uint32_t stride;  // bytes a row, uncompressed layouts
  std::uint32_t end;     // where the image data ends
  std::int32_t xPels;
  std::int32_t yPels;
  std::uint32_t masks[3];  // red, green, blue of kMasked
};

// 1 or a VINET_FILE_ERR_ code: INVALID_PARAMETER (null), NOT_IMAGE (no BMP, or a header
// that contradicts itself), UNSUPPORTED, TRUNCATED, TOO_LARGE.
std::int32_t Parse(const std::uint8_t* data, std::uint32_t length, Header* header);
// Writes the image into `image`, which has the header's size.
void Decode(const std::uint8_t* data, const Header& header, const kernel::Image& image);

}  // namespace vinet::filelib::bmp
