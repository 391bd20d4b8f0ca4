// Nested dispatch: a callback that pumps messages. Reads and closes that arrive in the
// nested activations wait for the outermost one; other notifications are handled at
// once. The notifications are posted to the event window as Windows Sockets posts them,
// so their order is the test's.
#include "core/library_fixture.h"
#include "core/registry.h"
#include "transport/send_queue.h"

namespace vinet::test {
namespace {

class DispatchTest : public LibraryTest {
 protected:
  // A managed connection with `text` waiting unread in its socket: with automatic
  // processing off the read notification only reports it, and since nothing is read no
  // further read notification comes. Then processing is switched on again.
  void SetUpWaitingData(const std::string& text) {
    peer_ = AttachedPair(&managed_, log_);
    ASSERT_EQ(V_InetAutoProcess(managed_, 0), INET_SUCCESS);
    peer_->Send(text);
    ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_AVAILABLE));
    EXPECT_EQ(log_.Last(INET_EVENT_DATA_AVAILABLE)->value, static_cast<int>(text.size()));
    ASSERT_EQ(V_InetAutoProcess(managed_, 1), INET_SUCCESS);
    log_.events.clear();
  }

  // Runs `nested` inside the callback of a connect notification, then pumps until a
  // marker posted behind the notifications it posted has been dispatched.
  void InsideCallback(const std::function<void()>& nested) {
    NotificationWindow marker;
    bool ran = false;
    log_.onEvent = [&](const Event& e) {
      if (ran || e.event != INET_EVENT_CONNECT) return;
      ran = true;
      nested();
      plat::PostMessageW(marker.hwnd(), NotificationWindow::kMessage, 0, 0);
      EXPECT_TRUE(PumpUntil([&] { return !marker.received().empty(); }));
      eventsInside_ = log_.events;
    };
    PostNotification(managed_, plat::FD_CONNECT);
    ASSERT_TRUE(PumpUntil([&] { return ran; }));
    log_.onEvent = nullptr;
  }

  EventLog log_;
  VINET_SOCKET managed_ = 0;
  std::unique_ptr<Peer> peer_;
  std::vector<Event> eventsInside_;
};

TEST_F(DispatchTest, DeferredReadsAreHandledAsOneWithTheLastStatus) {
  SetUpWaitingData("waiting");
  InsideCallback([&] {
    PostNotification(managed_, plat::FD_READ, plat::WSAENETDOWN);
    PostNotification(managed_, plat::FD_READ, plat::WSAECONNRESET);
    PostNotification(managed_, plat::FD_CONNECT, plat::WSAETIMEDOUT);  // handled at once
  });
  // Inside: the outer connect event and the nested one, no read.
  ASSERT_EQ(eventsInside_.size(), 2u);
  EXPECT_EQ(eventsInside_[1].event, INET_EVENT_CONNECT);
  EXPECT_EQ(eventsInside_[1].status, INET_ERR_TIMED_OUT);
  // After the callback, before the outermost activation returned: one read.
  ASSERT_EQ(log_.Count(INET_EVENT_USER1), 1);
  EXPECT_EQ(log_.Last(INET_EVENT_USER1)->status, INET_ERR_CONNECTION_RESET);
  EXPECT_EQ(log_.UnframedBytes(), "waiting");
}

TEST_F(DispatchTest, ADeferredCloseWinsOverDeferredReads) {
  SetUpWaitingData("dropped");
  InsideCallback([&] {
    PostNotification(managed_, plat::FD_READ);
    PostNotification(managed_, plat::FD_CLOSE, plat::WSAENETDOWN);
    PostNotification(managed_, plat::FD_READ);
  });
  EXPECT_EQ(eventsInside_.size(), 1u);
  EXPECT_EQ(log_.Count(INET_EVENT_USER1), 0);
  ASSERT_EQ(log_.Count(INET_EVENT_CLOSE), 1);
  EXPECT_EQ(log_.Last(INET_EVENT_CLOSE)->status, INET_ERR_NETWORK_DOWN);
  EXPECT_FALSE(FindConnection(managed_));
  EXPECT_TRUE(peer_->WaitForClose());
}

TEST_F(DispatchTest, CloseAndDetachAskedForInsideWaitForTheOutermostActivation) {
  SetUpWaitingData("unread");
  InsideCallback([&] {
    EXPECT_EQ(V_InetDetachFromSocket(managed_, 0, nullptr), INET_SUCCESS);
    EXPECT_TRUE(FindConnection(managed_)) << "the dispatch still uses it";
    PostNotification(managed_, plat::FD_READ);
    PostNotification(managed_, plat::FD_CLOSE);  // after a detach: the socket is the application's
  });
  EXPECT_FALSE(FindConnection(managed_));
  EXPECT_EQ(log_.Count(INET_EVENT_CLOSE), 0);
  EXPECT_EQ(log_.Count(INET_EVENT_USER1), 0);
  char buffer[16];
  EXPECT_EQ(plat::recv(managed_, buffer, sizeof buffer, 0), 6) << "open, its data unread";
  plat::closesocket(managed_);
}

TEST_F(DispatchTest, AcceptAndWriteNotificationsAreHandledInNestedActivations) {
  SetUpWaitingData("x");
  plat::fault::SetSendBudget(managed_, 0);
  {
    ConnectionRef c = FindConnection(managed_);
    CriticalSectionLock send(c->sendLock);
    std::uint32_t n = 4;
    ASSERT_EQ(SendOrQueue(*c, "body", &n, PART_BODY, 0), INET_ERR_WOULD_BLOCK);
  }
  log_.events.clear();
  int32_t sizeInside = -2;
  InsideCallback([&] {
    PostNotification(managed_, plat::FD_ACCEPT, plat::WSAENOBUFS);
    plat::fault::SetSendBudget(managed_, -1);  // its write notification flushes the queue
    PostNotification(managed_, plat::FD_WRITE);
    NotificationWindow marker;
    plat::PostMessageW(marker.hwnd(), NotificationWindow::kMessage, 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return !marker.received().empty(); }));
    V_InetGetQueueSize(managed_, &sizeInside);
  });
  ASSERT_GE(eventsInside_.size(), 2u);
  EXPECT_EQ(eventsInside_[1].event, INET_EVENT_CONNECT_REQUEST);
  EXPECT_EQ(eventsInside_[1].status, INET_ERR_NO_BUFFERS);
  EXPECT_EQ(sizeInside, 0);
  EXPECT_TRUE(peer_->ReadAtLeast(4));
  EXPECT_EQ(peer_->received, "body");
}

}  // namespace
}  // namespace vinet::test
