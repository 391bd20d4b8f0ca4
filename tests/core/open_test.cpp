// Opening connections over loopback: connect and its outcome, listen, accept with the
// greeting, attach and detach.
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "core/library_fixture.h"
#include "core/registry.h"
#include "transport/frame.h"
#include "transport/send_queue.h"
#if !defined(_WIN32)
#include "support/native_socket.h"
#endif

namespace vinet::test {
namespace {

using OpenTest = LibraryTest;

TEST_F(OpenTest, ClientConnectsAndServerAcceptsAndGreets) {
  EventLog serverLog, clientLog, acceptedLog;
  std::uint16_t port = 0;
  const VINET_SOCKET listener = Listen(&port, serverLog);

  VINET_SOCKET client = VINET_INVALID_SOCKET;
  ASSERT_EQ(V_InetConnect("127.0.0.1", port, &client, &EventLog::Callback, clientLog.userData()),
            INET_SUCCESS);
  ASSERT_TRUE(clientLog.WaitFor(INET_EVENT_CONNECT));
  EXPECT_EQ(clientLog.Last(INET_EVENT_CONNECT)->status, INET_SUCCESS);
  EXPECT_EQ(clientLog.Last(INET_EVENT_CONNECT)->socket, client);

  ASSERT_TRUE(serverLog.WaitFor(INET_EVENT_CONNECT_REQUEST));
  EXPECT_EQ(serverLog.Last(INET_EVENT_CONNECT_REQUEST)->status, INET_SUCCESS);
  VINET_SOCKET accepted = VINET_INVALID_SOCKET;
  ASSERT_EQ(V_InetAcceptConnect(listener, &accepted, &EventLog::Callback, acceptedLog.userData()),
            INET_SUCCESS);
  EXPECT_NE(accepted, VINET_INVALID_SOCKET);
  // The single waiting connection was taken just above, so the queue is empty again.
  EXPECT_EQ(V_InetAcceptConnect(listener, &accepted, nullptr, nullptr),
            INET_ERR_NO_PENDING_CONNECTION);

  // The client's first bytes are the greeting, unframed, ahead of what follows.
  {
    // The block lets go of the lock and the reference before the pump runs.
    ConnectionRef c = FindConnection(accepted);
    ASSERT_TRUE(c);
    CriticalSectionLock send(c->sendLock);
    std::uint32_t n = 5;
    EXPECT_EQ(SendOrQueue(*c, "after", &n, PART_BODY, 0), INET_SUCCESS);
  }
  const std::string greeting(reinterpret_cast<const char*>(kServerGreeting.bytes), kGreetingSize);
  // A stream may arrive in pieces, so the wait is for the total: the greeting and the five bytes
  // of "after".
  ASSERT_TRUE(PumpUntil([&] { return clientLog.UnframedBytes().size() >= kGreetingSize + 5; }));
  EXPECT_EQ(clientLog.UnframedBytes(), greeting + "after");
  // The length 4 is needed: built from the literal alone, the string would end at the first NUL,
  // after "V".
  EXPECT_EQ(greeting.substr(0, 4), std::string("V\0O\0", 4));
  EXPECT_TRUE(acceptedLog.events.empty()) << "the greeting raises no event";
  // Frames go out as several runs: Nagle's algorithm must not hold them back.
  for (VINET_SOCKET s : {client, accepted}) {
    int noDelay = 0;
    int length = sizeof noDelay;
    ASSERT_EQ(plat::getsockopt(s, plat::IPPROTO_TCP, plat::TCP_NODELAY,
                               reinterpret_cast<char*>(&noDelay), &length),
              0);
    EXPECT_NE(noDelay, 0);
  }
  // The listener, the client and the accepted connection.
  EXPECT_EQ(ConnectionCount(), 3);
}

TEST_F(OpenTest, ARefusedConnectReportsItAndKeepsTheConnectionUntilClosed) {
  EventLog log;
  VINET_SOCKET s = VINET_INVALID_SOCKET;
  // Success here means only that the attempt has started; the refusal comes later as the status of
  // the connect event.
  ASSERT_EQ(V_InetConnect("127.0.0.1", UnusedPort(), &s, &EventLog::Callback, log.userData()),
            INET_SUCCESS);
  ASSERT_TRUE(log.WaitFor(INET_EVENT_CONNECT));
  EXPECT_EQ(log.Last(INET_EVENT_CONNECT)->status, INET_ERR_CONNECTION_REFUSED);
  // A failed connect does not remove the record, so the application still has to close it; that
  // close, being its own, raises no close event.
  EXPECT_TRUE(FindConnection(s));
  EXPECT_EQ(V_InetClose(s, 0), INET_SUCCESS);
  EXPECT_FALSE(FindConnection(s));
  EXPECT_EQ(log.Count(INET_EVENT_CLOSE), 0);
}

TEST_F(OpenTest, AnUnknownHostLeavesNothingBehind) {
  VINET_SOCKET s = VINET_INVALID_SOCKET;
  // The .invalid domain is reserved and never resolves, so the lookup fails wherever the test
  // runs.
  EXPECT_EQ(V_InetConnect("no-such-host.invalid", 80, &s, nullptr, nullptr),
            INET_ERR_HOST_NOT_FOUND);
  // The handle is written even though the call failed, which gives the check below a number to
  // try: closing it again must fail.
  EXPECT_NE(s, VINET_INVALID_SOCKET);
  EXPECT_EQ(ConnectionCount(), 0);
  EXPECT_EQ(plat::closesocket(s), plat::SOCKET_ERROR) << "the socket was closed";
}

TEST_F(OpenTest, ServerAndAcceptFailures) {
  EventLog log;
  std::uint16_t port = 0;
  const VINET_SOCKET listener = Listen(&port, log);
  VINET_SOCKET s = 1234;
  EXPECT_EQ(V_InetServerInit(port, &s, nullptr, nullptr), INET_ERR_SOCKET) << "port in use";
  EXPECT_EQ(s, 1234u) << "written only on success";

  const plat::SOCKET unbound = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  VINET_SOCKET accepted = 0;
  // This socket never listened, which is told apart from a listener with nobody waiting.
  EXPECT_EQ(V_InetAcceptConnect(unbound, &accepted, nullptr, nullptr), INET_ERR_NOT_LISTENING);
  EXPECT_EQ(V_InetAcceptConnect(listener, &accepted, nullptr, nullptr),
            INET_ERR_NO_PENDING_CONNECTION);
  EXPECT_EQ(V_InetAcceptConnect(4321, &accepted, nullptr, nullptr), INET_FAILURE) << "no socket";
  // The one left is the listener; none of the failed calls registered anything.
  EXPECT_EQ(ConnectionCount(), 1);
  plat::closesocket(unbound);
}

TEST_F(OpenTest, AttachWithoutOutParameterAndDetachAtOnce) {
  EventLog log;
  plat::SOCKET client = plat::INVALID_SOCKET, server = plat::INVALID_SOCKET;
  ConnectedPair(&client, &server);
  Peer peer(client);
  ASSERT_EQ(V_InetAttachToSocket(nullptr, server, &EventLog::Callback, log.userData()),
            INET_SUCCESS);
  peer.Send("hello");
  ASSERT_TRUE(PumpUntil([&] { return log.UnframedBytes() == "hello"; }));

  VINET_SOCKET out = 0;
  // Outside a dispatch, 0 as second argument means the detach is done when the call returns, and
  // `out` keeps its 0; a waiting detach, with 1, does write it.
  EXPECT_EQ(V_InetDetachFromSocket(server, 0, &out), INET_SUCCESS);
  EXPECT_EQ(out, 0u) << "not written when detached at once";
  EXPECT_FALSE(FindConnection(server));
  // The socket stays open and the application's; notifications for it are ignored.
  peer.Send("more");
  EXPECT_EQ(plat::send(server, "back", 4, 0), 4);
  EXPECT_TRUE(peer.ReadAtLeast(4));
  EXPECT_EQ(peer.received, "back");
  EXPECT_EQ(V_InetClose(server, 0), INET_SUCCESS) << "not managed: only shut down";
  EXPECT_TRUE(peer.WaitForClose());
  char buffer[8];
  // These 4 bytes are "more", sent after the detach: neither the library's event window nor
  // V_InetClose took them from the socket, and the test itself has to close it.
  EXPECT_EQ(plat::recv(server, buffer, sizeof buffer, 0), 4) << "still open for the application";
  EXPECT_EQ(log.UnframedBytes(), "hello");
  plat::closesocket(server);
}

// A handle that cannot be watched for events is refused, never registered deaf; on
// POSIX a socket the application made with the system's own calls is taken over.
TEST_F(OpenTest, AttachTakesOnlyWhatItCanWatch) {
  EventLog log;
  const plat::SOCKET closed = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  ASSERT_NE(closed, plat::INVALID_SOCKET);
  plat::closesocket(closed);
  struct Case {
    const char* name;
    VINET_SOCKET handle;
  };
  std::vector<Case> refused = {{"no socket", 4321}, {"a closed socket", closed}};
#if !defined(_WIN32)
  int pipe[2] = {-1, -1};  // a descriptor, but no socket
  ASSERT_EQ(::pipe(pipe), 0);
  refused.push_back({"a pipe", static_cast<VINET_SOCKET>(pipe[0])});
#endif
  // The count is checked in each round so that a record left behind is reported with the handle
  // that caused it.
  for (const Case& c : refused) {
    VINET_SOCKET out = 0;
    EXPECT_EQ(V_InetAttachToSocket(&out, c.handle, &EventLog::Callback, log.userData()),
              INET_FAILURE)
        << c.name;
    EXPECT_EQ(ConnectionCount(), 0) << c.name;
  }
#if !defined(_WIN32)
  ::close(pipe[0]);
  ::close(pipe[1]);
  std::uint16_t port = 0;
  const plat::SOCKET listener = ListenLoopback(&port);
  const int own = native::ConnectedTcp(port);
  ASSERT_GE(own, 0);
  Peer peer(plat::accept(listener, nullptr, nullptr));
  // The accepted connection does not depend on the listener, which can go now.
  plat::closesocket(listener);
  ASSERT_EQ(V_InetAttachToSocket(nullptr, static_cast<plat::SOCKET>(own), &EventLog::Callback,
                                 log.userData()),
            INET_SUCCESS);
  peer.Send("hello");
  EXPECT_TRUE(PumpUntil([&] { return log.UnframedBytes() == "hello"; }));
  // Attaching handed the descriptor over, so this close ends it and no ::close follows, unlike the
  // pipe.
  EXPECT_EQ(V_InetClose(static_cast<plat::SOCKET>(own), 0), INET_SUCCESS);
#endif
}

TEST_F(OpenTest, AttachRefusesASocketItAlreadyManages) {
  EventLog first, second;
  VINET_SOCKET managed = 0;
  auto peer = AttachedPair(&managed, first);
  VINET_SOCKET out = 0;
  // The refusal must leave the first registration as it was: "hello" still goes to `first`, and
  // `second` sees nothing.
  EXPECT_EQ(V_InetAttachToSocket(&out, managed, &EventLog::Callback, second.userData()),
            INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(out, 0u);
  peer->Send("hello");
  ASSERT_TRUE(PumpUntil([&] { return first.UnframedBytes() == "hello"; }));
  EXPECT_TRUE(second.events.empty());
  // One close leaves no record behind that names the closed descriptor.
  EXPECT_EQ(V_InetClose(managed, 0), INET_SUCCESS);
  EXPECT_FALSE(FindConnection(managed));
}

TEST_F(OpenTest, DetachAfterTheQueueDrainsSendsEverythingQueuedFirst) {
  EventLog log;
  VINET_SOCKET managed = 0;
  auto peer = AttachedPair(&managed, log);
  // The socket takes two bytes, "qu"; the other four, "eued", wait in the queue, hence the
  // would-block result.
  plat::fault::SetSendBudget(managed, 2);
  {
    ConnectionRef c = FindConnection(managed);
    CriticalSectionLock send(c->sendLock);
    std::uint32_t n = 6;
    ASSERT_EQ(SendOrQueue(*c, "queued", &n, PART_BODY, 0), INET_ERR_WOULD_BLOCK);
  }
  VINET_SOCKET out = 0;
  // The call returns while the queue still holds data; the 1 marks the detach to happen once it is
  // empty, and `out` is written for such a delayed detach.
  EXPECT_EQ(V_InetDetachFromSocket(managed, 1, &out), INET_SUCCESS);
  EXPECT_EQ(out, managed);
  EXPECT_TRUE(FindConnection(managed)) << "registered until the queue has drained";
  {
    // Queued behind the marked run: goes out before the detach too.
    ConnectionRef c = FindConnection(managed);
    CriticalSectionLock send(c->sendLock);
    std::uint32_t n = 4;
    ASSERT_EQ(SendOrQueue(*c, "tail", &n, PART_BODY, 0), INET_ERR_WOULD_BLOCK);
  }

  // -1 lifts the limit, and the pump inside ReadAtLeast then lets the queue go out: 6 bytes of
  // "queued" and 4 of "tail".
  plat::fault::SetSendBudget(managed, -1);
  ASSERT_TRUE(peer->ReadAtLeast(10));
  EXPECT_EQ(peer->received, "queuedtail");
  ASSERT_TRUE(PumpUntil([&] { return !FindConnection(managed); }));
  EXPECT_EQ(plat::send(managed, "!", 1, 0), 1) << "the socket stays open";
  // `received` still holds the first ten bytes, so the "!" makes eleven.
  EXPECT_TRUE(peer->ReadAtLeast(11));
  EXPECT_EQ(log.Count(INET_EVENT_CLOSE), 0);
  plat::closesocket(managed);
}

#if !defined(_WIN32)
// With automatic processing off, the bytes a read notification reported are still in
// the socket: handed back, the application reads them with the system's own recv.
TEST_F(OpenTest, BytesReportedAvailableStayInTheSocketHandedBack) {
  EventLog log;
  VINET_SOCKET managed = 0;
  auto peer = AttachedPair(&managed, log);
  ASSERT_EQ(V_InetAutoProcess(managed, 0), INET_SUCCESS);
  peer->Send("unread");
  ASSERT_TRUE(log.WaitFor(INET_EVENT_DATA_AVAILABLE));
  EXPECT_EQ(log.Last(INET_EVENT_DATA_AVAILABLE)->value, 6);
  EXPECT_EQ(V_InetDetachFromSocket(managed, 0, nullptr), INET_SUCCESS);
  char buffer[16];
  EXPECT_EQ(native::ReadNow(static_cast<int>(managed), buffer, sizeof buffer), 6);
  plat::closesocket(managed);
}
#endif

// A detach that waits for the queue, asked for inside a callback of the same connection
// while nothing is queued, waits for the end of the dispatch: a frame the callback sends
// after it, of which the socket takes only the start, still goes out whole before the
// socket is handed back, not cut at what was queued.
TEST_F(OpenTest, AWaitingDetachAskedInsideADispatchLetsLaterFramesGoOutWhole) {
  EventLog log;
  VINET_SOCKET managed = 0;
  auto peer = AttachedPair(&managed, log);
  const std::string body(5000, 'q');
  std::int32_t sent = 0;
  log.onEvent = [&](const Event& e) {
    if (e.event != INET_EVENT_USER2) return;
    VINET_SOCKET out = 0;
    EXPECT_EQ(V_InetDetachFromSocket(managed, 1, &out), INET_SUCCESS);
    // 35 is the length of the frame header: "VU1HEADER" (9), ten digits and "VORN_HEADER_STOP"
    // (16). With 100 more the socket takes the header and 100 bytes of body; 4,900 body bytes and
    // the nine of the footer stay queued.
    plat::fault::SetSendBudget(managed, 35 + 100);
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    sent = V_InetSendData(managed, body.data(), &n, INET_TYPE_USER1);
  };
  // A complete frame with a one-byte body, "x", whose length is given by the ten digits; its
  // arrival raises the event the callback waits for.
  peer->Send("VU2HEADER0000000001VORN_HEADER_STOPxVU2FOOTER");
  ASSERT_TRUE(log.WaitFor(INET_EVENT_USER2));
  log.onEvent = nullptr;
  // The send reports success although 135 of the 5,044 bytes went out; the rest is the queue's.
  EXPECT_EQ(sent, INET_SUCCESS);
  EXPECT_TRUE(FindConnection(managed)) << "registered until the frame has gone out";
  plat::fault::SetSendBudget(managed, -1);
  const std::string frame = "VU1HEADER0000005000VORN_HEADER_STOP" + body + "VU1FOOTER";
  EXPECT_TRUE(peer->ReadAtLeast(frame.size()));
  // Compared inside EXPECT_TRUE so that a mismatch prints the size rather than two strings of over
  // 5,000 bytes.
  EXPECT_TRUE(peer->received == frame) << peer->received.size() << " bytes arrived";
  // The hand-back comes after the last byte and may need further messages, so it is pumped for
  // separately.
  EXPECT_TRUE(PumpUntil([&] { return !FindConnection(managed); })) << "never detached";
  EXPECT_EQ(log.Count(INET_EVENT_CLOSE), 0);
  plat::closesocket(managed);
}

}  // namespace
}  // namespace vinet::test
