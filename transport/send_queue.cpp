// SendOrQueue sends straight from the caller's bytes while the queue is empty and
// copies only what the socket does not take; FlushSendQueue sends queued runs in place,
// many per system call. A send that would block re-arms the write notification, so a
// queue that is not empty always has a flush to come.
//
// The flush never holds queueLock across a send or a callback, and keeps no pointer
// into the queue across a callback: a callback may clear the queue, queue new runs in
// its place, or pump messages and so run a nested flush. What has gone out is written
// into the queue (doneRuns) before any event, so whichever flush comes next raises the
// events still due, once, and never sends a byte twice.
#include "transport/send_queue.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
// Copies that bypass the cache use SSE2's streaming stores wherever the processor has
// them.
#include "platform/sse2.h"

#include "core/close.h"
#include "core/socket_errors.h"
#include "toolkit/kernel.h"
#include "vinet/transport.h"

namespace vinet {

namespace {

// Smallest block a node gets, so that small runs queued one after another share one.
constexpr std::uint32_t kMinNodeBlock = 16 * 1024;
// Blocks above this are rounded up to a power of two (see NewNode): the rests of large
// frames vary from frame to frame, and a block of exactly each size would be a fresh
// one, with fresh pages, whenever a rest is longer than any before. Smaller blocks are
// cheap to replace.
constexpr std::uint64_t kRoundAbove = 64 * 1024;
// Blocks from this size on come from KernelAllocateLarge.
constexpr std::uint64_t kLargeBlock = 2u << 20;
// The most bytes one flush hands to one gathered send.
constexpr std::uint32_t kMaxFlushBuffers = 64;

std::uint32_t BlockCapacity(void* block) {
  return static_cast<SendQueueNode*>(block)->capacity;
}

// A node whose block holds at least `bytes` behind its record: the spare block when
// it is large enough, else a new one. None when out of memory.
SendQueueNode* NewNode(Connection& c, std::uint32_t bytes) {
  void* block = nullptr;
  std::uint32_t capacity = 0;
  if (c.spareQueueBlock && BlockCapacity(c.spareQueueBlock) >= bytes) {
    block = c.spareQueueBlock;
    capacity = BlockCapacity(block);
    c.spareQueueBlock = nullptr;
  } else {
    const std::uint64_t exact =
        std::max<std::uint64_t>(std::uint64_t{sizeof(SendQueueNode)} + bytes, kMinNodeBlock);
    if (exact > UINT32_MAX) return nullptr;
    // Large blocks are rounded up to a power of two, so that the spare fits the rests of
    // later frames of about the same size and the queue stops taking fresh pages.
    std::uint64_t want = exact;
    if (want > kRoundAbove) {
      std::uint64_t rounded = kRoundAbove;
      while (rounded < want) rounded *= 2;
      if (rounded <= UINT32_MAX) want = rounded;
    }
    // A rest of megabytes is written once and read once, in long runs: on large pages.
    block = want >= kLargeBlock ? kernel::KernelAllocateLarge(static_cast<std::uint32_t>(want))
                                : kernel::KernelAllocate(static_cast<std::uint32_t>(want));
    // Where the rounded size cannot be had (a 32-bit address space), the exact may.
    if (!block && want != exact) block = kernel::KernelAllocate(static_cast<std::uint32_t>(want = exact));
    if (!block) return nullptr;
    capacity = static_cast<std::uint32_t>(want - sizeof(SendQueueNode));
  }
  auto* node = new (block) SendQueueNode;
  node->capacity = capacity;
  return node;
}

// Frees a node that has left the queue, with the block it took over.
void DropNode(SendQueueNode* node) {
  if (node->owned) {
    plat::GlobalUnlock(node->owned);
    plat::GlobalFree(node->owned);
  }
  kernel::KernelFree(node);
}

// The run of `length` bytes in the block *takeOver, queued in place: a node of its own
// (none when out of memory).
SendQueueNode* TakeOverNode(const RunCopy& run) {
  void* block = kernel::KernelAllocate(sizeof(SendQueueNode));
  if (!block) return nullptr;
  auto* node = new (block) SendQueueNode;
  node->external = static_cast<std::uint8_t*>(const_cast<void*>(run.bytes));
  node->owned = *run.takeOver;
  *run.takeOver = nullptr;
  node->capacity = run.length;
  return node;
}

// Runs shorter than this are copied even when their block could be taken over: a copy
// costs less than a node of their own.
constexpr std::uint32_t kMinTakeOver = kMinNodeBlock;

bool TakesOver(const RunCopy& run) {
  return run.takeOver && *run.takeOver && run.length >= kMinTakeOver;
}

// Keeps the block of a node that has left the queue for the next one, so a queue that
// fills and drains again does not take fresh pages each time.
void FreeNode(Connection& c, SendQueueNode* node) {
  if (node->external) {
    DropNode(node);
    return;
  }
  // The record is trivially destructible: its capacity stays readable for reuse.
  auto* spare = static_cast<SendQueueNode*>(c.spareQueueBlock);
  if (!spare || spare->capacity < node->capacity) {
    kernel::KernelFree(spare);
    c.spareQueueBlock = node;
    return;
  }
  kernel::KernelFree(node);
}

SendQueueNode* Head(Connection& c) { return c.sendQueueHead; }

// What a run's marks ask for once it has left the queue.
void ActOnMarks(Connection& c, std::uint32_t marks) {
  if (marks & PART_CLOSE_AFTER_SEND)
    CloseConnection(ConnectionRef::Retain(c), c.socket, /*graceful=*/true);
  if (marks & PART_DETACH_AFTER_SEND)
    DetachConnection(ConnectionRef::Retain(c), /*waitForQueue=*/true);
}

// Whether the head run, once done, raises an event.
bool RaisesEvent(const SendQueueNode& node) {
  const std::uint32_t flags = node.runs[node.firstRun].flags;
  return node.failStatus != 0 ? (flags & PART_BODY) != 0 : (flags & PART_LAST) != 0;
}

// Takes done runs off the head, beginning with run `index` of node `id` if that is
// still the first, and going on while the next one is done, raises no event and the
// one before carried no marks; then acts on the marks of the last one taken, which
// other threads may add until it has left.
void RemoveDoneRuns(Connection& c, std::uint64_t id, std::uint32_t index) {
  std::uint32_t marks = 0;
  SendQueueNode* emptied[4];
  int emptiedCount = 0;
  {
    CriticalSectionLock queue(c.queueLock);
    SendQueueNode* head = c.sendQueueHead;
    if (!head || head->id != id || head->firstRun != index) return;  // a callback changed it
    for (;;) {
      marks = head->runs[head->firstRun].marks;
      ++head->firstRun;
      head->reported = false;
      head->failStatus = 0;
      head->liveRuns.fetch_sub(1, std::memory_order_relaxed);
      if (head->firstRun == head->runCount) {
        c.sendQueueHead = head->next;
        if (!c.sendQueueHead) c.sendQueueTail = nullptr;
        emptied[emptiedCount++] = head;
        head = c.sendQueueHead;
      }
      if (marks != 0 || emptiedCount == 4 || !head || head->firstRun >= head->doneRuns ||
          RaisesEvent(*head))
        break;
    }
  }
  for (int i = 0; i < emptiedCount; ++i) FreeNode(c, emptied[i]);
  ActOnMarks(c, marks);
}

// Moves the queue's progress past `sent` bytes that went out from the head on, no
// further than run `lastEnd` of node `last`, the end of what was handed over. Empty
// runs complete when reached, unless nothing could be sent at all.
void Credit(Connection& c, std::uint64_t sent, bool progress, SendQueueNode* last,
            std::uint32_t lastEnd) {
  for (SendQueueNode* node = Head(c); node; node = node->next) {
    while (node->doneRuns < node->runCount) {
      if (node == last && node->doneRuns >= lastEnd) return;
      QueuedRun& run = node->runs[node->doneRuns];
      const std::uint32_t left = run.length - node->sentOfRun;
      if (left > sent || (left == 0 && !progress)) {
        const auto part = static_cast<std::uint32_t>(sent);
        node->sentOfRun += part;
        node->offset += part;
        if (run.flags & PART_BODY) node->bodyBytes.fetch_sub(part, std::memory_order_relaxed);
        return;
      }
      sent -= left;
      node->offset += left;
      if (run.flags & PART_BODY) node->bodyBytes.fetch_sub(left, std::memory_order_relaxed);
      node->sentOfRun = 0;
      ++node->doneRuns;
    }
    if (node == last) return;
  }
}

// Raises the events of runs that have gone out or failed and takes them off the queue,
// until the head run is one still to send. False when the queue is empty.
bool FinishDoneRuns(Connection& c) {
  for (;;) {
    SendQueueNode* node = Head(c);
    if (!node || c.ended.load()) return false;
    if (node->firstRun >= node->doneRuns) return true;
    const std::uint64_t id = node->id;
    const std::uint32_t index = node->firstRun;
    if (!node->reported && RaisesEvent(*node)) {
      node->reported = true;
      // A failed run is dropped, not sent again; the next one is tried in turn.
      if (node->failStatus != 0)
        RaiseSendEvent(c, INET_EVENT_DATA_QUEUED, node->failStatus, -1);
      else
        RaiseSendEvent(c, INET_EVENT_DATA_SENT, INET_SUCCESS,
                       static_cast<std::int32_t>(node->runs[index].contextValue));
      if (HardCloseAsked(c)) return false;
    }
    RemoveDoneRuns(c, id, index);
  }
}

}  // namespace

std::uint64_t WriteGathered(plat::SOCKET socket, plat::WSABUF* buffers, std::uint32_t count,
                            int* error) {
  if (count == 1 && buffers[0].len > 0 && buffers[0].len <= kMaxRun) {
    // One buffer (most sends): the loop below, without its bookkeeping.
    const std::uint32_t sent = WriteOne(socket, buffers[0].buf, buffers[0].len, error);
    buffers[0].buf += sent;
    buffers[0].len -= sent;
    return sent;
  }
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

std::int32_t QueueRuns(Connection& c, const RunCopy* runs, std::uint32_t count,
                       std::uint32_t* failedRun) {
  *failedRun = count;
  for (std::uint32_t i = 0; i < count; ++i)
    if (runs[i].length > static_cast<std::uint32_t>(INT_MAX)) {
      *failedRun = i;
      return INET_ERR_INVALID_PARAMETER;
    }
  std::uint32_t i = 0;
  while (i < count) {
    // Fill the tail while it has room, else start a node that takes the rest.
    SendQueueNode* node = c.sendQueueTail;
    bool fresh = false;
    // A run whose block is taken over gets a node of its own, full from the start.
    SendQueueNode* inPlace = TakesOver(runs[i]) ? TakeOverNode(runs[i]) : nullptr;
    if (inPlace) {
      node = inPlace;
      fresh = true;
    } else if (!node || node->runCount == kRunsPerNode ||
               node->capacity - node->used < runs[i].length) {
      std::uint64_t rest = 0;
      for (std::uint32_t j = i; j < count && j - i < kRunsPerNode; ++j) {
        if (j > i && TakesOver(runs[j])) break;  // that one will not be copied
        rest += runs[j].length;
      }
      node = NewNode(c, static_cast<std::uint32_t>(std::min<std::uint64_t>(rest, UINT32_MAX)));
      if (!node && rest > runs[i].length) node = NewNode(c, runs[i].length);
      if (!node) {
        *failedRun = i;
        return INET_ERR_NO_MEMORY;
      }
      fresh = true;
    }
    const std::uint32_t first = i;
    std::uint32_t used = node->used;
    std::int64_t body = 0;
    std::uint8_t* const bytes = node->bytes();
    if (inPlace) {
      node->runs[0] = {runs[i].length, runs[i].partFlags, runs[i].contextValue, 0};
      used = runs[i].length;
      if (runs[i].partFlags & PART_BODY) body = runs[i].length;
      ++i;
    }
    while (!inPlace && i < count && node->runCount + (i - first) < kRunsPerNode &&
           node->capacity - used >= runs[i].length && (i == first || !TakesOver(runs[i]))) {
      if (runs[i].length > 0) std::memcpy(bytes + used, runs[i].bytes, runs[i].length);
      node->runs[node->runCount + (i - first)] = {runs[i].length, runs[i].partFlags,
                                                  runs[i].contextValue, 0};
      used += runs[i].length;
      if (runs[i].partFlags & PART_BODY) body += runs[i].length;
      ++i;
    }
    CriticalSectionLock queue(c.queueLock);
    StatQueued(c.stats, used - node->used);
    node->used = used;
    node->runCount += i - first;
    node->bodyBytes.fetch_add(body, std::memory_order_relaxed);
    node->liveRuns.fetch_add(i - first, std::memory_order_relaxed);
    if (fresh) {
      node->id = ++c.lastEntryId;
      if (c.sendQueueTail)
        c.sendQueueTail->next = node;
      else
        c.sendQueueHead = node;
      c.sendQueueTail = node;
    }
  }
  return INET_SUCCESS;
}

std::int32_t QueueWhole(Connection& c, const RunCopy* runs, std::uint32_t count,
                       std::uint32_t* failedRun) {
  SendQueueNode* const tail = c.sendQueueTail;
  const std::uint32_t tailRuns = tail ? tail->runCount : 0, tailUsed = tail ? tail->used : 0;
  const std::int64_t tailBody = tail ? tail->bodyBytes.load(std::memory_order_relaxed) : 0;
  const std::int32_t r = QueueRuns(c, runs, count, failedRun);
  if (r != INET_ERR_NO_MEMORY || *failedRun == 0) return r;
  // Take back what was queued: the tail as it was, and the nodes added behind it.
  SendQueueNode* added;
  std::uint64_t queued = 0;
  {
    CriticalSectionLock queue(c.queueLock);
    added = tail ? tail->next : c.sendQueueHead;
    if (tail) {
      queued += tail->used - tailUsed;
      tail->liveRuns.fetch_sub(tail->runCount - tailRuns, std::memory_order_relaxed);
      tail->runCount = tailRuns;
      tail->used = tailUsed;
      tail->bodyBytes.store(tailBody, std::memory_order_relaxed);
      tail->next = nullptr;
    } else {
      c.sendQueueHead = nullptr;
    }
    c.sendQueueTail = tail;
    for (SendQueueNode* node = added; node; node = node->next) queued += node->used;
    StatDequeued(c.stats, queued);
  }
  while (added) {
    SendQueueNode* next = added->next;
    // A block taken over goes back to its caller.
    for (std::uint32_t j = 0; j < *failedRun && added->owned; ++j)
      if (runs[j].takeOver && !*runs[j].takeOver && runs[j].bytes == added->external) {
        *runs[j].takeOver = added->owned;
        added->owned = nullptr;
      }
    FreeNode(c, added);
    added = next;
  }
  *failedRun = 0;
  return r;
}

namespace {

#if defined(VINET_SSE2)
VINET_SSE2_TARGET void StreamCopy(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(to) & 15)) & 15;
  if (n < head + 64) {
    std::memcpy(to, from, n);
    return;
  }
  std::memcpy(to, from, head);
  std::size_t i = head;
  for (; n - i >= 64; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
  }
  std::memcpy(to + i, from + i, n - i);
  _mm_sfence();  // the streamed bytes are seen before the queue that holds them
}
#endif

// Copies bytes that will not be read again soon: past the cache where the processor
// can, so that their lines are not first fetched only to be overwritten, and do not
// push out what is read sooner.
void CopyPastCache(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
#if defined(VINET_SSE2)
  if (plat::HasSse2()) {
    StreamCopy(to, from, n);
    return;
  }
#endif
  std::memcpy(to, from, n);
}

// Rests shorter than this are copied at once: the socket would take little of them
// while they are copied.
constexpr std::uint32_t kOfferAbove = 256 * 1024;
// Bytes copied between two offers: long enough that an offer finds room freed by the
// peer's reading, short enough that the copy stays in the cache the send reads from.
constexpr std::uint32_t kCopySlice = 64 * 1024;
// After an offer the socket refused whole, the next slice is twice as long, up to this:
// a peer that reads nothing meanwhile (one that shares the core, say) then costs a few
// refused sends per rest rather than one per 64 KiB.
constexpr std::uint32_t kLongestSlice = 1024 * 1024;
// The flush reads the front of a rest first; a slice further on than this will be read
// only after that much has gone out, when it would have left the cache anyway, so it is
// copied past the cache.
constexpr std::uint32_t kCachedFront = 2 * 1024 * 1024;

}  // namespace

