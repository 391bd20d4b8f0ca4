// Fault injection for tests, implemented by every backend.
//
// A socket can be made to take at most N bytes per send, to take N bytes in all and
// then block, or to fail its next call of one kind with a chosen WSA error. The normal path pays one check of a
// per-socket flag. Settings die with the socket.
#pragma once

#include <atomic>
#include <vector>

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
// socket. Call::Any matches the next socket call of any of the kinds above. A send
// refused with WSAEWOULDBLOCK re-enables FD_WRITE, which follows since the socket has room.
void FailNext(SOCKET s, Call call, int wsaError);

// Removes every fault set on `s`.
void Clear(SOCKET s);

// Failure points, process-wide: every socket call of the kinds above on a socket the
// backend made, every send, and every kernel and global memory allocation is one point,
// counted in the order the process reaches them. A test runs a whole session once to
// count them, then once per point with that point failing, to see every failure of a
// run handled.
enum class PointMode {
  kFail,   // the point's call fails: sockets with a reset (connect: refused), memory with none
  kShort,  // a send takes half of what it is given, or nothing (would block) for 1 byte;
           // points that are not sends pass
};
enum class PointKind { kSocket, kSend, kMemory };
// From now on the `n`-th point (1 = the next) fails as `mode` says; 0 only counts.
void ArmPoints(long n, PointMode mode);
// Stops counting and failing.
void DisarmPoints();
// Points passed since ArmPoints, and whether the armed one was reached.
long PointsPassed();
bool PointFired();
// The kind of each point passed since ArmPoints(0, ...), in order (empty otherwise).
const std::vector<PointKind>& PointKinds();

// For backends and the toolkit, at each point: true when this call is the one to fail
// (for sends in kShort mode: the one to cut). Disarmed, a point costs one load and one
// branch, inline: the real work is out of line.
extern std::atomic<bool> g_pointsArmed;
bool ReachArmedPoint(PointKind kind);
inline bool ReachPoint(PointKind kind) {
  return __builtin_expect(g_pointsArmed.load(std::memory_order_relaxed), 0) && ReachArmedPoint(kind);
}
PointMode ArmedMode();

}  // namespace vinet::plat::fault
