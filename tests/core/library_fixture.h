// Fixtures for tests of the library core and the send queue: a clean library per test
// (no Connection, event window fresh, socket layer started, no kernel block left
// behind at the end), an event log to use as a connection's callback, and a peer
// socket outside the library that the pump wakes for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "support/loopback.h"
#include "vinet.h"

namespace vinet::test {

struct Event {
  VINET_SOCKET socket;
  std::int32_t event;
  std::int32_t status;
  std::int32_t value;
  std::vector<std::uint8_t> data;  // `value` bytes of `data` for events that carry bytes
};

// Records every event of the connections whose user data it is. Dispatch thread only.
class EventLog {
 public:
  static void VINET_CALL Callback(VINET_SOCKET socket, std::int32_t event, std::int32_t status,
                                  void* data, std::int32_t value, void* userData);
  void* userData() { return this; }
  int Count(std::int32_t event) const;
  // The last event of this code, or null.
  const Event* Last(std::int32_t event) const;
  bool WaitFor(std::int32_t event, int times = 1, int timeoutMs = 5000) const;
  // The bytes of every INET_EVENT_USER1 so far, in order.
  std::string UnframedBytes() const;

  std::vector<Event> events;
  // Runs inside the callback, after the event is recorded.
  std::function<void(const Event&)> onEvent;
};

// A socket outside the library, non-blocking, whose notifications wake the pump.
class Peer {
 public:
  explicit Peer(plat::SOCKET s);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  plat::SOCKET socket() const { return socket_; }
  // Reads what is waiting, up to `limit` bytes (senders may keep it waiting for ever);
  // notes an end of stream or a failure as closed.
  void Drain(std::size_t limit = 1 << 20);
  bool ReadAtLeast(std::size_t n, int timeoutMs = 5000);
  bool WaitForClose(int timeoutMs = 5000);
  void Send(const std::string& bytes);
  void Close();       // graceful
  void Reset();       // SO_LINGER {1, 0}

  std::string received;
  bool closed = false;

 private:
  NotificationWindow window_;
  plat::SOCKET socket_;
};

// Starts every test from a fresh library: DllMain detach and attach on this thread,
// V_InetStartUp; at the end releases what is left and checks that every kernel block
// the test allocated was released.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A connected pair: `*managed` is attached to the library with the log as callback,
  // the other end is returned as a peer.
  std::unique_ptr<Peer> AttachedPair(VINET_SOCKET* managed, EventLog& log);
  // A listening server on an ephemeral port with the log as callback.
  VINET_SOCKET Listen(std::uint16_t* port, EventLog& log);

 private:
  long baselineBlocks_ = 0;
};

// A library test with one connected pair: `socket_` attached with `log_` as its callback,
// the other end as `peer_`.
class AttachedPairTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    peer_ = AttachedPair(&socket_, log_);
  }
  void TearDown() override {
    peer_.reset();
    LibraryTest::TearDown();
  }

  EventLog log_;
  VINET_SOCKET socket_ = VINET_INVALID_SOCKET;
  std::unique_ptr<Peer> peer_;
};

// Posts a socket notification to the library's event window, as Windows Sockets would.
void PostNotification(VINET_SOCKET socket, long event, int error = 0);

}  // namespace vinet::test
