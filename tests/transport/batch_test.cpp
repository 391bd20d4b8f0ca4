// Batches under faults, from several threads and at the ends of a connection: what the
// wire carries and which events are raised.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/library_fixture.h"
#include "platform/platform.h"
#include "toolkit/filelib.h"
#include "transport/frame.h"

namespace vinet::test {
namespace {

std::string Frame(int type, const std::string& body) {
  char header[kHeaderSize + 1];
  std::snprintf(header, sizeof header, "%.3sHEADER%010uVORN_HEADER_STOP", HeaderTagTable[type],
                static_cast<unsigned>(body.size()));
  return header + body + std::string(FooterTagTable[type], kFooterSize);
}

class BatchTest : public AttachedPairTest {
 protected:
  void TearDown() override {
    plat::fault::DisarmPoints();
    AttachedPairTest::TearDown();
  }
};

// Every allocation of a batch fails in turn: each send is then on the wire whole, in
// order, when its result says it was taken, and not at all when it says it was not (a
// part of it would be a broken frame, or a duplicate when the application sends it
// again); each one taken raises its INET_EVENT_DATA_SENT at the end.
TEST_F(BatchTest, AFailedAllocationLeavesNoPartOfItsSendQueued) {
  VINET_BITMAP bitmap{};
  ASSERT_EQ(V_InetBitmapCreate(&bitmap, 300, 200), INET_SUCCESS);  // an image file of 240 KB
  plat::HGLOBAL saved = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(filelib::FileLibSaveToMemory(&saved, &bitmap, VINET_FILE_BMP32, 0, 0, &size, nullptr), 1);
  const std::string image =
      Frame(INET_TYPE_IMAGE, std::string(static_cast<const char*>(plat::GlobalLock(saved)), size));
  plat::GlobalUnlock(saved);
  plat::GlobalFree(saved);
  std::string command = Frame(INET_TYPE_COMMAND, std::string(24, '\0'));
  command[kHeaderSize] = 5;  // code 5, identifier 9, no list, no extra block
  command[kHeaderSize + 4] = 9;
  const std::string big(20000, 'b');

  // The sends of one batch; appends the bytes of each one taken to `wire`.
  auto sends = [&](std::string* wire, int* taken) {
    auto frame = [&](const std::string& body, std::int32_t type) {
      std::uint32_t n = static_cast<std::uint32_t>(body.size());
      const std::int32_t r = V_InetSendData(socket_, body.data(), &n, type);
      ASSERT_TRUE(r == INET_SUCCESS || r == INET_ERR_NO_MEMORY) << r;
      EXPECT_EQ(n, 0u);
      if (r == INET_SUCCESS) *wire += Frame(type, body), ++*taken;
    };
    // 42 frames of three runs each: the next frame's header and body fill the queue's
    // first block of runs, and its footer needs a new one.
    for (int i = 0; i < 42; ++i) frame("f" + std::to_string(i), INET_TYPE_USER1);
    frame("next", INET_TYPE_USER2);
    frame(big, INET_TYPE_USER3);
    std::uint32_t n = 4;
    std::int32_t r = V_InetSendRawData(socket_, "wxyz", &n);
    ASSERT_TRUE(r == INET_ERR_WOULD_BLOCK || r == INET_ERR_NO_MEMORY) << r;
    if (r == INET_ERR_WOULD_BLOCK) *wire += "wxyz", ++*taken;
    r = V_InetSendCmd(socket_, 5, 9, nullptr);
    ASSERT_TRUE(r == INET_ERR_WOULD_BLOCK || r == INET_ERR_NO_MEMORY) << r;
    if (r == INET_ERR_WOULD_BLOCK) *wire += command, ++*taken;
    r = V_InetSendBitmap(socket_, &bitmap, VINET_FILE_BMP32, 0, 0, nullptr);
    EXPECT_TRUE(r == INET_SUCCESS || r < 0) << r;  // the encoder's own codes too
    if (r == INET_SUCCESS) *wire += image, ++*taken;
    frame("last", INET_TYPE_USER4);
  };

  // Each batch starts with an empty queue and no block kept for reuse, so the same
  // allocations come in the same order.
  auto batch = [&](long point, std::string* wire, int* taken) {
    ASSERT_EQ(V_InetClearQueue(socket_), INET_SUCCESS);
    log_.events.clear();
    peer_->received.clear();
    ASSERT_EQ(V_InetBeginBatch(socket_), INET_SUCCESS);
    plat::fault::ArmPoints(point, plat::fault::PointMode::kFail);
    sends(wire, taken);
    plat::fault::DisarmPoints();
    ASSERT_EQ(V_InetEndBatch(socket_), INET_SUCCESS);
    ASSERT_TRUE(PumpUntil([&] {
      peer_->Drain(64 << 20);
      return peer_->received.size() >= wire->size() && log_.Count(INET_EVENT_DATA_SENT) >= *taken;
    }));
    PumpFor(10);
    peer_->Drain();
    EXPECT_EQ(peer_->received, *wire);
    EXPECT_EQ(log_.Count(INET_EVENT_DATA_SENT), *taken);
  };

  std::string wire;
  int taken = 0;
  batch(0, &wire, &taken);
  const std::vector<plat::fault::PointKind> kinds = plat::fault::PointKinds();
  ASSERT_EQ(taken, 48);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] != plat::fault::PointKind::kMemory) continue;
    SCOPED_TRACE(i);
    wire.clear();
    taken = 0;
    batch(static_cast<long>(i) + 1, &wire, &taken);
    EXPECT_TRUE(plat::fault::PointFired());
    if (HasFailure()) break;
  }
  V_InetBitmapFree(&bitmap);
}

