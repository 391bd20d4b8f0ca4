// The socket layer as the library relies on it: WSAAsyncSelect notifications and
// their re-enabling rules over real loopback sockets, and the error codes Windows
// gives for calls in the wrong state.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <functional>

#include "platform/fault.h"
#include "support/loopback.h"
#include "support/wine.h"
#if !defined(_WIN32)
#include "platform/posix/emulation.h"
#include "support/native_socket.h"
#endif

namespace plat = vinet::plat;
using vinet::test::NotificationWindow;
using vinet::test::PumpFor;
using vinet::test::WsaSession;

namespace {

constexpr long kClientMask = plat::FD_READ | plat::FD_WRITE | plat::FD_CONNECT | plat::FD_CLOSE;
constexpr long kListenMask = plat::FD_READ | plat::FD_WRITE | plat::FD_ACCEPT | plat::FD_CLOSE;

plat::sockaddr_in Loopback(std::uint16_t port) {
  plat::sockaddr_in a{};
  a.sin_family = plat::AF_INET;
  a.sin_port = plat::htons(port);
  a.sin_addr.s_addr = plat::inet_addr("127.0.0.1");
  return a;
}

int ConnectAsync(plat::SOCKET s, std::uint16_t port) {
  plat::sockaddr_in a = Loopback(port);
  return plat::connect(s, reinterpret_cast<plat::sockaddr*>(&a), sizeof a);
}

void SendAll(plat::SOCKET s, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    int n = plat::send(s, data.data() + done, static_cast<int>(data.size() - done), 0);
    ASSERT_GT(n, 0) << plat::WSAGetLastError();
    done += static_cast<std::size_t>(n);
  }
}

// A registered client connected to a blocking server socket through the window.
struct AsyncPair {
  NotificationWindow window;
  plat::SOCKET client = plat::INVALID_SOCKET;
  plat::SOCKET server = plat::INVALID_SOCKET;

  AsyncPair() {
    std::uint16_t port;
    plat::SOCKET listener = vinet::test::ListenLoopback(&port);
    client = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    EXPECT_EQ(plat::WSAAsyncSelect(client, window.hwnd(), NotificationWindow::kMessage, kClientMask), 0);
    EXPECT_EQ(ConnectAsync(client, port), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEWOULDBLOCK);
    server = plat::accept(listener, nullptr, nullptr);
    EXPECT_NE(server, plat::INVALID_SOCKET);
    plat::closesocket(listener);
    EXPECT_TRUE(window.WaitFor(client, plat::FD_WRITE));
  }
  ~AsyncPair() {
    plat::closesocket(client);
    plat::closesocket(server);
  }
};

// CPU time the calling thread has used, in ms; negative where it is not measured.
double ThreadCpuMs() {
#if defined(_WIN32)
  return -1;
#else
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
#endif
}

class SocketTest : public ::testing::Test {
 protected:
  WsaSession wsa;
};

TEST_F(SocketTest, ConnectReportsConnectThenWrite) {
  AsyncPair p;
  ASSERT_EQ(p.window.received().size(), 2u);
  EXPECT_EQ(p.window.received()[0].event, plat::FD_CONNECT);
  EXPECT_EQ(p.window.received()[0].error, 0);
  EXPECT_EQ(p.window.received()[1].event, plat::FD_WRITE);
  PumpFor(20);
  EXPECT_EQ(p.window.received().size(), 2u) << "nothing more without data";
}

TEST_F(SocketTest, RefusedConnectCarriesTheErrorInTheHighWord) {
  NotificationWindow window;
  plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  ASSERT_EQ(plat::WSAAsyncSelect(s, window.hwnd(), NotificationWindow::kMessage, kClientMask), 0);
  ASSERT_EQ(ConnectAsync(s, vinet::test::UnusedPort()), plat::SOCKET_ERROR);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEWOULDBLOCK);
  ASSERT_TRUE(window.WaitFor(s, plat::FD_CONNECT));
  EXPECT_EQ(window.received()[0].error, plat::WSAECONNREFUSED);
  PumpFor(20);
  EXPECT_EQ(window.Count(s, plat::FD_WRITE), 0);
  EXPECT_EQ(window.Count(s, plat::FD_CLOSE), 0);
  plat::closesocket(s);
}

TEST_F(SocketTest, AcceptReenablesAcceptAndTheAcceptedSocketGetsWrite) {
  NotificationWindow window;
  std::uint16_t port;
  plat::SOCKET listener = vinet::test::ListenLoopback(&port);
  plat::SOCKET c1 = vinet::test::ConnectLoopback(port);
  plat::SOCKET c2 = vinet::test::ConnectLoopback(port);
  // Two requests wait before registration: one FD_ACCEPT until accept is called.
  ASSERT_EQ(plat::WSAAsyncSelect(listener, window.hwnd(), NotificationWindow::kMessage, kListenMask), 0);
  ASSERT_TRUE(window.WaitFor(listener, plat::FD_ACCEPT));
  PumpFor(20);
  EXPECT_EQ(window.Count(listener, plat::FD_ACCEPT), 1);

  plat::SOCKET a1 = plat::accept(listener, nullptr, nullptr);
  ASSERT_NE(a1, plat::INVALID_SOCKET);
  ASSERT_TRUE(window.WaitFor(listener, plat::FD_ACCEPT, 2));
  EXPECT_TRUE(window.WaitFor(a1, plat::FD_WRITE)) << "accepted socket inherits the registration";

  plat::sockaddr_in peer{};
  int len = sizeof peer;
  plat::SOCKET a2 = plat::accept(listener, reinterpret_cast<plat::sockaddr*>(&peer), &len);
  ASSERT_NE(a2, plat::INVALID_SOCKET);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(peer.sin_addr.s_addr, plat::inet_addr("127.0.0.1"));
  PumpFor(20);
  EXPECT_EQ(window.Count(listener, plat::FD_ACCEPT), 2) << "nothing waits any more";
  EXPECT_EQ(plat::accept(listener, nullptr, nullptr), plat::INVALID_SOCKET);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEWOULDBLOCK);
  for (auto s : {c1, c2, a1, a2, listener}) plat::closesocket(s);
}

