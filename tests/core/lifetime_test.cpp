// Library lifetime: the event window, Windows Sockets start-ups, unloading with
// Connections still registered.
#include "core/library_fixture.h"
#include "core/lifetime.h"
#include "core/dispatch.h"
#include "core/registry.h"
#include "transport/send_queue.h"

namespace vinet::test {
namespace {

using LifetimeTest = LibraryTest;

TEST_F(LifetimeTest, AttachCreatesTheEventWindowOfItsClassAndDetachRemovesBoth) {
  const plat::HWND window = EventWindowHandle();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(plat::IsWindow(window));
  // The class is registered under its name, for the whole process: a second global
  // registration is refused. (On Windows a local class may still take the name.)
  plat::WNDCLASSW wc{};
  wc.style = plat::CS_GLOBALCLASS;
  wc.lpfnWndProc = &plat::DefWindowProcW;
  wc.lpszClassName = u"VORN_INET_WIN";
  EXPECT_EQ(plat::RegisterClassW(&wc), 0);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_CLASS_ALREADY_EXISTS);
  // Messages other than 1030 get the default handling; notifications of unknown
  // sockets are dropped. Windows' WM_NCCREATE reads the creation record it points to.
  const std::uintptr_t creation[32] = {};
  EXPECT_EQ(EventWindowProc(window, plat::WM_NCCREATE, 0, reinterpret_cast<plat::LPARAM>(creation)),
            plat::TRUE);
  EXPECT_EQ(EventWindowProc(window, kSocketMessage, 12345, plat::FD_CLOSE), 0);

  // Thread notifications change nothing.
  EXPECT_TRUE(DllMain(nullptr, kThreadAttach, nullptr));
  EXPECT_TRUE(DllMain(nullptr, kThreadDetach, nullptr));
  EXPECT_EQ(EventWindowHandle(), window);

  EXPECT_TRUE(DllMain(nullptr, kProcessDetach, nullptr));
  EXPECT_EQ(EventWindowHandle(), nullptr);
  EXPECT_FALSE(plat::IsWindow(window));
  EXPECT_EQ(plat::UnregisterClassW(u"VORN_INET_WIN", nullptr), plat::FALSE);
  ASSERT_TRUE(DllMain(nullptr, kProcessAttach, nullptr));
}

TEST_F(LifetimeTest, StartUpsAreCountedAndShutDownWithoutOneFails) {
  // The fixture holds one start-up.
  ASSERT_EQ(V_InetStartUp(), INET_SUCCESS);
  EXPECT_EQ(V_InetShutDown(), INET_SUCCESS);
  const plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  EXPECT_NE(s, plat::INVALID_SOCKET) << "one start-up is still in force";
  plat::closesocket(s);
  EXPECT_EQ(V_InetShutDown(), INET_SUCCESS);
  EXPECT_EQ(V_InetShutDown(), INET_ERR_SOCKET);
  ASSERT_EQ(V_InetStartUp(), INET_SUCCESS);  // for the fixture's shutdown
}

TEST_F(LifetimeTest, UnloadReleasesConnectionsWithoutClosingTheirSockets) {
  EventLog log;
  VINET_SOCKET managed = 0;
  auto peer = AttachedPair(&managed, log);
  std::uint32_t queued = 3;  // something in the queue, to be released too
  plat::fault::SetSendBudget(managed, 0);
  {
    ConnectionRef c = FindConnection(managed);
    ASSERT_TRUE(c);
    CriticalSectionLock send(c->sendLock);
    ASSERT_EQ(SendOrQueue(*c, "abc", &queued, PART_BODY, 0), INET_ERR_WOULD_BLOCK);
  }
  plat::fault::SetSendBudget(managed, -1);
  log.events.clear();

  EXPECT_TRUE(DllMain(nullptr, kProcessDetach, nullptr));
  EXPECT_EQ(ConnectionCount(), 0);
  EXPECT_TRUE(log.events.empty());
  // The socket still works and belongs to the application.
  EXPECT_EQ(plat::send(managed, "xy", 2, 0), 2);
  EXPECT_TRUE(peer->ReadAtLeast(2));
  EXPECT_EQ(peer->received, "xy");
  plat::closesocket(managed);
  ASSERT_TRUE(DllMain(nullptr, kProcessAttach, nullptr));
}

// The last shut-down closes every socket, and new sockets take the old numbers: no
// Connection may stay behind, no event of a new socket may reach an old one's callback,
// and a record a sender still held when it was closed must not close its old number
// once released.
TEST_F(LifetimeTest, TheLastShutDownEndsEveryConnectionWithItsSocket) {
  EventLog oldLog;
  VINET_SOCKET managed = 0, closing = 0;
  auto closingPeer = AttachedPair(&closing, oldLog);  // first: its numbers come back first
  auto peer = AttachedPair(&managed, oldLog);
  ConnectionRef held = FindConnection(closing);  // a sender's
  ASSERT_TRUE(held);
  ASSERT_EQ(V_InetClose(closing, 0), INET_SUCCESS);  // closed once the sender lets go
  peer.reset();
  closingPeer.reset();

  ASSERT_EQ(V_InetShutDown(), INET_SUCCESS);  // the fixture's one start-up
  EXPECT_EQ(ConnectionCount(), 0);
  ASSERT_EQ(V_InetStartUp(), INET_SUCCESS);
  EXPECT_EQ(V_InetClose(managed, 0), INET_ERR_INVALID_PARAMETER) << "no socket any more";

  EventLog newLog;
  VINET_SOCKET fresh = 0;
  auto freshPeer = AttachedPair(&fresh, newLog);
  held.reset();
  freshPeer->Send("new");
  ASSERT_TRUE(PumpUntil([&] { return newLog.UnframedBytes() == "new"; }));
  std::uint32_t length = 4;
  ASSERT_EQ(V_InetSendRawData(fresh, "back", &length), INET_SUCCESS);
  EXPECT_TRUE(freshPeer->ReadAtLeast(4));
  EXPECT_TRUE(oldLog.events.empty());
  EXPECT_EQ(V_InetClose(fresh, 0), INET_SUCCESS);
  EXPECT_EQ(ConnectionCount(), 0);
}

}  // namespace
}  // namespace vinet::test
