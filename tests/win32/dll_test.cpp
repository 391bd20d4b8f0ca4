// vinet.dll as an application uses it: loaded with the program, so its entry point has
// run before main() and made the event window on the loading thread; reached through
// the import library; a loopback session through it, pumped by the program's own loop;
// the variadic V_InetCreatePacket called across the boundary; and the 12-byte
// parameter records of 32-bit builds.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vinet.h"

namespace {

struct Event {
  VINET_SOCKET socket;
  std::int32_t event;
  std::int32_t status;
  std::string data;
};

struct EventLog {
  static void VINET_CALL Callback(VINET_SOCKET socket, std::int32_t event, std::int32_t status,
                                  void* data, std::int32_t value, void* userData) {
    std::string bytes;
    if (event >= INET_EVENT_IMAGE && data && value > 0)
      bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(value));
    static_cast<EventLog*>(userData)->events.push_back({socket, event, status, bytes});
  }
  const Event* Find(std::int32_t event) const {
    for (const Event& e : events)
      if (e.event == event) return &e;
    return nullptr;
  }
  std::vector<Event> events;
};

// The application's own message loop, as a Windows program has one: the library's
// notifications reach its window procedure without V_InetProcessEvents.
bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG message;
    if (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
      ::DispatchMessageW(&message);
    else
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
  return true;
}

TEST(Dll, TheEntryPointMadeTheEventWindowOnTheLoadingThread) {
  // A message-only window of the library's class, of this process (other programs that
  // use the library have theirs).
  HWND window = nullptr;
  DWORD thread = 0;
  while ((window = ::FindWindowExW(HWND_MESSAGE, window, L"VORN_INET_WIN", nullptr))) {
    DWORD process = 0;
    thread = ::GetWindowThreadProcessId(window, &process);
    if (process == ::GetCurrentProcessId()) break;
  }
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(thread, ::GetCurrentThreadId());
}

TEST(Dll, ALoopbackSessionThroughTheLibrary) {
  ASSERT_EQ(V_InetStartUp(), INET_SUCCESS);
  EventLog serverLog, clientLog;
  VINET_SOCKET listener = VINET_INVALID_SOCKET;
  ASSERT_EQ(V_InetServerInit(0, &listener, &EventLog::Callback, &serverLog), INET_SUCCESS);
  sockaddr_in address{};
  int length = sizeof address;
  ASSERT_EQ(::getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address),
                          &length),
            0);

  VINET_SOCKET client = VINET_INVALID_SOCKET;
  ASSERT_EQ(V_InetConnect("127.0.0.1", ntohs(address.sin_port), &client, &EventLog::Callback,
                          &clientLog),
            INET_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return serverLog.Find(INET_EVENT_CONNECT_REQUEST); }));
  VINET_SOCKET accepted = VINET_INVALID_SOCKET;
  ASSERT_EQ(V_InetAcceptConnect(listener, &accepted, &EventLog::Callback, &serverLog),
            INET_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return clientLog.Find(INET_EVENT_CONNECT); }));
  EXPECT_EQ(clientLog.Find(INET_EVENT_CONNECT)->status, INET_SUCCESS);

  const std::string text = "across the DLL";
  std::uint32_t n = static_cast<std::uint32_t>(text.size());
  ASSERT_EQ(V_InetSendData(client, text.data(), &n, INET_TYPE_USER2), INET_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return serverLog.Find(INET_EVENT_USER2); }));
  EXPECT_EQ(serverLog.Find(INET_EVENT_USER2)->socket, accepted);
  EXPECT_EQ(serverLog.Find(INET_EVENT_USER2)->data, text);

  ASSERT_EQ(V_InetClose(client, 0), INET_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return serverLog.Find(INET_EVENT_CLOSE); }));
  EXPECT_EQ(serverLog.Find(INET_EVENT_CLOSE)->socket, accepted);
  EXPECT_EQ(V_InetClose(listener, 0), INET_SUCCESS);
  EXPECT_EQ(V_InetShutDown(), INET_SUCCESS);
}

TEST(Dll, VariadicPacketAndTheLiteralRecordLayout) {
  static_assert(sizeof(VINET_PARAMETER) == 12 && offsetof(VINET_PARAMETER, value) == 8,
                "32-bit builds use the wire's 12-byte record");
  VINET_PACKET packet = nullptr;
  ASSERT_EQ(V_InetCreatePacket(&packet, 3, "xyz", "%d%s%ud%c", -7, L"hi", 9u, 'q'),
            INET_SUCCESS);
  auto* record = static_cast<VINET_PACKET_RECORD*>(::GlobalLock(packet));
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->parameterCount, 4);
  const VINET_PARAMETER* p = record->parameters;
  EXPECT_EQ(p[0].type, static_cast<std::uint32_t>(INET_PARAM_INT));
  EXPECT_EQ(static_cast<std::int32_t>(p[0].value), -7);
  EXPECT_EQ(p[1].type, static_cast<std::uint32_t>(INET_PARAM_STRING));
  ASSERT_EQ(p[1].size, 6u) << "two units and the terminator";
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(p[1].value), L"hi", 6), 0);
  EXPECT_EQ(p[2].value, 9u);
  EXPECT_EQ(static_cast<char>(p[3].value), 'q');
  ASSERT_EQ(record->extraSize, 3u);
  EXPECT_EQ(std::memcmp(record->extra, "xyz", 3), 0);
  ::GlobalUnlock(packet);
  V_InetFreePacket(packet);
}

}  // namespace
