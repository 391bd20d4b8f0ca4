// SendOrQueue sends straight from the caller's bytes while the queue is empty and
// copies only what the socket does not take; FlushSendQueue sends queued runs in place.
// A send that would block re-arms the write notification, so a queue that is not empty
// always has a flush to come.
//
// The flush never holds queueLock across a send or a callback. After a callback it
// checks, by the run's id, that the head is still the run it sent: a callback may have
// cleared the queue and queued new runs in its place.
#include "transport/send_queue.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "core/callbacks.h"
#include "core/close.h"
#include "core/socket_errors.h"
#include "toolkit/kernel.h"
#include "vinet/transport.h"

namespace vinet {

namespace {

void FreeNode(SendQueueNode* node) {
  kernel::KernelFree(node->bufferBase);
  delete node;
}

// Takes the head off the queue when it is still the run `id`; returns it, or none.
SendQueueNode* UnlinkHead(Connection& c, std::uint64_t id) {
  CriticalSectionLock queue(c.queueLock);
  SendQueueNode* head = c.sendQueueHead;
  if (!head || head->id != id) return nullptr;
  c.sendQueueHead = head->next;
  if (!c.sendQueueHead) c.sendQueueTail = nullptr;
  return head;
}

SendQueueNode* Head(Connection& c) {
  CriticalSectionLock queue(c.queueLock);
  return c.sendQueueHead;
}

// What a run's marks ask for once it has left the queue.
void ActOnMarks(Connection& c, std::uint32_t flags) {
  if (flags & PART_CLOSE_AFTER_SEND)
    CloseConnection(ConnectionRef::Retain(c), c.socket, /*graceful=*/true);
  if (flags & PART_DETACH_AFTER_SEND)
    DetachConnection(ConnectionRef::Retain(c), /*waitForQueue=*/true);
}

// Removes the run `id` if it is still the head, then acts on its marks, which other
// threads may add until the run has left the queue.
void TakeOffHead(Connection& c, std::uint64_t id) {
  SendQueueNode* done = UnlinkHead(c, id);
  if (!done) return;  // a callback cleared the queue meanwhile
  const std::uint32_t marks = done->partFlags.load();
  FreeNode(done);
  ActOnMarks(c, marks);
}

}  // namespace

std::uint64_t WriteGathered(plat::SOCKET socket, plat::WSABUF* buffers, std::uint32_t count,
                            int* error) {
  constexpr std::uint32_t kMaxPerCall = 64;  // further buffers go in later calls
  std::uint64_t total = 0;
  *error = 0;
  std::uint32_t i = 0;
  bool first = true;
  for (;;) {
    while (i < count && buffers[i].len == 0) ++i;
    if (i == count && !first) return total;
    first = false;
    const std::uint32_t used = std::min(count - i, kMaxPerCall);
    plat::DWORD sent = 0;
    if (plat::WSASend(socket, buffers + i, used, &sent, 0, nullptr, nullptr) != 0) {
      *error = plat::WSAGetLastError();
      return total;
    }
    if (sent == 0 && i < count) {
      *error = plat::WSAENOTCONN;
      return total;
    }
    total += sent;
    while (i < count && buffers[i].len <= sent) {
      sent -= buffers[i].len;
      buffers[i].buf += buffers[i].len;
      buffers[i].len = 0;
      ++i;
    }
    if (i < count) {
      buffers[i].buf += sent;
      buffers[i].len -= sent;
    }
  }
}

std::int32_t QueueRun(Connection& c, const std::uint8_t* bytes, std::uint32_t count,
                      std::uint32_t partFlags, std::uint32_t contextValue) {
  if (count > static_cast<std::uint32_t>(INT_MAX)) return INET_ERR_INVALID_PARAMETER;
  std::uint8_t* block = nullptr;
  if (count > 0) {  // an empty run needs an entry but no block
    block = static_cast<std::uint8_t*>(kernel::KernelAllocate(count));
    if (!block) return INET_ERR_NO_MEMORY;
    std::memcpy(block, bytes, count);
  }
  auto* node = new (std::nothrow) SendQueueNode;
  if (!node) {
    kernel::KernelFree(block);
    return INET_ERR_NO_MEMORY;
  }
  node->contextValue = contextValue;
  node->remaining.store(static_cast<std::int32_t>(count), std::memory_order_relaxed);
  node->bufferBase = block;
  node->current = block;
  node->partFlags.store(partFlags, std::memory_order_relaxed);
  CriticalSectionLock queue(c.queueLock);
  node->id = ++c.lastEntryId;
  if (c.sendQueueTail)
    c.sendQueueTail->next = node;
  else
    c.sendQueueHead = node;
  c.sendQueueTail = node;
  return INET_SUCCESS;
}

std::int32_t SendOrQueue(Connection& c, const void* data, std::uint32_t* length,
                         std::uint32_t partFlags, std::uint32_t contextValue) {
  if (c.ended.load()) return INET_FAILURE;
  if (*length > static_cast<std::uint32_t>(INT_MAX)) return INET_ERR_INVALID_PARAMETER;
  const auto* bytes = static_cast<const std::uint8_t*>(data);

  if (Head(c)) {
    const std::uint32_t count = *length;
    *length = 0;
    const std::int32_t r = QueueRun(c, bytes, count, partFlags, contextValue);
    return r == INET_SUCCESS ? INET_ERR_WOULD_BLOCK : r;
  }

  plat::WSABUF buffer{*length, reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes))};
  int error = 0;
  const auto sent = static_cast<std::uint32_t>(WriteGathered(c.socket, &buffer, 1, &error));
  const std::uint32_t remaining = *length - sent;
  *length = sent;

  if (remaining == 0) {
    if (partFlags & PART_LAST) RaiseEvent(c, INET_EVENT_DATA_SENT, INET_SUCCESS, nullptr,
                                          static_cast<std::int32_t>(contextValue));
    return INET_SUCCESS;
  }
  if (error != plat::WSAEWOULDBLOCK) return MapSocketError(error);
  const std::int32_t r = QueueRun(c, bytes + sent, remaining, partFlags, contextValue);
  if (r != INET_SUCCESS) return r;
  if (partFlags & PART_BODY)
    RaiseEvent(c, INET_EVENT_DATA_QUEUED, INET_SUCCESS, nullptr,
               static_cast<std::int32_t>(remaining));
  return INET_ERR_WOULD_BLOCK;
}

