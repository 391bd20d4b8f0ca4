// Senders on other threads racing closes from the network on the dispatch thread: a
// sender never touches a released Connection, and no byte reaches a socket that reuses
// the descriptor of a closed one. Openers on other threads lose no notification.
// Meant to run under ThreadSanitizer too.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "core/library_fixture.h"
#include "core/registry.h"
#include "support/wine.h"
#include "transport/send_queue.h"

namespace vinet::test {
namespace {

// Stops and joins a test's threads, also when an assertion ends the test early.
struct StopAndJoin {
  std::atomic<bool>& stop;
  std::vector<std::thread>& threads;
  ~StopAndJoin() {
    stop = true;
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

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
  StopAndJoin stopAndJoin{stop, senders};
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

// Connects, listens and accepts on worker threads while this thread dispatches: each
// connect is reported, each connection request too, and each side reads what waits
// for it (the client its greeting, the accepted socket the bytes the client sent
// before the accept). A notification raised before its socket's Connection existed
// was dropped, and for a read or a connection request that left the socket deaf.
// Nothing is closed before the end, so no number is reused meanwhile.
TEST_F(ThreadsTest, OpenersOnOtherThreadsLoseNoNotification) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 60;  // connections per worker
  constexpr int kTotal = kWorkers * kRounds;
  struct Tally {
    std::atomic<int> connects{0}, requests{0}, greeted{0}, heard{0}, failures{0};
    std::map<VINET_SOCKET, int> bytes;  // dispatch thread only
    // Counts what a socket read; true once it has all it waits for.
    bool Add(VINET_SOCKET s, int n, int all) { return (bytes[s] += n) == all; }
  } tally;
  static const char kHello[] = "12345678";
  constexpr int kHelloSize = sizeof kHello - 1;
  const VINET_INET_CALLBACK client = [](VINET_SOCKET s, int32_t event, int32_t status, void*,
                                        int32_t value, void* userData) {
    auto* t = static_cast<Tally*>(userData);
    if (event == INET_EVENT_CONNECT) {
      if (status != INET_SUCCESS) ++t->failures;
      ++t->connects;
      uint32_t n = kHelloSize;
      V_InetSendRawData(s, kHello, &n);
    } else if (event == INET_EVENT_USER1 && t->Add(s, value, 58)) {
      ++t->greeted;
    }
  };
  const VINET_INET_CALLBACK listener = [](VINET_SOCKET, int32_t event, int32_t, void*, int32_t,
                                          void* userData) {
    if (event == INET_EVENT_CONNECT_REQUEST) ++static_cast<Tally*>(userData)->requests;
  };
  const VINET_INET_CALLBACK accepted = [](VINET_SOCKET s, int32_t event, int32_t, void*,
                                          int32_t value, void* userData) {
    auto* t = static_cast<Tally*>(userData);
    if (event == INET_EVENT_USER1 && t->Add(s, value, kHelloSize)) ++t->heard;
  };

  std::atomic<VINET_SOCKET> server{VINET_INVALID_SOCKET};
  std::atomic<int> port{0};
  std::atomic<int> acceptsTaken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  StopAndJoin stopAndJoin{stop, workers};
  std::thread([&] {
    VINET_SOCKET s = VINET_INVALID_SOCKET;
    if (V_InetServerInit(0, &s, listener, &tally) != INET_SUCCESS) return;
    plat::sockaddr_in a{};
    int length = sizeof a;
    plat::getsockname(s, reinterpret_cast<plat::sockaddr*>(&a), &length);
    server = s;
    port = plat::ntohs(a.sin_port);
  }).join();
  ASSERT_NE(port.load(), 0);

  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int round = 0; round < kRounds && !stop; ++round) {
        VINET_SOCKET s = VINET_INVALID_SOCKET;
        if (V_InetConnect("127.0.0.1", static_cast<uint16_t>(port.load()), &s, client, &tally) !=
            INET_SUCCESS) {
          ++tally.failures;
          return;
        }
        // One accept for each connection request reported: a request that was never
        // reported leaves its client waiting, and this worker with it.
        for (;;) {
          if (stop) return;
          int taken = acceptsTaken.load();
          if (taken < tally.requests.load() &&
              acceptsTaken.compare_exchange_weak(taken, taken + 1))
            break;
          std::this_thread::yield();
        }
        VINET_SOCKET a = VINET_INVALID_SOCKET;
        if (V_InetAcceptConnect(server, &a, accepted, &tally) != INET_SUCCESS) ++tally.failures;
      }
    });
  }
  const bool done = PumpUntil(
      [&] {
        return tally.connects == kTotal && tally.greeted == kTotal && tally.heard == kTotal;
      },
      20000);
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_TRUE(done) << "connects " << tally.connects << ", accepted " << acceptsTaken
                    << ", greetings read " << tally.greeted << ", client bytes read "
                    << tally.heard << " of " << kTotal;
  EXPECT_EQ(tally.failures, 0);
  V_InetCloseSockets(client, &tally, 0);
  V_InetCloseSockets(accepted, &tally, 0);
  V_InetCloseSockets(listener, &tally, 0);
}

