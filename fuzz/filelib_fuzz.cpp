// libFuzzer target for the image file readers (BMP, PNG, JPEG): any bytes go through
// the two calls delivery makes (describe, then decode), and a decoded image is read
// back and released. Every input must get a result code, never a read past the input,
// never a leak. A BMP is checked whole by its description, so there both calls must
// agree; PNG and JPEG are described from their headers, so a described file may still
// fail to decode, but nothing decodes that was not described.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "toolkit/filelib.h"
#include "toolkit/kernel.h"

using namespace vinet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > UINT32_MAX) return 0;
  const auto length = static_cast<std::uint32_t>(size);
  filelib::FileInfoRecord info{};
  info.size = sizeof(info);
  const std::int32_t described =
      filelib::FileLibGetInfoFromMemory(data, &info, sizeof(info), length, 0, 0);
  VINET_BITMAP bitmap{};
  const std::int32_t loaded = filelib::FileLibLoadFromMemory(data, &bitmap, sizeof(bitmap), 0, 1,
                                                             length, nullptr, &info);
  const bool bmp = described == 1 && info.format == VINET_FILE_BMP;
  if (loaded == 1 && described != 1) std::abort();
  if (bmp && loaded != 1) std::abort();
  if (loaded != 1 && (loaded < VINET_FILE_ERR_NO_IMAGE || loaded > VINET_FILE_ERR_NOT_IMAGE)) std::abort();
  if (loaded == 1) {
    if (bitmap.width != info.width || bitmap.height != info.height) std::abort();
    kernel::KernelAccessBitmap(&bitmap);
    std::int32_t x = bitmap.width - 1, y = 0;
    kernel::KernelConvertPoint(&bitmap, 1, &x, &y);
    volatile std::uint32_t corner = kernel::KernelGetPixelColor(&bitmap, y, x);
    (void)corner;
    kernel::KernelReleaseBitmap(&bitmap);
    kernel::KernelFreeBitmap(&bitmap);
  }
  if (kernel::testing::OutstandingBlocks() != 0) std::abort();
  return 0;
}
