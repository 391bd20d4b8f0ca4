// Magnifier-glass data: the pixels of a rectangle of 8 x 8 blocks of a bitmap, less the
// blocks a mask leaves out. The kernel's pixel services are reached through a table
// that tests may replace to watch how they are called.
#pragma once

#include <cstdint>

#include "vinet/toolkit.h"

namespace vinet::command {

struct PixelServices {
  void (*access)(VINET_BITMAP* bitmap);
  void (*release)(VINET_BITMAP* bitmap);
  void (*convert)(VINET_BITMAP* bitmap, std::int32_t mode, std::int32_t* x, std::int32_t* y);
  std::uint32_t (*color)(VINET_BITMAP* bitmap, std::int32_t y, std::int32_t x);
};

namespace testing {
// Uses `services` instead of the kernel's; null restores the kernel's. Not thread-safe:
// set it while no extraction runs.
void SetPixelServices(const PixelServices* services);
}  // namespace testing

}  // namespace vinet::command