TEST_F(SocketTest, ReadIsPostedOnceUntilRecvReenablesIt) {
  AsyncPair p;
  SendAll(p.server, "abc");
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_READ));
  SendAll(p.server, "defgh");
  PumpFor(30);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_READ), 1) << "no second message before recv";

  char buf[16];
  ASSERT_EQ(plat::recv(p.client, buf, 2, 0), 2);
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_READ, 2)) << "data left: posted again";
  plat::ULONG waiting = 0;
  ASSERT_EQ(plat::ioctlsocket(p.client, plat::FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 6u);
  PumpFor(20);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_READ), 2) << "FIONREAD does not re-enable";
  ASSERT_EQ(plat::recv(p.client, buf, static_cast<int>(waiting), 0), 6);
  EXPECT_EQ(std::string(buf, 6), "cdefgh");
  PumpFor(30);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_READ), 2) << "all read: nothing more";
  ASSERT_EQ(plat::recv(p.client, buf, sizeof buf, 0), plat::SOCKET_ERROR);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEWOULDBLOCK);
}

// What FIONREAD counted for a recv stays readable however the reads that follow take
// it: in part, by a peek, together with bytes that came after the count, and before a
// close.
TEST_F(SocketTest, BytesCountedByFionreadReachEveryKindOfRecv) {
  AsyncPair p;
  SendAll(p.server, "abcde");
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_READ));
  plat::ULONG waiting = 0;
  ASSERT_EQ(plat::ioctlsocket(p.client, plat::FIONREAD_THEN_RECV, &waiting), 0);
  EXPECT_EQ(waiting, 5u);
  SendAll(p.server, "fgh");
  PumpFor(30);
  ASSERT_EQ(plat::ioctlsocket(p.client, plat::FIONREAD_THEN_RECV, &waiting), 0);
  EXPECT_EQ(waiting, 8u) << "bytes that came after the count are counted too";

  char buf[64];
  ASSERT_EQ(plat::recv(p.client, buf, 2, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_READ, 2)) << "data left: posted again";
  ASSERT_EQ(plat::recv(p.client, buf, sizeof buf, plat::MSG_PEEK), 6);
  EXPECT_EQ(std::string(buf, 6), "cdefgh");
  // Waited for before the recv: Windows may post it only after looking at the socket
  // again, when the recv would have emptied it.
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_READ, 3)) << "the peek re-enabled FD_READ";
  ASSERT_EQ(plat::recv(p.client, buf, sizeof buf, 0), 6) << "a peek takes nothing";
  EXPECT_EQ(std::string(buf, 6), "cdefgh");
  PumpFor(30);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_READ), 3) << "all read: nothing more";

  // Counted, then the peer closes: the close waits until those bytes are read.
  SendAll(p.server, std::string(100, 'z'));
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_READ, 4));
  ASSERT_EQ(plat::ioctlsocket(p.client, plat::FIONREAD_THEN_RECV, &waiting), 0);
  EXPECT_EQ(waiting, 100u);
  ASSERT_EQ(plat::shutdown(p.server, plat::SD_SEND), 0);
  PumpFor(30);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_CLOSE), 0) << "counted bytes are still unread";
  ASSERT_EQ(plat::recv(p.client, buf, 60, 0), 60);
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_READ, 5));
  EXPECT_EQ(p.window.Count(p.client, plat::FD_CLOSE), 0);
  ASSERT_EQ(plat::recv(p.client, buf, 40, 0), 40);
  EXPECT_EQ(std::string(buf, 40), std::string(40, 'z'));
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_CLOSE));
  EXPECT_EQ(plat::recv(p.client, buf, sizeof buf, 0), 0);
  PumpFor(20);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_READ), 5);
}

// A stream read the library's way, FIONREAD then a recv of that count, arrives whole
// and in order whether a count is a few bytes or far more than one read takes in.
TEST_F(SocketTest, FionreadThenRecvOfThatCountCarriesAStreamWhole) {
  AsyncPair p;
  std::string sent;
  for (int i = 0; sent.size() < 600 * 1024; ++i) sent += std::to_string(i) + ',';
  std::thread writer([&] {
    // Small pieces and large ones, so counts of both kinds are met.
    std::size_t at = 0;
    for (std::size_t piece = 7; at < sent.size(); piece = piece < 100000 ? piece * 3 : 7) {
      const std::size_t n = std::min(piece, sent.size() - at);
      std::size_t done = 0;
      while (done < n) {
        const int k = plat::send(p.server, sent.data() + at + done, static_cast<int>(n - done), 0);
        if (k <= 0) return;
        done += static_cast<std::size_t>(k);
      }
      at += n;
    }
  });
  std::string got;
  std::vector<char> buf;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    PumpFor(1);
    plat::ULONG waiting = 0;
    ASSERT_EQ(plat::ioctlsocket(p.client, plat::FIONREAD_THEN_RECV, &waiting), 0);
    if (waiting == 0) continue;
    buf.resize(waiting);
    ASSERT_EQ(plat::recv(p.client, buf.data(), static_cast<int>(waiting), 0), static_cast<int>(waiting))
        << "a recv of the count gets the count";
    got.append(buf.data(), waiting);
  }
  writer.join();
  EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size() << " bytes";
}

// A count that takes the bytes in before their read notification came (a read left for
// later) takes nothing away from it: they are still unread, so FD_READ is still due.
TEST_F(SocketTest, FionreadBeforeTheReadNotificationLeavesItDue) {
  AsyncPair p;
  SendAll(p.server, "abc");
  plat::ULONG waiting = 0;
  for (int i = 0; i < 200 && waiting == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // not pumped meanwhile
    ASSERT_EQ(plat::ioctlsocket(p.client, plat::FIONREAD_THEN_RECV, &waiting), 0);
  }
  ASSERT_EQ(waiting, 3u);
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_READ, 1, 2000));
  char buf[8];
  ASSERT_EQ(plat::recv(p.client, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(SocketTest, WriteComesAgainOnlyAfterASendWouldBlock) {
  AsyncPair p;
  const std::string chunk(64 * 1024, 'x');
  long long queued = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(plat::send(p.client, chunk.data(), 100, 0), 100);
    queued += 100;
  }
  PumpFor(20);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_WRITE), 1) << "sends that succeed re-enable nothing";

  // Fill the socket until it would block, then drain the peer.
  for (;;) {
    int n = plat::send(p.client, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (n == plat::SOCKET_ERROR) {
      ASSERT_EQ(plat::WSAGetLastError(), plat::WSAEWOULDBLOCK);
      break;
    }
    queued += n;
  }
  PumpFor(20);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_WRITE), 1) << "still full";
  std::thread drain([&] {
    std::string buf(1 << 16, '\0');
    while (queued > 0) {
      int n = plat::recv(p.server, buf.data(), static_cast<int>(buf.size()), 0);
      if (n <= 0) break;
      queued -= n;
    }
  });
  EXPECT_TRUE(p.window.WaitFor(p.client, plat::FD_WRITE, 2));
  drain.join();
  PumpFor(20);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_WRITE), 2) << "exactly one FD_WRITE per block";
}

