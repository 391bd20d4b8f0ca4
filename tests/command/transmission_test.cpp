// Commands and responses on the wire: bodies byte-exact, reserved words 0, refusals
// that send nothing, frames that wait in the queue, and the twenty wrappers with their
// codes and formats.
#include <cstdio>
#include <functional>

#include "command_support.h"
#include "wrapper_cases.h"
#include "core/library_fixture.h"
#include "platform/fault.h"

namespace vinet::test {
namespace {

// The header is 9 characters of tag, 10 digits of body length padded with zeros, and 16 characters
// of end mark: 35, plus the terminator for snprintf. The footer adds 9, so a frame is 44 bytes
// longer than its body, the number used throughout these tests.
std::string Frame(const char* tag, const std::string& body) {
  char header[36];
  std::snprintf(header, sizeof header, "V%sHEADER%010uVORN_HEADER_STOP", tag,
                static_cast<unsigned>(body.size()));
  return header + body + "V" + tag + "FOOTER";
}
std::string CommandFrame(const std::string& body) { return Frame("CM", body); }
std::string ResponseFrame(const std::string& body) { return Frame("RS", body); }

// Attaches one end of a connected pair to the library and reads the other end as the peer. Tests
// compare the bytes that arrive there and the events in log_, and the heap count must be back at
// its baseline when they end.
class Transmission : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Taken after the library's own set-up and before the pair exists, so TearDown has to drop the
    // peer before it compares.
    heapBaseline_ = command::testing::OutstandingBlocks();
    peer_ = AttachedPair(&socket_, log_);
  }
  void TearDown() override {
    peer_.reset();
    // A test that stops early may leave the allocation fault armed; it must not reach the next
    // test.
    command::testing::FailAllocationsAfter(-1);
    EXPECT_EQ(command::testing::OutstandingBlocks(), heapBaseline_) << "heap or global blocks leaked";
    LibraryTest::TearDown();
  }
  // The next n bytes the peer receives.
  std::string Received(std::size_t n) {
    // Waits until n bytes have arrived, then takes exactly those. Later frames stay in the peer's
    // buffer for the next call, so tests must read frames in the order they were sent.
    EXPECT_TRUE(peer_->ReadAtLeast(n));
    std::string out = peer_->received.substr(0, n);
    peer_->received.erase(0, n);
    return out;
  }
  // Proves nothing went out before it: a marker frame is the next thing on the wire.
  void ExpectNothingSent() {
    // If an earlier call had sent anything, those bytes would come before the marker and the
    // comparison would fail.
    ASSERT_EQ(V_InetSendCmd(socket_, 0x4d, 0x4d, nullptr), INET_SUCCESS);
    const std::string marker = CommandFrame(Words({0x4d, 0x4d, 0, 0, 0, 0}));
    EXPECT_EQ(Received(marker.size()), marker);
  }

  EventLog log_;
  VINET_SOCKET socket_ = VINET_INVALID_SOCKET;
  std::unique_ptr<Peer> peer_;
  long heapBaseline_ = 0;
};

// Sends a packet made by `create` (none when it is empty) and frees it.
using Create = std::function<std::int32_t(VINET_PACKET*)>;

