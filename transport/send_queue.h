// The send queue of a Connection: every byte the library sends goes through
// SendOrQueue, which sends what the socket takes now and keeps a copy of the rest; a
// write notification lets FlushSendQueue send the queued runs in order. Once anything
// waits, every later run waits behind it, so the byte order of a Connection holds.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/registry.h"

namespace vinet {

// One queued run. `remaining` and `partFlags` may be read by other threads (queue size,
// a close or detach marking the last run), hence atomic; the rest belongs to the
// thread that holds sendLock.
struct SendQueueNode {
  std::uint32_t contextValue = 0;
  std::atomic<std::int32_t> remaining{0};
  std::uint8_t* bufferBase = nullptr;  // kernel block; none for an empty run
  std::uint8_t* current = nullptr;
  std::atomic<std::uint32_t> partFlags{0};
  // Set by the flush once the run's outcome (sent or failed) has been reported: a
  // nested flush from inside that event only takes the run off the queue.
  bool reported = false;
  // Unique within the Connection: tells the flush whether the head is still the run it
  // sent, even when a callback cleared the queue and a new run reuses the memory.
  std::uint64_t id = 0;
  SendQueueNode* next = nullptr;
};

// Hands `count` buffers to the socket in order, again while it takes bytes, until all
// have gone out or it stops; the buffers are advanced past what went out. Returns the
// bytes sent; *error receives 0 when all went out, else the socket error
// (WSAEWOULDBLOCK re-arms the write notification). One call is made even when there
// are no bytes. A socket that takes nothing and reports no error counts as
// WSAENOTCONN, since no write notification would follow. Every send loop uses this.
std::uint64_t WriteGathered(plat::SOCKET socket, plat::WSABUF* buffers, std::uint32_t count,
                            int* error);

// Sends `*length` bytes of `data` (the caller holds sendLock) or queues what the socket
// does not take; `*length` receives the count that went out at once. 1: all sent;
// INET_ERR_WOULD_BLOCK: the rest is queued; 0: the Connection has ended; -1: the copy
// could not be allocated (those bytes are lost); INET_ERR_INVALID_PARAMETER for a run of
// 2^31 bytes or more (nothing sent); a mapped socket error otherwise.
// Raises INET_EVENT_DATA_SENT for a PART_LAST run sent at once and
// INET_EVENT_DATA_QUEUED for a PART_BODY run whose rest was queued.
std::int32_t SendOrQueue(Connection& connection, const void* data, std::uint32_t* length,
                         std::uint32_t partFlags, std::uint32_t contextValue);

// Appends a copy of one run at the tail, with its flags and context value; the queue
// rules of SendOrQueue (when to queue, which event) stay with the caller. A gathered
// send queues each run it could not finish with this. 1, or -1 when out of memory.
std::int32_t QueueRun(Connection& connection, const std::uint8_t* bytes, std::uint32_t count,
                      std::uint32_t partFlags, std::uint32_t contextValue);

// Sends the queued runs until the socket would block or the queue is empty (the caller
// holds sendLock; called on write notifications). Acts on a run's close and detach
// marks once it has left the queue.
void FlushSendQueue(Connection& connection);

// Ors `flags` into the last queued run under queueLock: true, or false when the queue
// is empty.
bool MarkLastRun(Connection& connection, std::uint32_t flags);

// Releases every queued run, without events. The caller holds sendLock (or is the last
// holder of the Connection).
void ReleaseSendQueue(Connection& connection);

}  // namespace vinet
