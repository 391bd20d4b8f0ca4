// Socket notifications: the event window's procedure, and the changes of a Connection's
// activity word (Connection::activity) that other parts make while it may dispatch.
#pragma once

#include <cstdint>

#include "core/registry.h"

namespace vinet {

plat::LRESULT VINET_WINAPI EventWindowProc(plat::HWND window, plat::UINT message,
                                           plat::WPARAM wParam, plat::LPARAM lParam);

// The caller holds stateLock for each of these.

// Leaves a close with `status` (1 or an error) to the outermost activation, unless a
// detach was asked for first, which keeps the socket the application's.
void DeferCloseLocked(Connection& connection, std::int32_t status);

// The application's close (`close`) or detach: left to the outermost activation while
// one runs (a close overrides a pending detach, a detach does not override a pending
// close), else the Connection is marked ended now. True in that last case only: the
// caller then removes it.
bool EndOrDeferLocked(Connection& connection, bool close);

// Marks the Connection ended: no activation starts on it any more, and one that runs
// leaves it alone at its end.
void MarkEndedLocked(Connection& connection);

}  // namespace vinet