TEST_F(SocketTest, GracefulCloseComesAfterTheDataIsRead) {
  AsyncPair p;
  SendAll(p.server, std::string(100, 'd'));
  ASSERT_EQ(plat::shutdown(p.server, plat::SD_SEND), 0);
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_READ));
  PumpFor(20);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_CLOSE), 0) << "data is still unread";
  char buf[100];
  ASSERT_EQ(plat::recv(p.client, buf, 50, 0), 50);
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_READ, 2));
  EXPECT_EQ(p.window.Count(p.client, plat::FD_CLOSE), 0);
  ASSERT_EQ(plat::recv(p.client, buf, 50, 0), 50);
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_CLOSE));
  EXPECT_EQ(p.window.received().back().error, 0);
  EXPECT_EQ(plat::recv(p.client, buf, sizeof buf, 0), 0);
  EXPECT_EQ(plat::recv(p.client, buf, sizeof buf, 0), 0);
  PumpFor(20);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_CLOSE), 1) << "FD_CLOSE comes once";
  EXPECT_EQ(p.window.Count(p.client, plat::FD_READ), 2);
}

TEST_F(SocketTest, PeerCloseWithoutDataGivesOnlyClose) {
  AsyncPair p;
  plat::closesocket(p.server);
  p.server = plat::INVALID_SOCKET;
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_CLOSE));
  PumpFor(20);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_READ), 0);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_CLOSE), 1);
}

TEST_F(SocketTest, ResetIsReportedAndLatched) {
  if (vinet::test::UnderWine())
    GTEST_SKIP() << "Wine reports a reset as a graceful close (FD_CLOSE error 0, recv 0); "
                    "Windows gives WSAECONNRESET in both (learn.microsoft.com/en-us/windows/"
                    "win32/api/winsock2/nf-winsock2-wsaasyncselect, .../winsock/nf-winsock-recv)";
  AsyncPair p;
  vinet::test::CloseWithReset(p.server);
  p.server = plat::INVALID_SOCKET;
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_CLOSE));
  EXPECT_EQ(p.window.received().back().error, plat::WSAECONNRESET);
  char buf[8];
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(plat::recv(p.client, buf, sizeof buf, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNRESET);
    EXPECT_EQ(plat::send(p.client, "x", 1, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNRESET);
  }
  PumpFor(20);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_CLOSE), 1);
}

TEST_F(SocketTest, ClosePostedWhenASendFindsThePeerGoneBeforeThePumpRan) {
  AsyncPair p;
  plat::closesocket(p.server);  // FIN; nothing pumped yet
  p.server = plat::INVALID_SOCKET;
  ASSERT_EQ(plat::send(p.client, "x", 1, 0), 1);  // the dead peer answers with a reset
  // Without pumping, until the reset has come back (microseconds on loopback).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (plat::send(p.client, "y", 1, 0) != plat::SOCKET_ERROR)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNRESET);
  plat::fault::SetSendBudget(p.client, -1);  // re-evaluates what the socket waits for
  EXPECT_TRUE(p.window.WaitFor(p.client, plat::FD_CLOSE));
  PumpFor(20);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_CLOSE), 1);
}

TEST_F(SocketTest, TimedWaitEndsWhenThePeerClosesASocketRegisteredWithoutClose) {
  AsyncPair p;
  ASSERT_EQ(plat::WSAAsyncSelect(p.client, p.window.hwnd(), NotificationWindow::kMessage,
                                 plat::FD_READ),
            0);
  plat::closesocket(p.server);
  p.server = plat::INVALID_SOCKET;
  // Should a wait never return by itself, a message posted now and then releases it.
  std::atomic<bool> done{false};
  const plat::HWND hwnd = p.window.hwnd();
  std::thread release([&] {
    for (int tick = 1; !done; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (tick % 30 == 0) plat::PostMessageW(hwnd, plat::WM_USER + 40, 0, 0);
    }
  });
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const double cpuStart = ThreadCpuMs();
  bool timedOut = false;
  while (!timedOut && Clock::now() - start < std::chrono::seconds(2)) {
    if (plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, 100, plat::QS_ALLINPUT) ==
        plat::WAIT_TIMEOUT)
      timedOut = true;
    else
      PumpFor(0);
  }
  const double cpu = ThreadCpuMs() - cpuStart;
  const double wall =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  done = true;
  release.join();
  EXPECT_TRUE(timedOut) << "a 100 ms wait never timed out";
  if (cpuStart >= 0) {
    EXPECT_LT(cpu, wall / 2) << "the wait kept the processor busy";
  }
}

