// Closing connections: hard and graceful, from outside and from inside a callback, from
// the peer, and by group.
#include "core/library_fixture.h"
#include "core/registry.h"
#include "support/wine.h"
#include "transport/frame.h"
#include "transport/send_queue.h"
#include "transport/senders.h"

namespace vinet::test {
namespace {

using CloseTest = LibraryTest;

// With no callback running there is nothing to wait for: the socket is unregistered before
// V_InetClose returns, and the caller, who asked for the close, gets no INET_EVENT_CLOSE.
TEST_F(CloseTest, HardCloseOutsideDispatchClosesAtOnceWithoutEvent) {
  EventLog log;
  VINET_SOCKET managed = 0;
  auto peer = AttachedPair(&managed, log);
  EXPECT_EQ(V_InetClose(managed, 0), INET_SUCCESS);
  EXPECT_FALSE(FindConnection(managed));
  EXPECT_EQ(V_InetClose(managed, 0), INET_ERR_INVALID_PARAMETER) << "the socket is gone";
  EXPECT_TRUE(peer->WaitForClose());
  // Gives a notification that was already posted its chance to run, so that the count of 0 below
  // means something.
  PumpFor(0);
  EXPECT_EQ(log.Count(INET_EVENT_CLOSE), 0);
}

TEST_F(CloseTest, ThePeersCloseEndsTheConnectionWithItsStatus) {
  struct Case {
    bool reset;
    std::int32_t status;
  };
  for (const Case& k : {Case{false, INET_SUCCESS}, Case{true, INET_ERR_CONNECTION_RESET}}) {
    SCOPED_TRACE(k.reset ? "reset" : "graceful");
    // The graceful case has run by then.
    if (k.reset && UnderWine())
      GTEST_SKIP() << "Wine posts a reset's FD_CLOSE with error 0; Windows gives WSAECONNRESET "
                      "(learn.microsoft.com/en-us/windows/win32/api/winsock2/nf-winsock2-wsaasyncselect)";
    EventLog log;
    VINET_SOCKET managed = 0;
    auto peer = AttachedPair(&managed, log);
    // Checked inside the callback: the Connection is already gone.
    bool goneInCallback = false;
    log.onEvent = [&](const Event& e) {
      if (e.event == INET_EVENT_CLOSE) goneInCallback = !FindConnection(e.socket);
    };
    if (k.reset)
      peer->Reset();
    else
      peer->Close();
    ASSERT_TRUE(log.WaitFor(INET_EVENT_CLOSE));
    EXPECT_EQ(log.Last(INET_EVENT_CLOSE)->status, k.status);
    EXPECT_EQ(log.Last(INET_EVENT_CLOSE)->socket, managed);
    EXPECT_TRUE(goneInCallback);
    EXPECT_EQ(V_InetSetCallback(managed, nullptr, nullptr), INET_ERR_INVALID_PARAMETER);
  }
}

TEST_F(CloseTest, GracefulCloseSendsWhatIsQueuedThenWaitsForThePeer) {
  EventLog log;
  VINET_SOCKET managed = 0;
  auto peer = AttachedPair(&managed, log);
  // A budget of 0 makes sends block, which forces the data into the queue; -1 further down lifts
  // the limit again.
  plat::fault::SetSendBudget(managed, 0);
  {
    // The inner scope releases the send lock and the reference before V_InetClose is called.
    ConnectionRef c = FindConnection(managed);
    CriticalSectionLock send(c->sendLock);
    std::uint32_t n = 7;
    ASSERT_EQ(SendOrQueue(*c, "pending", &n, PART_BODY | PART_LAST, 7), INET_ERR_WOULD_BLOCK);
  }
  EXPECT_EQ(V_InetClose(managed, 1), INET_SUCCESS);
  // Success only means the close was accepted; the Connection has to outlive the call to flush its
  // queue.
  EXPECT_TRUE(FindConnection(managed));
  plat::fault::SetSendBudget(managed, -1);

  // The data goes out, then the sending side is shut down; the Connection stays.
  ASSERT_TRUE(peer->WaitForClose());
  EXPECT_EQ(peer->received, "pending");
  EXPECT_EQ(log.Count(INET_EVENT_DATA_SENT), 1);
  EXPECT_TRUE(FindConnection(managed));
  EXPECT_EQ(log.Count(INET_EVENT_CLOSE), 0);

  // Only the peer's own close completes a graceful one and brings the event.
  peer->Close();
  ASSERT_TRUE(log.WaitFor(INET_EVENT_CLOSE));
  EXPECT_EQ(log.Last(INET_EVENT_CLOSE)->status, INET_SUCCESS);
  EXPECT_FALSE(FindConnection(managed));
}

TEST_F(CloseTest, GracefulCloseWithNothingQueuedShutsDownAtOnce) {
  EventLog log;
  VINET_SOCKET managed = 0;
  auto peer = AttachedPair(&managed, log);
  EXPECT_EQ(V_InetClose(managed, 1), INET_SUCCESS);
  ASSERT_TRUE(peer->WaitForClose());
  EXPECT_TRUE(FindConnection(managed));
  peer->Close();
  ASSERT_TRUE(log.WaitFor(INET_EVENT_CLOSE));
  EXPECT_FALSE(FindConnection(managed));
}

// A listener has no peer to shut down towards, so the graceful request falls back to a hard close:
// the socket is gone on return and no event is reported.
TEST_F(CloseTest, AGracefulCloseThatCannotShutDownEndsAsAHardClose) {
  EventLog log;
  std::uint16_t port = 0;
  const VINET_SOCKET listener = Listen(&port, log);
  EXPECT_EQ(V_InetClose(listener, 1), INET_SUCCESS);
  EXPECT_FALSE(FindConnection(listener));
  EXPECT_EQ(log.Count(INET_EVENT_CLOSE), 0);
}

// Inside a callback the close is put off: V_InetClose returns success, the Connection can still be
// found, and INET_EVENT_CLOSE follows as the last event once the callback has returned.
TEST_F(CloseTest, AHardCloseInsideACallbackEndsAfterItWithStatusZero) {
  EventLog log;
  VINET_SOCKET managed = 0;
  auto peer = AttachedPair(&managed, log);
  bool stillThereAfterClose = false;
  log.onEvent = [&](const Event& e) {
    if (e.event != INET_EVENT_USER1) return;
    EXPECT_EQ(V_InetClose(e.socket, 0), INET_SUCCESS);
    stillThereAfterClose = static_cast<bool>(FindConnection(e.socket));
    EXPECT_EQ(log.Count(INET_EVENT_CLOSE), 0);
  };
  // Unframed bytes arrive as INET_EVENT_USER1, the event the callback waits for.
  peer->Send("bye");
  ASSERT_TRUE(log.WaitFor(INET_EVENT_CLOSE));
  EXPECT_TRUE(stillThereAfterClose);
  EXPECT_EQ(log.Last(INET_EVENT_CLOSE)->status, 0);
  EXPECT_EQ(log.events.back().event, INET_EVENT_CLOSE);
  EXPECT_FALSE(FindConnection(managed));
  EXPECT_TRUE(peer->WaitForClose());
}

// A whole frame as it travels: header, body, footer. The type also indexes the footer table, and
// the header is copied by size because it may contain zero bytes.
std::string FrameBytes(int type, const std::string& body) {
  char header[kHeaderSize];
  BuildHeader(type, static_cast<std::uint32_t>(body.size()), header);
  return std::string(header, sizeof header) + body + FooterTagTable[type];
}

TEST_F(CloseTest, NothingHeldIsDeliveredAfterAHardCloseInsideACallback) {
  // Frames and unframed bytes taken in the same read as the event whose callback closes;
  // when instead the peer's close arrives while a callback pumps, they are still its data.
  const std::string bytes = FrameBytes(INET_TYPE_USER2, "one") + "loose" +
                            FrameBytes(INET_TYPE_USER3, "two") + FrameBytes(INET_TYPE_USER2, "three") +
                            FrameBytes(INET_TYPE_USER4, "cut").substr(0, 40);
  using Events = std::vector<std::int32_t>;
  // What the bytes yield when nothing is dropped: "one" gives a start and USER2, "loose" gives
  // USER1, "two" a start and USER3, "three" a start and USER2, and the cut frame a start and
  // progress but no USER4.
  const Events all = {INET_EVENT_RECEIVE_START, INET_EVENT_USER2, INET_EVENT_USER1,
                      INET_EVENT_RECEIVE_START, INET_EVENT_USER3, INET_EVENT_RECEIVE_START,
                      INET_EVENT_USER2, INET_EVENT_RECEIVE_START, INET_EVENT_RECEIVE_PROGRESS};
  struct Case {
    const char* name;
    std::int32_t closeOn;  // the first event of this code closes
    bool peerCloses;       // or the peer closes while that callback pumps
    Events expected;
  };
  const Case cases[] = {
      {"closed on a frame", INET_EVENT_USER2, false, {INET_EVENT_RECEIVE_START, INET_EVENT_USER2}},
      {"closed on unframed bytes", INET_EVENT_USER1, false,
       {INET_EVENT_RECEIVE_START, INET_EVENT_USER2, INET_EVENT_USER1}},
      {"closed on a frame's start", INET_EVENT_RECEIVE_START, false, {INET_EVENT_RECEIVE_START}},
      {"the peer closes meanwhile", INET_EVENT_USER2, true, all},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EventLog log;
    VINET_SOCKET managed = 0;
    auto peer = AttachedPair(&managed, log);
    // Everything waits in the socket first, so one read takes it all.
    ASSERT_EQ(V_InetAutoProcess(managed, 0), INET_SUCCESS);
    peer->Send(bytes);
    ASSERT_TRUE(PumpUntil([&] {
      plat::ULONG waiting = 0;
      plat::ioctlsocket(managed, plat::FIONREAD, &waiting);
      return waiting == bytes.size();
    }));
    ASSERT_EQ(V_InetAutoProcess(managed, 1), INET_SUCCESS);
    // Drops events from setting up the connection, so that the comparison covers this read alone.
    log.events.clear();
    log.onEvent = [&](const Event& e) {
      // The event is already in the log when this runs, so a count of 1 means the first of its
      // code. USER2 occurs twice in the bytes, and only "one" may trigger the close.
      if (e.event != k.closeOn || log.Count(k.closeOn) != 1) return;
      if (!k.peerCloses) {
        EXPECT_EQ(V_InetClose(e.socket, 0), INET_SUCCESS);
      } else {
        peer->Close();
        // Pumping here lets the peer's close arrive while this callback is still on the stack and
        // later frames are still held.
        PumpFor(50);
      }
    };
    // Posted by hand, so the read does not depend on switching automatic processing back on to
    // raise one.
    PostNotification(managed, plat::FD_READ);
    ASSERT_TRUE(log.WaitFor(INET_EVENT_CLOSE));
    // The close event is left out here because its place at the very end is checked separately.
    Events seen;
    for (const Event& e : log.events)
      if (e.event != INET_EVENT_CLOSE) seen.push_back(e.event);
    EXPECT_EQ(seen, k.expected);
    EXPECT_EQ(log.events.back().event, INET_EVENT_CLOSE);
    EXPECT_FALSE(FindConnection(managed));
  }
}

// Three frames are queued and the first one's sent event closes the connection. The other two must
// vanish: no second sent event, and no queued event with an error status.
TEST_F(CloseTest, AHardCloseFromASentEventDropsTheRestOfTheQueueWithoutEvents) {
  EventLog log;
  VINET_SOCKET managed = 0;
  auto peer = AttachedPair(&managed, log);
  plat::fault::SetSendBudget(managed, 0);
  for (int i = 0; i < 3; ++i) {
    std::uint32_t length = 5;
    // Queuing is a success at this level, whereas SendOrQueue reported the same situation as
    // INET_ERR_WOULD_BLOCK.
    ASSERT_EQ(V_InetSendData(managed, "frame", &length, INET_TYPE_USER2), INET_SUCCESS);
  }
  log.onEvent = [&](const Event& e) {
    if (e.event == INET_EVENT_DATA_SENT && log.Count(INET_EVENT_DATA_SENT) == 1) {
      EXPECT_EQ(V_InetClose(e.socket, 0), INET_SUCCESS);
    }
  };
  plat::fault::SetSendBudget(managed, -1);  // the flush of the write notification goes on
  ASSERT_TRUE(log.WaitFor(INET_EVENT_CLOSE));
  EXPECT_EQ(log.Count(INET_EVENT_DATA_SENT), 1);
  for (const Event& e : log.events)
    EXPECT_TRUE(e.event != INET_EVENT_DATA_QUEUED || e.status == INET_SUCCESS)
        << "a run the close dropped reported as failed: " << e.status;
  EXPECT_EQ(log.Last(INET_EVENT_CLOSE)->status, 0);
  EXPECT_FALSE(FindConnection(managed));
}

// Only its address is used, as a callback that differs from EventLog::Callback.
void VINET_CALL OtherCallback(VINET_SOCKET, int32_t, int32_t, void*, int32_t, void*) {}

// A group is the exact pair of callback and user data; sharing one half is not enough. The
// variables a and b serve only as two distinct addresses.
TEST_F(CloseTest, CloseSocketsPicksExactlyItsGroup) {
  int a = 0, b = 0;
  struct Member {
    VINET_INET_CALLBACK callback;
    void* userData;
  };
  const Member members[] = {
      {&EventLog::Callback, &a}, {&EventLog::Callback, &b}, {&OtherCallback, &a},
      {nullptr, nullptr},        {&EventLog::Callback, &a}, {&OtherCallback, nullptr}};
  std::vector<VINET_SOCKET> sockets;
  for (const Member& m : members) {
    // Unconnected sockets: the shutdown fails, so every close here is hard.
    const plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    ASSERT_EQ(V_InetAttachToSocket(nullptr, s, m.callback, m.userData), INET_SUCCESS);
    sockets.push_back(s);
  }
  // One flag per socket, in the order of members, true while it is still registered.
  auto registered = [&] {
    std::vector<bool> r;
    for (VINET_SOCKET s : sockets) r.push_back(static_cast<bool>(FindConnection(s)));
    return r;
  };
  // Members 0 and 4 hold this pair. Member 1 differs in user data and member 2 in callback, so
  // both stay.
  EXPECT_EQ(V_InetCloseSockets(&EventLog::Callback, &a, 1), INET_SUCCESS);
  EXPECT_EQ(registered(), (std::vector<bool>{false, true, true, true, false, true}));
  // A null pair is no wildcard: it matches only member 3, which was attached with nulls.
  EXPECT_EQ(V_InetCloseSockets(nullptr, nullptr, 0), INET_SUCCESS);
  EXPECT_EQ(registered(), (std::vector<bool>{false, true, true, false, false, true}));
  EXPECT_EQ(V_InetCloseSockets(&OtherCallback, &b, 0), INET_SUCCESS);  // nobody
  EXPECT_EQ(registered(), (std::vector<bool>{false, true, true, false, false, true}));
  // Replacing the pair moves a Connection into another group.
  ASSERT_EQ(V_InetSetCallback(sockets[1], &OtherCallback, nullptr), INET_SUCCESS);
  // Member 1 now shares its pair with member 5, so both go, and member 2 is left because its user
  // data is &a.
  EXPECT_EQ(V_InetCloseSockets(&OtherCallback, nullptr, 0), INET_SUCCESS);
  EXPECT_EQ(registered(), (std::vector<bool>{false, false, true, false, false, false}));
}

}  // namespace
}  // namespace vinet::test
