// Test support: a Windows Sockets session, a hidden window that records what it is
// sent, a loopback listener on an ephemeral port, and a message pump with a deadline.
// No fixed ports and no sleeps: tests wait for conditions, bounded in time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/platform.h"

namespace vinet::test {

namespace plat = vinet::plat;

// WSAStartup(2.2) for the lifetime of the object.
class WsaSession {
 public:
  WsaSession();
  ~WsaSession();
  WsaSession(const WsaSession&) = delete;
  WsaSession& operator=(const WsaSession&) = delete;
};

// Dispatches the calling thread's messages until `done()` holds or `timeoutMs` passes.
// Returns whether `done()` held.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Dispatches whatever is pending now (and what that posts), waiting at most `waitMs`
// for the first message.
void PumpFor(int waitMs);

struct Notification {
  plat::SOCKET socket;
  int event;  // one FD_ bit
  int error;  // WSA code from the high word
};

// A hidden window on the calling thread; socket notifications posted to it with
// kMessage are recorded in order.
class NotificationWindow {
 public:
  static constexpr plat::UINT kMessage = plat::WM_USER + 6;
  NotificationWindow();
  ~NotificationWindow();
  NotificationWindow(const NotificationWindow&) = delete;
  NotificationWindow& operator=(const NotificationWindow&) = delete;

  plat::HWND hwnd() const { return hwnd_; }
  const std::vector<Notification>& received() const { return received_; }
  // Notifications of one socket and event recorded so far.
  int Count(plat::SOCKET s, int event) const;
  // Pumps until `event` has been recorded for `s` at least `times` times.
  bool WaitFor(plat::SOCKET s, int event, int times = 1, int timeoutMs = 5000);
  void Clear() { received_.clear(); }
  // Called for each notification as it is dispatched (after it is recorded).
  std::function<void(const Notification&)> onNotification;

 private:
  static std::map<plat::HWND, NotificationWindow*>& windowOwners();
  static plat::LRESULT VINET_WINAPI Proc(plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM);
  plat::HWND hwnd_ = nullptr;
  std::vector<Notification> received_;
};

// A listening socket on 127.0.0.1 and an ephemeral port (blocking until registered).
plat::SOCKET ListenLoopback(std::uint16_t* port);
// A blocking client socket connected to 127.0.0.1:port.
plat::SOCKET ConnectLoopback(std::uint16_t port);
// A connected pair: `client` connected to `server`, both blocking.
void ConnectedPair(plat::SOCKET* client, plat::SOCKET* server);
// Closes with a reset (SO_LINGER {1, 0}).
void CloseWithReset(plat::SOCKET s);
// A port on 127.0.0.1 where nobody listens (bound and closed again).
std::uint16_t UnusedPort();

}  // namespace vinet::test
