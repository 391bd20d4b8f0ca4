// The send queue with the platform's fault seam. The Connection's notifications go to a
// test window, so each test flushes exactly when a write notification has come.
#include "core/library_fixture.h"
#include "core/registry.h"
#include "toolkit/kernel.h"
#include "transport/send_queue.h"

namespace vinet::test {
namespace {

class SendQueueTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    plat::SOCKET client = plat::INVALID_SOCKET;
    ConnectedPair(&client, &socket_);
    peer_ = std::make_unique<Peer>(client);
    connection_ = CreateConnection(socket_, &EventLog::Callback, log_.userData());
    ASSERT_TRUE(connection_);
    window_ = std::make_unique<NotificationWindow>();
    ASSERT_EQ(plat::WSAAsyncSelect(socket_, window_->hwnd(), NotificationWindow::kMessage,
                                   plat::FD_WRITE | plat::FD_CLOSE),
              0);
  }
  void TearDown() override {
    connection_.reset();
    window_.reset();
    peer_.reset();
    plat::closesocket(socket_);
    LibraryTest::TearDown();
  }

  std::int32_t Send(const std::string& bytes, std::uint32_t flags, std::uint32_t context,
                    std::uint32_t* sentAtOnce = nullptr) {
    CriticalSectionLock send(connection_->sendLock);
    std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
    const std::int32_t r = SendOrQueue(*connection_, bytes.data(), &n, flags, context);
    if (sentAtOnce) *sentAtOnce = n;
    return r;
  }
  // Waits for the write notification that follows a send that would block, then flushes.
  void FlushOnWrite() {
    const int before = window_->Count(socket_, plat::FD_WRITE);
    ASSERT_TRUE(window_->WaitFor(socket_, plat::FD_WRITE, before + 1));
    CriticalSectionLock send(connection_->sendLock);
    FlushSendQueue(*connection_);
  }
  std::int32_t QueueSize() {
    std::int32_t size = -7;
    EXPECT_EQ(V_InetGetQueueSize(socket_, &size), INET_SUCCESS);
    return size;
  }
  void Budget(long long bytes) { plat::fault::SetSendBudget(socket_, bytes); }

  EventLog log_;
  plat::SOCKET socket_ = plat::INVALID_SOCKET;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<NotificationWindow> window_;
  ConnectionRef connection_;
};

TEST_F(SendQueueTest, ARunTheSocketTakesAtOnce) {
  std::uint32_t n = 0;
  EXPECT_EQ(Send("abcdef", PART_LAST, 42, &n), INET_SUCCESS);
  EXPECT_EQ(n, 6u);
  ASSERT_EQ(log_.events.size(), 1u);
  EXPECT_EQ(log_.events[0].event, INET_EVENT_DATA_SENT);
  EXPECT_EQ(log_.events[0].value, 42);
  EXPECT_EQ(QueueSize(), 0);
  EXPECT_TRUE(peer_->ReadAtLeast(6));
}

TEST_F(SendQueueTest, PartOfARunQueuedThenEverythingSentInOrderOnWrite) {
  const std::string body(5000, 'b');
  std::uint32_t n = 0;
  EXPECT_EQ(Send("HDR", PART_HEADER, 0, &n), INET_SUCCESS);
  Budget(1000);
  EXPECT_EQ(Send(body, PART_BODY, 0, &n), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(n, 1000u);
  ASSERT_EQ(log_.Count(INET_EVENT_DATA_QUEUED), 1);
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_QUEUED)->value, 4000);
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_QUEUED)->status, INET_SUCCESS);
  // Behind a queued run everything waits, whole, without events.
  EXPECT_EQ(Send("FTR1", PART_LAST, 5000, &n), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Send("raw", PART_HEADER | PART_BODY | PART_LAST, 3, &n), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(Send("", PART_LAST, 0, &n), INET_ERR_WOULD_BLOCK);  // an empty run has an entry too
  EXPECT_EQ(log_.events.size(), 1u);
  EXPECT_EQ(QueueSize(), 4000 + 3) << "body bytes only";

  Budget(-1);
  FlushOnWrite();
  EXPECT_EQ(QueueSize(), 0);
  std::vector<int> sent;
  for (const auto& e : log_.events)
    if (e.event == INET_EVENT_DATA_SENT) sent.push_back(e.value);
  EXPECT_EQ(sent, (std::vector<int>{5000, 3, 0}));
  ASSERT_TRUE(peer_->ReadAtLeast(3 + 5000 + 4 + 3));
  EXPECT_EQ(peer_->received, "HDR" + body + "FTR1raw");
}