std::int32_t QueueRefusedRest(Connection& c, const RunCopy* runs, std::uint32_t count,
                              std::uint32_t* failedRun, std::uint32_t* doneRuns,
                              std::uint32_t* sentOfRun) {
  *doneRuns = 0;
  *sentOfRun = 0;
  // Where each run lies in the block: the runs one behind the other, as they go out.
  std::uint32_t start[kRunsPerNode + 1];
  bool plain = count == 0 || count > kRunsPerNode || c.sendQueueTail || c.batchDepth > 0;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count && !plain; ++i) {
    // A run that raises INET_EVENT_DATA_SENT must not go out here, before its rest is
    // queued: only the last one may carry PART_LAST, and it is never sent whole here.
    plain = TakesOver(runs[i]) || runs[i].length > static_cast<std::uint32_t>(INT_MAX) ||
            ((runs[i].partFlags & PART_LAST) && i + 1 < count);
    start[i] = static_cast<std::uint32_t>(total);
    total += runs[i].length;
  }
  SendQueueNode* node = nullptr;
  if (!plain && total >= kOfferAbove && total <= UINT32_MAX)
    node = NewNode(c, static_cast<std::uint32_t>(total));
  if (!node) return QueueRuns(c, runs, count, failedRun);
  start[count] = static_cast<std::uint32_t>(total);

  // [copied, total) is in the block; [0, front) has gone out. The first slice is copied
  // before any offer, so the last run always waits, with the events of a queued rest.
  std::uint8_t* const bytes = node->bytes();
  std::uint32_t front = 0, copied = start[count];
  bool offer = true;
  std::uint32_t slice = kCopySlice;
  while (front < copied) {
    const std::uint32_t end = copied;
    copied -= std::min(slice, copied - front);
    const bool later = copied - front >= kCachedFront;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t from = std::max(copied, start[i]), to = std::min(end, start[i + 1]);
      if (from >= to) continue;
      const auto* source = static_cast<const std::uint8_t*>(runs[i].bytes) + (from - start[i]);
      if (later)
        CopyPastCache(bytes + from, source, to - from);
      else
        std::memcpy(bytes + from, source, to - from);
    }
    if (!offer || front == copied) continue;
    plat::WSABUF buffers[kRunsPerNode];
    std::uint32_t used = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t from = std::max(front, start[i]), to = std::min(copied, start[i + 1]);
      if (from < to)
        buffers[used++] = {to - from, reinterpret_cast<char*>(const_cast<std::uint8_t*>(
                                          static_cast<const std::uint8_t*>(runs[i].bytes) + (from - start[i])))};
    }
    int error = 0;
    const auto taken = static_cast<std::uint32_t>(WriteGathered(c.socket, buffers, used, &error));
    front += taken;
    if (error != 0 && error != plat::WSAEWOULDBLOCK) offer = false;
    slice = taken > 0 ? kCopySlice : std::min(2 * slice, kLongestSlice);
  }
  StatAdd(c.stats.bytesSent, front);

  // Runs that ended by `front` have gone out, empty ones included, as in a direct send.
  std::uint32_t first = 0;
  if (front > 0)
    while (start[first + 1] <= front) ++first;
  *doneRuns = first;
  *sentOfRun = front - start[first];
  std::int64_t body = 0;
  for (std::uint32_t i = first; i < count; ++i) {
    const std::uint32_t length = start[i + 1] - std::max(start[i], front);
    node->runs[i - first] = {length, runs[i].partFlags, runs[i].contextValue, 0};
    if (runs[i].partFlags & PART_BODY) body += length;
  }
  CriticalSectionLock queue(c.queueLock);
  StatQueued(c.stats, start[count] - front);
  node->offset = front;
  node->used = start[count];
  node->runCount = count - first;
  node->bodyBytes.store(body, std::memory_order_relaxed);
  node->liveRuns.store(count - first, std::memory_order_relaxed);
  node->id = ++c.lastEntryId;
  c.sendQueueHead = c.sendQueueTail = node;
  return INET_SUCCESS;
}