// Relaying between connections from their sent events, the safe way: the event only
// notes the relay, and the thread that sent makes it once its send call has returned,
// holding no send lock. (Sending on the other connection from inside the event can
// hang: the event holds this connection's send lock, and the thread sending on the
// other one may hold that one's and, in its own event, want this one.)
TEST_F(ThreadsTest, SentEventsRelayToAnotherConnectionOnceTheSendHasReturned) {
  constexpr int kFrames = 2000;
  constexpr uint32_t kOriginal = 100, kRelayed = 50;
  struct Relay {
    VINET_SOCKET to = 0;
    static std::vector<VINET_SOCKET>& Pending() {
      thread_local std::vector<VINET_SOCKET> pending;  // relays this thread owes
      return pending;
    }
    static void VINET_CALL Callback(VINET_SOCKET, int32_t event, int32_t, void*, int32_t value,
                                    void* userData) {
      if (event == INET_EVENT_DATA_SENT && value == static_cast<int32_t>(kOriginal))
        Pending().push_back(static_cast<Relay*>(userData)->to);
    }
  };
  VINET_SOCKET managed[2] = {0, 0};
  std::unique_ptr<Peer> peers[2];
  Relay relays[2];
  for (int i = 0; i < 2; ++i) {
    plat::SOCKET client = plat::INVALID_SOCKET, server = plat::INVALID_SOCKET;
    ConnectedPair(&client, &server);
    ASSERT_EQ(V_InetAttachToSocket(&managed[i], server, &Relay::Callback, &relays[i]),
              INET_SUCCESS);
    peers[i] = std::make_unique<Peer>(client);
  }
  relays[0].to = managed[1];
  relays[1].to = managed[0];

  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&, i] {
      const std::string original(kOriginal, 'o'), relayed(kRelayed, 'r');
      for (int n = 0; n < kFrames; ++n) {
        uint32_t length = kOriginal;
        V_InetSendRawData(managed[i], original.data(), &length);
        std::vector<VINET_SOCKET> owed;
        owed.swap(Relay::Pending());
        for (VINET_SOCKET to : owed) {
          length = kRelayed;
          V_InetSendRawData(to, relayed.data(), &length);
        }
      }
    });
  }
  const std::size_t expected = kFrames * (kOriginal + kRelayed);
  std::size_t received[2] = {0, 0};
  const bool done = PumpUntil(
      [&] {
        // Runs that waited go out from this thread's flush; their relays are owed here.
        std::vector<VINET_SOCKET> owed;
        owed.swap(Relay::Pending());
        const std::string relayed(kRelayed, 'r');
        for (VINET_SOCKET to : owed) {
          uint32_t length = kRelayed;
          V_InetSendRawData(to, relayed.data(), &length);
        }
        for (int i = 0; i < 2; ++i) {
          peers[i]->Drain();
          received[i] += peers[i]->received.size();
          peers[i]->received.clear();
        }
        return received[0] == expected && received[1] == expected;
      },
      20000);
  for (auto& t : senders) t.join();
  EXPECT_TRUE(done) << received[0] << " and " << received[1] << " of " << expected << " bytes";
}

// An event of the dispatching thread is raised without waiting for the connection's
// send lock: here a sent event holds it, on another thread, until that event has seen
// a receive event of the same connection. Reading the callback under the send lock
// made both wait (for the bound below).
TEST_F(ThreadsTest, ReceiveEventsDoNotWaitForASenderOfTheirConnection) {
  struct Shared {
    std::atomic<bool> received{false};
    std::atomic<bool> sawIt{false};
    static void VINET_CALL Callback(VINET_SOCKET, int32_t event, int32_t, void*, int32_t,
                                    void* userData) {
      auto* shared = static_cast<Shared*>(userData);
      if (event == INET_EVENT_USER1) shared->received = true;
      if (event != INET_EVENT_DATA_SENT) return;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!shared->received && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      shared->sawIt = shared->received.load();
    }
  } shared;
  plat::SOCKET client = plat::INVALID_SOCKET, server = plat::INVALID_SOCKET;
  ConnectedPair(&client, &server);
  VINET_SOCKET managed = 0;
  ASSERT_EQ(V_InetAttachToSocket(&managed, server, &Shared::Callback, &shared), INET_SUCCESS);
  Peer peer(client);
  PumpFor(50);  // the write notification of the attach, whose flush takes the lock
  std::atomic<bool> sending{false};
  std::thread sender([&] {
    sending = true;
    uint32_t length = 4;
    V_InetSendRawData(managed, "ping", &length);
  });
  while (!sending) std::this_thread::yield();
  peer.Send("pong");
  PumpUntil([&] { return shared.received.load(); });
  sender.join();
  EXPECT_TRUE(shared.sawIt);
}