TEST_F(SendQueueTest, AFlushThatWouldBlockAgainGoesOnFromTheSameByte) {
  Budget(0);
  EXPECT_EQ(Send("0123456789", PART_BODY, 0), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(Send("F", PART_LAST, 10), INET_ERR_WOULD_BLOCK);
  Budget(4);
  FlushOnWrite();
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_QUEUED)->value, -1);
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_QUEUED)->status, INET_SUCCESS);
  EXPECT_EQ(QueueSize(), 6);
  Budget(-1);
  FlushOnWrite();
  ASSERT_TRUE(peer_->ReadAtLeast(11));
  EXPECT_EQ(peer_->received, "0123456789F");
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_SENT)->value, 10);
}

TEST_F(SendQueueTest, AResetPeerDropsEveryEntry) {
  Budget(0);
  EXPECT_EQ(Send("body1", PART_BODY, 0), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(Send("foot1", PART_LAST, 5), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(Send("body2", PART_BODY, 0), INET_ERR_WOULD_BLOCK);
  log_.events.clear();
  peer_->Reset();
  ASSERT_TRUE(window_->WaitFor(socket_, plat::FD_CLOSE));
  Budget(-1);
  {
    CriticalSectionLock send(connection_->sendLock);
    FlushSendQueue(*connection_);
  }
  ASSERT_EQ(log_.events.size(), 2u) << "one per body run, none for the footer";
  for (const auto& e : log_.events) {
    EXPECT_EQ(e.event, INET_EVENT_DATA_QUEUED);
    EXPECT_EQ(e.status, INET_ERR_CONNECTION_RESET);
    EXPECT_EQ(e.value, -1);
  }
  EXPECT_EQ(QueueSize(), 0);
  // A direct send fails the same way, drops its bytes and queues nothing.
  EXPECT_EQ(Send("late", PART_BODY | PART_LAST, 4), INET_ERR_CONNECTION_RESET);
  EXPECT_EQ(QueueSize(), 0);
}

TEST_F(SendQueueTest, QueueSizeCountsBodyBytesOnly) {
  EXPECT_EQ(QueueSize(), 0);
  Budget(0);
  EXPECT_EQ(Send("HEADER", PART_HEADER, 0), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(QueueSize(), -1);
  EXPECT_EQ(Send(std::string(4000, 'x'), PART_BODY, 0), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(Send("FOOTER", PART_LAST, 4000), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(QueueSize(), 4000);
  EXPECT_EQ(V_InetClearQueue(socket_), INET_SUCCESS);
  EXPECT_EQ(QueueSize(), 0);
}

TEST_F(SendQueueTest, InsideDataSentTheRunJustSentIsStillQueued) {
  Budget(0);
  EXPECT_EQ(Send("FOOTER", PART_LAST, 1), INET_ERR_WOULD_BLOCK);
  std::int32_t inside = 0;
  log_.onEvent = [&](const Event& e) {
    if (e.event == INET_EVENT_DATA_SENT) inside = QueueSize();
  };
  Budget(-1);
  FlushOnWrite();
  EXPECT_EQ(inside, -1);
  EXPECT_EQ(QueueSize(), 0);
}

TEST_F(SendQueueTest, ClearingFromInsideDataSentEndsTheFlushAndKeepsNewRuns) {
  // With the sent run alone in the queue, the run queued in the callback is likely to
  // get the memory just released: the flush must still not take it for its own.
  for (const bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "sent run alone" : "runs behind it");
    Budget(0);
    EXPECT_EQ(Send("F1", PART_LAST, 1), INET_ERR_WOULD_BLOCK);
    if (!alone) {
      EXPECT_EQ(Send("dropped body", PART_BODY, 0), INET_ERR_WOULD_BLOCK);
      EXPECT_EQ(Send("F2", PART_LAST | PART_CLOSE_AFTER_SEND, 2), INET_ERR_WOULD_BLOCK);
    }
    log_.events.clear();
    log_.onEvent = [&](const Event& e) {
      if (e.event != INET_EVENT_DATA_SENT || e.value != 1) return;
      EXPECT_EQ(V_InetClearQueue(socket_), INET_SUCCESS);
      Budget(0);
      EXPECT_EQ(Send("kept", PART_BODY, 0), INET_ERR_WOULD_BLOCK);
    };
    Budget(-1);
    FlushOnWrite();
    log_.onEvent = nullptr;
    ASSERT_EQ(log_.Count(INET_EVENT_DATA_SENT), 1);
    EXPECT_EQ(QueueSize(), 4);
    Budget(-1);
    FlushOnWrite();
    EXPECT_EQ(QueueSize(), 0);
    ASSERT_TRUE(peer_->ReadAtLeast(6));
    EXPECT_EQ(peer_->received, "F1kept");
    peer_->received.clear();
    EXPECT_TRUE(FindConnection(socket_)) << "a close mark is dropped with its run";
  }
}

TEST_F(SendQueueTest, EmptyRuns) {
  std::uint32_t n = 0;
  EXPECT_EQ(Send("", PART_LAST, 9, &n), INET_SUCCESS);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(log_.Count(INET_EVENT_DATA_SENT), 1);
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_SENT)->value, 9);

  Budget(0);
  EXPECT_EQ(Send("x", PART_BODY, 0), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(Send("", PART_BODY | PART_LAST, 8), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(QueueSize(), 1);
  Budget(-1);
  FlushOnWrite();
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_SENT)->value, 8);
  EXPECT_EQ(QueueSize(), 0);
}

TEST_F(SendQueueTest, AFailedCopyLosesOnlyThatRun) {
  Budget(0);
  EXPECT_EQ(Send("first", PART_BODY, 0), INET_ERR_WOULD_BLOCK);
  kernel::testing::FailAllocationsAfter(0);
  // Small runs share a queued block; this one needs a block of its own (of its exact
  // size: a rounded one is tried first, then that).
  EXPECT_EQ(Send(std::string(60 * 1024, 'l'), PART_BODY | PART_LAST, 4), INET_ERR_NO_MEMORY);
  kernel::testing::FailAllocationsAfter(-1);
  EXPECT_EQ(QueueSize(), 5);
  Budget(-1);
  FlushOnWrite();
  ASSERT_TRUE(peer_->ReadAtLeast(5));
  EXPECT_EQ(peer_->received, "first");
  EXPECT_EQ(log_.Count(INET_EVENT_DATA_SENT), 0);
}

// A long rest goes into a block rounded up to a power of two; where that much cannot be
// had (a 32-bit process's address space), a block of the rest's own size still takes it.
TEST_F(SendQueueTest, ARestTheRoundedBlockIsRefusedForGoesIntoABlockOfItsSize) {
  const std::string rest(100 * 1024, 'r');
  Budget(0);
  kernel::testing::FailAllocationsAfter(0);
  EXPECT_EQ(Send(rest, PART_BODY | PART_LAST, 3), INET_ERR_WOULD_BLOCK);
  kernel::testing::FailAllocationsAfter(-1);
  EXPECT_EQ(QueueSize(), static_cast<std::int32_t>(rest.size()));
  Budget(-1);
  FlushOnWrite();
  ASSERT_TRUE(peer_->ReadAtLeast(rest.size()));
  EXPECT_TRUE(peer_->received == rest);
  ASSERT_EQ(log_.Count(INET_EVENT_DATA_SENT), 1);
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_SENT)->value, 3);
}

