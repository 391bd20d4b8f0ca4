// The image file library: the BMP writer (24- and 32-bit, BI_RGB, 40-byte header), the
// BMP reader (1/4/8-bit paletted, 24-bit, 32-bit BI_RGB or standard BI_BITFIELDS, rows
// in either order) and the process-wide save options.
//
// The reader first parses the header into a Header, checking every field against the
// length before the pixels are touched; decoding then walks only what the Header proved
// to be there.
#include "toolkit/filelib.h"

#include <cstring>
#include <mutex>

#include "platform/little_endian.h"
#include "toolkit/bitmap.h"
#include "toolkit/kernel.h"

namespace vinet::filelib {
namespace {

constexpr std::uint32_t kFileHeaderBytes = 14;
constexpr std::uint32_t kInfoHeaderBytes = 40;
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::int32_t kDefaultPelsPerMeter = 2835;  // 72 dpi

constexpr SaveOptionsRecord DefaultOptions() {
  SaveOptionsRecord options{};
  options.size = sizeof(SaveOptionsRecord);
  options.xPelsPerMeter = kDefaultPelsPerMeter;
  options.yPelsPerMeter = kDefaultPelsPerMeter;
  return options;
}

std::mutex g_optionsLock;
// Constant-initialised, so a save during another file's static initialisation sees it.
SaveOptionsRecord g_options = DefaultOptions();

SaveOptionsRecord CurrentOptions() {
  std::lock_guard<std::mutex> hold(g_optionsLock);
  return g_options;
}

// A header that has been checked against the bytes it came with.
struct Header {
  std::int32_t width;
  std::int32_t height;
  bool topDown;
  std::uint32_t bitCount;
  std::uint32_t compression;
  std::uint32_t headerSize;
  std::uint32_t colors;         // palette entries (bitCount <= 8)
  std::uint32_t paletteOffset;  // of the first entry
  std::uint32_t dataOffset;
  std::uint32_t stride;
  std::uint32_t end;  // dataOffset + stride × height
  std::int32_t xPels;
  std::int32_t yPels;
};

bool KnownInfoHeader(std::uint32_t size) {
  // BITMAPINFOHEADER, its two extensions with masks, BITMAPV4HEADER, BITMAPV5HEADER.
  return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

std::int32_t ParseHeader(const std::uint8_t* d, std::uint32_t n, Header* h) {
  if (d == nullptr) return VINET_FILE_ERR_INVALID_PARAMETER;
  if (n < 2 || d[0] != 'B' || d[1] != 'M') return VINET_FILE_ERR_NOT_IMAGE;
  if (n < kFileHeaderBytes + 4) return VINET_FILE_ERR_TRUNCATED;
  const std::uint32_t headerSize = Read32(d + 14);
  // 12 and 64 are the OS/2 headers; below 12 no BMP header exists.
  if (headerSize < 12) return VINET_FILE_ERR_NOT_IMAGE;
  if (!KnownInfoHeader(headerSize)) return VINET_FILE_ERR_UNSUPPORTED;
  const std::uint64_t headerEnd = std::uint64_t{kFileHeaderBytes} + headerSize;
  if (n < headerEnd) return VINET_FILE_ERR_TRUNCATED;

  const auto width = static_cast<std::int32_t>(Read32(d + 18));
  const auto rawHeight = static_cast<std::int32_t>(Read32(d + 22));
  const std::uint32_t planes = Read16(d + 26);
  const std::uint32_t bitCount = Read16(d + 28);
  const std::uint32_t compression = Read32(d + 30);
  const std::uint32_t colorsUsed = Read32(d + 46);
  const std::uint32_t dataOffset = Read32(d + 10);
  // INT32_MIN rows cannot be negated; a top-down height is negative, never zero.
  if (planes != 1 || width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN) {
    return VINET_FILE_ERR_NOT_IMAGE;
  }
  const std::int32_t height = rawHeight < 0 ? -rawHeight : rawHeight;
  if (!kernel::SizeAllowed(width, height)) return VINET_FILE_ERR_TOO_LARGE;
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32) {
    return VINET_FILE_ERR_UNSUPPORTED;
  }
  if (compression == kBiBitfields && bitCount == 32) {
    // The masks end the 52-byte and larger headers, or follow the 40-byte one.
    if (n < kFileHeaderBytes + kInfoHeaderBytes + 12) return VINET_FILE_ERR_TRUNCATED;
    const std::uint8_t* masks = d + kFileHeaderBytes + kInfoHeaderBytes;
    if (Read32(masks) != 0x00FF0000u || Read32(masks + 4) != 0x0000FF00u ||
        Read32(masks + 8) != 0x000000FFu) {
      return VINET_FILE_ERR_UNSUPPORTED;
    }
  } else if (compression != kBiRgb) {
    return VINET_FILE_ERR_UNSUPPORTED;
  }

  std::uint32_t colors = 0;
  if (bitCount <= 8) {
    const std::uint32_t most = 1u << bitCount;
    if (colorsUsed > most) return VINET_FILE_ERR_NOT_IMAGE;
    colors = colorsUsed != 0 ? colorsUsed : most;
    if (headerEnd + std::uint64_t{colors} * 4 > n) return VINET_FILE_ERR_TRUNCATED;
  }
  if (dataOffset < headerEnd) return VINET_FILE_ERR_NOT_IMAGE;
  // Width and height are capped, so none of this can wrap in 64 bits.
  const std::uint64_t stride = (std::uint64_t(width) * bitCount + 31) / 32 * 4;
  const std::uint64_t end = dataOffset + stride * std::uint64_t(height);
  if (end > n) return VINET_FILE_ERR_TRUNCATED;

  *h = Header{width,
              height,
              rawHeight < 0,
              bitCount,
              compression,
              headerSize,
              colors,
              static_cast<std::uint32_t>(headerEnd),
              dataOffset,
              static_cast<std::uint32_t>(stride),
              static_cast<std::uint32_t>(end),
              static_cast<std::int32_t>(Read32(d + 38)),
              static_cast<std::int32_t>(Read32(d + 42))};
  return 1;
}

// Decodes the rows the Header describes into the bitmap's bottom-up 24-bit storage.
void DecodeRows(const std::uint8_t* d, const Header& h, const kernel::Image& image) {
  const std::uint8_t* palette = d + h.paletteOffset;
  for (std::int32_t row = 0; row < h.height; ++row) {
    const std::uint8_t* src = d + h.dataOffset + std::size_t(row) * h.stride;
    const std::int32_t storageRow = h.topDown ? h.height - 1 - row : row;
    std::uint8_t* dst = image.pixels + std::size_t(storageRow) * image.stride;
    if (h.bitCount == 24) {
      std::memcpy(dst, src, std::size_t(h.width) * 3);
    } else if (h.bitCount == 32) {
      for (std::int32_t x = 0; x < h.width; ++x) std::memcpy(dst + 3 * x, src + 4 * x, 3);
    } else {
      const std::uint32_t mask = (1u << h.bitCount) - 1;
      for (std::int32_t x = 0; x < h.width; ++x) {
        // The leftmost pixel sits in the high bits of its byte.
        const std::uint32_t bit = std::uint32_t(x) * h.bitCount;
        const std::uint32_t index = (src[bit / 8] >> (8 - h.bitCount - bit % 8)) & mask;
        // An index past the table is black, as no colour is defined for it.
        if (index < h.colors) std::memcpy(dst + 3 * x, palette + 4 * index, 3);
      }
    }
  }
}

bool FormatDepth(std::int32_t format, std::uint32_t* bits, bool* topDown) {
  switch (format) {
    case VINET_FILE_BMP:
    case VINET_FILE_BMP_V3:
      *bits = 24;
      *topDown = false;
      return true;
    case VINET_FILE_BMP32:
    case VINET_FILE_BMP32_V3:
      *bits = 32;
      *topDown = false;
      return true;
    case VINET_FILE_BMP_TOPDOWN:
      *bits = 24;
      *topDown = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

std::int32_t FileLibGetSaveOptions(SaveOptionsRecord* record, std::uint32_t size) {
  if (record == nullptr) return VINET_FILE_ERR_INVALID_PARAMETER;
  const SaveOptionsRecord current = CurrentOptions();
  std::memcpy(record, &current, size < sizeof(current) ? size : sizeof(current));
  return 1;
}

std::int32_t FileLibSetSaveOptions(const SaveOptionsRecord* record) {
  if (record == nullptr) return VINET_FILE_ERR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(g_optionsLock);
  g_options = *record;
  g_options.size = sizeof(SaveOptionsRecord);
  return 1;
}

std::int32_t PlanEncode(const VINET_BITMAP* bitmap, std::int32_t format,
                        const SaveOptionsRecord* options, EncodePlan* plan) {
  std::uint32_t bits = 0;
  bool topDown = false;
  if (bitmap == nullptr || plan == nullptr || !FormatDepth(format, &bits, &topDown)) {
    return VINET_FILE_ERR_INVALID_PARAMETER;
  }
  kernel::Image image;
  if (!kernel::GetImage(bitmap, &image)) return VINET_FILE_ERR_NO_IMAGE;
  const SaveOptionsRecord chosen = options != nullptr ? *options : CurrentOptions();
  const std::uint32_t rowBytes = bits == 24 ? kernel::RowBytes(image.width)
                                            : std::uint32_t(image.width) * 4;
  // Within the pixel cap: at most 2^28 bytes of rows.
  const std::uint32_t size =
      kFileHeaderBytes + kInfoHeaderBytes + rowBytes * std::uint32_t(image.height);
  *plan = EncodePlan{image.pixels,        image.stride,         image.width, image.height,
                     bits,                topDown,              chosen.xPelsPerMeter,
                     chosen.yPelsPerMeter, size};
  return 1;
}

void Encode(const EncodePlan& plan, std::uint8_t* out) {
  const std::uint32_t dataOffset = kFileHeaderBytes + kInfoHeaderBytes;
  const std::uint32_t imageBytes = plan.size - dataOffset;
  std::memset(out, 0, dataOffset);
  out[0] = 'B';
  out[1] = 'M';
  Write32(out + 2, plan.size);
  Write32(out + 10, dataOffset);
  Write32(out + 14, kInfoHeaderBytes);
  Write32(out + 18, std::uint32_t(plan.width));
  Write32(out + 22, plan.topDown ? std::uint32_t(-plan.height) : std::uint32_t(plan.height));
  Write16(out + 26, 1);
  Write16(out + 28, plan.bitsPerPixel);
  Write32(out + 30, kBiRgb);
  Write32(out + 34, imageBytes);
  Write32(out + 38, std::uint32_t(plan.xPelsPerMeter));
  Write32(out + 42, std::uint32_t(plan.yPelsPerMeter));

  const std::uint32_t rowBytes = imageBytes / std::uint32_t(plan.height);
  const std::size_t pixelBytes = std::size_t(plan.width) * 3;
  std::uint8_t* dst = out + dataOffset;
  for (std::int32_t row = 0; row < plan.height; ++row, dst += rowBytes) {
    const std::int32_t storageRow = plan.topDown ? plan.height - 1 - row : row;
    const std::uint8_t* src = plan.pixels + std::size_t(storageRow) * plan.stride;
    if (plan.bitsPerPixel == 24) {
      std::memcpy(dst, src, pixelBytes);
      std::memset(dst + pixelBytes, 0, rowBytes - pixelBytes);
    } else {
      for (std::int32_t x = 0; x < plan.width; ++x) {
        std::memcpy(dst + 4 * x, src + 3 * x, 3);
        dst[4 * x + 3] = 0;
      }
    }
  }
}

std::int32_t FileLibSaveToMemory(plat::HGLOBAL* handleOut, const VINET_BITMAP* bitmap,
                                 std::int32_t format, std::int32_t /*saveParam1*/,
                                 std::int32_t /*saveParam2*/, std::uint32_t* sizeOut,
                                 const SaveOptionsRecord* options) {
  if (handleOut != nullptr) *handleOut = nullptr;
  if (sizeOut != nullptr) *sizeOut = 0;
  if (handleOut == nullptr || sizeOut == nullptr) return VINET_FILE_ERR_INVALID_PARAMETER;
  EncodePlan plan;
  const std::int32_t planned = PlanEncode(bitmap, format, options, &plan);
  if (planned != 1) return planned;
  plat::HGLOBAL handle = plat::GlobalAlloc(plat::GHND, plan.size);
  if (handle == nullptr) return VINET_FILE_ERR_NO_MEMORY;
  void* address = plat::GlobalLock(handle);
  if (address == nullptr) {
    plat::GlobalFree(handle);
    return VINET_FILE_ERR_NO_MEMORY;
  }
  Encode(plan, static_cast<std::uint8_t*>(address));
  plat::GlobalUnlock(handle);
  *handleOut = handle;
  *sizeOut = plan.size;
  return 1;
}

std::int32_t FileLibGetInfoFromMemory(const void* data, FileInfoRecord* info,
                                      std::uint32_t infoSize, std::uint32_t length,
                                      std::int32_t /*reserved1*/, std::int32_t /*reserved2*/) {
  if (info == nullptr || infoSize < sizeof(FileInfoRecord) || info->size < sizeof(FileInfoRecord)) {
    return VINET_FILE_ERR_INVALID_PARAMETER;
  }
  Header h;
  const std::int32_t parsed = ParseHeader(static_cast<const std::uint8_t*>(data), length, &h);
  if (parsed != 1) return parsed;
  const std::uint32_t size = info->size;
  std::memset(info, 0, sizeof(FileInfoRecord));
  info->size = size;
  info->format = VINET_FILE_BMP;
  info->width = h.width;
  info->height = h.height;
  info->bitsPerPixel = h.bitCount;
  info->topDown = h.topDown ? 1 : 0;
  info->compression = h.compression;
  info->paletteColors = h.colors;
  info->headerSize = h.headerSize;
  info->dataOffset = h.dataOffset;
  info->rowBytes = h.stride;
  info->imageEnd = h.end;
  info->xPelsPerMeter = h.xPels;
  info->yPelsPerMeter = h.yPels;
  info->pages = 1;
  return 1;
}

std::int32_t FileLibLoadFromMemory(const void* data, VINET_BITMAP* bitmap,
                                   std::uint32_t bitmapSize, std::int32_t bitsPerPixel,
                                   std::int32_t page, std::uint32_t length,
                                   const void* /*loadOptions*/, const FileInfoRecord* /*info*/) {
  if (bitmap == nullptr || bitmapSize < sizeof(VINET_BITMAP) || page != 1) {
    return VINET_FILE_ERR_INVALID_PARAMETER;
  }
  if (bitsPerPixel != 0 && bitsPerPixel != 24) return VINET_FILE_ERR_UNSUPPORTED;
  const auto* d = static_cast<const std::uint8_t*>(data);
  Header h;
  const std::int32_t parsed = ParseHeader(d, length, &h);
  if (parsed != 1) return parsed;
  VINET_BITMAP decoded;
  if (kernel::CreateImage(&decoded, h.width, h.height) != INET_SUCCESS) {
    return VINET_FILE_ERR_NO_MEMORY;
  }
  kernel::Image image;
  kernel::GetImage(&decoded, &image);
  DecodeRows(d, h, image);
  *bitmap = decoded;
  return 1;
}

}  // namespace vinet::filelib