// Each case: a blocking call that stays blocked, the socket it blocks on, and a way to
// release it should closesocket not do so.
TEST_F(SocketTest, ClosesocketEndsABlockingCallOnAnotherThread) {
  const std::string chunk(64 * 1024, 'x');
  struct Setup {
    plat::SOCKET target = plat::INVALID_SOCKET;
    plat::SOCKET peer = plat::INVALID_SOCKET;  // closed to release the call
    std::uint16_t port = 0;                    // else: connected to, to release an accept
  };
  struct Case {
    const char* what;
    std::function<void(Setup*)> setUp;
    std::function<bool(plat::SOCKET)> callFails;
    bool wineKeepsBlocking = false;
  };
  const Case cases[] = {
      {"recv", [](Setup* s) { vinet::test::ConnectedPair(&s->target, &s->peer); },
       [](plat::SOCKET t) {
         char c;
         return plat::recv(t, &c, 1, 0) == plat::SOCKET_ERROR;
       }},
      {"accept", [](Setup* s) { s->target = vinet::test::ListenLoopback(&s->port); },
       [](plat::SOCKET t) { return plat::accept(t, nullptr, nullptr) == plat::INVALID_SOCKET; }},
      {"send on a full socket",
       [&](Setup* s) {
         vinet::test::ConnectedPair(&s->target, &s->peer);
         plat::ULONG on = 1, off = 0;
         plat::ioctlsocket(s->target, plat::FIONBIO, &on);
         while (plat::send(s->target, chunk.data(), static_cast<int>(chunk.size()), 0) > 0) {
         }
         plat::ioctlsocket(s->target, plat::FIONBIO, &off);
       },
       [&](plat::SOCKET t) {
         return plat::send(t, chunk.data(), static_cast<int>(chunk.size()), 0) ==
                plat::SOCKET_ERROR;
       },
       true},
  };
  for (const auto& c : cases) {
    // Windows cancels every blocking call on the socket (learn.microsoft.com/en-us/windows/
    // win32/api/winsock/nf-winsock-closesocket); Wine leaves a blocked send waiting.
    if (c.wineKeepsBlocking && vinet::test::UnderWine()) continue;
    Setup s;
    c.setUp(&s);
    std::atomic<int> outcome{-1};  // -1 still blocked, 1 failed, 0 succeeded
    std::thread caller([&] { outcome = c.callFails(s.target) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the call
    EXPECT_EQ(plat::closesocket(s.target), 0) << c.what;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (outcome == -1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool ended = outcome != -1;
    if (!ended) {
      if (s.peer != plat::INVALID_SOCKET) {
        vinet::test::CloseWithReset(s.peer);
        s.peer = plat::INVALID_SOCKET;
      } else {
        plat::closesocket(vinet::test::ConnectLoopback(s.port));
      }
    }
    caller.join();
    EXPECT_TRUE(ended) << c.what << " went on after closesocket";
    EXPECT_EQ(outcome, 1) << c.what << " cut short must fail";
    if (s.peer != plat::INVALID_SOCKET) plat::closesocket(s.peer);
  }
}

// WSAAsyncSelect looks its window up while other threads make and destroy windows of
// their own (a worker opening connections beside the event thread): the look-up must
// not race the window table. ThreadSanitizer reports the race; elsewhere it may crash.
TEST_F(SocketTest, AsyncSelectWhileAnotherThreadMakesAndDestroysWindows) {
  NotificationWindow window;
  plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  ASSERT_NE(s, plat::INVALID_SOCKET);
  // Relaxed: the flags must not order the two threads' window work for the sanitizer.
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::thread other([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      // A few at a time, so the table rebalances above this thread's window too.
      NotificationWindow w1, w2, w3;
      made.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int i = 0; i < 2000 || made.load(std::memory_order_relaxed) < 100; ++i)
    ASSERT_EQ(plat::WSAAsyncSelect(s, window.hwnd(), NotificationWindow::kMessage, plat::FD_READ), 0);
  stop.store(true, std::memory_order_relaxed);
  other.join();
  plat::closesocket(s);
}

#if !defined(_WIN32)
namespace native = vinet::test::native;

// What one harvest of readiness posts and the pump leaves queued keeps the queue's
// descriptor readable, so another event loop comes back for it. (Closes: once they are
// posted the sockets leave the epoll set, so only the queue can make it readable.)
TEST_F(SocketTest, TheQueueDescriptorStaysReadableWhileNotificationsWait) {
  AsyncPair a, b;
  plat::closesocket(a.server);
  plat::closesocket(b.server);
  a.server = b.server = plat::INVALID_SOCKET;
  pollfd ends[2] = {{static_cast<int>(a.client), POLLIN, 0}, {static_cast<int>(b.client), POLLIN, 0}};
  for (auto& e : ends) ASSERT_EQ(::poll(&e, 1, 5000), 1) << "the peer's close has arrived";
  plat::MSG msg;
  ASSERT_TRUE(plat::PeekMessageW(&msg, nullptr, 0, 0, plat::PM_REMOVE));
  ASSERT_EQ(plat::LOWORD(msg.lParam), plat::FD_CLOSE);
  pollfd queue{plat::MessageQueueDescriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&queue, 1, 0), 1) << "the other FD_CLOSE waits";
  ASSERT_TRUE(plat::PeekMessageW(&msg, nullptr, 0, 0, plat::PM_REMOVE));
  EXPECT_EQ(plat::LOWORD(msg.lParam), plat::FD_CLOSE);
  EXPECT_EQ(::poll(&queue, 1, 0), 0) << "nothing left";
}

// A call on a socket that another thread is closing meets the socket or no socket: it
// never adopts the descriptor in the instant between the table forgetting the socket
// and its close, which would leave a record behind for the number's next owner.
TEST_F(SocketTest, ACallRacingACloseOnAnotherThreadAdoptsNothing) {
  int stale = 0, reused = 0;
  // Each round meets the instant with a chance of a few in a thousand.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int round = 0; round < 1000 && stale == 0 && std::chrono::steady_clock::now() < deadline;
       ++round) {
    plat::SOCKET client, server;
    vinet::test::ConnectedPair(&client, &server);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    // Each call between two sockets, so that each looks its socket up in the table.
    auto call = [&] {
      while (!stop.load()) {
        for (plat::SOCKET h : {client, server}) {
          plat::sockaddr_in a{};
          int length = sizeof a;
          plat::getpeername(h, reinterpret_cast<plat::sockaddr*>(&a), &length);
        }
        calls.fetch_add(1);
      }
    };
    std::thread callers[] = {std::thread(call), std::thread(call), std::thread(call)};
    while (calls.load() < 6) std::this_thread::yield();
    plat::closesocket(client);
    stop = true;
    for (auto& t : callers) t.join();
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    const int next = ::fcntl(devNull, F_DUPFD_CLOEXEC, static_cast<int>(client));
    ::close(devNull);
    if (next == static_cast<int>(client)) {
      ++reused;
      plat::ULONG pending = 0;
      if (plat::ioctlsocket(client, plat::FIONREAD, &pending) != plat::SOCKET_ERROR) ++stale;
    }
    if (next >= 0) ::close(next);
    plat::closesocket(server);
  }
  EXPECT_GT(reused, 0);
  EXPECT_EQ(stale, 0) << "a record outlived its socket and claimed a descriptor that is none";
}

// A long-running process makes billions of sockets: the readiness of one whose serial
// number no longer fits the 32 bits that epoll entries carry is still recognised.
TEST_F(SocketTest, SocketsPastFourBillionStillGetTheirNotifications) {
  vinet::plat::posix::SetNextSocketSerial((std::uint64_t{1} << 32) + 5);
  AsyncPair p;  // connected once the client's readiness is handled
  SendAll(p.server, "x");
  EXPECT_TRUE(p.window.WaitFor(p.client, plat::FD_READ, 1, 2000));
}

// A socket whose bytes have all been read holds no receive block, however reads of
// several sockets interleave: ten thousand idle connections cost nothing each.
TEST_F(SocketTest, AnIdleSocketHoldsNoReceiveBlock) {
  AsyncPair a, b;
  SendAll(a.server, "abc");
  SendAll(b.server, "defg");
  ASSERT_TRUE(a.window.WaitFor(a.client, plat::FD_READ));
  ASSERT_TRUE(b.window.WaitFor(b.client, plat::FD_READ));
  plat::ULONG na = 0, nb = 0;
  ASSERT_EQ(plat::ioctlsocket(a.client, plat::FIONREAD_THEN_RECV, &na), 0);
  ASSERT_EQ(plat::ioctlsocket(b.client, plat::FIONREAD_THEN_RECV, &nb), 0);
  ASSERT_EQ(na, 3u);
  ASSERT_EQ(nb, 4u);
  char buf[8];
  ASSERT_EQ(plat::recv(a.client, buf, static_cast<int>(na), 0), 3);
  ASSERT_EQ(plat::recv(b.client, buf, static_cast<int>(nb), 0), 4);
  EXPECT_EQ(std::string(buf, 4), "defg");
  EXPECT_EQ(vinet::plat::posix::StashBlocksHeld(), 0u);
}

// Bytes taken in for a recv that never came are unread all the same: closing the
// socket resets the connection, as the system does when bytes of its own are left.
TEST_F(SocketTest, ClosingWithBytesTakenInButUnreadResetsTheConnection) {
  AsyncPair p;
  SendAll(p.server, "abc");
  ASSERT_TRUE(p.window.WaitFor(p.client, plat::FD_READ));
  plat::ULONG waiting = 0;
  ASSERT_EQ(plat::ioctlsocket(p.client, plat::FIONREAD_THEN_RECV, &waiting), 0);
  ASSERT_EQ(waiting, 3u);
  ASSERT_EQ(plat::closesocket(p.client), 0);
  p.client = plat::INVALID_SOCKET;
  char buf[8];
  EXPECT_EQ(plat::recv(p.server, buf, sizeof buf, 0), plat::SOCKET_ERROR) << "not a graceful end";
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNRESET);
}

// Handles are descriptors here: a socket the application made with the system's own
// calls works with every call; what is no connected or listening TCP/IPv4 socket is
// refused, never registered deaf.
TEST_F(SocketTest, AnApplicationsOwnSocketIsAdopted) {
  NotificationWindow window;
  std::uint16_t port;
  plat::SOCKET listener = vinet::test::ListenLoopback(&port);
  const int fd = native::ConnectedTcp(port);
  ASSERT_GE(fd, 0);
  const plat::SOCKET own = static_cast<plat::SOCKET>(fd);
  plat::SOCKET server = plat::accept(listener, nullptr, nullptr);
  ASSERT_NE(server, plat::INVALID_SOCKET);
  ASSERT_EQ(plat::WSAAsyncSelect(own, window.hwnd(), NotificationWindow::kMessage, kClientMask), 0);
  EXPECT_TRUE(window.WaitFor(own, plat::FD_WRITE)) << "connected and sendable";
  SendAll(server, "hello");
  ASSERT_TRUE(window.WaitFor(own, plat::FD_READ));
  char buf[8];
  EXPECT_EQ(plat::recv(own, buf, sizeof buf, 0), 5);
  SendAll(own, "back");
  EXPECT_EQ(plat::recv(server, buf, sizeof buf, 0), 4);
  plat::closesocket(server);
  EXPECT_TRUE(window.WaitFor(own, plat::FD_CLOSE));
  EXPECT_EQ(plat::closesocket(own), 0);
  plat::closesocket(listener);

  const struct {
    const char* what;
    int fd;
    int error;
  } refused[] = {
      {"a pipe", native::PipeEnd(), plat::WSAENOTSOCK},
      {"an AF_UNIX socket", native::UnixStream(), plat::WSAEAFNOSUPPORT},
      {"a UDP socket", native::Udp(), plat::WSAESOCKTNOSUPPORT},
      {"an unconnected TCP socket", native::UnconnectedTcp(), plat::WSAENOTCONN},
  };
  for (const auto& r : refused) {
    ASSERT_GE(r.fd, 0) << r.what;
    EXPECT_EQ(plat::WSAAsyncSelect(static_cast<plat::SOCKET>(r.fd), window.hwnd(),
                                   NotificationWindow::kMessage, kClientMask),
              plat::SOCKET_ERROR)
        << r.what;
    EXPECT_EQ(plat::WSAGetLastError(), r.error) << r.what;
    native::Close(r.fd);
  }
}

#endif

TEST_F(SocketTest, NoMessageReachesASocketThatReusedAClosedDescriptor) {
  AsyncPair p;
  SendAll(p.server, "late");
  // Let the FD_READ be queued, then close before it is dispatched.
  plat::MSG msg;
  ASSERT_TRUE(vinet::test::PumpUntil([&] {
    return plat::PeekMessageW(&msg, nullptr, 0, 0, plat::PM_NOREMOVE) != 0;
  }));
  const plat::SOCKET old = p.client;
  plat::closesocket(p.client);
  // Linux hands out the lowest free descriptor: take sockets until the old one is back.
  std::vector<plat::SOCKET> spare;
  for (int i = 0; i < 16; ++i) {
    p.client = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    if (p.client == old) break;
    spare.push_back(p.client);
  }
  for (auto x : spare) plat::closesocket(x);
  ASSERT_EQ(p.client, old);
  ASSERT_EQ(plat::WSAAsyncSelect(p.client, p.window.hwnd(), NotificationWindow::kMessage, kClientMask), 0);
  const auto before = p.window.received().size();
  PumpFor(30);
  EXPECT_EQ(p.window.received().size(), before);
}

// A notification taken from the queue and not yet dispatched when its socket is
// closed. The emulation also holds the socket's number meanwhile; Windows reuses
// handles at will, so there only the notification is dropped.

// Takes the next notification of `s` with `event` from the queue without dispatching
// it; whatever comes before it is dispatched.
bool TakeNotification(plat::SOCKET s, int event, plat::MSG* out) {
  return vinet::test::PumpUntil([&] {
    if (!plat::PeekMessageW(out, nullptr, 0, 0, plat::PM_NOREMOVE)) return false;
    plat::PeekMessageW(out, nullptr, 0, 0, plat::PM_REMOVE);
    if (out->message == NotificationWindow::kMessage && out->wParam == s &&
        plat::LOWORD(out->lParam) == event)
      return true;
    plat::DispatchMessageW(out);
    return false;
  });
}

// Opens sockets until one gets the number `wanted` (systems hand out the lowest free
// one) and keeps that one; INVALID_SOCKET when the number is not handed out.
plat::SOCKET SocketNumbered(plat::SOCKET wanted) {
  std::vector<plat::SOCKET> spare;
  plat::SOCKET got = plat::INVALID_SOCKET;
  for (int i = 0; i < 16 && got == plat::INVALID_SOCKET; ++i) {
    plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    if (s == wanted)
      got = s;
    else
      spare.push_back(s);
  }
  for (auto x : spare) plat::closesocket(x);
  return got;
}

#if !defined(_WIN32)
bool DescriptorInUse(plat::SOCKET s) { return ::fcntl(static_cast<int>(s), F_GETFD) != -1; }
#endif

// The dispatching thread has a notification in hand when another thread closes its
// socket and opens the next one: the notification must not reach the next socket,
// which may have the same number (Windows and Linux both reuse it at once).
TEST_F(SocketTest, ANotificationInHandWhenItsSocketIsClosedNeverReachesTheNextSocket) {
  AsyncPair p;
  SendAll(p.server, "late");
  plat::MSG msg{};
  ASSERT_TRUE(TakeNotification(p.client, plat::FD_READ, &msg));
  const plat::SOCKET old = p.client;
  std::thread([&] {
    plat::closesocket(old);
    p.client = SocketNumbered(old);
    if (p.client != plat::INVALID_SOCKET)
      plat::WSAAsyncSelect(p.client, p.window.hwnd(), NotificationWindow::kMessage, kClientMask);
  }).join();
#if !defined(_WIN32)
  EXPECT_EQ(p.client, plat::INVALID_SOCKET) << "the number is held while its notification is in hand";
#endif
  const auto before = p.window.received().size();
  plat::DispatchMessageW(&msg);
  EXPECT_EQ(p.window.received().size(), before);
#if !defined(_WIN32)
  EXPECT_FALSE(DescriptorInUse(old)) << "and given back once it is dispatched";
#endif
}

// Closed while its notification's procedure runs: the emulation keeps the number taken
// until the procedure returns, so nothing the procedure still does with it reaches a
// new socket; and a notification queued behind it reaches neither socket.
TEST_F(SocketTest, ASocketClosedDuringItsNotificationKeepsItsNumberUntilTheProcedureReturns) {
  AsyncPair p;
  const plat::SOCKET old = p.client;
  plat::SOCKET fresh = plat::INVALID_SOCKET;
#if !defined(_WIN32)
  bool heldDuring = false;
#endif
  std::size_t seen = 0;
  p.window.onNotification = [&](const vinet::test::Notification& n) {
    if (n.socket != old || n.event != plat::FD_READ) return;
    // An FD_WRITE of the old socket waits behind this notification.
    plat::fault::SetSendBudget(old, 0);
    plat::send(old, "y", 1, 0);
    plat::fault::SetSendBudget(old, -1);
    std::thread([&] {
      plat::closesocket(old);
      fresh = SocketNumbered(old);
      if (fresh != plat::INVALID_SOCKET)
        plat::WSAAsyncSelect(fresh, p.window.hwnd(), NotificationWindow::kMessage, kClientMask);
    }).join();
#if !defined(_WIN32)
    char byte;
    heldDuring = DescriptorInUse(old) &&
                 plat::recv(old, &byte, 1, 0) == plat::SOCKET_ERROR &&
                 plat::WSAGetLastError() == plat::WSAENOTSOCK;
#endif
    seen = p.window.received().size();
  };
  SendAll(p.server, "x");
  ASSERT_TRUE(p.window.WaitFor(old, plat::FD_READ));
  PumpFor(50);
  p.window.onNotification = nullptr;
  EXPECT_EQ(p.window.received().size(), seen);
#if !defined(_WIN32)
  EXPECT_EQ(fresh, plat::INVALID_SOCKET);
  EXPECT_TRUE(heldDuring);
  EXPECT_FALSE(DescriptorInUse(old));
#endif
  p.client = fresh;
}

#if !defined(_WIN32)
// The application closes its own adopted socket with the system's close while
// notifications of it are queued, one of them already taken; the next socket gets its
// number. Neither notification may reach that socket.
TEST_F(SocketTest, AnAdoptedSocketClosedBehindTheEmulationsBackLeavesNothingForTheNext) {
  NotificationWindow window;
  std::uint16_t port;
  plat::SOCKET listener = vinet::test::ListenLoopback(&port);
  const int fd = native::ConnectedTcp(port);
  ASSERT_GE(fd, 0);
  const plat::SOCKET own = static_cast<plat::SOCKET>(fd);
  plat::SOCKET server = plat::accept(listener, nullptr, nullptr);
  ASSERT_NE(server, plat::INVALID_SOCKET);
  plat::closesocket(listener);
  SendAll(server, "x");
  pollfd readable{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  // FD_READ and FD_WRITE are posted at once; the first is taken, the second stays queued.
  ASSERT_EQ(plat::WSAAsyncSelect(own, window.hwnd(), NotificationWindow::kMessage, kClientMask), 0);
  plat::MSG taken{};
  ASSERT_TRUE(plat::PeekMessageW(&taken, nullptr, 0, 0, plat::PM_REMOVE));
  ASSERT_EQ(taken.wParam, own);
  native::Close(fd);
  const plat::SOCKET next = SocketNumbered(own);
  ASSERT_EQ(next, own) << "the system hands out the lowest free number";
  ASSERT_EQ(plat::WSAAsyncSelect(next, window.hwnd(), NotificationWindow::kMessage, kClientMask), 0);
  plat::DispatchMessageW(&taken);
  PumpFor(30);
  EXPECT_EQ(window.Count(next, plat::FD_READ), 0);
  EXPECT_EQ(window.Count(next, plat::FD_WRITE), 0) << "the new socket is not connected";
  EXPECT_EQ(plat::closesocket(next), 0);
  plat::closesocket(server);
}
#endif

TEST_F(SocketTest, CallsInTheWrongStateGiveWindowsErrors) {
  std::uint16_t port;
  plat::SOCKET listener = vinet::test::ListenLoopback(&port);
  plat::SOCKET fresh = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  plat::SOCKET closed = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  plat::closesocket(closed);
  const plat::SOCKET bogus = 12345;
  // A window that existed: an invented handle may name some other program's window on
  // Windows.
  plat::HWND gone;
  {
    NotificationWindow w;
    gone = w.hwnd();
  }
  char buf[4];
  plat::sockaddr_in a{};
  int len = sizeof a;
  plat::ULONG n = 99;

  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  auto accepted = [](plat::SOCKET s) {
    return plat::accept(s, nullptr, nullptr) == plat::INVALID_SOCKET ? plat::SOCKET_ERROR : 0;
  };
  auto peer = [&](plat::SOCKET s) {
    len = sizeof a;
    return plat::getpeername(s, reinterpret_cast<plat::sockaddr*>(&a), &len);
  };
  const Case cases[] = {
      {"accept, not listening", [&] { return accepted(fresh); }, plat::WSAEINVAL},
      {"accept, no socket", [&] { return accepted(bogus); }, plat::WSAENOTSOCK},
      {"accept, closed", [&] { return accepted(closed); }, plat::WSAENOTSOCK},
      {"accept, short address", [&] { int l = 8; return plat::accept(listener, reinterpret_cast<plat::sockaddr*>(&a), &l) == plat::INVALID_SOCKET ? -1 : 0; }, plat::WSAEFAULT},
      {"shutdown, listening", [&] { return plat::shutdown(listener, plat::SD_SEND); }, plat::WSAENOTCONN},
      {"shutdown, unconnected", [&] { return plat::shutdown(fresh, plat::SD_SEND); }, plat::WSAENOTCONN},
      {"shutdown, no socket", [&] { return plat::shutdown(bogus, plat::SD_SEND); }, plat::WSAENOTSOCK},
      {"getpeername, listening", [&] { return peer(listener); }, plat::WSAENOTCONN},
      {"getpeername, unconnected", [&] { return peer(fresh); }, plat::WSAENOTCONN},
      {"getpeername, no socket", [&] { return peer(bogus); }, plat::WSAENOTSOCK},
      {"FIONREAD, no socket", [&] { return plat::ioctlsocket(bogus, plat::FIONREAD, &n); }, plat::WSAENOTSOCK},
      {"FIONREAD, closed", [&] { return plat::ioctlsocket(closed, plat::FIONREAD, &n); }, plat::WSAENOTSOCK},
      {"recv, unconnected", [&] { return plat::recv(fresh, buf, 1, 0); }, plat::WSAENOTCONN},
      {"listen, unbound", [&] { return plat::listen(fresh, 5); }, plat::WSAEINVAL},
      {"bind twice", [&] { plat::sockaddr_in b = Loopback(0); return plat::bind(listener, reinterpret_cast<plat::sockaddr*>(&b), sizeof b); }, plat::WSAEINVAL},
      {"closesocket twice", [&] { return plat::closesocket(closed); }, plat::WSAENOTSOCK},
      {"connect, listening", [&] { return ConnectAsync(listener, port); }, plat::WSAEINVAL},
      {"WSAAsyncSelect, no window", [&] { return plat::WSAAsyncSelect(fresh, gone, 1030, 1); }, plat::WSAEINVAL},
      {"WSAAsyncSelect, no socket", [&] { return plat::WSAAsyncSelect(bogus, nullptr, 1030, 0); }, plat::WSAENOTSOCK},
  };
  for (const auto& c : cases) {
    plat::WSASetLastError(0);
    EXPECT_EQ(c.call(), plat::SOCKET_ERROR) << c.what;
    EXPECT_EQ(plat::WSAGetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(plat::ioctlsocket(listener, plat::FIONREAD, &n), 0);
  EXPECT_EQ(n, 0u) << "FIONREAD on a listening socket is 0";
  EXPECT_EQ(plat::ioctlsocket(fresh, plat::FIONREAD, &n), 0);
  EXPECT_EQ(n, 0u);
  plat::closesocket(fresh);
  plat::closesocket(listener);
}

// Where Wine answers otherwise than Windows documents: sends on a socket that is not
// connected fail with WSAECONNRESET there (and block for ever on a blocking listener),
// and a connect to 0.0.0.0 reaches the local listener.
TEST_F(SocketTest, SendsWithoutAConnectionAndConnectsToNoAddressFail) {
  if (vinet::test::UnderWine())
    GTEST_SKIP() << "Wine fails these sends with WSAECONNRESET (a blocking listener's never "
                    "returns) and connects to 0.0.0.0; Windows gives WSAENOTCONN and "
                    "WSAEADDRNOTAVAIL (learn.microsoft.com/en-us/windows/win32/api/winsock2/"
                    "nf-winsock2-send, .../nf-winsock2-connect)";
  std::uint16_t port;
  plat::SOCKET listener = vinet::test::ListenLoopback(&port);
  plat::SOCKET fresh = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  EXPECT_EQ(plat::send(fresh, "x", 1, 0), plat::SOCKET_ERROR);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAENOTCONN) << "unconnected";
  EXPECT_EQ(plat::send(listener, "x", 1, 0), plat::SOCKET_ERROR);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAENOTCONN) << "listening";
  plat::sockaddr_in b = Loopback(port);
  b.sin_addr.s_addr = 0;
  EXPECT_EQ(plat::connect(fresh, reinterpret_cast<plat::sockaddr*>(&b), sizeof b), plat::SOCKET_ERROR);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEADDRNOTAVAIL);
  plat::closesocket(fresh);
  plat::closesocket(listener);
}

TEST_F(SocketTest, ABoundListenerRefusesItsPort) {
  std::uint16_t port;
  plat::SOCKET listener = vinet::test::ListenLoopback(&port);
  plat::SOCKET other = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  plat::sockaddr_in a = Loopback(port);
  EXPECT_EQ(plat::bind(other, reinterpret_cast<plat::sockaddr*>(&a), sizeof a), plat::SOCKET_ERROR);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEADDRINUSE);
  plat::closesocket(other);
  plat::closesocket(listener);
}

