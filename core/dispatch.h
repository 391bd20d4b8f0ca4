// Socket notifications: the event window's procedure.
#pragma once

#include <cstdint>

#include "core/registry.h"

namespace vinet {

plat::LRESULT VINET_WINAPI EventWindowProc(plat::HWND window, plat::UINT message,
                                           plat::WPARAM wParam, plat::LPARAM lParam);

}  // namespace vinet