void FlushSendQueue(Connection& c) {
  SendQueueNode* node = Head(c);
  while (node && !c.ended.load()) {
    // Only this thread (holding sendLock) moves `current` and `remaining`, and only
    // V_InetClearQueue, which needs sendLock too, or a callback of this thread frees
    // the run: so the run is safe to use until the first callback below.
    const std::uint64_t id = node->id;
    const std::uint32_t contextValue = node->contextValue;
    if (node->reported) {
      // A flush further out has reported this run and is inside its event: only the
      // removal is left, so the run's event is never raised twice.
      TakeOffHead(c, id);
      node = Head(c);
      continue;
    }
    auto remaining = static_cast<std::uint32_t>(node->remaining.load(std::memory_order_relaxed));
    plat::WSABUF buffer{remaining, reinterpret_cast<char*>(node->current)};
    int error = 0;
    const auto sent = static_cast<std::uint32_t>(WriteGathered(c.socket, &buffer, 1, &error));
    node->current += sent;
    remaining -= sent;
    node->remaining.store(static_cast<std::int32_t>(remaining), std::memory_order_relaxed);
    const std::uint32_t flags = node->partFlags.load();

    if (remaining > 0 && error == plat::WSAEWOULDBLOCK) {
      // The run stays at the head with its progress; the next write notification goes on.
      if (flags & PART_BODY) RaiseEvent(c, INET_EVENT_DATA_QUEUED, INET_SUCCESS, nullptr, -1);
      return;
    }
    node->reported = true;
    if (remaining > 0) {
      // A failed run is dropped, not sent again; the next one is tried in turn.
      if (flags & PART_BODY)
        RaiseEvent(c, INET_EVENT_DATA_QUEUED, MapSocketError(error), nullptr, -1);
    } else if (flags & PART_LAST) {
      RaiseEvent(c, INET_EVENT_DATA_SENT, INET_SUCCESS, nullptr,
                 static_cast<std::int32_t>(contextValue));
    }
    TakeOffHead(c, id);
    node = Head(c);
  }
}

bool MarkLastRun(Connection& c, std::uint32_t flags) {
  CriticalSectionLock queue(c.queueLock);
  if (!c.sendQueueTail) return false;
  c.sendQueueTail->partFlags.fetch_or(flags);
  return true;
}

void ReleaseSendQueue(Connection& c) {
  SendQueueNode* node;
  {
    CriticalSectionLock queue(c.queueLock);
    node = c.sendQueueHead;
    c.sendQueueHead = nullptr;
    c.sendQueueTail = nullptr;
  }
  while (node) {
    SendQueueNode* next = node->next;
    FreeNode(node);
    node = next;
  }
}

}  // namespace vinet

extern "C" {

VINET_API int32_t VINET_CALL V_InetGetQueueSize(VINET_SOCKET socket, int32_t* size) {
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  if (!c || !size) return INET_ERR_INVALID_PARAMETER;
  std::int64_t sum = 0;
  bool any = false;
  {
    vinet::CriticalSectionLock queue(c->queueLock);
    for (auto* node = c->sendQueueHead; node; node = node->next) {
      any = true;
      if (node->partFlags.load() & PART_BODY) sum += node->remaining.load(std::memory_order_relaxed);
    }
  }
  if (sum > INT32_MAX) sum = INT32_MAX;
  *size = any && sum == 0 ? -1 : static_cast<int32_t>(sum);
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetClearQueue(VINET_SOCKET socket) {
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  // sendLock first: a flush on another thread is then never sending from a run being
  // released; on the flush's own thread (a callback) the lock is re-entered.
  vinet::CriticalSectionLock send(c->sendLock);
  vinet::ReleaseSendQueue(*c);
  return INET_SUCCESS;
}

}  // extern "C"