TEST_F(SocketTest, SendAfterOwnShutdownAndAfterPeerFin) {
  plat::SOCKET c, s;
  vinet::test::ConnectedPair(&c, &s);
  ASSERT_EQ(plat::shutdown(c, plat::SD_SEND), 0);
  EXPECT_EQ(plat::shutdown(c, plat::SD_SEND), 0) << "again is fine";
  EXPECT_EQ(plat::send(c, "x", 1, 0), plat::SOCKET_ERROR);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAESHUTDOWN);
  char buf[4];
  EXPECT_EQ(plat::recv(s, buf, sizeof buf, 0), 0) << "the peer sees the FIN";
  EXPECT_EQ(plat::send(s, "y", 1, 0), 1) << "the half-closed side still takes data";
  EXPECT_EQ(plat::recv(c, buf, 1, 0), 1);
  EXPECT_EQ(plat::send(c, "x", 0, 0), plat::SOCKET_ERROR);
  plat::closesocket(c);
  plat::closesocket(s);
}

TEST_F(SocketTest, FaultSeamCutsAndBlocksSends) {
  AsyncPair p;
  plat::fault::SetSendChunk(p.client, 3);
  EXPECT_EQ(plat::send(p.client, "abcdefgh", 8, 0), 3);
  plat::fault::SetSendChunk(p.client, -1);
  plat::fault::SetSendBudget(p.client, 2);
  EXPECT_EQ(plat::send(p.client, "defgh", 5, 0), 2);
  EXPECT_EQ(plat::send(p.client, "fgh", 3, 0), plat::SOCKET_ERROR);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEWOULDBLOCK);
  PumpFor(20);
  EXPECT_EQ(p.window.Count(p.client, plat::FD_WRITE), 1) << "blocked: no FD_WRITE yet";
  plat::fault::SetSendBudget(p.client, -1);
  EXPECT_TRUE(p.window.WaitFor(p.client, plat::FD_WRITE, 2)) << "space again: one FD_WRITE";
  EXPECT_EQ(plat::send(p.client, "fgh", 3, 0), 3);

  plat::fault::FailNext(p.client, plat::fault::Call::Send, plat::WSAECONNRESET);
  EXPECT_EQ(plat::send(p.client, "x", 1, 0), plat::SOCKET_ERROR);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNRESET);
  EXPECT_EQ(plat::send(p.client, "x", 1, 0), 1) << "only the next call fails";
  char buf[16];
  int got = 0;
  while (got < 9) {
    int n = plat::recv(p.server, buf + got, sizeof buf - got, 0);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(std::string(buf, 9), "abcdefghx");
}

