// Fault injection for tests, implemented by every backend.
//
// A socket can be made to take at most N bytes per send, to take N bytes in all and
// then block, or to fail its next call of one kind with a chosen WSA error. The normal path pays one check of a
// per-socket flag. Settings die with the socket.
#pragma once

#include "platform/platform.h"

namespace vinet::plat::fault {

enum class Call { Send, Recv, Accept, Connect, Shutdown, Any };

// Each send (and WSASend) takes at most `bytes` bytes per call, as a socket with a
// small buffer does. Negative removes the cut.
void SetSendChunk(SOCKET s, int bytes);

// The socket takes `bytes` more bytes in all; after that every send fails with
// WSAEWOULDBLOCK (re-enabling FD_WRITE) until the budget is set again, which then
// delivers the FD_WRITE a drained socket would. Negative means unlimited.
void SetSendBudget(SOCKET s, long long bytes);

// The next call of kind `call` on `s` fails with `wsaError` without touching the
// socket. Call::Any matches the next socket call of any of the kinds above.
void FailNext(SOCKET s, Call call, int wsaError);

// Removes every fault set on `s`.
void Clear(SOCKET s);

}  // namespace vinet::plat::fault
