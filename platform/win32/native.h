// The Windows headers the backend forwards to, and what its files share.
//
// platform.h comes first: the system headers define FD_READ, SOCKET_ERROR, MAKEWORD,
// LOWORD and others as macros, which would break platform.h's declarations of the same
// names. After this header the system's names are the global ones (::send, ::MSG,
// ::HWND) and vinet::plat's are reached unqualified inside the namespace; a qualified
// plat::FD_READ would meet the macro, so backend files never write one.
#pragma once

#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

namespace vinet::plat::win32 {

// Socket notifications are posted under message numbers of their own, one per
// WSAAsyncSelect registration, from the range Windows leaves to applications
// (WM_APP to 0xBFFF); the window side turns them back into the caller's number.
constexpr ::UINT kFirstNotification = 0x8000;
constexpr ::UINT kNotificationCount = 0x4000;

// For a message to `window` about to be handed to its procedure or to a caller of
// GetMessageW/PeekMessageW: puts back the number the socket was registered with and
// returns true, or returns false when the message must be dropped (its socket was
// closed, or it repeats an FD_CLOSE already delivered). `consume` marks an FD_CLOSE as
// delivered. Any other message (another number, or one the application posted to a
// window of its own) passes unchanged. Any thread; takes a lock.
//
// `from`, when given, is set to the registration a notification was posted under
// (slot -1 for any other message).
struct Registration {
  int slot = -1;
  unsigned serial = 0;
};
bool TranslateNotification(::HWND window, ::UINT* message, ::WPARAM wParam, ::LPARAM lParam,
                           bool consume, Registration* from = nullptr);

// Whether the socket of a registration TranslateNotification gave is still open (not
// closed since, so that its handle may belong to another socket now). Takes a lock.
bool RegistrationOpen(const Registration& registration);

}  // namespace vinet::plat::win32
