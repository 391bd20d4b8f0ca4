// The life of connections under pressure: descriptors running out, closes and opens
// from callbacks and other threads, and many connections at once. Meant to run under
// the sanitizers too.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "core/library_fixture.h"
#include "core/registry.h"

namespace vinet::test {
namespace {

using ConnectionLifeTest = LibraryTest;

#if !defined(_WIN32)
// Uses up every descriptor the process may open (under a lowered limit), until
// Release or the end of the scope.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    if (lower.rlim_cur > 1024) lower.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &lower);
    for (int i = 0; i < 4096; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~DescriptorsUsedUp() { Release(); }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// A request that waits while no descriptor is left neither makes the listener post
// connection requests without end (each accept failing at once, the pump never done)
// nor is lost: it is accepted once a closed connection gives a descriptor back.
TEST_F(ConnectionLifeTest, AListenerOutOfDescriptorsWaitsForOneWithoutSpinning) {
  EventLog log, accepted, other;
  std::uint16_t port = 0;
  const VINET_SOCKET listener = Listen(&port, log);
  int requests = 0;
  std::vector<VINET_SOCKET> got;
  std::vector<std::int32_t> failures;
  log.onEvent = [&](const Event& e) {
    if (e.event != INET_EVENT_CONNECT_REQUEST) return;
    ++requests;
    VINET_SOCKET a = VINET_INVALID_SOCKET;
    const std::int32_t r =
        V_InetAcceptConnect(listener, &a, &EventLog::Callback, accepted.userData());
    if (r == INET_SUCCESS)
      got.push_back(a);
    else
      failures.push_back(r);
  };
  VINET_SOCKET managed = VINET_INVALID_SOCKET;
  std::unique_ptr<Peer> peer = AttachedPair(&managed, other);
  PumpFor(20);
  // Both wait in the backlog.
  const plat::SOCKET client = ConnectLoopback(port);
  const plat::SOCKET second = ConnectLoopback(port);
  {
    DescriptorsUsedUp usedUp;
    PumpUntil([] { return false; }, 300);
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(failures.empty()) << "the request was never reported";
    EXPECT_LE(requests, 3) << "the listener posted a request after every failed accept";
    // The library's own close gives a descriptor back: one request is taken, and the
    // other waits again.
    V_InetClose(managed, 0);
    EXPECT_TRUE(PumpUntil([&] { return !got.empty(); }, 3000)) << "the waiting request was lost";
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_LE(requests, 6);
    // Descriptors come free behind the library's back: an accept the application makes
    // of its own accord takes the second request, and the listener is watched again.
    usedUp.Release();
    VINET_SOCKET a = VINET_INVALID_SOCKET;
    EXPECT_EQ(V_InetAcceptConnect(listener, &a, &EventLog::Callback, accepted.userData()),
              INET_SUCCESS);
    const plat::SOCKET third = ConnectLoopback(port);
    EXPECT_TRUE(PumpUntil([&] { return got.size() == 2; }, 3000))
        << "a request after a successful accept was never reported";
    plat::closesocket(third);
  }
  EXPECT_EQ(got.size(), 2u);
  plat::closesocket(second);
  plat::closesocket(client);
}

// Descriptors that come free where the emulation cannot see it (the application's own
// close, another process ending a system-wide shortage) are found all the same: the
// waiting request is reported again after a while and accepted, with no accept or close
// of the library's own to wake the listener.
TEST_F(ConnectionLifeTest, AListenerOutOfDescriptorsHearsAgainWhenTheyComeFreeElsewhere) {
  EventLog log, accepted;
  std::uint16_t port = 0;
  const VINET_SOCKET listener = Listen(&port, log);
  int requests = 0;
  std::vector<VINET_SOCKET> got;
  log.onEvent = [&](const Event& e) {
    if (e.event != INET_EVENT_CONNECT_REQUEST) return;
    ++requests;
    VINET_SOCKET a = VINET_INVALID_SOCKET;
    if (V_InetAcceptConnect(listener, &a, &EventLog::Callback, accepted.userData()) == INET_SUCCESS)
      got.push_back(a);
  };
  PumpFor(20);
  const plat::SOCKET client = ConnectLoopback(port);
  {
    DescriptorsUsedUp usedUp;
    ASSERT_TRUE(PumpUntil([&] { return requests > 0; }, 3000));
    EXPECT_TRUE(got.empty());
  }
  EXPECT_TRUE(PumpUntil([&] { return !got.empty(); }, 5000)) << "the listener stayed deaf";
  EXPECT_LE(requests, 30) << "retried without pause";
  for (VINET_SOCKET a : got) V_InetClose(a, 0);
  plat::closesocket(client);
}
#endif

// A listener on 127.0.0.1 that never blocks, with room for a burst of connects.
plat::SOCKET QuietListener(std::uint16_t* port) {
  const plat::SOCKET s = ListenLoopback(port);
  plat::listen(s, 4096);  // a second listen only sets the backlog
  plat::ULONG on = 1;
  plat::ioctlsocket(s, plat::FIONBIO, &on);
  return s;
}
// Accepts and closes what waits.
void Drain(plat::SOCKET listener) {
  for (;;) {
    const plat::SOCKET a = plat::accept(listener, nullptr, nullptr);
    if (a == plat::INVALID_SOCKET) return;
    plat::closesocket(a);
  }
}

VINET_INET_CALLBACK world_callback = nullptr;

void VINET_CALL Ignore(VINET_SOCKET, std::int32_t, std::int32_t, void*, std::int32_t, void*) {}
void VINET_CALL IgnoreToo(VINET_SOCKET, std::int32_t, std::int32_t, void*, std::int32_t, void*) {}

#if !defined(_WIN32)
// Open descriptors of the process.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The socket layer stopped and started again while other threads open connections: a
// socket made as the last clean-up runs is closed with the rest or refused, never left
// open with nobody to close it.
TEST_F(ConnectionLifeTest, AShutDownWhileThreadsOpenLeavesNoDescriptorOpen) {
  const int before = OpenDescriptors();
  std::uint16_t port = 0;
  const plat::SOCKET listener = QuietListener(&port);  // closed by the first shut-down
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        VINET_SOCKET s = VINET_INVALID_SOCKET;
        if (V_InetConnect("127.0.0.1", port, &s, &Ignore, nullptr) == INET_SUCCESS) V_InetClose(s, 0);
      }
    });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    V_InetShutDown();  // the last one: the fixture's start-up
    if (std::chrono::steady_clock::now() > deadline) break;
    V_InetStartUp();
  }
  // Stopped while they still open: the last shut-down's sockets must all go.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ConnectionCount(), 0);
  const int after = OpenDescriptors();
  V_InetStartUp();
  EXPECT_NE(plat::closesocket(listener), 0);
  EXPECT_EQ(after, before) << "descriptors left open";
}
#endif

