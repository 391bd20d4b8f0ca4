// Magnifier-glass data (see mag_glass.h). A counting pass sizes the output; a filling
// pass over the same blocks in the same order reads the pixels, opening and closing
// pixel access once per block delivered.
#include "command/mag_glass.h"

#include "toolkit/kernel.h"
#include "vinet/command.h"

namespace vinet::command {
namespace {

constexpr PixelServices kKernelServices = {kernel::KernelAccessBitmap, kernel::KernelReleaseBitmap,
                                           kernel::KernelConvertPoint, kernel::KernelGetPixelColor};
const PixelServices* g_services = &kKernelServices;

constexpr std::int64_t kBlockSide = 8;
constexpr std::int32_t kConvertMode = 1;

// Blocks along a side of `pixels`: the ceiling of pixels / 8 (pixels x 0.125 is exact in
// double precision, so this is the same number). None for an empty or negative side.
std::int64_t BlocksAlong(std::int32_t pixels) {
  return pixels > 0 ? (std::int64_t{pixels} + kBlockSide - 1) / kBlockSide : 0;
}

bool LeftOut(const std::uint8_t* mask, std::int64_t k) {
  return (mask[k / 8] >> (k % 8)) & 1;
}

}  // namespace

namespace testing {
void SetPixelServices(const PixelServices* services) {
  g_services = services ? services : &kKernelServices;
}
}  // namespace testing

}  // namespace vinet::command

extern "C" VINET_API int32_t VINET_CALL V_InetGetMagGlassData(VINET_BITMAP* bitmap,
                                                              uint32_t* byteCountOut,
                                                              uint32_t* pixels,
                                                              const uint8_t* blockMask,
                                                              int32_t firstBlock,
                                                              int32_t lastBlock) {
  using namespace vinet::command;
  if (!bitmap || !byteCountOut || !blockMask) return INET_ERR_INVALID_PARAMETER;
  const std::int32_t width = bitmap->width;
  const std::int32_t height = bitmap->height;
  const std::int64_t across = BlocksAlong(width);
  const std::int64_t total = across * BlocksAlong(height);
  if (firstBlock < 0 || firstBlock >= total || lastBlock < 0 || lastBlock >= total ||
      firstBlock > lastBlock)
    return INET_ERR_INVALID_PARAMETER;
  if ((bitmap->flags & VINET_BITMAP_HAS_IMAGE) == 0) return INET_ERR_NO_BITMAP;

  const std::int64_t r0 = firstBlock / across, c0 = firstBlock % across;
  const std::int64_t r1 = lastBlock / across, c1 = lastBlock % across;
  // Block (r, c) covers columns 8c to min(8c + 8, width) - 1, rows likewise.
  auto blockEnd = [](std::int64_t index, std::int32_t side) {
    const std::int64_t end = (index + 1) * kBlockSide;
    return end < side ? end : std::int64_t{side};
  };

  std::uint64_t values = 0;
  std::int64_t k = 0;
  for (std::int64_t r = r0; r <= r1 && c0 <= c1; ++r) {
    const std::int64_t rows = blockEnd(r, height) - r * kBlockSide;
    for (std::int64_t c = c0; c <= c1; ++c, ++k)
      if (!LeftOut(blockMask, k)) values += std::uint64_t(rows * (blockEnd(c, width) - c * kBlockSide));
  }
  if (values > UINT32_MAX / 4) return INET_ERR_INVALID_PARAMETER;  // no count can state it
  *byteCountOut = static_cast<std::uint32_t>(4 * values);
  if (!pixels) return INET_SUCCESS;

  const PixelServices& kernel = *g_services;
  std::uint64_t n = 0;
  k = 0;
  for (std::int64_t r = r0; r <= r1 && c0 <= c1; ++r) {
    for (std::int64_t c = c0; c <= c1; ++c, ++k) {
      if (LeftOut(blockMask, k)) continue;
      kernel.access(bitmap);
      for (auto y = static_cast<std::int32_t>(r * kBlockSide); y < blockEnd(r, height); ++y) {
        for (auto x = static_cast<std::int32_t>(c * kBlockSide); x < blockEnd(c, width); ++x) {
          std::int32_t px = x, py = y;
          kernel.convert(bitmap, kConvertMode, &px, &py);
          pixels[n++] = kernel.color(bitmap, py, px);
        }
      }
      kernel.release(bitmap);
    }
  }
  return INET_SUCCESS;
}
