// The application's bitmap calls: create, free, pixels in image coordinates, and image
// files on disk through the platform's UTF-16 file calls (the file library does the
// encoding, so a file saved here is what V_InetSendBitmap would send).
#include <cstring>

#include "platform/platform.h"
#include "toolkit/bitmap.h"
#include "toolkit/filelib.h"
#include "toolkit/kernel.h"

namespace vinet::kernel {
namespace {

// A BMP file holds at most the largest bitmap at 32 bits, plus its headers and a full
// palette, and a PNG or JPEG of it is smaller; a longer file is no file this library
// could have read anyway.
constexpr std::uint32_t kMaxFileBytes =
    static_cast<std::uint32_t>(kMaxPixels) * 4 + 14 + 124 + 1024 + 65536;
// Also the least free room ReadWholeFile wants before each read; with less than this left it
// enlarges the block first.
constexpr std::uint32_t kReadChunk = 64 * 1024;

// The pixel of image point (x, y), or null when there is none.
std::uint8_t* PixelAt(const VINET_BITMAP* bitmap, std::int32_t x, std::int32_t y) {
  Image image;
  // GetImage is tested first, so the fields of `image` are compared only once it has filled them.
  if (!GetImage(bitmap, &image) || x < 0 || y < 0 || x >= image.width || y >= image.height) {
    return nullptr;
  }
  // Callers count rows from the top, storage from the bottom: in an image 4 rows high, y = 0 is
  // storage row 3 and y = 3 is storage row 0.
  const std::int32_t storageRow = image.height - 1 - y;
  return image.pixels + std::size_t(storageRow) * image.stride + std::size_t(x) * 3;
}

// Called after PixelAt gave null, to tell its two causes apart: a record that does hold an image
// means the point was outside it, otherwise there was no image to look in.
std::int32_t PixelResult(const VINET_BITMAP* bitmap) {
  Image image;
  return GetImage(bitmap, &image) ? INET_ERR_INVALID_PARAMETER : INET_ERR_NO_BITMAP;
}

plat::LPCWSTR PlatformPath(const VINET_WCHAR* path) {
  static_assert(sizeof(VINET_WCHAR) == sizeof(plat::WCHAR), "paths are UTF-16");
  return reinterpret_cast<plat::LPCWSTR>(path);
}

// Reads the whole file into one kernel block. INET_SUCCESS with *data and *length, or
// INET_ERR_FILE_OPEN, INET_ERR_INVALID_DATA (too long), INET_ERR_NO_MEMORY.
std::int32_t ReadWholeFile(plat::HANDLE file, std::uint8_t** data, std::uint32_t* length) {
  // Each failure path below frees this block itself. Only success hands it to the caller, who must
  // release it with KernelFree; on failure *data and *length keep their old values.
  std::uint8_t* buffer = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t used = 0;
  for (;;) {
    if (capacity - used < kReadChunk) {
      if (capacity >= kMaxFileBytes) {
        KernelFree(buffer);
        return INET_ERR_INVALID_DATA;
      }
      // Sizes go 64 KiB, 128 KiB, 256 KiB and so on. Past half the limit the next step is the
      // limit plus one chunk, so doubling never passes kMaxFileBytes and a file that is too long
      // still has room to show itself. A 1000-byte file already takes the second step, as 64536
      // free bytes are less than a chunk.
      const std::uint32_t grown = capacity == 0 ? kReadChunk
                                  : capacity > kMaxFileBytes / 2 ? kMaxFileBytes + kReadChunk
                                                                 : capacity * 2;
      // The result is kept apart from `buffer`, so the old address is still at hand when the
      // growth fails.
      void* bigger = KernelReallocate(buffer, grown);
      if (bigger == nullptr) {
        KernelFree(buffer);
        return INET_ERR_NO_MEMORY;
      }
      buffer = static_cast<std::uint8_t*>(bigger);
      capacity = grown;
    }
    plat::DWORD done = 0;
    if (!plat::ReadFile(file, buffer + used, capacity - used, &done, nullptr)) {
      KernelFree(buffer);
      return INET_ERR_FILE_OPEN;
    }
    // A successful read of zero bytes is the end of the file. An empty file therefore succeeds
    // with length 0.
    if (done == 0) break;
    used += done;
    // A file of exactly kMaxFileBytes passes; one byte more is refused.
    if (used > kMaxFileBytes) {
      KernelFree(buffer);
      return INET_ERR_INVALID_DATA;
    }
  }
  *data = buffer;
  *length = used;
  return INET_SUCCESS;
}

// A kernel block for the encoded file.
class KernelMemory : public filelib::FileMemory {
 public:
  // Frees the encoded file on every way out of V_InetBitmapSaveFileEx.
  ~KernelMemory() override { KernelFree(block_); }
  // One call per object: block_ remembers only the latest address.
  std::uint8_t* Allocate(std::uint32_t size) override {
    block_ = static_cast<std::uint8_t*>(KernelAllocate(size));
    return block_;
  }
  const std::uint8_t* data() const { return block_; }

 private:
  std::uint8_t* block_ = nullptr;
};

std::int32_t WriteAll(plat::HANDLE file, const std::uint8_t* data, std::uint32_t length) {
  while (length > 0) {
    plat::DWORD done = 0;
    // A short write is continued by the next round. A count of 0 would loop forever, and one above
    // `length` would wrap the subtraction below, so both are errors.
    if (!plat::WriteFile(file, data, length, &done, nullptr) || done == 0 || done > length) {
      return INET_ERR_FILE_WRITE;
    }
    data += done;
    length -= done;
  }
  return INET_SUCCESS;
}

}  // namespace
}  // namespace vinet::kernel