TEST_F(SocketTest, GatheredSendKeepsTheOrder) {
  plat::SOCKET c, s;
  vinet::test::ConnectedPair(&c, &s);
  char a[] = "head", b[] = "", d[] = "body-and-foot";
  plat::WSABUF bufs[] = {{4, a}, {0, b}, {13, d}};
  plat::DWORD sent = 0;
  ASSERT_EQ(plat::WSASend(c, bufs, 3, &sent, 0, nullptr, nullptr), 0);
  EXPECT_EQ(sent, 17u);
  char got[32];
  int total = 0;
  while (total < 17) {
    int n = plat::recv(s, got + total, sizeof got - total, 0);
    ASSERT_GT(n, 0);
    total += n;
  }
  EXPECT_EQ(std::string(got, 17), "headbody-and-foot");
  plat::closesocket(c);
  plat::closesocket(s);
}

TEST(SocketStartupTest, StartupsAreCounted) {
  plat::WSADATA d{};
  EXPECT_EQ(plat::WSACleanup(), plat::SOCKET_ERROR);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSANOTINITIALISED);
  EXPECT_EQ(plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0), plat::INVALID_SOCKET);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSANOTINITIALISED);

  EXPECT_EQ(plat::WSAStartup(plat::MAKEWORD(2, 0), nullptr), plat::WSAEFAULT);
  EXPECT_EQ(plat::WSAStartup(plat::MAKEWORD(0, 0), &d), plat::WSAVERNOTSUPPORTED);
  EXPECT_EQ(plat::WSACleanup(), plat::SOCKET_ERROR) << "failed start-ups are not counted";

  ASSERT_EQ(plat::WSAStartup(plat::MAKEWORD(2, 0), &d), 0);
  EXPECT_EQ(d.wVersion, plat::MAKEWORD(2, 0));
  EXPECT_EQ(d.wHighVersion, plat::MAKEWORD(2, 2));
  ASSERT_EQ(plat::WSAStartup(plat::MAKEWORD(3, 0), &d), 0);
  EXPECT_EQ(d.wVersion, plat::MAKEWORD(2, 2));
  plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  EXPECT_NE(s, plat::INVALID_SOCKET);
  EXPECT_EQ(plat::WSACleanup(), 0);
  EXPECT_EQ(plat::closesocket(plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0)), 0)
      << "one start-up is still active";
  EXPECT_EQ(plat::WSACleanup(), 0);
  EXPECT_EQ(plat::closesocket(s), plat::SOCKET_ERROR) << "the last clean-up closed it";
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSANOTINITIALISED);
  EXPECT_EQ(plat::WSACleanup(), plat::SOCKET_ERROR);
}

