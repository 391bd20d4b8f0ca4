// The image file library: BMP files encoded into and decoded from memory, with
// process-wide save options. Results are 1 or one of the VINET_FILE_ERR_ codes of
// vinet/toolkit.h. Every call may be made on any thread.
//
// Reading never trusts the header: every offset and size is checked against the length
// given before a byte is read, in 64-bit arithmetic, and the pixels a header announces
// must all be present before anything is allocated. So a body can make the decoder
// allocate at most 24 times its own length (a 1-bit file decoded to 24 bits; 24-bit
// files about once), and never more than VINET_BITMAP_MAX_PIXELS pixels (192 MiB).
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "vinet/toolkit.h"

namespace vinet::filelib {

// Save options, 140 bytes. The defaults: headerVersion 0, 2835 pixels per metre (72 dpi).
struct SaveOptionsRecord {
  std::uint32_t size;  // 140 when filled by FileLibGetSaveOptions
  std::uint32_t reserved1[2];
  // The BMP header written: 3 is the Windows 3 BITMAPINFOHEADER of 40 bytes, the only
  // one written, so 0 and every other value mean the same.
  std::uint32_t headerVersion;
  std::int32_t xPelsPerMeter;  // written to the header's resolution fields
  std::int32_t yPelsPerMeter;
  std::uint32_t reserved2[29];
};
static_assert(sizeof(SaveOptionsRecord) == 140, "the save options record is 140 bytes");

// What an image file is, 1180 bytes; `size` is set by the caller before the call.
struct FileInfoRecord {
  std::uint32_t size;           // 1180
  std::int32_t format;          // VINET_FILE_BMP for every BMP file
  std::int32_t width;           // pixels
  std::int32_t height;          // pixels, positive whatever the row order
  std::uint32_t bitsPerPixel;   // as stored: 1, 4, 8, 24 or 32
  std::uint32_t topDown;        // 1 when the file stores its top row first
  std::uint32_t compression;    // 0 (BI_RGB) or 3 (BI_BITFIELDS, 32-bit only)
  std::uint32_t paletteColors;  // entries of the colour table (paletted files), else 0
  std::uint32_t headerSize;     // of the info header: 40, 52, 56, 108 or 124
  std::uint32_t dataOffset;     // where the pixel rows begin
  std::uint32_t rowBytes;       // one row in the file, padded to 4 bytes
  std::uint32_t imageEnd;       // bytes of the file that hold the image
  std::int32_t xPelsPerMeter;
  std::int32_t yPelsPerMeter;
  std::uint32_t pages;  // 1
  std::uint32_t reserved[280];
};
static_assert(sizeof(FileInfoRecord) == 1180, "the file info record is 1180 bytes");

// Copies the current save options into `record`, at most `size` bytes of them. 1, or
// VINET_FILE_ERR_INVALID_PARAMETER for null.
std::int32_t FileLibGetSaveOptions(SaveOptionsRecord* record, std::uint32_t size);
// Makes `record` the options of every later save that passes no options. 1, or
// VINET_FILE_ERR_INVALID_PARAMETER for null.
std::int32_t FileLibSetSaveOptions(const SaveOptionsRecord* record);
// Encodes `bitmap` as a file of `format` (a VINET_FILE_ code). 1: *handleOut names a
// movable, unlocked global block of *sizeOut bytes holding the file, which the caller
// releases with GlobalFree. Otherwise a failure code, *handleOut null and *sizeOut 0
// (where given). `saveParam1` and `saveParam2` are for formats that take a quality or a
// depth; BMP ignores them. `options` null: the current save options.
std::int32_t FileLibSaveToMemory(plat::HGLOBAL* handleOut, const VINET_BITMAP* bitmap,
                                 std::int32_t format, std::int32_t saveParam1,
                                 std::int32_t saveParam2, std::uint32_t* sizeOut,
                                 const SaveOptionsRecord* options);
// Describes the file in the `length` bytes at `data`. `infoSize` and info->size must be
// at least 1180; the first 1180 bytes are written (size kept) only on success. The last
// two arguments are reserved (0).
std::int32_t FileLibGetInfoFromMemory(const void* data, FileInfoRecord* info,
                                      std::uint32_t infoSize, std::uint32_t length,
                                      std::int32_t reserved1, std::int32_t reserved2);
// Decodes the file in the `length` bytes at `data` into `bitmap` (`bitmapSize` at least
// 164), overwriting the record without releasing what it held; on failure the record is
// untouched and owns nothing new. `bitsPerPixel`: 0 or 24, the depth the kernel keeps.
// `page`: 1, the only image of a BMP file. `loadOptions` is reserved (null). `info` is
// what FileLibGetInfoFromMemory gave for these bytes, or null: the header is read again
// either way, so a record that does not match cannot lead the decoder astray.
std::int32_t FileLibLoadFromMemory(const void* data, VINET_BITMAP* bitmap,
                                   std::uint32_t bitmapSize, std::int32_t bitsPerPixel,
                                   std::int32_t page, std::uint32_t length,
                                   const void* loadOptions, const FileInfoRecord* info);

// For the file calls of the application API: the encoding of one bitmap, planned then
// written into memory of the planner's size.
struct EncodePlan {
  const std::uint8_t* pixels;  // the bitmap's storage rows, bottom-up
  std::uint32_t stride;
  std::int32_t width;
  std::int32_t height;
  std::uint32_t bitsPerPixel;  // 24 or 32
  bool topDown;
  std::int32_t xPelsPerMeter;
  std::int32_t yPelsPerMeter;
  std::uint32_t size;  // of the whole file
};
// 1, VINET_FILE_ERR_INVALID_PARAMETER (null, unknown format) or VINET_FILE_ERR_NO_IMAGE.
std::int32_t PlanEncode(const VINET_BITMAP* bitmap, std::int32_t format,
                        const SaveOptionsRecord* options, EncodePlan* plan);
// Writes plan.size bytes to `out`.
void Encode(const EncodePlan& plan, std::uint8_t* out);

}  // namespace vinet::filelib
