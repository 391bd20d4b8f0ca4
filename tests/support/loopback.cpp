/*
 * Drives socket tests from a single thread: sockets are opened on loopback, their notifications
 * arrive as window messages, and a pump dispatches them until a condition holds or time runs out.
 * The window procedure finds the receiving object through a per-thread map, records the
 * notification and then runs the object's callback. Nothing is recorded unless the thread that
 * made the window pumps. Failures inside the helpers are reported as non-fatal gtest expectations,
 * so the helper carries on and still returns.
 */
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vinet::test {

// Each successful WSAStartup needs its own WSACleanup, which the destructor supplies.
WsaSession::WsaSession() {
  plat::WSADATA data{};
  EXPECT_EQ(plat::WSAStartup(plat::MAKEWORD(2, 2), &data), 0);
}

WsaSession::~WsaSession() { plat::WSACleanup(); }

namespace {
using Clock = std::chrono::steady_clock;

// Takes at most one message, for any window of the calling thread, and does not wait when there is
// none.
bool DispatchOne() {
  plat::MSG msg{};
  if (!plat::PeekMessageW(&msg, nullptr, 0, 0, plat::PM_REMOVE)) return false;
  plat::DispatchMessageW(&msg);
  return true;
}
}  // namespace

// The condition is tested before every message, so messages behind the one that fulfilled it stay
// queued.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Time passes between the loop's test and this one, so the condition gets a last look. A
    // remainder under 1 ms truncates to 0 and ends here as well.
    if (left <= 0) return done();
    // Waits only once the queue is empty. The wait's result is not needed, as the loop tests
    // condition and deadline again.
    if (!DispatchOne())
      plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, static_cast<plat::DWORD>(left),
                                      plat::QS_ALLINPUT);
  }
  return true;
}

void PumpFor(int waitMs) {
  // Fixed once, so arriving messages do not extend it: with 50 ms and a message after 20, the next
  // wait is at most 30.
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    while (DispatchOne()) {
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    if (plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, static_cast<plat::DWORD>(left),
                                        plat::QS_ALLINPUT) != plat::WAIT_OBJECT_0)
      return;
  }
}

namespace {
const plat::WCHAR kClassName[] = u"vinet_test_notifications";
}

NotificationWindow::NotificationWindow() {
  plat::WNDCLASSW wc{};
  wc.lpfnWndProc = &NotificationWindow::Proc;
  wc.lpszClassName = kClassName;
  plat::RegisterClassW(&wc);  // already registered by an earlier window: fine
  hwnd_ = plat::CreateWindowExW(0, kClassName, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                this);
  EXPECT_NE(hwnd_, nullptr);
  // Added only after creation; messages sent while the window is being made go to the default
  // procedure.
  windowOwners()[hwnd_] = this;
}

NotificationWindow::~NotificationWindow() {
  // Unregistered first, so nothing dispatched during destruction can reach this object. The map is
  // per thread, so the destructor must run on the creating thread.
  windowOwners().erase(hwnd_);
  plat::DestroyWindow(hwnd_);
}

std::map<plat::HWND, NotificationWindow*>& NotificationWindow::windowOwners() {
  static thread_local std::map<plat::HWND, NotificationWindow*> owners;
  return owners;
}

// The low word of lParam is the event and the high word the error: 0x274D0010 splits into event 16
// and error 10061.
plat::LRESULT VINET_WINAPI NotificationWindow::Proc(plat::HWND hwnd, plat::UINT message,
                                                    plat::WPARAM wParam, plat::LPARAM lParam) {
  if (message == kMessage) {
    auto it = windowOwners().find(hwnd);
    if (it != windowOwners().end()) {
      Notification n{static_cast<plat::SOCKET>(wParam), plat::LOWORD(lParam),
                     plat::HIWORD(lParam)};
      // Recorded before the callback, which can therefore already count it; the callback gets the
      // local copy, so clearing the list there does not disturb it.
      it->second->received_.push_back(n);
      if (it->second->onNotification) it->second->onNotification(n);
    }
    return 0;
  }
  return plat::DefWindowProcW(hwnd, message, wParam, lParam);
}

int NotificationWindow::Count(plat::SOCKET s, int event) const {
  int n = 0;
  for (const auto& r : received_) n += (r.socket == s && r.event == event);
  return n;
}

bool NotificationWindow::WaitFor(plat::SOCKET s, int event, int times, int timeoutMs) {
  // Notifications recorded earlier count too, so call Clear() first to wait for new ones.
  return PumpUntil([&] { return Count(s, event) >= times; }, timeoutMs);
}

namespace {
plat::sockaddr_in Loopback(std::uint16_t port) {
  plat::sockaddr_in a{};
  a.sin_family = plat::AF_INET;
  a.sin_port = plat::htons(port);
  a.sin_addr.s_addr = plat::inet_addr("127.0.0.1");
  return a;
}
}  // namespace

plat::SOCKET ListenLoopback(std::uint16_t* port) {
  plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  EXPECT_NE(s, plat::INVALID_SOCKET);
  // Port 0 lets the system choose; getsockname then reads back the port it chose.
  plat::sockaddr_in a = Loopback(0);
  EXPECT_EQ(plat::bind(s, reinterpret_cast<plat::sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(plat::listen(s, 5), 0);
  int len = sizeof a;
  EXPECT_EQ(plat::getsockname(s, reinterpret_cast<plat::sockaddr*>(&a), &len), 0);
  *port = plat::ntohs(a.sin_port);
  return s;
}

plat::SOCKET ConnectLoopback(std::uint16_t port) {
  plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  EXPECT_NE(s, plat::INVALID_SOCKET);
  plat::sockaddr_in a = Loopback(port);
  EXPECT_EQ(plat::connect(s, reinterpret_cast<plat::sockaddr*>(&a), sizeof a), 0);
  return s;
}

// One thread can do both ends because the connect completes against the listener's backlog, before
// accept is called.
void ConnectedPair(plat::SOCKET* client, plat::SOCKET* server) {
  std::uint16_t port = 0;
  plat::SOCKET listener = ListenLoopback(&port);
  *client = ConnectLoopback(port);
  *server = plat::accept(listener, nullptr, nullptr);
  EXPECT_NE(*server, plat::INVALID_SOCKET);
  plat::closesocket(listener);
}

void CloseWithReset(plat::SOCKET s) {
  plat::linger l{1, 0};
  EXPECT_EQ(plat::setsockopt(s, plat::SOL_SOCKET, plat::SO_LINGER, reinterpret_cast<char*>(&l),
                             sizeof l),
            0);
  EXPECT_EQ(plat::closesocket(s), 0);
}

std::uint16_t UnusedPort() {
  std::uint16_t port = 0;
  plat::SOCKET s = ListenLoopback(&port);
  plat::closesocket(s);
  return port;
}

}  // namespace vinet::test
