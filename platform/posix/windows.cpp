// Emulated window classes, hidden windows and per-thread message queues.
//
// A window is a record in a table keyed by a handle value that is never reused, so a
// stale handle is recognised as such. Messages are queued per owner thread and are
// pumped by GetMessageW/PeekMessageW on that thread; waiting happens in epoll_wait on
// the thread's set, which also reports the readiness of the sockets registered to the
// thread's windows (see emulation.h).
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/emulation.h"
#include "platform/posix/thread_state.h"
#include "platform/hot_path.h"

namespace vinet::plat {
namespace posix {
namespace {

struct WindowClass {
  std::u16string key;  // name folded to lower case (ASCII)
  WNDPROC proc;
  HINSTANCE instance;
  int windows = 0;
};

struct Window {
  WindowClass* cls;
  WNDPROC proc;
  std::shared_ptr<ThreadQueue> queue;
};

struct State {
  std::vector<std::unique_ptr<WindowClass>> classes;
  std::map<std::uintptr_t, Window> windows;
  std::uintptr_t nextWindow = 0x10010;
  std::vector<std::weak_ptr<ThreadQueue>> queues;
};

VINET_HOT
State& S() {
  static State* state = new State;  // never destroyed: windows may outlive statics
  return *state;
}

std::u16string FoldName(LPCWSTR name) {
  std::u16string key;
  for (; name && *name; ++name) {
    char16_t c = *name;
    key.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c);
  }
  return key;
}

WindowClass* FindClassLocked(LPCWSTR name) {
  const std::u16string key = FoldName(name);
  for (auto& c : S().classes)
    if (c->key == key) return c.get();
  return nullptr;
}

std::uintptr_t Key(HWND window) { return reinterpret_cast<std::uintptr_t>(window); }

Window* FindWindowLocked(HWND window) {
  auto it = S().windows.find(Key(window));
  return it == S().windows.end() ? nullptr : &it->second;
}

void SignalLocked(ThreadQueue& q) {
  if (q.signaled.load(std::memory_order_relaxed)) return;
  std::uint64_t one = 1;
  ssize_t r = ::write(q.wakeFd, &one, sizeof one);
  (void)r;  // a full counter is still readable: nothing is lost
  q.signaled.store(true, std::memory_order_relaxed);
}

void UnsignalLocked(ThreadQueue& q) {
  if (!q.signaled.load(std::memory_order_relaxed)) return;
  std::uint64_t value;
  ssize_t r = ::read(q.wakeFd, &value, sizeof value);
  (void)r;  // EAGAIN: already clear
  q.signaled.store(false, std::memory_order_relaxed);
}

// After every change of q.messages.
void CountLocked(ThreadQueue& q) { q.queued.store(q.messages.size(), std::memory_order_relaxed); }

bool QueueEmpty(const ThreadQueue& q) { return q.queued.load(std::memory_order_relaxed) == 0; }

void UnsignalIfEmptyLocked(ThreadQueue& q) {
  if (q.messages.empty()) UnsignalLocked(q);
}

// The eventfd as the queue stands, when a pump call returns to the application.
VINET_HOT
void SyncSignal(ThreadQueue& q) {
  if (QueueEmpty(q) != q.signaled.load(std::memory_order_relaxed)) return;
  std::lock_guard<FastMutex> lock(EmulationMutex());
  if (q.messages.empty())
    UnsignalLocked(q);
  else
    SignalLocked(q);
}

bool Matches(const QueuedMessage& m, HWND window, UINT first, UINT last) {
  if (window && m.msg.hwnd != window) return false;
  if (first == 0 && last == 0) return true;
  return m.msg.message >= first && m.msg.message <= last;
}

// A tick count, as coarse as Windows' own (10 to 16 ms there): the cheap clock will do.
DWORD NowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<DWORD>(static_cast<std::uint64_t>(t.tv_sec) * 1000 +
                            static_cast<std::uint64_t>(t.tv_nsec) / 1000000);
}

// Waits up to timeoutMs (-1: for ever) on the calling thread's epoll set and turns the
// socket readiness it reports into messages. Returns false on timeout.
VINET_HOT
bool WaitAndHarvest(ThreadQueue& q, int timeoutMs) {
  epoll_event* events = q.ready;
  int n;
  for (;;) {
    const int wait = __builtin_expect(g_acceptsStalled.load(std::memory_order_relaxed), 0)
                         ? StalledAcceptsWait(timeoutMs)
                         : timeoutMs;
    n = ::epoll_wait(q.epollFd, events, static_cast<int>(std::size(q.ready)), wait);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && wait != timeoutMs) {  // cut short for the stalled listeners' next try
      if (timeoutMs > 0) timeoutMs = timeoutMs > wait ? timeoutMs - wait : 0;
      continue;
    }
    break;
  }
  // This queue's own posts meanwhile are signalled when the pump call returns.
  ThreadState& ts = Thread();
  ThreadQueue* outer = ts.harvesting;
  ts.harvesting = &q;
  for (int i = 0; i < n; ++i)
    if (events[i].data.u64 != kWakeTag) HandleSocketReadiness(events[i].data.u64, events[i].events);
  ts.harvesting = outer;
  return n > 0;
}

