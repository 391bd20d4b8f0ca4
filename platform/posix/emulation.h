// Shared state of the POSIX emulation of windows, message queues and asynchronous
// socket notifications.
//
// One mutex (EmulationMutex) guards every table of the emulation: windows, classes,
// message queues and sockets. It is never held across a blocking system call or a
// call into a window procedure, so nested dispatch and calls from any thread work.
//
// Each thread that owns windows or pumps messages has a ThreadQueue: its posted
// messages, an eventfd that is readable while messages are queued, and an epoll set
// holding that eventfd plus the sockets registered (WSAAsyncSelect) to its windows.
// Waiting for messages is an epoll_wait on that set; socket readiness found there is
// turned into posted FD_ messages by the socket emulation (HandleSocketReadiness).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace vinet::plat::posix {

std::mutex& EmulationMutex();

struct QueuedMessage {
  MSG msg;
  // The socket object a notification belongs to (0 for ordinary messages), so that
  // closesocket can drop what is still queued for it.
  std::uint64_t socketSerial;
};

struct ThreadQueue {
  ThreadQueue();
  ~ThreadQueue();
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  std::thread::id owner;
  std::deque<QueuedMessage> messages;
  int epollFd = -1;
  int wakeFd = -1;
  // Set while GetMessageW waits past messages its filter does not take.
  bool signalEveryPost = false;
};

// epoll data value of a queue's own eventfd; sockets use (serial << 32) | fd.
constexpr std::uint64_t kWakeTag = ~std::uint64_t(0);

// The calling thread's queue, created on first use.
std::shared_ptr<ThreadQueue> CurrentThreadQueue();

// With EmulationMutex held: the queue of the thread that owns `window`, or null when
// the window does not exist.
std::shared_ptr<ThreadQueue> WindowQueueLocked(HWND window);

// With EmulationMutex held: appends a message to the queue of the window's owner.
// False when the window does not exist.
bool PostLocked(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                std::uint64_t socketSerial);

// With EmulationMutex held: drops every queued message of a socket, in all queues.
void PurgeSocketMessagesLocked(std::uint64_t socketSerial);

// Called by a pump (without the mutex) for each socket event its epoll set reported.
void HandleSocketReadiness(std::uint64_t tag, std::uint32_t events);

}  // namespace vinet::plat::posix
