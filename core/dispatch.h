// Socket notifications: the event window's procedure, and the receive step it calls
// on a read notification.
#pragma once

#include <cstdint>

#include "core/registry.h"

namespace vinet {

plat::LRESULT VINET_WINAPI EventWindowProc(plat::HWND window, plat::UINT message,
                                           plat::WPARAM wParam, plat::LPARAM lParam);

// Reads and handles what has arrived on the Connection. Called only by the dispatch,
// in the outermost activation of that Connection, with the read notification's status.
void ReceiveEngine(Connection& connection, std::int32_t status);

}  // namespace vinet