TEST_F(Transmission, BodiesAreByteExact) {
  // A body starts with six words: code, second argument, record count, 0, size of the extra block,
  // 0. A response adds its result as a seventh. Then come the records, 12 bytes each (type, size,
  // value), then the data of all records, then the extra block. Data types send 0 as their value,
  // never an address: "%s" with AB gives size 6, value 0 and six bytes behind the records.
  const struct {
    const char* name;
    Create create;
    bool response;
    std::int32_t result;
    std::string body;
  } cases[] = {
      {"command without packet", nullptr, false, 0, Words({5, 9, 0, 0, 0, 0})},
      {"response without packet", nullptr, true, -1, Words({5, 9, 0, 0, 0, 0, 0xFFFFFFFF})},
      {"buffer and extra block",
       [](VINET_PACKET* p) { return V_InetCreatePacket(p, 2, "XY", "%ud%bs", 3u, static_cast<const void*>("abc")); },
       false, 0, Words({5, 9, 2, 0, 2, 0, INET_PARAM_UINT, 0, 3, INET_PARAM_BUFFER, 3, 0}) + "abc" + "XY"},
      {"string AB",
       [](VINET_PACKET* p) { return V_InetCreatePacket(p, 0, nullptr, "%s", static_cast<const void*>(u"AB")); },
       false, 0, Words({5, 9, 1, 0, 0, 0, INET_PARAM_STRING, 6, 0}) + std::string("\x41\0\x42\0\0\0", 6)},
      {"string without data",
       [](VINET_PACKET* p) { return V_InetCreatePacket(p, 0, nullptr, "%s%d", static_cast<const void*>(nullptr), 7); },
       false, 0, Words({5, 9, 2, 0, 0, 0, INET_PARAM_STRING, 0, 0, INET_PARAM_INT, 0, 7})},
      {"8- and 16-bit values",
       [](VINET_PACKET* p) { return V_InetCreatePacket(p, 0, nullptr, "%c%us", -1, 0x1ABCD); },
       false, 0, Words({5, 9, 2, 0, 0, 0, INET_PARAM_CHAR, 0, 0xFF, INET_PARAM_USHORT, 0, 0xABCD})},
      {"response with records and extra block",
       [](VINET_PACKET* p) { return V_InetCreatePacket(p, 4, "wxyz", "%ud%ss", 99u, 2); },
       true, 1, Words({5, 9, 2, 0, 4, 0, 1, INET_PARAM_UINT, 0, 99, INET_PARAM_SHORT, 0, 2}) + "wxyz"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    VINET_PACKET packet = nullptr;
    if (tc.create) {
      ASSERT_EQ(tc.create(&packet), INET_SUCCESS);
    }
    const std::int32_t r = tc.response ? V_InetSendRsp(socket_, 5, 9, packet, tc.result)
                                       : V_InetSendCmd(socket_, 5, 9, packet);
    // Released before the peer reads, so the send must not depend on the packet once it has
    // returned.
    V_InetFreePacket(packet);
    ASSERT_EQ(r, INET_SUCCESS);
    const std::string frame = tc.response ? ResponseFrame(tc.body) : CommandFrame(tc.body);
    EXPECT_EQ(Received(frame.size()), frame);
  }
  // The sizes the format of the wire fixes.
  EXPECT_EQ(CommandFrame(cases[0].body).size(), 68u);
  // 44 bytes of frame plus six words for a command (68) or seven for a response (72).
  EXPECT_EQ(ResponseFrame(cases[1].body).size(), 72u);
  // 24 bytes of fixed words, two records of 12, 3 of data and 2 of extra block make 53. The data
  // therefore start at 48 and the extra block at 51.
  EXPECT_EQ(cases[2].body.size(), 53u);
  EXPECT_EQ(cases[2].body.substr(48, 3), "abc");
  EXPECT_EQ(cases[2].body.substr(51), "XY");
  // One event for each of the seven cases; waiting for all of them makes Last the one of the final
  // case.
  ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT, 7));
  // Seven words, two records and "wxyz" make 56; the 44 bytes of header and footer are not
  // counted.
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_SENT)->value, 28 + 24 + 4) << "the footer reports the body length";
}

TEST_F(Transmission, RecordsThatCannotCarryDataGoOutWithSizeZero) {
  VINET_PACKET packet = nullptr;
  ASSERT_EQ(V_InetCreatePacket(&packet, 0, nullptr, "%d%ud", 7, 8u), INET_SUCCESS);
  auto* record = static_cast<VINET_PACKET_RECORD*>(plat::GlobalLock(packet));
  // The value is the number 7, so a sender that believed this size would read 5 bytes from address
  // 7. The type has to decide, and the size goes out as 0.
  record->parameters[0].size = 5;  // a list edited by hand
  plat::GlobalUnlock(packet);
  ASSERT_EQ(V_InetSendCmd(socket_, 1, 2, packet), INET_SUCCESS);
  const std::string frame = CommandFrame(Words({1, 2, 2, 0, 0, 0, INET_PARAM_INT, 0, 7, INET_PARAM_UINT, 0, 8}));
  EXPECT_EQ(Received(frame.size()), frame);
  V_InetFreePacket(packet);
}

TEST_F(Transmission, ManyRecordsGoOutInOrder) {
  std::string format;
  // The format must name exactly as many integers as the call below passes.
  for (int i = 0; i < 40; ++i) format += "%d";
  VINET_PACKET packet = nullptr;
  ASSERT_EQ(V_InetCreatePacket(&packet, 0, nullptr, format.c_str(), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                               13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                               32, 33, 34, 35, 36, 37, 38, 39),
            INET_SUCCESS);
  ASSERT_EQ(V_InetSendRsp(socket_, 3, 4, packet, 5), INET_SUCCESS);
  V_InetFreePacket(packet);
  std::string body = Words({3, 4, 40, 0, 0, 0, 5});
  for (std::uint32_t i = 0; i < 40; ++i) body += Words({INET_PARAM_INT, 0, i});
  // 28 bytes of fixed words and 40 records of 12 make a body of 508, so the frame has 552.
  EXPECT_EQ(Received(44 + body.size()), ResponseFrame(body));
}

