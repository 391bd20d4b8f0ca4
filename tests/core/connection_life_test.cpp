// The life of connections under pressure: descriptors running out, closes and opens
// from callbacks and other threads, and many connections at once. Meant to run under
// the sanitizers too.
#include <atomic>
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

}  // namespace
}  // namespace vinet::test