// Settles the socket notification this thread took last and has not dispatched yet.
void ReleaseInHand(ThreadState& ts) {
  if (!ts.inHandSocket) return;
  NotificationDone(*ts.inHandSocket);
  ts.inHandSocket.reset();
}

bool SameMessage(const MSG& a, const MSG& b) {
  return a.hwnd == b.hwnd && a.message == b.message && a.wParam == b.wParam &&
         a.lParam == b.lParam && a.time == b.time;
}

// The first queued message that matches, into *out (removed with `remove`). Without
// one, `clearIfNone` clears the eventfd in the same step.
VINET_HOT
bool TakeMessage(ThreadQueue& q, MSG* out, HWND window, UINT first, UINT last, bool remove,
                 bool clearIfNone = false) {
  if (QueueEmpty(q) && !(clearIfNone && q.signaled.load(std::memory_order_relaxed))) return false;
  std::shared_ptr<SocketRecord> taken;
  {
    std::lock_guard<FastMutex> lock(EmulationMutex());
    auto it = q.messages.begin();
    // Without a filter (the library's own pump) the front is the one.
    if (window || first || last)
      it = std::find_if(it, q.messages.end(),
                        [&](const QueuedMessage& m) { return Matches(m, window, first, last); });
    if (it == q.messages.end()) {
      if (clearIfNone) UnsignalLocked(q);
      return false;
    }
    *out = it->msg;
    if (!remove) return true;
    if (it->socket) taken = NotificationTaken(*it->socket);
    q.messages.erase(it);
    CountLocked(q);
    UnsignalIfEmptyLocked(q);
  }
  // Taking the next message settles the one before, dispatched or not.
  ThreadState& ts = Thread();
  ReleaseInHand(ts);
  ts.inHandMsg = *out;
  ts.inHandSocket = std::move(taken);
  return true;
}

}  // namespace

FastMutex g_emulationMutex;

ThreadQueue::ThreadQueue() : owner(std::this_thread::get_id()) {
  epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
}

ThreadQueue::~ThreadQueue() {
  ::close(wakeFd);
  ::close(epollFd);
}

namespace {
// The calling thread's queue for the pump calls.
ThreadQueue& OwnQueue() {
  ThreadState& ts = Thread();
  return ts.queue ? *ts.queue : *CurrentThreadQueue();
}
}  // namespace

const std::shared_ptr<ThreadQueue>& CurrentThreadQueue() {
  std::shared_ptr<ThreadQueue>& queue = Thread().queue;
  if (!queue) {
    queue = std::make_shared<ThreadQueue>();
    std::lock_guard<FastMutex> lock(EmulationMutex());
    auto& all = S().queues;
    all.erase(std::remove_if(all.begin(), all.end(), [](auto& w) { return w.expired(); }),
              all.end());
    all.push_back(queue);
  }
  return queue;
}

std::shared_ptr<ThreadQueue> WindowQueueLocked(HWND window) {
  Window* w = FindWindowLocked(window);
  return w ? w->queue : nullptr;
}

VINET_HOT
bool PostLocked(HWND window, UINT message, WPARAM wParam, LPARAM lParam, SocketRecord* socket) {
  ThreadState& ts = Thread();
  ThreadQueue* q;
  // The window this thread dispatched to last is one whose queue is this thread's
  // (DispatchMessageW remembers no other), and it exists: only this thread destroys
  // it, and forgets it then.
  if (window == ts.cachedWindow && window && ts.queue) {
    q = ts.queue.get();
  } else {
    Window* w = FindWindowLocked(window);
    if (!w) return false;
    q = w->queue.get();
  }
  q->messages.push_back({MSG{window, message, wParam, lParam, NowMs(), {0, 0}}, socket});
  CountLocked(*q);
  if (q != ts.harvesting) SignalLocked(*q);
  return true;
}

