// The send queue of a Connection: every byte the library sends goes through it. What
// the socket takes now goes straight from the caller's bytes; the rest is copied and
// waits, and a write notification lets FlushSendQueue send the queued runs in order.
// Once anything waits, every later run waits behind it, so the byte order of a
// Connection holds.
//
// Runs are queued in nodes: one kernel block holds a node's record, the descriptors of
// its runs and their bytes, one behind the other. The rest of a frame becomes one node
// (one allocation, one copy per run), and later runs are appended to the last node
// while it has room, so the flush can hand many runs to the socket in one gathered
// send. Each run keeps its own flags, context value and events.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/registry.h"

namespace vinet {

// One queued run. `flags` holds its part flags as given; close and detach marks that
// come later go to `marks`, under queueLock.
struct QueuedRun {
  std::uint32_t length;
  std::uint32_t flags;
  std::uint32_t contextValue;
  std::uint32_t marks;
};

constexpr std::uint32_t kRunsPerNode = 128;

// All fields but the atomics belong to the thread that holds sendLock; runCount,
// firstRun and the marks change under queueLock too, so that queue-size and marking
// readers, which take only queueLock, see them whole.
struct SendQueueNode {
  std::uint64_t id = 0;  // unique within the Connection (see FlushSendQueue)
  SendQueueNode* next = nullptr;
  std::uint32_t capacity = 0;  // bytes the block holds behind the record
  std::uint32_t used = 0;      // bytes written
  std::uint32_t offset = 0;    // the first byte not yet sent
  std::uint32_t runCount = 0;  // runs written
  std::uint32_t firstRun = 0;  // the first run still queued
  // Runs [firstRun, doneRuns) have gone out (or failed) and wait only for their event
  // and their removal; runs[doneRuns] has sentOfRun bytes out.
  std::uint32_t doneRuns = 0;
  std::uint32_t sentOfRun = 0;
  // runs[firstRun]'s outcome has been reported: a nested flush from inside that event
  // only removes it, so no event is raised twice.
  bool reported = false;
  // When not 0, runs[firstRun] could not be sent (this is the mapped error) and is
  // dropped.
  std::int32_t failStatus = 0;
  std::atomic<std::int64_t> bodyBytes{0};  // body bytes of the queued runs not yet sent
  std::atomic<std::uint32_t> liveRuns{0};  // runs still queued
  QueuedRun runs[kRunsPerNode];
  // A node of one run whose bytes stay in a block the queue took over (RunCopy::takeOver)
  // instead of copying them: those bytes, and the handle freed with the node.
  std::uint8_t* external = nullptr;
  plat::HGLOBAL owned = nullptr;