TEST(SocketStartupTest, TheLastCleanUpDropsWhatIsQueuedForTheSocketsItClosed) {
  NotificationWindow window;
  plat::WSADATA d{};
  ASSERT_EQ(plat::WSAStartup(plat::MAKEWORD(2, 2), &d), 0);
  plat::SOCKET client, server;
  vinet::test::ConnectedPair(&client, &server);
  SendAll(server, "late");
  ASSERT_EQ(plat::WSAAsyncSelect(client, window.hwnd(), NotificationWindow::kMessage,
                                 plat::FD_READ | plat::FD_WRITE),
            0);
  plat::MSG msg;
  ASSERT_TRUE(vinet::test::PumpUntil([&] {
    return plat::PeekMessageW(&msg, nullptr, 0, 0, plat::PM_NOREMOVE) != 0;
  }));
  ASSERT_TRUE(window.received().empty());
  ASSERT_EQ(plat::WSACleanup(), 0);
  PumpFor(30);
  EXPECT_TRUE(window.received().empty()) << "a notification of a socket the clean-up closed";
}

TEST(SocketNamesTest, InetAddrTakesTheBsdForms) {
  const std::uint32_t loop = plat::htonl(0x7f000001);
  const struct {
    const char* text;
    std::uint32_t expected;
  } cases[] = {
      {"127.0.0.1", loop},      {"127.1", loop},          {"127.0.1", loop},
      {"0x7f.0.0.1", loop},     {"0177.0.0.1", loop},     {"1.2.3.4 junk", plat::htonl(0x01020304)},
      {"0.0.0.0", 0},           {"", plat::INADDR_NONE},  {"1.2.3.4x", plat::INADDR_NONE},
      {"1.2.3.4.5", plat::INADDR_NONE}, {"127.0.0.256", plat::INADDR_NONE},
      {"08.0.0.1", plat::INADDR_NONE},  {"localhost", plat::INADDR_NONE},
      {"255.255.255.255", plat::INADDR_NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::inet_addr(c.text), c.expected) << c.text;
  EXPECT_EQ(plat::inet_addr(nullptr), plat::INADDR_NONE);
  plat::in_addr a{loop};
  EXPECT_STREQ(plat::inet_ntoa(a), "127.0.0.1");
}

TEST_F(SocketTest, HostLookups) {
  plat::hostent* h = plat::gethostbyname("localhost");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "localhost");
  EXPECT_EQ(h->h_addrtype, plat::AF_INET);
  EXPECT_EQ(h->h_length, 4);
  std::uint32_t first;
  std::memcpy(&first, h->h_addr_list[0], 4);
  EXPECT_EQ(first, plat::inet_addr("127.0.0.1"));

  h = plat::gethostbyname("10.1.2.3");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "10.1.2.3");
  EXPECT_NE(plat::gethostbyname(""), nullptr) << "the local host";
  EXPECT_EQ(plat::gethostbyname("no-such-host.invalid"), nullptr);
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAHOST_NOT_FOUND);

  const std::uint32_t loop = plat::inet_addr("127.0.0.1");
  h = plat::gethostbyaddr(reinterpret_cast<const char*>(&loop), 4, plat::AF_INET);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "localhost");
  EXPECT_EQ(plat::gethostbyaddr(reinterpret_cast<const char*>(&loop), 4, 23), nullptr);
}

}  // namespace