// A drained queue keeps its block, rounded up: the rest of a later frame of about the
// same size fits it even when a little longer, and takes no fresh memory.
TEST_F(SendQueueTest, ALittleLongerRestFitsTheKeptBlock) {
  std::string wire;
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "the longer rest" : "the first rest");
    const std::string rest((second ? 110 : 100) * 1024, second ? 'b' : 'a');
    wire += rest;
    Budget(0);
    if (second) kernel::testing::FailAllocationsAfter(0);  // only the kept block can hold it
    EXPECT_EQ(Send(rest, PART_BODY | PART_LAST, 1), INET_ERR_WOULD_BLOCK);
    kernel::testing::FailAllocationsAfter(-1);
    Budget(-1);
    while (QueueSize() != 0) {
      FlushOnWrite();
      peer_->Drain();
    }
    ASSERT_TRUE(peer_->ReadAtLeast(wire.size()));
  }
  EXPECT_TRUE(peer_->received == wire);
}

// A long run whose locked global block the queue may take over waits in that block,
// still locked, and the block is unlocked and freed once the run has gone out or the
// queue is released. A short run, or one the queue has no memory for in place, is copied
// and its block stays the caller's.
TEST_F(SendQueueTest, ARunWaitsInTheBlockTheQueueTookOver) {
  for (const bool flushed : {true, false}) {
    SCOPED_TRACE(flushed ? "flushed" : "released");
    const std::uint32_t size = 40000;
    plat::HGLOBAL block = plat::GlobalAlloc(plat::GMEM_MOVEABLE, size);
    ASSERT_NE(block, nullptr);
    auto* bytes = static_cast<char*>(plat::GlobalLock(block));
    for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    const std::string expected = "H" + std::string(bytes + 5, size - 5) + "F";
    plat::HGLOBAL handle = block;
    Budget(0);
    {
      CriticalSectionLock send(connection_->sendLock);
      const RunCopy runs[] = {{"H", 1, PART_HEADER, 0},
                              {bytes + 5, size - 5, PART_BODY, 0, &handle},
                              {"F", 1, PART_LAST, 7}};
      std::uint32_t failed = 99;
      ASSERT_EQ(QueueRuns(*connection_, runs, 3, &failed), INET_SUCCESS);
    }
    EXPECT_EQ(handle, nullptr) << "taken over";
    EXPECT_EQ(plat::GlobalFlags(block) & 0xff, 1u) << "locked while it waits";
    EXPECT_EQ(QueueSize(), static_cast<std::int32_t>(size - 5));
    Budget(-1);
    CriticalSectionLock send(connection_->sendLock);
    if (flushed) {
      FlushSendQueue(*connection_);
      EXPECT_EQ(log_.Last(INET_EVENT_DATA_SENT)->value, 7);
      ASSERT_TRUE(peer_->ReadAtLeast(size - 3));
      EXPECT_TRUE(peer_->received == expected) << "the bytes the block held";
      peer_->received.clear();
    } else {
      ReleaseSendQueue(*connection_);
    }
    EXPECT_EQ(QueueSize(), 0);
#ifndef _WIN32
    EXPECT_EQ(plat::GlobalFlags(block), 0x8000u) << "freed (GMEM_INVALID_HANDLE)";
#endif
  }

  plat::HGLOBAL block = plat::GlobalAlloc(plat::GMEM_MOVEABLE, 100000);
  ASSERT_NE(block, nullptr);
  auto* bytes = static_cast<char*>(plat::GlobalLock(block));
  Budget(0);
  for (const bool outOfMemory : {false, true}) {
    plat::HGLOBAL handle = block;
    const RunCopy run{bytes, outOfMemory ? 100000u : 100u, PART_BODY, 0, &handle};
    std::uint32_t failed = 0;
    CriticalSectionLock send(connection_->sendLock);
    if (outOfMemory) kernel::testing::FailAllocationsAfter(0);  // the next allocation fails
    EXPECT_EQ(QueueRuns(*connection_, &run, 1, &failed), INET_SUCCESS);
    kernel::testing::FailAllocationsAfter(-1);
    EXPECT_EQ(handle, block) << (outOfMemory ? "no memory in place" : "short");
  }
  CriticalSectionLock send(connection_->sendLock);
  ReleaseSendQueue(*connection_);
  EXPECT_EQ(plat::GlobalFlags(block) & 0xff, 1u);
  plat::GlobalUnlock(block);
  plat::GlobalFree(block);
}

TEST_F(SendQueueTest, NoCallbackNoEventsSameQueue) {
  ASSERT_EQ(V_InetSetCallback(socket_, nullptr, nullptr), INET_SUCCESS);
  Budget(2);
  EXPECT_EQ(Send("abcd", PART_BODY | PART_LAST, 4), INET_ERR_WOULD_BLOCK);
  Budget(-1);
  FlushOnWrite();
  ASSERT_TRUE(peer_->ReadAtLeast(4));
  EXPECT_TRUE(log_.events.empty());
}

}  // namespace
}  // namespace vinet::test