std::int32_t QueueRun(Connection& c, const std::uint8_t* bytes, std::uint32_t count,
                      std::uint32_t partFlags, std::uint32_t contextValue) {
  const RunCopy run{bytes, count, partFlags, contextValue};
  std::uint32_t failed = 0;
  return QueueRuns(c, &run, 1, &failed);
}

std::int32_t SendOrQueue(Connection& c, const void* data, std::uint32_t* length,
                         std::uint32_t partFlags, std::uint32_t contextValue) {
  if (c.ended.load()) return INET_FAILURE;
  if (*length > static_cast<std::uint32_t>(INT_MAX)) return INET_ERR_INVALID_PARAMETER;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t failed = 0;

  if (QueueHoldsRuns(c) || c.batchDepth > 0) {
    const RunCopy run{bytes, *length, partFlags, contextValue};
    *length = 0;
    const std::int32_t r = QueueRuns(c, &run, 1, &failed);
    return r == INET_SUCCESS ? INET_ERR_WOULD_BLOCK : r;
  }

  plat::WSABUF buffer{*length, reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes))};
  int error = 0;
  const auto sent = static_cast<std::uint32_t>(WriteGathered(c.socket, &buffer, 1, &error));
  StatAdd(c.stats.bytesSent, sent);
  const std::uint32_t remaining = *length - sent;
  *length = sent;

  if (remaining == 0) {
    if (partFlags & PART_LAST)
      RaiseSendEvent(c, INET_EVENT_DATA_SENT, INET_SUCCESS, static_cast<std::int32_t>(contextValue));
    return INET_SUCCESS;
  }
  if (error != plat::WSAEWOULDBLOCK) {
    StatSocketError(c.stats, MapSocketError(error));
    return MapSocketError(error);
  }
  const RunCopy rest{bytes + sent, remaining, partFlags, contextValue};
  const std::int32_t r = QueueRuns(c, &rest, 1, &failed);
  if (r != INET_SUCCESS) return r;
  if (partFlags & PART_BODY)
    RaiseSendEvent(c, INET_EVENT_DATA_QUEUED, INET_SUCCESS, static_cast<std::int32_t>(remaining));
  return INET_ERR_WOULD_BLOCK;
}

