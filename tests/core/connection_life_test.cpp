// The life of connections under pressure: descriptors running out, closes and opens
// from callbacks and other threads, and many connections at once. Meant to run under
// the sanitizers too.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#if !defined(_WIN32)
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
  const plat::SOCKET client = ConnectLoopback(port);  // waits in the backlog
  {
    DescriptorsUsedUp usedUp;
    PumpUntil([] { return false; }, 300);
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(failures.empty()) << "the request was never reported";
    EXPECT_LE(requests, 3) << "the listener posted a request after every failed accept";
    // The library's own close gives a descriptor back.
    V_InetClose(managed, 0);
    EXPECT_TRUE(PumpUntil([&] { return !got.empty(); }, 3000)) << "the waiting request was lost";
  }
  EXPECT_EQ(got.size(), 1u);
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

void VINET_CALL Ignore(VINET_SOCKET, std::int32_t, std::int32_t, void*, std::int32_t, void*) {}
void VINET_CALL IgnoreToo(VINET_SOCKET, std::int32_t, std::int32_t, void*, std::int32_t, void*) {}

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

}  // namespace
}  // namespace vinet::test