// A batch still open when its connection ends: nothing of it goes out, the end finds no
// batch, and what was queued is released (the fixture counts the blocks). A graceful
// close waits for the end of the batch instead.
// The socket layer's clean-up closes every socket, so it comes last.
class BatchEndsTest : public LibraryTest {};

TEST_F(BatchEndsTest, ABatchOpenWhenTheConnectionEnds) {
  enum Ending { kHardClose, kPeerCloses, kGracefulClose, kSocketLayerCleanUp };
  for (Ending ending : {kHardClose, kPeerCloses, kGracefulClose, kSocketLayerCleanUp}) {
    SCOPED_TRACE(ending);
    EventLog log;
    VINET_SOCKET s = VINET_INVALID_SOCKET;
    std::unique_ptr<Peer> peer = AttachedPair(&s, log);
    ASSERT_EQ(V_InetBeginBatch(s), INET_SUCCESS);
    std::uint32_t n = 5;
    ASSERT_EQ(V_InetSendData(s, "first", &n, INET_TYPE_USER1), INET_SUCCESS);
    switch (ending) {
      case kHardClose: ASSERT_EQ(V_InetClose(s, 0), INET_SUCCESS); break;
      case kPeerCloses:
        peer->Close();
        ASSERT_TRUE(log.WaitFor(INET_EVENT_CLOSE));
        break;
      case kSocketLayerCleanUp: ASSERT_EQ(V_InetShutDown(), INET_SUCCESS); break;
      case kGracefulClose: ASSERT_EQ(V_InetClose(s, 1), INET_SUCCESS); break;
    }
    n = 6;
    V_InetSendData(s, "second", &n, INET_TYPE_USER2);
    if (ending == kGracefulClose) {
      PumpFor(20);
      peer->Drain();
      EXPECT_FALSE(peer->closed);
      ASSERT_EQ(V_InetEndBatch(s), INET_SUCCESS);
      ASSERT_TRUE(peer->WaitForClose());
      EXPECT_EQ(peer->received, Frame(INET_TYPE_USER1, "first") + Frame(INET_TYPE_USER2, "second"));
      EXPECT_EQ(log.Count(INET_EVENT_DATA_SENT), 2);
      continue;
    }
    EXPECT_EQ(V_InetEndBatch(s), INET_ERR_INVALID_PARAMETER);
    if (ending == kSocketLayerCleanUp) {
      ASSERT_EQ(V_InetStartUp(), INET_SUCCESS);
    }
    if (ending != kPeerCloses) {
      ASSERT_TRUE(peer->WaitForClose());
    }
    EXPECT_EQ(peer->received, "");
    for (const Event& e : log.events) EXPECT_EQ(e.event, INET_EVENT_CLOSE);
  }
}

// Sends from several threads inside one batch, ended on yet another: every frame goes
// out whole, each thread's in its own order, with one INET_EVENT_DATA_SENT each, raised
// on the thread that ends the batch.
std::atomic<int> g_sentEvents{0};
std::atomic<int> g_otherEvents{0};
void VINET_CALL CountEvents(VINET_SOCKET, std::int32_t event, std::int32_t, void*, std::int32_t, void*) {
  ++(event == INET_EVENT_DATA_SENT ? g_sentEvents : g_otherEvents);
}

TEST_F(BatchTest, SendsFromSeveralThreads) {
  constexpr int kThreads = 4, kFrames = 300;
  ASSERT_EQ(V_InetSetCallback(socket_, &CountEvents, nullptr), INET_SUCCESS);
  g_sentEvents = 0;
  g_otherEvents = 0;
  ASSERT_EQ(V_InetBeginBatch(socket_), INET_SUCCESS);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([this, t] {
      for (int i = 0; i < kFrames; ++i) {
        const std::string body = std::to_string(t) + ":" + std::to_string(i) + std::string(i % 40, '.');
        std::uint32_t n = static_cast<std::uint32_t>(body.size());
        EXPECT_EQ(V_InetSendData(socket_, body.data(), &n, INET_TYPE_USER1), INET_SUCCESS);
      }
    });
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(g_sentEvents.load(), 0);
  std::thread([this] { EXPECT_EQ(V_InetEndBatch(socket_), INET_SUCCESS); }).join();
  EXPECT_EQ(g_sentEvents.load(), kThreads * kFrames);
  EXPECT_EQ(g_otherEvents.load(), 0);

  std::string expected[kThreads];
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kFrames; ++i)
      expected[t] += Frame(INET_TYPE_USER1, std::to_string(t) + ":" + std::to_string(i) + std::string(i % 40, '.'));
  const std::size_t total = expected[0].size() + expected[1].size() + expected[2].size() + expected[3].size();
  ASSERT_TRUE(peer_->ReadAtLeast(total));
  std::string seen[kThreads];
  for (std::size_t at = 0; at < peer_->received.size();) {
    const std::size_t length = std::stoul(peer_->received.substr(at + kTagSize, kLengthFieldSize));
    const std::string frame = peer_->received.substr(at, kFrameOverhead + length);
    const int t = frame[kHeaderSize] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << at;
    seen[t] += frame;
    at += frame.size();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected[t]) << t;
}

}  // namespace
}  // namespace vinet::test