using namespace vinet;
using namespace vinet::kernel;

extern "C" {

VINET_API int32_t VINET_CALL V_InetBitmapCreate(VINET_BITMAP* bitmap, int32_t width, int32_t height) {
  return CreateImage(bitmap, width, height);
}

VINET_API int32_t VINET_CALL V_InetBitmapFree(VINET_BITMAP* bitmap) {
  if (bitmap == nullptr) return INET_ERR_INVALID_PARAMETER;
  KernelFreeBitmap(bitmap);
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetBitmapSetPixel(VINET_BITMAP* bitmap, int32_t x, int32_t y, uint32_t color) {
  std::uint8_t* p = PixelAt(bitmap, x, y);
  // PixelAt also gives null for a null record, so that case is sorted out here, before
  // PixelResult.
  if (p == nullptr) return bitmap == nullptr ? INET_ERR_INVALID_PARAMETER : PixelResult(bitmap);
  // The color is 0xRRGGBB and storage is blue first: 0x112233 is stored as 33 22 11. The top byte
  // is dropped, so V_InetBitmapGetPixel returns it as 0.
  p[0] = static_cast<std::uint8_t>(color);
  p[1] = static_cast<std::uint8_t>(color >> 8);
  p[2] = static_cast<std::uint8_t>(color >> 16);
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetBitmapGetPixel(const VINET_BITMAP* bitmap, int32_t x, int32_t y,
                                                  uint32_t* colorOut) {
  if (bitmap == nullptr || colorOut == nullptr) return INET_ERR_INVALID_PARAMETER;
  const std::uint8_t* p = PixelAt(bitmap, x, y);
  if (p == nullptr) return PixelResult(bitmap);
  *colorOut = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetBitmapLoadFile(VINET_BITMAP* bitmap, const VINET_WCHAR* path) {
  if (bitmap == nullptr || path == nullptr) return INET_ERR_INVALID_PARAMETER;
  plat::HANDLE file = plat::CreateFileW(PlatformPath(path), plat::GENERIC_READ, plat::FILE_SHARE_READ,
                                        nullptr, plat::OPEN_EXISTING, plat::FILE_ATTRIBUTE_NORMAL,
                                        nullptr);
  if (file == plat::INVALID_HANDLE_VALUE()) return INET_ERR_FILE_OPEN;
  std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  const std::int32_t read = ReadWholeFile(file, &data, &length);
  // Decoding needs only the memory block, so the file is closed before the read result is even
  // looked at.
  plat::CloseHandle(file);
  if (read != INET_SUCCESS) return read;
  const std::int32_t loaded =
      filelib::FileLibLoadFromMemory(data, bitmap, sizeof(*bitmap), 0, 1, length, nullptr, nullptr);
  KernelFree(data);
  // The file library reports success as 1, not as INET_SUCCESS. Apart from lack of memory, its
  // errors all become INET_ERR_INVALID_DATA.
  if (loaded == 1) return INET_SUCCESS;
  return loaded == VINET_FILE_ERR_NO_MEMORY ? INET_ERR_NO_MEMORY : INET_ERR_INVALID_DATA;
}

VINET_API int32_t VINET_CALL V_InetBitmapSaveFileEx(const VINET_BITMAP* bitmap, const VINET_WCHAR* path,
                                                    int32_t format, int32_t saveParam1, int32_t /*saveParam2*/) {
  if (bitmap == nullptr || path == nullptr) return INET_ERR_INVALID_PARAMETER;
  KernelMemory memory;
  std::uint32_t size = 0;
  // Encoding comes before the file is opened: CREATE_ALWAYS empties an existing file, so a bad
  // format or a record without an image must fail while the old file is still whole.
  const std::int32_t encoded = filelib::EncodeFile(bitmap, format, saveParam1, nullptr, &memory, &size);
  if (encoded == VINET_FILE_ERR_NO_IMAGE) return INET_ERR_NO_BITMAP;
  if (encoded == VINET_FILE_ERR_NO_MEMORY) return INET_ERR_NO_MEMORY;
  if (encoded != 1) return INET_ERR_INVALID_PARAMETER;
  plat::HANDLE file = plat::CreateFileW(PlatformPath(path), plat::GENERIC_WRITE, 0, nullptr,
                                        plat::CREATE_ALWAYS, plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  // Stands as the result when the file cannot be opened.
  std::int32_t result = INET_ERR_FILE_WRITE;
  if (file != plat::INVALID_HANDLE_VALUE()) {
    result = WriteAll(file, memory.data(), size);
    // A failed close turns success into a write error, but does not replace an error already
    // found.
    if (!plat::CloseHandle(file) && result == INET_SUCCESS) result = INET_ERR_FILE_WRITE;
  }
  return result;
}

VINET_API int32_t VINET_CALL V_InetBitmapSaveFile(const VINET_BITMAP* bitmap, const VINET_WCHAR* path,
                                                  int32_t format) {
  return V_InetBitmapSaveFileEx(bitmap, path, format, 0, 0);
}

VINET_API int32_t VINET_CALL V_InetBitmapGetFormat(const VINET_BITMAP* bitmap, int32_t* formatOut) {
  if (bitmap == nullptr || formatOut == nullptr) return INET_ERR_INVALID_PARAMETER;
  Image image;
  // Only the check matters here; the image itself is not used. A created bitmap passes it and
  // reports format 0.
  if (!GetImage(bitmap, &image)) return INET_ERR_NO_BITMAP;
  *formatOut = SourceFormat(bitmap);
  return INET_SUCCESS;
}

}  // extern "C"
