/*
 * Gives a test a newly attached library and the two ends it talks through: a log fed by the
 * library's callback and a peer socket outside it. Events reach the log and wake-ups reach the
 * peer while messages are pumped, so the waiting helpers run the pump and re-check a condition
 * until it holds or time runs out. SetUp and TearDown pair one start-up with one shutdown and
 * compare kernel block counts around the test body. A log must stay alive as long as a connection
 * has it as user data.
 */
#include "core/library_fixture.h"

#include "core/lifetime.h"
#include "core/registry.h"
#include "toolkit/kernel.h"

namespace vinet::test {

void VINET_CALL EventLog::Callback(VINET_SOCKET socket, std::int32_t event, std::int32_t status,
                                   void* data, std::int32_t value, void* userData) {
  auto* log = static_cast<EventLog*>(userData);
  Event e{socket, event, status, value, {}};
  // Without a pointer or a positive count `data` stays empty and `value` is kept as it came.
  if (data && value > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    e.data.assign(bytes, bytes + value);
  }
  log->events.push_back(e);
  if (log->onEvent) log->onEvent(log->events.back());
}

int EventLog::Count(std::int32_t event) const {
  int n = 0;
  for (const auto& e : events) n += e.event == event;
  return n;
}

const Event* EventLog::Last(std::int32_t event) const {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->event == event) return &*it;
  return nullptr;
}

bool EventLog::WaitFor(std::int32_t event, int times, int timeoutMs) const {
  // Counts over the whole log, so an event recorded earlier satisfies it at once; clear `events`
  // first to wait for a new one.
  return PumpUntil([&] { return Count(event) >= times; }, timeoutMs);
}

std::string EventLog::UnframedBytes() const {
  std::string s;
  for (const auto& e : events)
    if (e.event == INET_EVENT_USER1) s.append(e.data.begin(), e.data.end());
  return s;
}

Peer::Peer(plat::SOCKET s) : socket_(s) {
  EXPECT_EQ(plat::WSAAsyncSelect(s, window_.hwnd(), NotificationWindow::kMessage,
                                 plat::FD_READ | plat::FD_CLOSE),
            0);
}

Peer::~Peer() {
  if (socket_ != plat::INVALID_SOCKET) plat::closesocket(socket_);
}

void Peer::Drain(std::size_t limit) {
  char buffer[65536];
  for (std::size_t taken = 0; !closed && taken < limit;) {
    const int n = plat::recv(socket_, buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      continue;
    }
    // Would-block means merely that nothing is waiting now; 0 is the end of the stream, and other
    // errors end the peer's reading too.
    if (n == 0 || plat::WSAGetLastError() != plat::WSAEWOULDBLOCK) closed = true;
    break;
  }
}

// A close ends the wait early, so the size is checked again to report a stream that stopped short
// as a failure.
bool Peer::ReadAtLeast(std::size_t n, int timeoutMs) {
  return PumpUntil(
      [&] {
        Drain();
        return received.size() >= n || closed;
      },
      timeoutMs) &&
         received.size() >= n;
}

bool Peer::WaitForClose(int timeoutMs) {
  return PumpUntil(
      [&] {
        Drain();
        return closed;
      },
      timeoutMs);
}

void Peer::Send(const std::string& bytes) {
  ASSERT_EQ(plat::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0),
            static_cast<int>(bytes.size()));
}

void Peer::Close() {
  plat::closesocket(socket_);
  // Keeps the destructor from closing a number that a newer socket may have taken by then.
  socket_ = plat::INVALID_SOCKET;
}

void Peer::Reset() {
  CloseWithReset(socket_);
  socket_ = plat::INVALID_SOCKET;
}

void LibraryTest::SetUp() {
  DllMain(nullptr, kProcessDetach, nullptr);
  ASSERT_TRUE(DllMain(nullptr, kProcessAttach, nullptr));
  ASSERT_EQ(V_InetStartUp(), INET_SUCCESS);
  // Taken after start-up, so blocks the library already holds by then are not counted as leaks.
  baselineBlocks_ = kernel::testing::OutstandingBlocks();
}

void LibraryTest::TearDown() {
  kernel::testing::FailAllocationsAfter(-1);
  DllMain(nullptr, kProcessDetach, nullptr);
  // Must follow the detach, which releases connections the test left registered.
  EXPECT_EQ(kernel::testing::OutstandingBlocks(), baselineBlocks_) << "kernel blocks leaked";
  V_InetShutDown();
  DllMain(nullptr, kProcessAttach, nullptr);
}

std::unique_ptr<Peer> LibraryTest::AttachedPair(VINET_SOCKET* managed, EventLog& log) {
  plat::SOCKET client = plat::INVALID_SOCKET;
  plat::SOCKET server = plat::INVALID_SOCKET;
  ConnectedPair(&client, &server);
  EXPECT_EQ(V_InetAttachToSocket(managed, server, &EventLog::Callback, log.userData()),
            INET_SUCCESS);
  return std::make_unique<Peer>(client);
}

VINET_SOCKET LibraryTest::Listen(std::uint16_t* port, EventLog& log) {
  VINET_SOCKET s = VINET_INVALID_SOCKET;
  EXPECT_EQ(V_InetServerInit(0, &s, &EventLog::Callback, log.userData()), INET_SUCCESS);
  plat::sockaddr_in a{};
  int length = sizeof a;
  EXPECT_EQ(plat::getsockname(s, reinterpret_cast<plat::sockaddr*>(&a), &length), 0);
  *port = plat::ntohs(a.sin_port);
  return s;
}

void PostNotification(VINET_SOCKET socket, long event, int error) {
  ASSERT_TRUE(plat::PostMessageW(
      EventWindowHandle(), kSocketMessage, socket,
      plat::WSAMAKESELECTREPLY(static_cast<plat::WORD>(event), static_cast<plat::WORD>(error))));
}

}  // namespace vinet::test