  std::uint8_t* bytes() {
    return external ? external : reinterpret_cast<std::uint8_t*>(this + 1);
  }
};

// Hands `count` buffers to the socket in order, again while it takes bytes, until all
// have gone out or it stops; the buffers are advanced past what went out. Returns the
// bytes sent; *error receives 0 when all went out, else the socket error
// (WSAEWOULDBLOCK re-arms the write notification). One call is made even when there
// are no bytes. A socket that takes nothing and reports no error counts as
// WSAENOTCONN, since no write notification would follow. Every send loop uses this.
std::uint64_t WriteGathered(plat::SOCKET socket, plat::WSABUF* buffers, std::uint32_t count,
                            int* error);

// The longest buffer one send takes: its length is a signed 32-bit count.
constexpr std::uint32_t kMaxRun = 0x7fffffffU;

// WriteGathered for one buffer of 1 to kMaxRun bytes, handed to the socket by send
// (inline: every small frame goes through it).
inline std::uint32_t WriteOne(plat::SOCKET socket, const char* bytes, std::uint32_t length,
                              int* error) {
  std::uint32_t total = 0;
  for (;;) {
    const int n = plat::send(socket, bytes + total, static_cast<int>(length - total), 0);
    if (__builtin_expect(n == static_cast<int>(length - total), 1)) {
      *error = 0;
      return length;
    }
    if (n == plat::SOCKET_ERROR) {
      *error = plat::WSAGetLastError();
      return total;
    }
    if (n == 0) {
      *error = plat::WSAENOTCONN;
      return total;
    }
    total += static_cast<std::uint32_t>(n);
  }
}

// Raises a send event (INET_EVENT_DATA_SENT or INET_EVENT_DATA_QUEUED, no data) on the
// thread that holds sendLock, under which the callback fields are read.
inline void RaiseSendEvent(Connection& c, std::int32_t event, std::int32_t status,
                           std::int32_t value) {
  const VINET_INET_CALLBACK callback = c.callback.load(std::memory_order_relaxed);
  if (callback)
    callback(c.socket, event, status, nullptr, value,
             c.callbackUserData.load(std::memory_order_relaxed));
}

// Whether runs wait (the caller holds sendLock, under which the head only changes).
inline bool QueueHoldsRuns(const Connection& c) { return c.sendQueueHead != nullptr; }

// Sends `*length` bytes of `data` (the caller holds sendLock) or queues what the socket
// does not take; `*length` receives the count that went out at once. 1: all sent;
// INET_ERR_WOULD_BLOCK: the rest is queued; 0: the Connection has ended; -1: the copy
// could not be allocated (those bytes are lost); INET_ERR_INVALID_PARAMETER for a run of
// 2^31 bytes or more (nothing sent); a mapped socket error otherwise.
// Raises INET_EVENT_DATA_SENT for a PART_LAST run sent at once and
// INET_EVENT_DATA_QUEUED for a PART_BODY run whose rest was queued.
std::int32_t SendOrQueue(Connection& connection, const void* data, std::uint32_t* length,
                         std::uint32_t partFlags, std::uint32_t contextValue);

// A run to queue: `bytes` of `length`, with its flags and context value.
// `takeOver`, when given, holds the handle of the locked global block the bytes lie in:
// a long run is then queued in place, the queue taking the block over (it sets
// *takeOver to null, and unlocks and frees the block once the run has left the queue)
// rather than copying it. A handle left in *takeOver still belongs to the caller.
struct RunCopy {
  const void* bytes;
  std::uint32_t length;
  std::uint32_t partFlags;
  std::uint32_t contextValue;
  plat::HGLOBAL* takeOver;  // null when not given (braced initialisers leave it so)
};

// Appends copies of runs at the tail, in order, with their flags and context values;
// the queue rules of SendOrQueue (when to queue, which event) stay with the caller.
// 1, or -1 when out of memory: runs before *failedRun are queued, it and the later ones
// are not.
std::int32_t QueueRuns(Connection& connection, const RunCopy* runs, std::uint32_t count,
                       std::uint32_t* failedRun);
// QueueRuns for runs of which nothing has gone out (a frame queued whole): when out of
// memory, the runs it did queue are taken back, so that no part of a send reported as
// failed reaches the wire; *failedRun is then 0.
std::int32_t QueueWhole(Connection& connection, const RunCopy* runs, std::uint32_t count,
                        std::uint32_t* failedRun);
// QueueRuns for what is left of a hand-over the socket has just refused (it would
// block) while the queue is empty; runs[0] is the unsent rest of the run in progress.
// The socket drains while the rest is copied, so a long rest is copied from its end
// backwards, a slice at a time, and between slices the socket is offered what is not
// yet copied: what it takes then needs no copy. The runs before *doneRuns, and
// *sentOfRun bytes of that one, went out so; the rest is queued, never less than part
// of the last run. A send error ends the offers only: the queued runs meet it in the
// flush. Result and *failedRun as for QueueRuns.
std::int32_t QueueRefusedRest(Connection& connection, const RunCopy* runs, std::uint32_t count,
                              std::uint32_t* failedRun, std::uint32_t* doneRuns,
                              std::uint32_t* sentOfRun);
// The same for one run.
std::int32_t QueueRun(Connection& connection, const std::uint8_t* bytes, std::uint32_t count,
                      std::uint32_t partFlags, std::uint32_t contextValue);

// Sends the queued runs until the socket would block or the queue is empty (the caller
// holds sendLock; called on write notifications and when a batch ends). Raises each
// run's events and acts on a run's close and detach marks once it has left the queue.
// Does nothing while a batch is open, unless `endingBatch`.
void FlushSendQueue(Connection& connection);
void FlushSendQueue(Connection& connection, bool endingBatch);

// Ors `flags` into the last queued run under queueLock: true, or false when the queue
// is empty.
bool MarkLastRun(Connection& connection, std::uint32_t flags);

// Releases every queued run, without events. The caller holds sendLock (or is the last
// holder of the Connection).
void ReleaseSendQueue(Connection& connection);

}  // namespace vinet