TEST_F(Transmission, RefusalsSendNothing) {
  VINET_PACKET packet = nullptr;
  ASSERT_EQ(V_InetCreatePacket(&packet, 0, nullptr, "%d", 1), INET_SUCCESS);
  EXPECT_EQ(V_InetSendCmd(socket_ + 1000, 1, 1, packet), INET_ERR_INVALID_PARAMETER) << "no connection";
  EXPECT_EQ(V_InetSendRsp(socket_ + 1000, 1, 1, packet, 1), INET_ERR_INVALID_PARAMETER) << "no connection";

  // Records edited into what no creator makes.
  auto* record = static_cast<VINET_PACKET_RECORD*>(plat::GlobalLock(packet));
  // Kept because the release needs the true count and extra pointer; the edits are undone before
  // the packet is freed.
  const VINET_PACKET_RECORD kept = *record;
  record->parameterCount = -1;
  EXPECT_EQ(V_InetSendCmd(socket_, 1, 1, packet), INET_ERR_INVALID_PARAMETER) << "negative count";
  record->parameterCount = 1;
  // One real byte stands behind a claimed size of 2^31, so the length must be refused before the
  // extra block is read.
  static const char one = 1;
  record->extra = const_cast<char*>(&one);
  record->extraSize = 0x80000000u;
  EXPECT_EQ(V_InetSendRsp(socket_, 1, 1, packet, 0), INET_ERR_INVALID_PARAMETER) << "body of 2^31 bytes";
  *record = kept;
  plat::GlobalUnlock(packet);

  V_InetFreePacket(packet);
  // The handle is stale by now; the send has to find that out and not use the old record.
  EXPECT_EQ(V_InetSendCmd(socket_, 1, 1, packet), INET_ERR_INVALID_PARAMETER) << "released packet";
  EXPECT_EQ(V_InetSendRsp(socket_, 1, 1, packet, 1), INET_ERR_INVALID_PARAMETER) << "released packet";
  // Covers all the refusals above at once.
  ExpectNothingSent();
}

TEST_F(Transmission, AFrameTheSocketCannotTakeWaitsWholeInTheQueue) {
  VINET_PACKET packet = nullptr;
  ASSERT_EQ(V_InetCreatePacket(&packet, 3, "ext", "%ud%bs", 4u, static_cast<const void*>("data")), INET_SUCCESS);
  const std::string body =
      Words({6, 7, 2, 0, 3, 0, INET_PARAM_UINT, 0, 4, INET_PARAM_BUFFER, 4, 0}) + "data" + "ext";
  // The budget is how many bytes the socket still takes. The frame goes out in runs: 35 of header,
  // 24 of fixed words, 24 of records, 4 of data, 3 of extra block. With 35 + 24 + 5 the records
  // stop after 5 bytes and the event reports 19; with one byte of data sent it reports 3. A block
  // at the header gives no queued event.
  const struct {
    const char* name;
    long long budget;
    int queuedEvents;
    std::int32_t queuedRest;  // what the queued event reports: the rest of that run
  } cases[] = {{"blocked at the header", 0, 0, 0},
               {"blocked inside the records", 35 + 24 + 5, 1, 24 - 5},
               {"blocked inside the buffer's data", 35 + 24 + 24 + 1, 1, 3},
               {"blocked inside the extra block", 35 + 24 + 24 + 4 + 2, 1, 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Events of the previous case would spoil the counts below.
    log_.events.clear();
    plat::fault::SetSendBudget(socket_, tc.budget);
    // The result reports the block, yet the frame is not lost: the rest is kept and sent later, so
    // a caller must not send it again.
    EXPECT_EQ(V_InetSendCmd(socket_, 6, 7, packet), INET_ERR_WOULD_BLOCK);
    EXPECT_EQ(log_.Count(INET_EVENT_DATA_SENT), 0);
    EXPECT_EQ(log_.Count(INET_EVENT_DATA_QUEUED), tc.queuedEvents);
    if (tc.queuedEvents > 0) {
      EXPECT_EQ(log_.Last(INET_EVENT_DATA_QUEUED)->value, tc.queuedRest);
    }
    // -1 lifts the limit, and the queue can drain.
    plat::fault::SetSendBudget(socket_, -1);
    ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT));
    EXPECT_EQ(log_.Last(INET_EVENT_DATA_SENT)->value, static_cast<std::int32_t>(body.size()));
    // Whether it left in one piece or two, the peer must see the frame once, whole and in order.
    EXPECT_EQ(Received(44 + body.size()), CommandFrame(body));
  }
  V_InetFreePacket(packet);
}

