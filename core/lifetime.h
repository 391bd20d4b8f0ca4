// Library lifetime: the entry point, and the hidden event window that receives every
// socket notification as message 1030.
#pragma once

#include "platform/platform.h"

namespace vinet {

constexpr plat::UINT kSocketMessage = plat::WM_USER + 6;  // 1030

constexpr plat::DWORD kProcessDetach = 0;
constexpr plat::DWORD kProcessAttach = 1;
constexpr plat::DWORD kThreadAttach = 2;
constexpr plat::DWORD kThreadDetach = 3;

// The event window, or none (any thread may ask).
plat::HWND EventWindowHandle();

}  // namespace vinet

// Process attach empties the table and creates the event window on the calling thread
// (0 when that fails); process detach destroys it and releases every Connection
// without closing its socket, except when the process is ending (`reserved` set),
// when it leaves everything to the system. On POSIX the library calls it itself when it is loaded
// and unloaded; tests may call it to start again from a clean state.
extern "C" vinet::plat::BOOL VINET_WINAPI DllMain(vinet::plat::HINSTANCE module,
                                                  vinet::plat::DWORD reason, void* reserved);
