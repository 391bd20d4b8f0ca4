// Per-connection statistics: what a loopback connection sent and received, counted by
// frame type, with its queue, its abandoned and malformed frames and its socket errors.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/library_fixture.h"
#include "platform/fault.h"
#include "platform/platform.h"

namespace vinet::test {
namespace {

class StatsTest : public AttachedPairTest {
 protected:
  VINET_STATISTICS Stats() {
    VINET_STATISTICS s{};
    s.size = sizeof s;
    EXPECT_EQ(V_InetGetStatistics(socket_, &s), INET_SUCCESS);
    return s;
  }
  std::int32_t Send(const std::string& body, std::int32_t type) {
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    return V_InetSendData(socket_, body.data(), &n, type);
  }
};

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TEST_F(StatsTest, CountsFramesAndBytesSentByType) {
  ASSERT_EQ(Send("abc", INET_TYPE_USER2), INET_SUCCESS);
  ASSERT_EQ(Send("", INET_TYPE_IMAGE), INET_SUCCESS);
  ASSERT_EQ(Send("abc", INET_TYPE_USER2), INET_SUCCESS);
  std::uint32_t raw = 4;
  ASSERT_EQ(V_InetSendRawData(socket_, "wxyz", &raw), INET_SUCCESS);
  ASSERT_EQ(V_InetSendCmd(socket_, 5, 9, nullptr), INET_SUCCESS);  // a body of 24 bytes
  const std::size_t wire = 2 * 47 + 44 + 4 + 68;
  ASSERT_TRUE(peer_->ReadAtLeast(wire));

  const VINET_STATISTICS s = Stats();
  EXPECT_EQ(s.size, sizeof s);
  EXPECT_EQ(s.bytesSent, wire);
  EXPECT_EQ(s.framesSent[INET_TYPE_USER2], 2u);
  EXPECT_EQ(s.bodyBytesSent[INET_TYPE_USER2], 6u);
  EXPECT_EQ(s.framesSent[INET_TYPE_IMAGE], 1u);
  EXPECT_EQ(s.bodyBytesSent[INET_TYPE_IMAGE], 0u);
  EXPECT_EQ(s.framesSent[INET_TYPE_COMMAND], 1u);
  EXPECT_EQ(s.bodyBytesSent[INET_TYPE_COMMAND], 24u);
  EXPECT_EQ(s.rawBytesSent, 4u);
  for (int t : {INET_TYPE_MMDATA, INET_TYPE_SOUND, INET_TYPE_USER1, INET_TYPE_USER3, INET_TYPE_USER4,
                INET_TYPE_RESPONSE})
    EXPECT_EQ(s.framesSent[t], 0u) << t;
  EXPECT_EQ(s.queuedBytes, 0u);
  EXPECT_EQ(s.queuedBytesMax, 0u);
  EXPECT_EQ(s.lastSocketError, 0);
  EXPECT_LE(s.openedAtMs, NowMs());
  EXPECT_GT(s.openedAtMs, NowMs() - 60000);
}

// A small frame goes out as one copied buffer, a larger one as runs whose type is read
// back from the header: each of the nine counts as its own type either way.
TEST_F(StatsTest, EveryTypeIsCountedAsItselfSmallOrLarge) {
  const std::string small(3, 's'), large(3000, 'l');
  for (int type = INET_TYPE_IMAGE; type <= INET_TYPE_RESPONSE; ++type) {
    ASSERT_EQ(Send(small, type), INET_SUCCESS);
    ASSERT_EQ(Send(large, type), INET_SUCCESS);
  }
  ASSERT_TRUE(peer_->ReadAtLeast(9 * (small.size() + large.size() + 2 * 44)));
  const VINET_STATISTICS s = Stats();
  for (int type = INET_TYPE_IMAGE; type <= INET_TYPE_RESPONSE; ++type) {
    EXPECT_EQ(s.framesSent[type], 2u) << type;
    EXPECT_EQ(s.bodyBytesSent[type], small.size() + large.size()) << type;
  }
}

TEST_F(StatsTest, CountsWhatArrivesAndWhatCouldNotBeRead) {
  const std::string cmd = std::string("\x05\0\0\0\x09\0\0\0\xe8\x03\0\0", 12) + std::string(12, '\0');
  const std::string bytes =
      "hello"                                                  // unframed
      "VU3HEADER0000000002VORN_HEADER_STOPxyVU3FOOTER"         // whole
      "VSOHEADER0000000005VORN_HEADER_STOP12345VSOFOOTER"      // whole, but no sound body
      "VCMHEADER0000000024VORN_HEADER_STOP" + cmd + "VCMFOOTER"  // 1000 records in 24 bytes
      "VU4HEADER0000000100VORN_HEADER_STOPcut"                 // cut short by the next header
      "VU1HEADER0000000001VORN_HEADER_STOPzVU1FOOTER";
  peer_->Send(bytes);
  // The unframed bytes and the last frame both arrive as USER1.
  ASSERT_TRUE(log_.WaitFor(INET_EVENT_USER1, 2));

  const VINET_STATISTICS s = Stats();
  EXPECT_EQ(s.bytesReceived, bytes.size());
  EXPECT_EQ(s.unframedBytesReceived, 5u);
  EXPECT_EQ(s.framesReceived[INET_TYPE_USER3], 1u);
  EXPECT_EQ(s.bodyBytesReceived[INET_TYPE_USER3], 2u);
  EXPECT_EQ(s.framesReceived[INET_TYPE_SOUND], 1u);
  EXPECT_EQ(s.framesReceived[INET_TYPE_COMMAND], 1u);
  EXPECT_EQ(s.bodyBytesReceived[INET_TYPE_COMMAND], 24u);
  EXPECT_EQ(s.framesReceived[INET_TYPE_USER4], 0u) << "an abandoned frame is not received";
  EXPECT_EQ(s.framesReceived[INET_TYPE_USER1], 1u);
  EXPECT_EQ(s.framesMalformed, 2u) << "the sound and the command";
  EXPECT_EQ(s.framesAbandoned, 1u);
  EXPECT_EQ(s.bytesSent, 0u);
}

// A frame handed to the queue whole counts as sent when it is handed over, whether it
// waits behind queued runs or inside a batch.
TEST_F(StatsTest, FramesHandedToTheQueueCount) {
  plat::fault::SetSendBudget(socket_, 10);
  ASSERT_EQ(Send("first", INET_TYPE_USER1), INET_SUCCESS);  // its header is cut: it waits
  ASSERT_EQ(Send("behind", INET_TYPE_USER1), INET_SUCCESS);
  plat::fault::SetSendBudget(socket_, -1);
  ASSERT_EQ(V_InetBeginBatch(socket_), INET_SUCCESS);
  ASSERT_EQ(Send("in a batch", INET_TYPE_USER3), INET_SUCCESS);
  VINET_STATISTICS s = Stats();
  EXPECT_EQ(s.framesSent[INET_TYPE_USER1], 2u);
  EXPECT_EQ(s.bodyBytesSent[INET_TYPE_USER1], 11u);
  EXPECT_EQ(s.framesSent[INET_TYPE_USER3], 1u);
  EXPECT_EQ(s.bodyBytesSent[INET_TYPE_USER3], 10u);
  ASSERT_EQ(V_InetEndBatch(socket_), INET_SUCCESS);
  ASSERT_TRUE(peer_->ReadAtLeast(3 * 44 + 21));
  s = Stats();
  EXPECT_EQ(s.framesSent[INET_TYPE_USER1], 2u) << "counted once";
  EXPECT_EQ(s.framesSent[INET_TYPE_USER3], 1u);
}

TEST_F(StatsTest, QueuedBytesNowAndAtMostAndTheLastSocketError) {
  // The socket takes the header and 1000 body bytes; the other 4009 bytes wait.
  plat::fault::SetSendBudget(socket_, 35 + 1000);
  ASSERT_EQ(Send(std::string(5000, 'q'), INET_TYPE_USER1), INET_SUCCESS);
  VINET_STATISTICS s = Stats();
  EXPECT_EQ(s.queuedBytes, 4009u);
  EXPECT_EQ(s.queuedBytesMax, 4009u);
  EXPECT_EQ(s.bytesSent, 1035u);
  EXPECT_EQ(s.framesSent[INET_TYPE_USER1], 1u) << "handed over whole, to the socket and its queue";

  plat::fault::SetSendBudget(socket_, -1);
  ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT));
  ASSERT_TRUE(peer_->ReadAtLeast(5044));
  s = Stats();
  EXPECT_EQ(s.queuedBytes, 0u);
  EXPECT_EQ(s.queuedBytesMax, 4009u);
  EXPECT_EQ(s.bytesSent, 5044u);

