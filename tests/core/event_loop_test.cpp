// The event loop for applications: dispatching, waiting with a timeout, and the
// descriptor for other event loops.
#include "core/library_fixture.h"

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace vinet::test {
namespace {

using EventLoopTest = LibraryTest;

TEST_F(EventLoopTest, DispatchesWhatArrivesAndTimesOutOtherwise) {
  EXPECT_EQ(V_InetProcessEvents(0), 0);
  EXPECT_EQ(V_InetProcessEvents(20), 0);

  EventLog log;
  VINET_SOCKET managed = 0;
  auto peer = AttachedPair(&managed, log);
  peer->Send("ping");
  const int descriptor = V_InetGetEventDescriptor();
#if !defined(_WIN32)
  ASSERT_GE(descriptor, 0);
  pollfd p{descriptor, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "readable while work is pending";
#else
  (void)descriptor;
#endif
  // One call may return before the whole text has come through, so the loop repeats until the log
  // holds it; the limit of 100 calls keeps a failure from hanging the test.
  for (int i = 0; i < 100 && log.UnframedBytes() != "ping"; ++i) V_InetProcessEvents(5000);
  EXPECT_EQ(log.UnframedBytes(), "ping");

  // Nested: a callback may run the loop itself.
  int nestedDispatched = -1;
  log.onEvent = [&](const Event& e) {
    if (e.event == INET_EVENT_USER1 && nestedDispatched < 0) {
      peer->Send("more");
      // Leaving -1 before the nested loop starts closes this branch to the read event for "more",
      // which arrives inside it; the loop then ends at the first call that dispatches something.
      nestedDispatched = 0;
      for (int i = 0; i < 100 && nestedDispatched == 0; ++i) nestedDispatched = V_InetProcessEvents(5000);
    }
  };
  peer->Send("again");
  // 13 is "ping" (4) plus "again" (5) plus "more" (4).
  for (int i = 0; i < 100 && log.UnframedBytes().size() < 13; ++i) V_InetProcessEvents(5000);
  EXPECT_GT(nestedDispatched, 0);
  EXPECT_EQ(log.UnframedBytes(), "pingagainmore");
}

TEST_F(EventLoopTest, LeavesAQuitMessageForTheApplication) {
  plat::PostQuitMessage(3);
  EXPECT_EQ(V_InetProcessEvents(0), 0);
  plat::MSG message{};
  // Taking the message out also keeps it from reaching tests that follow on this thread.
  ASSERT_TRUE(plat::PeekMessageW(&message, nullptr, 0, 0, plat::PM_REMOVE));
  EXPECT_EQ(message.message, plat::WM_QUIT);
  EXPECT_EQ(message.wParam, 3u);
}

}  // namespace
}  // namespace vinet::test
