// libFuzzer target for the BMP reader: any bytes go through the two calls delivery makes
// (describe, then decode), and a decoded image is read back and released. The decoder
// must answer every input with a result code, never read past the input, and leak
// nothing.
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
  // Both calls read the same header, so they must agree.
  if ((described == 1) != (loaded == 1)) std::abort();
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
