// The image file library: BMP, PNG and JPEG files encoded into and decoded from
// memory, with process-wide save options. Results are 1 or one of the VINET_FILE_ERR_
// codes of vinet/toolkit.h. Every call may be made on any thread.
//
// Reading never trusts the header: every offset and size is checked against the length
// given before a byte is read, in 64-bit arithmetic. An uncompressed BMP must hold all
// the pixels it announces before anything is allocated; a compressed file (RLE, PNG,
// JPEG) may announce more than its bytes, so there the bound is the size limit alone:
// never more than VINET_BITMAP_MAX_PIXELS pixels (192 MiB), checked on the header
// before the image is allocated.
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
  std::int32_t format;          // VINET_FILE_BMP, VINET_FILE_PNG or VINET_FILE_JPEG
  std::int32_t width;           // pixels
  std::int32_t height;          // pixels, positive whatever the row order
  std::uint32_t bitsPerPixel;   // as stored: BMP 1, 2, 4, 8, 16, 24 or 32; PNG and JPEG
                                // bit depth times channels
  std::uint32_t topDown;        // 1 when the file stores its top row first (PNG, JPEG too)
  // BMP only from here to yPelsPerMeter (0 for the others).
  std::uint32_t compression;    // the file's: 0 BI_RGB, 1 RLE8, 2 RLE4, 3 or 6 bit fields
  std::uint32_t paletteColors;  // entries of the colour table read (paletted files), else 0
  std::uint32_t headerSize;     // of the info header: 12, 16, 40, 52, 56, 64, 108 or 124
  std::uint32_t dataOffset;     // where the pixel data begin
  std::uint32_t rowBytes;       // one row in the file, padded to 4 bytes; 0 for RLE
  std::uint32_t imageEnd;       // bytes of the file that hold the image (all, PNG/JPEG)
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
// (where given). `saveParam1`: the JPEG quality 1-100 or the PNG compression level 1-9,
// 0 for the default (VINET_JPEG_DEFAULT_QUALITY, level 6), anything else
// VINET_FILE_ERR_INVALID_PARAMETER; BMP ignores it. `saveParam2` is ignored.
// `options` null: the current save options.
std::int32_t FileLibSaveToMemory(plat::HGLOBAL* handleOut, const VINET_BITMAP* bitmap,
                                 std::int32_t format, std::int32_t saveParam1,
                                 std::int32_t saveParam2, std::uint32_t* sizeOut,
                                 const SaveOptionsRecord* options);
// Describes the file in the `length` bytes at `data`, BMP, PNG or JPEG by its content.
// `infoSize` and info->size must be at least 1180; the first 1180 bytes are written
// (size kept) only on success. For PNG and JPEG only the header is read, so a file
// described may still fail to decode. The last two arguments are reserved (0).
std::int32_t FileLibGetInfoFromMemory(const void* data, FileInfoRecord* info,
                                      std::uint32_t infoSize, std::uint32_t length,
                                      std::int32_t reserved1, std::int32_t reserved2);
// Decodes the file in the `length` bytes at `data` into `bitmap` (`bitmapSize` at least
// 164), overwriting the record without releasing what it held; on failure the record is
// untouched and owns nothing new. `bitsPerPixel`: 0 or 24, the depth the kernel keeps.
// `page`: 1, the only image of a file. `loadOptions` is reserved (null). `info` is
// what FileLibGetInfoFromMemory gave for these bytes, or null: the header is read again
// either way, so a record that does not match cannot lead the decoder astray.
std::int32_t FileLibLoadFromMemory(const void* data, VINET_BITMAP* bitmap,
                                   std::uint32_t bitmapSize, std::int32_t bitsPerPixel,
                                   std::int32_t page, std::uint32_t length,
                                   const void* loadOptions, const FileInfoRecord* info);

// Where an encoded file is written: one Allocate call of the file's size, before or
// after the encoding (null: no memory).
class FileMemory {
 public:
  virtual ~FileMemory() = default;
  virtual std::uint8_t* Allocate(std::uint32_t size) = 0;
};
// The save of FileLibSaveToMemory into memory of the caller's kind: 1 with *sizeOut, or
// VINET_FILE_ERR_INVALID_PARAMETER (null, unknown format, bad saveParam1),
// VINET_FILE_ERR_NO_IMAGE, VINET_FILE_ERR_TOO_LARGE (a JPEG side beyond 65500 pixels),
// VINET_FILE_ERR_NO_MEMORY.
std::int32_t EncodeFile(const VINET_BITMAP* bitmap, std::int32_t format, std::int32_t saveParam1,
                        const SaveOptionsRecord* options, FileMemory* memory, std::uint32_t* sizeOut);

}  // namespace vinet::filelib
