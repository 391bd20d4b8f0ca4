// The BMP reader (see bmp_reader.h). All arithmetic on file fields is done in 64 bits
// after the pixel cap has bounded width and height, so nothing can wrap.
//
// Choices where files disagree with each other or with themselves:
// - Alpha is dropped: the bitmap record holds 24-bit pixels.
// - A channel of n mask bits is scaled to 8 bits as value * 255 / (2^n - 1), rounded
//   down, which is what common readers give for 5-5-5 and 5-6-5 files.
// - A palette that its header counts (clrUsed) but that runs into the pixel data is a
//   contradiction: refused. A palette whose size is only implied (clrUsed 0, or an OS/2
//   1.x header, which has no count) is read up to the pixel offset, never past it.
// - An index past the palette is black. Pixels an RLE stream skips (delta, early end
//   of line or of bitmap) take palette entry 0. Runs past the row's end are cut there.
// - An RLE stream that stops before the image is full and without an end-of-bitmap
//   code is truncated.
#include "toolkit/bmp_reader.h"

#include <cstring>

#include "platform/little_endian.h"
#include "vinet/toolkit.h"

namespace vinet::filelib::bmp {
namespace {

constexpr std::uint32_t kFileHeaderBytes = 14;
constexpr std::uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiAlphaBitfields = 6;

// 12: OS/2 1.x core header. 16 and 64: OS/2 2.x. 40: Windows 3; 52 and 56: with the
// masks inside; 108: V4; 124: V5.
bool KnownHeader(std::uint32_t size) {
  return size == 12 || size == 16 || size == 40 || size == 52 || size == 56 || size == 64 ||
         size == 108 || size == 124;
}

// A mask of contiguous bits within the pixel (or 0: the channel reads as 0).
bool UsableMask(std::uint32_t mask, std::uint32_t bitCount) {
  if (bitCount < 32 && (mask >> bitCount) != 0) return false;
  if (mask == 0) return true;
  while ((mask & 1) == 0) mask >>= 1;
  return (mask & (mask + 1)) == 0;
}

// Walks an RLE stream from d[begin] to d[n], calling put(x, y, index) for each pixel it
// sets inside the image (y counts rows from the bottom). 1 with *end after the last code
// read, or VINET_FILE_ERR_TRUNCATED.
template <typename Put>
std::int32_t WalkRle(const std::uint8_t* d, std::uint32_t begin, std::uint32_t n, const Header& h,
                     Put&& put, std::uint32_t* end) {
  const bool rle4 = h.layout == Layout::kRle4;
  const std::int64_t width = h.width, height = h.height;
  std::uint32_t p = begin;
  std::int64_t x = 0, y = 0;
  for (;;) {
    const bool full = y >= height || (y == height - 1 && x >= width);
    if (n - p < 2) {
      if (!full) return VINET_FILE_ERR_TRUNCATED;
      *end = p;
      return 1;
    }
    const std::uint32_t count = d[p], value = d[p + 1];
    p += 2;
    if (count > 0) {
      // count pixels of one index, or for RLE4 of two alternating indexes.
      if (y < height) {
        for (std::uint32_t i = 0; i < count && x + i < width; ++i) {
          const std::uint32_t index = !rle4 ? value : (i & 1) ? value & 15 : value >> 4;
          put(x + i, y, index);
        }
      }
      x += count;
    } else if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      *end = p;
      return 1;
    } else if (value == 2) {  // delta: right, up
      if (n - p < 2) return VINET_FILE_ERR_TRUNCATED;
      x += d[p];
      y += d[p + 1];
      p += 2;
    } else {  // `value` literal pixels, padded to a 16-bit boundary
      const std::uint32_t bytes = rle4 ? (value + 1) / 2 : value;
      if (n - p < bytes) return VINET_FILE_ERR_TRUNCATED;
      if (y < height) {
        for (std::uint32_t i = 0; i < value && x + i < width; ++i) {
          const std::uint8_t b = d[p + (rle4 ? i / 2 : i)];
          put(x + i, y, !rle4 ? b : (i & 1) ? b & 15u : b >> 4u);
        }
      }
      x += value;
      p += bytes;
      if ((bytes & 1) != 0 && p < n) ++p;
    }
    // Once the image is full, a last end-of-bitmap code is still part of it.
    if (y >= height && !(n - p >= 2 && d[p] == 0 && d[p + 1] == 1)) {
      *end = p;
      return 1;
    }
  }
}

void SetColour(std::uint8_t* dst, const std::uint8_t* palette, const Header& h, std::uint32_t index) {
  if (index < h.colors) {
    std::memcpy(dst, palette + std::size_t(index) * h.entryBytes, 3);
  } else {
    dst[0] = dst[1] = dst[2] = 0;
  }
}

// One channel of a masked pixel, scaled to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  std::uint32_t shift = 0;
  std::uint32_t top = 0;  // largest value after the shift