TEST_F(Transmission, TheTwentyWrappers) {
  for (const WrapperCase& tc : WrapperCases()) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(tc.send(socket_), INET_SUCCESS);
    // The header comes first because the body length is read from it; these bytes stay in the
    // buffer and are taken with the frame below.
    ASSERT_TRUE(peer_->ReadAtLeast(35));
    const std::string header = peer_->received.substr(0, 35);
    EXPECT_EQ(header.substr(0, 9), tc.response ? "VRSHEADER" : "VCMHEADER");
    // Parsed as decimal, so the leading zeros do no harm.
    const std::size_t length = std::stoul(header.substr(9, 10));
    const std::string frame = Received(35 + length + 9);
    const std::string body = frame.substr(35, length);
    EXPECT_EQ(frame.substr(35 + length), tc.response ? "VRSFOOTER" : "VCMFOOTER");
    EXPECT_EQ(WordAt(body, 0), tc.code);
    // All the wrapper cases send 12 as the second word.
    EXPECT_EQ(WordAt(body, 4), 12u);
    const std::uint32_t count = WordAt(body, 8);
    EXPECT_EQ(WordAt(body, 12), 0u);
    EXPECT_EQ(WordAt(body, 16), tc.extra.size());
    EXPECT_EQ(WordAt(body, 20), 0u);
    // Records start behind the six fixed words, or behind the result when there is one.
    std::size_t at = 24;
    if (tc.response) {
      EXPECT_EQ(static_cast<std::int32_t>(WordAt(body, 24)), tc.result);
      at = 28;
    }
    const std::vector<Value> values = WireValues(body, at, count);
    EXPECT_EQ(values, tc.values);
    // The extra block starts behind the records and the data of all of them, so the data lengths
    // must be added up first.
    std::size_t data = 0;
    for (const Value& v : values) data += v.data.size();
    // Compares up to the end of the body, so stray bytes behind the extra block would fail too.
    EXPECT_EQ(body.substr(at + 12 * count + data), tc.extra);
  }
}

TEST_F(Transmission, BodyLengthsOfTheWrapperExamples) {
  const char two[] = "xy";
  // The lengths add up from fixed words, records and data. Close window: 24 + 12. Save response:
  // 28 with no record and no extra block. Magnifier command: 24 + 5 * 12 + 2. Load response: 28 +
  // 12 + 4.
  const struct {
    const char* name;
    std::function<std::int32_t()> send;
    std::size_t body;
  } cases[] = {
      {"close window command", [&] { return V_InetSendCloseWinCmd(socket_, 12, 34); }, 36},
      {"save response", [&] { return V_InetSendSaveRsp(socket_, 12, 0, nullptr, 1); }, 28},
      {"magnifier command", [&] { return V_InetSendGetMagGlassDataCmd(socket_, 1, 7, 2, two, 0, 15); }, 86},
      {"load response", [&] { return V_InetSendLoadRsp(socket_, 3, 99, 4, "four", 1); }, 44},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(tc.send(), INET_SUCCESS);
    // Takes the whole frame off the wire, so the next case starts with its own header.
    EXPECT_EQ(std::stoul(Received(44 + tc.body).substr(9, 10)), tc.body);
  }
}

TEST_F(Transmission, AWrapperReleasesItsPacketOnEveryPath) {
  // The packet is built before the send is refused, so the wrapper must still release it.
  EXPECT_EQ(V_InetSendLoadCmd(socket_ + 1000, 1, Api(u"p"), 1, 2, 3), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetSendGetMagGlassDataRsp(socket_ + 1000, 1, 1, "a", 1, "b", 0, 0, 1, "e", 1),
            INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(command::testing::OutstandingBlocks(), heapBaseline_);
  // With 0, 1 or 2 allocations let through the wrapper fails; with 3 it has all it needs and
  // sends. The heap must be back at its baseline after all four rounds.
  for (int failAt = 0; failAt < 4; ++failAt) {
    SCOPED_TRACE(failAt);
    command::testing::FailAllocationsAfter(failAt);  // the list, the string, the packet block
    EXPECT_EQ(V_InetSendLoadCmd(socket_, 1, Api(u"p"), 1, 2, 3), failAt < 3 ? INET_ERR_NO_MEMORY : INET_SUCCESS);
    command::testing::FailAllocationsAfter(-1);
    EXPECT_EQ(command::testing::OutstandingBlocks(), heapBaseline_);
  }
  // Only the last call sent anything.
  std::string body = Words({INET_CMD_LOAD, 1, 4, 0, 0, 0, INET_PARAM_STRING, 4, 0, INET_PARAM_INT, 0, 1,
                            INET_PARAM_INT, 0, 2, INET_PARAM_UINT, 0, 3}) + Utf16(u"p");
  // Had a failed round sent a partial frame, it would come before this one.
  EXPECT_EQ(Received(44 + body.size()), CommandFrame(body));
  ExpectNothingSent();
}

}  // namespace
}  // namespace vinet::test
