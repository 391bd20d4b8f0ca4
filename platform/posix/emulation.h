// Shared state of the POSIX emulation of windows, message queues and asynchronous
// socket notifications.
//
// EmulationMutex guards windows, classes and message queues, and is held only for
// short table work: never across a blocking system call, a socket's own lock or a
// call into a window procedure, so nested dispatch and calls from any thread work.
// Sockets have a lock each (sockets.cpp), taken before this one.
//
// Each thread that owns windows or pumps messages has a ThreadQueue: its posted
// messages, an eventfd, and an epoll set holding that eventfd plus the sockets
// registered (WSAAsyncSelect) to its windows. Waiting for messages is an epoll_wait on
// that set; socket readiness found there is turned into posted FD_ messages by the
// socket emulation (HandleSocketReadiness).
//
// The eventfd is readable while messages are queued, so the epoll set can stand for
// the queue in another event loop, with one exception that saves a write and a read
// per notification: what the owner posts to itself while harvesting readiness inside
// PeekMessageW, GetMessageW or MsgWaitForMultipleObjects is signalled only when
// PeekMessageW or GetMessageW returns and leaves messages queued. (A
// MsgWaitForMultipleObjects that returns WAIT_OBJECT_0 leaves them to the PeekMessageW
// that follows.)
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/fast_mutex.h"

namespace vinet::plat::posix {

// Constant-initialized and never destroyed, so it has no guard to test and works
// until the process ends.
extern FastMutex g_emulationMutex;
inline FastMutex& EmulationMutex() { return g_emulationMutex; }

// An emulated socket (sockets.cpp).
struct SocketRecord;

// One cache line each, on a line of its own.
struct alignas(64) QueuedMessage {
  MSG msg;
  // The socket a notification belongs to (null for ordinary messages), so that
  // closesocket can drop what is still queued for it. A plain pointer: the socket's
  // messages are dropped before the handle table lets go of the record (at closesocket,
  // or when a new descriptor takes the number of one closed behind the emulation's
  // back), so a queued one never outlives it.
  SocketRecord* socket;
};

// A thread's posted messages, in order: a vector whose front is consumed by moving an
// index, so a message posted and taken costs no allocation and the same few cache
// lines are used again and again (a deque allocates and frees a block every few
// messages, and counts its size the long way).
class MessageQueue {
 public:
  using iterator = std::vector<QueuedMessage>::iterator;

  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }

  void push_back(const QueuedMessage& message) {
    if (head_ > 0 && items_.size() == items_.capacity()) {
      // The room in front is reused, in twice the room when it is less than half of it:
      // moving the waiting messages then buys at least as many posts as were moved,
      // where a backlog that fills the room would otherwise be moved on every post.
      if (head_ < items_.size() / 2) items_.reserve(2 * items_.capacity());
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
    items_.push_back(message);
  }
  void pop_front() {
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
  }
  iterator erase(iterator it) {
    if (it == begin()) {
      pop_front();
      return begin();
    }
    return items_.erase(it);
  }
  iterator erase(iterator first, iterator last) {
    const auto at = first - items_.begin();
    items_.erase(first, last);
    return items_.begin() + at;
  }

 private:
  std::vector<QueuedMessage> items_;
  std::size_t head_ = 0;  // items before it are taken
};

struct ThreadQueue {
  ThreadQueue();
  ~ThreadQueue();
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  std::thread::id owner;
  MessageQueue messages;
  // messages.size() and whether the eventfd's counter is not zero: both change only
  // under EmulationMutex; the owner reads them without it to skip the lock when there
  // is nothing to do (a post from another thread signals the eventfd, so a stale read
  // only delays the look until the next wait).
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> signaled{false};
  int epollFd = -1;
  int wakeFd = -1;
  // Sockets in the epoll set: without any, only the queue itself can hold messages.
  std::atomic<int> watchedSockets{0};
  // What one epoll_wait reports, for the owner's pump. Here rather than on the stack,
  // where its unused part would push the calls that harvest onto stack lines the
  // dispatch that follows does not use: after a sleep each line is a miss.
  epoll_event ready[32];
};

// epoll data value of a queue's own eventfd; sockets use (serial << 32) | fd, which
// keeps the serial's low 32 bits.
constexpr std::uint64_t kWakeTag = ~std::uint64_t(0);

// The calling thread's queue, created on first use.
const std::shared_ptr<ThreadQueue>& CurrentThreadQueue();

// With EmulationMutex held: the queue of the thread that owns `window`, or null when
// the window does not exist.
std::shared_ptr<ThreadQueue> WindowQueueLocked(HWND window);

// With EmulationMutex held: appends a message to the queue of the window's owner.
// False when the window does not exist.
bool PostLocked(HWND window, UINT message, WPARAM wParam, LPARAM lParam, SocketRecord* socket);

// With EmulationMutex held: drops every queued message of a socket, in all queues.
void PurgeSocketMessagesLocked(const SocketRecord* socket);

// A notification taken from a queue stays "in hand" until the thread dispatches it
// (DispatchMessageW returns) or takes its next message. A socket closed meanwhile
// keeps its number (a placeholder holds it) until no notification of it is in hand,
// so none can reach a new socket with that number; DispatchMessageW drops it.
//
// NotificationTaken: with EmulationMutex held, as the notification leaves its queue;
// the reference it returns keeps the record until the notification is done.
// NotificationOpen: whether its socket is still open. NotificationDone: no lock held.
std::shared_ptr<SocketRecord> NotificationTaken(SocketRecord& socket);
bool NotificationOpen(const SocketRecord& socket);
void NotificationDone(SocketRecord& socket);

// Called by a pump (without the mutex) for each socket event its epoll set reported.
void HandleSocketReadiness(std::uint64_t tag, std::uint32_t events);

// Set while a listener waits for a descriptor (sockets.cpp). A pump then waits through
// StalledAcceptsWait, which tries such listeners again once their time is due and
// returns how long to wait instead of `timeoutMs` (-1: for ever) until the next try.
extern std::atomic<bool> g_acceptsStalled;
int StalledAcceptsWait(int timeoutMs);

// For tests: the serial number the next socket gets, as a process that has made
// billions of sockets has reached.
void SetNextSocketSerial(std::uint64_t serial);
// For tests: how many open sockets hold a block of bytes taken in by FIONREAD.
std::size_t StashBlocksHeld();

}  // namespace vinet::plat::posix