void FlushSendQueue(Connection& c) { FlushSendQueue(c, false); }

void FlushSendQueue(Connection& c, bool endingBatch) {
  if (c.batchDepth > 0 && !endingBatch) return;  // the end of the batch flushes
  // Events can only be raised for runs that have a callback to see them. Without one,
  // or when a batch ends, all queued runs go in the same gathered sends; otherwise each
  // send ends with the first run that raises INET_EVENT_DATA_SENT, so that what its
  // callback does (clearing the queue, say) acts on the later runs as if each had been
  // sent on its own.
  const bool byFrame = !endingBatch && c.callback.load(std::memory_order_relaxed) != nullptr;
  while (FinishDoneRuns(c)) {
    plat::WSABUF buffers[kMaxFlushBuffers];
    std::uint32_t used = 0;
    SendQueueNode* last = nullptr;
    std::uint32_t lastEnd = 0;
    for (SendQueueNode* node = Head(c); node && used < kMaxFlushBuffers; node = node->next) {
      std::uint32_t end = node->runCount;
      std::uint32_t endByte = node->used;
      bool stop = false;
      if (byFrame) {
        std::uint32_t at = node->offset - node->sentOfRun;
        for (std::uint32_t r = node->doneRuns; r < node->runCount; ++r) {
          at += node->runs[r].length;
          if (node->runs[r].flags & PART_LAST) {
            end = r + 1;
            endByte = at;
            stop = true;
            break;
          }
        }
      }
      buffers[used++] = {endByte - node->offset,
                         reinterpret_cast<char*>(node->bytes() + node->offset)};
      last = node;
      lastEnd = end;
      if (stop) break;
    }
    int error = 0;
    const std::uint64_t sent = WriteGathered(c.socket, buffers, used, &error);
    StatAdd(c.stats.bytesSent, sent);
    StatDequeued(c.stats, sent);
    Credit(c, sent, error == 0 || sent > 0, last, lastEnd);
    if (error == 0) continue;  // everything handed over went out
    // Sending stopped inside the first run not yet done. Events of the runs before it
    // come first; then, if it is still the run in progress, its own.
    SendQueueNode* stopNode = nullptr;
    for (SendQueueNode* node = Head(c); node; node = node->next)
      if (node->doneRuns < node->runCount) {
        stopNode = node;
        break;
      }
    if (!stopNode) continue;
    const std::uint64_t stopId = stopNode->id;
    const std::uint32_t stopRun = stopNode->doneRuns;
    if (!FinishDoneRuns(c)) return;
    SendQueueNode* now = Head(c);
    if (!now || now->id != stopId || now->doneRuns != stopRun) continue;  // a callback changed it
    const std::uint32_t flags = now->runs[stopRun].flags;
    if (error == plat::WSAEWOULDBLOCK) {
      // The run stays at the head with its progress; the next write notification goes on.
      if (flags & PART_BODY) RaiseSendEvent(c, INET_EVENT_DATA_QUEUED, INET_SUCCESS, -1);
      return;
    }
    // The run failed: skip its unsent bytes; FinishDoneRuns reports and drops it.
    const std::uint32_t left = now->runs[stopRun].length - now->sentOfRun;
    StatDequeued(c.stats, left);
    StatSocketError(c.stats, MapSocketError(error));
    now->offset += left;
    if (flags & PART_BODY) now->bodyBytes.fetch_sub(left, std::memory_order_relaxed);
    now->sentOfRun = 0;
    ++now->doneRuns;
    now->failStatus = MapSocketError(error);
  }
}