  explicit Channel(std::uint32_t m) : mask(m) {
    if (m == 0) return;
    while (((m >> shift) & 1) == 0) ++shift;
    top = m >> shift;
  }
  std::uint8_t Of(std::uint32_t pixel) const {
    if (top == 0) return 0;
    const std::uint64_t v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>(top == 255 ? v : v * 255 / top);
  }
};

}  // namespace

std::int32_t Parse(const std::uint8_t* d, std::uint32_t n, Header* h) {
  if (d == nullptr) return VINET_FILE_ERR_INVALID_PARAMETER;
  if (n < 2 || d[0] != 'B' || d[1] != 'M') return VINET_FILE_ERR_NOT_IMAGE;
  if (n < kFileHeaderBytes + 4) return VINET_FILE_ERR_TRUNCATED;
  const std::uint32_t headerSize = Read32(d + 14);
  if (headerSize < 12) return VINET_FILE_ERR_NOT_IMAGE;  // no BMP header is shorter
  if (!KnownHeader(headerSize)) return VINET_FILE_ERR_UNSUPPORTED;
  const std::uint64_t headerEnd = std::uint64_t{kFileHeaderBytes} + headerSize;
  if (n < headerEnd) return VINET_FILE_ERR_TRUNCATED;

  const bool core = headerSize == 12;
  const bool os2 = headerSize == 16 || headerSize == 64;
  std::int32_t width, rawHeight;
  std::uint32_t planes, bitCount, compression = kBiRgb, colorsUsed = 0;
  std::int32_t xPels = 0, yPels = 0;
  if (core) {  // 16-bit unsigned sides
    width = Read16(d + 18);
    rawHeight = Read16(d + 20);
    planes = Read16(d + 22);
    bitCount = Read16(d + 24);
  } else {
    width = static_cast<std::int32_t>(Read32(d + 18));
    rawHeight = static_cast<std::int32_t>(Read32(d + 22));
    planes = Read16(d + 26);
    bitCount = Read16(d + 28);
    if (headerSize >= 40) {  // the 16-byte OS/2 header ends with the bit count
      compression = Read32(d + 30);
      xPels = static_cast<std::int32_t>(Read32(d + 38));
      yPels = static_cast<std::int32_t>(Read32(d + 42));
      colorsUsed = Read32(d + 46);
    }
  }
  const std::uint32_t dataOffset = Read32(d + 10);
  // INT32_MIN rows cannot be negated; a top-down height is negative, never zero.
  if (planes != 1 || width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN) {
    return VINET_FILE_ERR_NOT_IMAGE;
  }
  const std::int32_t height = rawHeight < 0 ? -rawHeight : rawHeight;
  const bool topDown = rawHeight < 0;
  if (!kernel::SizeAllowed(width, height)) return VINET_FILE_ERR_TOO_LARGE;
  if (bitCount != 1 && bitCount != 2 && bitCount != 4 && bitCount != 8 && bitCount != 16 &&
      bitCount != 24 && bitCount != 32) {
    return VINET_FILE_ERR_UNSUPPORTED;
  }

  Layout layout;
  std::uint32_t masks[3] = {0, 0, 0};
  std::uint64_t paletteOffset = headerEnd;  // masks after a 40-byte header come first
  if (compression == kBiRgb) {
    layout = bitCount <= 8 ? Layout::kPalette : bitCount == 24 ? Layout::kDirect24 : Layout::kMasked;
    if (bitCount == 16) {  // 5-5-5
      masks[0] = 0x7C00;
      masks[1] = 0x03E0;
      masks[2] = 0x001F;
    } else {
      masks[0] = 0x00FF0000;
      masks[1] = 0x0000FF00;
      masks[2] = 0x000000FF;
    }
  } else if ((compression == kBiRle8 && bitCount == 8) || (compression == kBiRle4 && bitCount == 4)) {
    // Runs go bottom-up by definition.
    if (topDown) return VINET_FILE_ERR_UNSUPPORTED;
    layout = compression == kBiRle8 ? Layout::kRle8 : Layout::kRle4;
  } else if ((compression == kBiBitfields || compression == kBiAlphaBitfields) && !os2 &&
             (bitCount == 16 || bitCount == 32)) {
    // OS/2 2.x uses 3 for Huffman coding, which is not read.
    layout = Layout::kMasked;
    const std::uint8_t* at = d + kFileHeaderBytes + 40;
    if (headerSize == 40) {
      const std::uint32_t bytes = compression == kBiAlphaBitfields ? 16 : 12;
      if (n < headerEnd + bytes) return VINET_FILE_ERR_TRUNCATED;
      paletteOffset += bytes;
    }
    for (int i = 0; i < 3; ++i) {
      masks[i] = Read32(at + 4 * i);
      if (!UsableMask(masks[i], bitCount)) return VINET_FILE_ERR_UNSUPPORTED;
    }
  } else {
    return VINET_FILE_ERR_UNSUPPORTED;
  }

  if (dataOffset < paletteOffset) return VINET_FILE_ERR_NOT_IMAGE;
  const std::uint32_t entryBytes = core ? 3 : 4;
  std::uint32_t colors = 0;
  if (bitCount <= 8) {
    const std::uint32_t most = 1u << bitCount;
    if (colorsUsed > most) return VINET_FILE_ERR_NOT_IMAGE;
    colors = colorsUsed != 0 ? colorsUsed : most;
    const std::uint64_t room = (dataOffset - paletteOffset) / entryBytes;
    if (colors > room) {
      if (colorsUsed != 0 || room == 0) return VINET_FILE_ERR_NOT_IMAGE;
      colors = static_cast<std::uint32_t>(room);
    }
    if (paletteOffset + std::uint64_t{colors} * entryBytes > n) return VINET_FILE_ERR_TRUNCATED;
  }

  *h = Header{width,      height,     topDown, bitCount, compression,
              headerSize, layout,     colors,  static_cast<std::uint32_t>(paletteOffset),
              entryBytes, dataOffset, 0,       0,        xPels,
              yPels,      {masks[0], masks[1], masks[2]}};
  if (layout == Layout::kRle8 || layout == Layout::kRle4) {
    if (dataOffset > n) return VINET_FILE_ERR_TRUNCATED;
    return WalkRle(d, dataOffset, n, *h, [](std::int64_t, std::int64_t, std::uint32_t) {}, &h->end);
  }
  const std::uint64_t stride = (std::uint64_t(width) * bitCount + 31) / 32 * 4;
  const std::uint64_t end = dataOffset + stride * std::uint64_t(height);
  if (end > n) return VINET_FILE_ERR_TRUNCATED;
  h->stride = static_cast<std::uint32_t>(stride);
  h->end = static_cast<std::uint32_t>(end);
  return 1;
}