  plat::fault::FailNext(socket_, plat::fault::Call::Send, plat::WSAECONNRESET);
  EXPECT_EQ(Send("x", INET_TYPE_USER1), INET_ERR_CONNECTION_RESET);
  s = Stats();
  EXPECT_EQ(s.lastSocketError, INET_ERR_CONNECTION_RESET);
  EXPECT_EQ(s.framesSent[INET_TYPE_USER1], 1u) << "a frame that failed is not counted";
}

TEST_F(StatsTest, AnOlderCallersSmallerRecordIsFilledAsFarAsItGoes) {
  ASSERT_EQ(Send("abc", INET_TYPE_USER2), INET_SUCCESS);
  ASSERT_TRUE(peer_->ReadAtLeast(47));
  // A record that ends after bytesSent: nothing beyond it is written.
  const std::size_t size = offsetof(VINET_STATISTICS, bytesReceived);
  VINET_STATISTICS s;
  std::memset(&s, 0xAB, sizeof s);
  s.size = static_cast<std::uint32_t>(size);
  ASSERT_EQ(V_InetGetStatistics(socket_, &s), INET_SUCCESS);
  EXPECT_EQ(s.size, size);
  EXPECT_EQ(s.bytesSent, 47u);
  EXPECT_EQ(s.bytesReceived, 0xABABABABABABABABull);

  s.size = offsetof(VINET_STATISTICS, openedAtMs);  // too small to hold anything useful
  EXPECT_EQ(V_InetGetStatistics(socket_, &s), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetGetStatistics(socket_, nullptr), INET_ERR_INVALID_PARAMETER);
  s.size = sizeof s;
  EXPECT_EQ(V_InetGetStatistics(socket_ + 1000, &s), INET_ERR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vinet::test