bool MarkLastRun(Connection& c, std::uint32_t flags) {
  CriticalSectionLock queue(c.queueLock);
  SendQueueNode* tail = c.sendQueueTail;
  if (!tail) return false;
  tail->runs[tail->runCount - 1].marks |= flags;
  return true;
}

void ReleaseSendQueue(Connection& c) {
  SendQueueNode* node;
  {
    CriticalSectionLock queue(c.queueLock);
    node = c.sendQueueHead;
    c.sendQueueHead = nullptr;
    c.sendQueueTail = nullptr;
    c.stats.queuedBytes.store(0, std::memory_order_relaxed);
  }
  while (node) {
    SendQueueNode* next = node->next;
    DropNode(node);
    node = next;
  }
  kernel::KernelFree(c.spareQueueBlock);
  c.spareQueueBlock = nullptr;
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
      if (node->liveRuns.load(std::memory_order_relaxed) > 0) any = true;
      sum += node->bodyBytes.load(std::memory_order_relaxed);
    }
  }
  if (sum > INT32_MAX) sum = INT32_MAX;
  *size = any && sum == 0 ? -1 : static_cast<int32_t>(sum);
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetBeginBatch(VINET_SOCKET socket) {
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  vinet::CriticalSectionLock send(c->sendLock);
  ++c->batchDepth;
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetEndBatch(VINET_SOCKET socket) {
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  vinet::CriticalSectionLock send(c->sendLock);
  if (c->batchDepth == 0) return INET_ERR_INVALID_PARAMETER;
  if (--c->batchDepth == 0) vinet::FlushSendQueue(*c, /*endingBatch=*/true);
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