void Decode(const std::uint8_t* d, const Header& h, const kernel::Image& image) {
  const std::uint8_t* palette = d + h.paletteOffset;
  if (h.layout == Layout::kRle8 || h.layout == Layout::kRle4) {
    std::uint8_t first[3] = {0, 0, 0};
    SetColour(first, palette, h, 0);
    for (std::int32_t row = 0; row < h.height; ++row) {
      std::uint8_t* dst = image.pixels + std::size_t(row) * image.stride;
      for (std::int32_t x = 0; x < h.width; ++x) std::memcpy(dst + 3 * x, first, 3);
    }
    std::uint32_t end = 0;
    WalkRle(d, h.dataOffset, h.end, h,
            [&](std::int64_t x, std::int64_t y, std::uint32_t index) {
              SetColour(image.pixels + std::size_t(y) * image.stride + std::size_t(x) * 3, palette, h,
                        index);
            },
            &end);
    return;
  }
  const Channel red(h.masks[0]), green(h.masks[1]), blue(h.masks[2]);
  const bool plain32 = h.bitCount == 32 && h.masks[0] == 0x00FF0000 && h.masks[1] == 0x0000FF00 &&
                       h.masks[2] == 0x000000FF;
  for (std::int32_t row = 0; row < h.height; ++row) {
    const std::uint8_t* src = d + h.dataOffset + std::size_t(row) * h.stride;
    const std::int32_t storageRow = h.topDown ? h.height - 1 - row : row;
    std::uint8_t* dst = image.pixels + std::size_t(storageRow) * image.stride;
    if (h.layout == Layout::kDirect24) {
      std::memcpy(dst, src, std::size_t(h.width) * 3);
    } else if (plain32) {
      for (std::int32_t x = 0; x < h.width; ++x) std::memcpy(dst + 3 * x, src + 4 * x, 3);
    } else if (h.layout == Layout::kMasked) {
      for (std::int32_t x = 0; x < h.width; ++x) {
        const std::uint32_t pixel = h.bitCount == 16 ? Read16(src + 2 * x) : Read32(src + 4 * x);
        dst[3 * x] = blue.Of(pixel);
        dst[3 * x + 1] = green.Of(pixel);
        dst[3 * x + 2] = red.Of(pixel);
      }
    } else {
      const std::uint32_t mask = (1u << h.bitCount) - 1;
      for (std::int32_t x = 0; x < h.width; ++x) {
        // The leftmost pixel sits in the high bits of its byte.
        const std::uint32_t bit = std::uint32_t(x) * h.bitCount;
        const std::uint32_t index = (src[bit / 8] >> (8 - h.bitCount - bit % 8)) & mask;
        SetColour(dst + 3 * x, palette, h, index);
      }
    }
  }
}

}  // namespace vinet::filelib::bmp