// A detach asked for on another thread while the dispatch thread runs one
// notification after another for the connection: each either ends it at once or is
// left to the activation that runs, which then ends it. One that slipped in as an
// activation ended, seen by neither side, would leave the connection registered (no
// further notification comes), and attaching its socket again would be refused.
TEST_F(ThreadsTest, EndsAskedForOnAnotherThreadAreNeverLostBetweenActivations) {
  plat::SOCKET client = plat::INVALID_SOCKET, server = plat::INVALID_SOCKET;
  ConnectedPair(&client, &server);
  Peer peer(client);
  EventLog log;
  std::atomic<int> asked{0}, done{0};
  std::atomic<bool> stop{false};
  std::atomic<VINET_SOCKET> target{0};
  std::vector<std::thread> threads;
  StopAndJoin stopAndJoin{stop, threads};
  threads.emplace_back([&] {
    for (int round = 1; !stop; ++round) {
      while (asked.load() < round)
        if (stop) return;
      // A varying delay, so that the end lands anywhere in the dispatch's cycle.
      for (int spin = (round * 7919) % 200; spin > 0; --spin) std::this_thread::yield();
      V_InetDetachFromSocket(target.load(), 0, nullptr);
      done = round;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  VINET_SOCKET managed = 0;
  int round = 0;
  while (std::chrono::steady_clock::now() < deadline && round < 20000) {
    ASSERT_EQ(V_InetAttachToSocket(&managed, server, EventLog::Callback, log.userData()), INET_SUCCESS)
        << "round " << round + 1 << ": the end asked for in the round before was lost";
    target = managed;
    asked = ++round;
    while (done.load() < round) {
      PostNotification(managed, plat::FD_CONNECT);
      V_InetProcessEvents(0);
    }
    // What is still posted reaches no Connection once it has ended.
    EXPECT_TRUE(PumpUntil([&] { return !FindConnection(managed); }, 2000)) << "round " << round;
    if (HasFailure()) break;
  }
  EXPECT_GT(round, 0);
}


// A graceful close, or a detach that waits for the queue, asked for on another thread
// while a long frame is being handed to the socket: the frame goes out whole first.
// The socket refuses the first send, so the frame's rest is being copied and offered to
// the socket when its first bytes arrive; that is when the end is asked for. An end
// that did not wait for the frame in hand cut it short.
TEST_F(ThreadsTest, AnEndThatWaitsForTheQueueLetsTheFrameInHandFinish) {
  // Under Wine each flush of the queue crosses its server: on a loaded machine 32 MiB
  // had not arrived after 10 s. 4 MiB still leaves a copy of many slices to end in.
  std::string body(UnderWine() ? 4 << 20 : 32 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  char header[64];
  std::snprintf(header, sizeof header, "VU2HEADER%010zuVORN_HEADER_STOP", body.size());
  const std::string frame = header + body + "VU2FOOTER";
  for (const bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detach" : "graceful close");
    EventLog log;
    VINET_SOCKET managed = 0;
    std::unique_ptr<Peer> peer = AttachedPair(&managed, log);
    plat::fault::FailNext(managed, plat::fault::Call::Send, plat::WSAEWOULDBLOCK);
    std::int32_t sendResult = 0;
    std::thread sender([&] {
      std::uint32_t length = static_cast<std::uint32_t>(body.size());
      sendResult = V_InetSendData(managed, body.data(), &length, INET_TYPE_USER2);
    });
    // No pumping here: the write notification's flush would wait for the sender.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (peer->received.empty() && !peer->closed && std::chrono::steady_clock::now() < deadline)
      peer->Drain();
    EXPECT_FALSE(peer->received.empty()) << "no byte of the frame arrived";
    VINET_SOCKET out = 0;
    EXPECT_EQ(detach ? V_InetDetachFromSocket(managed, 1, &out) : V_InetClose(managed, 1),
              INET_SUCCESS);
    sender.join();
    EXPECT_EQ(sendResult, INET_SUCCESS);
    if (detach) {
      peer->ReadAtLeast(frame.size(), 20000);
      EXPECT_TRUE(PumpUntil([&] { return !FindConnection(managed); })) << "never detached";
      plat::closesocket(managed);
    } else {
      EXPECT_TRUE(peer->WaitForClose(20000)) << "the sending side was never shut down";
    }
    EXPECT_EQ(peer->received.size(), frame.size());
    EXPECT_TRUE(peer->received == frame) << "the frame arrived cut or changed";
  }
}

}  // namespace
}  // namespace vinet::test