// Connections of one group opened on worker threads while another thread closes that
// group again and again, and beside them connections of a second group that nothing
// closes. A connect whose socket was closed under it must not go on with its number:
// the next socket made, one of the second group's, may have it by then, and would be
// connected elsewhere, re-registered, or have its Connection abandoned.
TEST_F(ConnectionLifeTest, AnOpenerClosedUnderItNeverTouchesTheSocketThatTakesItsNumber) {
  std::uint16_t portA = 0, portB = 0;
  const plat::SOCKET listenerA = QuietListener(&portA);
  const plat::SOCKET listenerB = QuietListener(&portB);
  int groupA = 0, groupB = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0}, faults{0};
  std::atomic<std::int32_t> lastFault{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        VINET_SOCKET s = VINET_INVALID_SOCKET;
        V_InetConnect("localhost", portA, &s, &Ignore, &groupA);
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        VINET_SOCKET s = VINET_INVALID_SOCKET;
        const std::int32_t r = V_InetConnect("127.0.0.1", portB, &s, &IgnoreToo, &groupB);
        VINET_INET_CALLBACK callback = nullptr;
        void* userData = nullptr;
        if (r != INET_SUCCESS) {
          lastFault = r;
          ++faults;
        } else if (V_InetGetCallback(s, &callback, &userData) != INET_SUCCESS ||
                   callback != &IgnoreToo || userData != &groupB) {
          lastFault = 1;
          ++faults;
        }
        ++opened;
        if (r == INET_SUCCESS) V_InetClose(s, 0);
      }
    });
  threads.emplace_back([&] {
    while (!stop) V_InetCloseSockets(&Ignore, &groupA, 0);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline && faults == 0) {
    // Not dispatched: the peers' closes would end the second group's connections.
    Drain(listenerA);
    Drain(listenerB);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (auto& t : threads) t.join();
  V_InetCloseSockets(&Ignore, &groupA, 0);
  V_InetCloseSockets(&IgnoreToo, &groupB, 0);
  plat::closesocket(listenerA);
  plat::closesocket(listenerB);
  EXPECT_EQ(faults.load(), 0) << "of " << opened << " connects, the last fault " << lastFault;
  EXPECT_GT(opened.load(), 0);
}

// Callbacks on the dispatching thread that end connections (their own, hard or
// graceful, or another's), open new ones and close whole groups, while threads send on
// every connection and another closes groups too: no event reaches a connection on the dispatching thread after its
// close was reported, and at the end nothing is left registered or allocated.
TEST_F(ConnectionLifeTest, CallbacksEndAndOpenConnectionsWhileOtherThreadsSend) {
  struct End {
    VINET_SOCKET socket = VINET_INVALID_SOCKET;
    bool closed = false;  // INET_EVENT_CLOSE reported (dispatching thread only)
  };
  struct World {
    std::vector<std::unique_ptr<End>> ends;  // kept to the end: their addresses are user data
    std::vector<std::atomic<VINET_SOCKET>> live = std::vector<std::atomic<VINET_SOCKET>>(64);
    std::uint16_t port = 0;
    VINET_SOCKET listener = VINET_INVALID_SOCKET;
    unsigned seed = 12345;
    int lateEvents = 0, opened = 0, closes = 0;
    unsigned Next() { return seed = seed * 1103515245u + 12345u; }
    void Publish(VINET_SOCKET s) { live[Next() % live.size()] = s; }
  } w;
  static World* world;
  world = &w;
  const VINET_INET_CALLBACK onEvent = [](VINET_SOCKET s, std::int32_t event, std::int32_t,
                                         void*, std::int32_t, void* userData) {
    World& all = *world;
    if (!userData) {  // the listener
      if (event != INET_EVENT_CONNECT_REQUEST) return;
      all.ends.push_back(std::make_unique<End>());
      End* e = all.ends.back().get();
      if (V_InetAcceptConnect(s, &e->socket, world_callback, e) == INET_SUCCESS) all.Publish(e->socket);
      return;
    }
    auto* e = static_cast<End*>(userData);
    if (event == INET_EVENT_DATA_SENT || event == INET_EVENT_DATA_QUEUED) return;  // any thread
    if (e->closed) ++all.lateEvents;
    if (event == INET_EVENT_CLOSE) {
      e->closed = true;
      ++all.closes;
    } else if (event != INET_EVENT_USER1 && event != INET_EVENT_CONNECT) {
      return;
    }
    // A close is answered with a new connection, which may take the closed number.
    switch (event == INET_EVENT_CLOSE ? 3 : all.Next() % 16) {
      case 0: V_InetClose(s, 0); break;
      case 1: V_InetClose(s, 1); break;
      case 2: {
        const VINET_SOCKET other = all.live[all.Next() % all.live.size()].load();
        if (other != VINET_INVALID_SOCKET) V_InetClose(other, all.Next() % 2);
        break;
      }
      case 3:
        if (all.opened < 400) {
          ++all.opened;
          all.ends.push_back(std::make_unique<End>());
          End* n = all.ends.back().get();
          if (V_InetConnect("127.0.0.1", all.port, &n->socket, world_callback, n) == INET_SUCCESS)
            all.Publish(n->socket);
        }
        break;
      case 4:
        if (all.Next() % 8 == 0) V_InetCloseSockets(world_callback, e, 0);
        break;
      default: break;
    }
  };
  world_callback = onEvent;
  ASSERT_EQ(V_InetServerInit(0, &w.listener, onEvent, nullptr), INET_SUCCESS);
  plat::sockaddr_in a{};
  int length = sizeof a;
  plat::getsockname(w.listener, reinterpret_cast<plat::sockaddr*>(&a), &length);
  w.port = plat::ntohs(a.sin_port);
  for (auto& l : w.live) l = VINET_INVALID_SOCKET;
  for (int i = 0; i < 16; ++i) {
    w.ends.push_back(std::make_unique<End>());
    End* n = w.ends.back().get();
    ++w.opened;
    ASSERT_EQ(V_InetConnect("127.0.0.1", w.port, &n->socket, onEvent, n), INET_SUCCESS);
    w.Publish(n->socket);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([&, t] {
      const std::string bytes(100 + 300 * t, 'x');
      for (unsigned i = t; !stop; ++i) {
        std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
        V_InetSendRawData(w.live[i % w.live.size()].load(), bytes.data(), &n);
      }
    });
  senders.emplace_back([&] {
    for (unsigned i = 0; !stop; ++i) {
      const VINET_SOCKET s = w.live[(i * 7) % w.live.size()].load();
      VINET_INET_CALLBACK cb = nullptr;
      void* ud = nullptr;
      if (V_InetGetCallback(s, &cb, &ud) == INET_SUCCESS) V_InetCloseSockets(cb, ud, i % 2);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  PumpUntil([] { return false; }, 2000);
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(w.lateEvents, 0) << "events after the close was reported";
  EXPECT_GT(w.closes, 0);
  for (auto& e : w.ends) V_InetClose(e->socket, 0);
  V_InetClose(w.listener, 0);
  PumpFor(50);
  EXPECT_EQ(ConnectionCount(), 0);
  std::printf("%d opened, %d closes reported\n", w.opened, w.closes);
}

}  // namespace
}  // namespace vinet::test
