// Senders on other threads racing closes from the network on the dispatch thread: a
// sender never touches a released Connection, and no byte reaches a socket that reuses
// the descriptor of a closed one. Meant to run under ThreadSanitizer too.
#include <atomic>
#include <thread>

#include "core/library_fixture.h"
#include "core/registry.h"
#include "transport/send_queue.h"

namespace vinet::test {
namespace {

struct Counters {
  std::atomic<int> closes{0};
  std::atomic<int> sent{0};
  static void VINET_CALL Callback(VINET_SOCKET, int32_t event, int32_t, void*, int32_t,
                                  void* userData) {
    auto* c = static_cast<Counters*>(userData);
    if (event == INET_EVENT_CLOSE) ++c->closes;
    if (event == INET_EVENT_DATA_SENT) ++c->sent;
  }
};

using ThreadsTest = LibraryTest;

TEST_F(ThreadsTest, SendersRacingPeerClosesNeverTouchAReleasedConnection) {
  constexpr int kConnections = 6;
  constexpr int kSenders = 3;
  Counters counters;
  std::vector<VINET_SOCKET> managed(kConnections);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kConnections; ++i) {
    plat::SOCKET client = plat::INVALID_SOCKET, server = plat::INVALID_SOCKET;
    ConnectedPair(&client, &server);
    ASSERT_EQ(V_InetAttachToSocket(&managed[i], server, &Counters::Callback, &counters),
              INET_SUCCESS);
    peers.push_back(std::make_unique<Peer>(client));
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  // Also when an assertion ends the test early.
  struct StopAndJoin {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~StopAndJoin() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } stopAndJoin{stop, senders};
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      // Large enough to fill the sockets now and then: runs then queue and go out from
      // the dispatch thread's flush, racing the queue operations of the other senders.
      const std::string run(8192, static_cast<char>('a' + t));
      for (unsigned round = 0; !stop.load(); ++round) {
        for (VINET_SOCKET s : managed) {
          ConnectionRef c = FindConnection(s);
          if (!c) continue;
          {
            CriticalSectionLock send(c->sendLock);
            std::uint32_t n = static_cast<std::uint32_t>(run.size());
            SendOrQueue(*c, run.data(), &n, PART_BODY | PART_LAST, n);
          }
          int32_t size = 0;
          if (V_InetGetQueueSize(s, &size) == INET_SUCCESS && size > 65536) V_InetClearQueue(s);
          if (round % 7 == 0) V_InetSetCallback(s, &Counters::Callback, &counters);
        }
      }
    });
  }

  std::vector<std::size_t> received(kConnections, 0);
  auto drainAll = [&] {  // counts the bytes, keeps none
    for (int i = 0; i < kConnections; ++i) {
      if (!peers[i]) continue;
      peers[i]->Drain();
      received[i] += peers[i]->received.size();
      peers[i]->received.clear();
    }
  };
  // Sockets connected after each close: the first new socket takes the lowest free
  // descriptor, the closed one's if it is free already.
  std::uint16_t port = 0;
  const plat::SOCKET listener = ListenLoopback(&port);
  std::vector<std::unique_ptr<Peer>> fresh;
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(PumpUntil([&] {
      drainAll();
      return received[i] >= 65536;
    })) << "traffic on connection " << i;
    if (i % 2)
      peers[i]->Reset();
    else
      peers[i]->Close();
    peers[i].reset();
    // Three senders keep every other socket busy; under the thread checker on a loaded
    // machine the close can take seconds to be seen.
    ASSERT_TRUE(PumpUntil([&] {
      drainAll();
      return counters.closes.load() == i + 1;
    }, 30000)) << "close of connection " << i;
    const plat::SOCKET a = ConnectLoopback(port);
    fresh.push_back(std::make_unique<Peer>(a));
    fresh.push_back(std::make_unique<Peer>(plat::accept(listener, nullptr, nullptr)));
  }
  stop = true;
  for (auto& t : senders) t.join();
  plat::closesocket(listener);

  EXPECT_EQ(ConnectionCount(), 0);
  EXPECT_GT(counters.sent.load(), 0);
  for (auto& p : fresh) {
    p->Drain();
    EXPECT_EQ(p->received, "") << "bytes reached a socket that reused a closed descriptor";
  }
}

}  // namespace
}  // namespace vinet::test