void PurgeSocketMessagesLocked(const SocketRecord* socket) {
  for (auto& weak : S().queues) {
    auto q = weak.lock();
    if (!q) continue;
    auto& m = q->messages;
    m.erase(std::remove_if(m.begin(), m.end(),
                           [&](const QueuedMessage& x) { return x.socket == socket; }),
            m.end());
    CountLocked(*q);
    UnsignalIfEmptyLocked(*q);
  }
}

}  // namespace posix

using namespace posix;

WORD RegisterClassW(const WNDCLASSW* windowClass) {
  if (!windowClass || !windowClass->lpszClassName || !windowClass->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<FastMutex> lock(EmulationMutex());
  if (FindClassLocked(windowClass->lpszClassName)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_unique<WindowClass>();
  c->key = FoldName(windowClass->lpszClassName);
  c->proc = windowClass->lpfnWndProc;
  c->instance = windowClass->hInstance;
  S().classes.push_back(std::move(c));
  // An atom: any nonzero value that names the class.
  return static_cast<WORD>(0xC000 + S().classes.size());
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
  std::lock_guard<FastMutex> lock(EmulationMutex());
  WindowClass* c = className ? FindClassLocked(className) : nullptr;
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (c->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  auto& all = S().classes;
  all.erase(std::remove_if(all.begin(), all.end(), [&](auto& p) { return p.get() == c; }),
            all.end());
  return TRUE;
}

namespace {
// What WM_NCCREATE and WM_CREATE point to: the creation parameter comes first, as in
// Windows' CREATESTRUCTW.
struct CreateInfo {
  void* lpCreateParams;
  HINSTANCE hInstance;
};
}  // namespace

HWND CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                     HINSTANCE instance, void* param) {
  auto queue = CurrentThreadQueue();
  HWND hwnd;
  WNDPROC proc;
  {
    std::lock_guard<FastMutex> lock(EmulationMutex());
    WindowClass* c = className ? FindClassLocked(className) : nullptr;
    if (!c) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return nullptr;
    }
    hwnd = reinterpret_cast<HWND>(S().nextWindow);
    S().nextWindow += 2;
    S().windows[Key(hwnd)] = Window{c, c->proc, queue};
    ++c->windows;
    proc = c->proc;
  }
  CreateInfo info{param, instance};
  const LPARAM lp = reinterpret_cast<LPARAM>(&info);
  if (!proc(hwnd, WM_NCCREATE, 0, lp) || proc(hwnd, WM_CREATE, 0, lp) == -1) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  return hwnd;
}

BOOL DestroyWindow(HWND window) {
  WNDPROC proc;
  {
    std::lock_guard<FastMutex> lock(EmulationMutex());
    Window* w = FindWindowLocked(window);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (w->queue->owner != std::this_thread::get_id()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    proc = w->proc;
  }
  proc(window, WM_DESTROY, 0, 0);
  proc(window, WM_NCDESTROY, 0, 0);
  std::lock_guard<FastMutex> lock(EmulationMutex());
  Window* w = FindWindowLocked(window);
  if (!w) return TRUE;  // destroyed from inside its own WM_DESTROY
  auto& m = w->queue->messages;
  m.erase(std::remove_if(m.begin(), m.end(),
                         [&](const QueuedMessage& x) { return x.msg.hwnd == window; }),
          m.end());
  CountLocked(*w->queue);
  UnsignalIfEmptyLocked(*w->queue);
  ThreadState& ts = Thread();
  if (ts.cachedWindow == window) {
    ts.cachedWindow = nullptr;
    ts.cachedProc = nullptr;
  }
  --w->cls->windows;
  S().windows.erase(Key(window));
  return TRUE;
}

BOOL IsWindow(HWND window) {
  std::lock_guard<FastMutex> lock(EmulationMutex());
  return FindWindowLocked(window) != nullptr;
}

LRESULT DefWindowProcW(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_NCCREATE ? TRUE : 0;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<FastMutex> lock(EmulationMutex());
  if (!PostLocked(window, message, wParam, lParam, nullptr)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  ThreadQueue& q = OwnQueue();
  std::lock_guard<FastMutex> lock(EmulationMutex());
  SignalLocked(q);
  q.messages.push_back(
      {MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0, NowMs(), {0, 0}}, nullptr});
  CountLocked(q);
}

VINET_HOT
BOOL PeekMessageW(MSG* message, HWND window, UINT first, UINT last, UINT removeFlags) {
  if (!message) return FALSE;
  ThreadQueue& q = OwnQueue();
  const bool remove = (removeFlags & PM_REMOVE) != 0;
  // What is queued comes first; readiness is looked for only when nothing matches and
  // some socket could have any.
  bool found = TakeMessage(q, message, window, first, last, remove);
  if (!found && q.watchedSockets.load(std::memory_order_relaxed) > 0 && WaitAndHarvest(q, 0))
    found = TakeMessage(q, message, window, first, last, remove);
  SyncSignal(q);
  return found ? TRUE : FALSE;
}

BOOL GetMessageW(MSG* message, HWND window, UINT first, UINT last) {
  if (!message) return -1;
  if (window && !IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  ThreadQueue& q = OwnQueue();
  for (;;) {
    // Messages the filter passes over would keep the eventfd readable: without a match
    // it is cleared in the same step, so that only a new post (which signals again) or
    // readiness ends the wait.
    if (TakeMessage(q, message, window, first, last, true, /*clearIfNone=*/true)) {
      SyncSignal(q);
      return message->message == WM_QUIT ? 0 : 1;
    }
    WaitAndHarvest(q, -1);
  }
}

VINET_HOT
LRESULT DispatchMessageW(const MSG* message) {
  if (!message || !message->hwnd) return 0;
  // The notification in hand, if this is it, is settled when its procedure returns.
  struct Settle {
    std::shared_ptr<SocketRecord> socket;
    ~Settle() {
      if (socket) NotificationDone(*socket);
    }
  } inHand;
  ThreadState& ts = Thread();
  if (ts.inHandSocket && SameMessage(ts.inHandMsg, *message))
    inHand.socket = std::move(ts.inHandSocket);
  if (inHand.socket && !NotificationOpen(*inHand.socket)) return 0;  // closed since taken
  WNDPROC proc;
  // A window of this thread's, as it was found last. Only the owner destroys a window
  // (and forgets it here), and handles are never reused.
  if (ts.cachedWindow == message->hwnd) {
    proc = ts.cachedProc;
  } else {
    std::lock_guard<FastMutex> lock(EmulationMutex());
    Window* w = FindWindowLocked(message->hwnd);
    if (!w) return 0;
    proc = w->proc;
    if (w->queue == ts.queue) {  // this thread's, through the queue PostLocked uses
      ts.cachedWindow = message->hwnd;
      ts.cachedProc = proc;
    }
  }
  return proc(message->hwnd, message->message, message->wParam, message->lParam);
}

VINET_HOT
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE*, BOOL, DWORD milliseconds, DWORD) {
  if (count != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  ThreadQueue& q = OwnQueue();
  const bool forever = milliseconds == INFINITE;
  constexpr DWORD kLongestWait = 0x7fffffff;  // what epoll_wait takes
  const DWORD first = std::min(milliseconds, kLongestWait);
  // The tick count, as Windows measures its own timeouts: a wait that reads the fine
  // clock would pay for it on every message.
  const DWORD start = forever ? 0 : NowMs();
  int wait = forever ? -1 : static_cast<int>(first);
  for (;;) {
    if (!QueueEmpty(q)) return WAIT_OBJECT_0;
    const bool ready = WaitAndHarvest(q, wait);
    if (!QueueEmpty(q)) return WAIT_OBJECT_0;
    if (forever) continue;
    // Readiness that posted nothing still counts against the deadline.
    const DWORD spent = ready ? NowMs() - start : first;
    if (spent >= first) {
      std::lock_guard<FastMutex> lock(EmulationMutex());
      return q.messages.empty() ? WAIT_TIMEOUT : WAIT_OBJECT_0;
    }
    wait = static_cast<int>(first - spent);
  }
}

HCURSOR LoadCursorW(HINSTANCE, LPCWSTR name) {
  // No cursors exist here; the handle only has to be a recognisable non-null value.
  return const_cast<WCHAR*>(name);
}

void* GetStockObject(int object) {
  static int stock[8];
  return object >= 0 && object < 8 ? &stock[object] : nullptr;
}

int MessageQueueDescriptor() { return CurrentThreadQueue()->epollFd; }

VINET_HOT
bool HasQueuedMessages() { return !QueueEmpty(OwnQueue()); }

}  // namespace vinet::plat
