// The receive engine and delivery: frames fed to the parser in passes cut at every
// offset, the failure paths, and the delivery of each frame type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/library_fixture.h"
#include "support/loopback.h"
#include "toolkit/filelib.h"
#include "toolkit/kernel.h"
#include "platform/fault.h"
#include "transport/frame.h"
#include "transport/receive_engine.h"
#include "transport/senders.h"
#include "vinet.h"

namespace plat = vinet::plat;

namespace {

struct Event {
  int event;
  int status;
  int value;
  std::string bytes;  // what `data` pointed at, for the data events
  bool unframed = false;  // bytes of no frame (not compared: runs are merged)

  bool operator==(const Event& o) const {
    return event == o.event && status == o.status && value == o.value && bytes == o.bytes;
  }
  bool operator!=(const Event& o) const { return !(*this == o); }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.event << ", " << e.status << ", " << e.value << ", \"" << e.bytes << "\"}";
}

bool CarriesBytes(int event) { return event >= INET_EVENT_MMDATA && event != INET_EVENT_IMAGE; }

void VINET_CALL Record(VINET_SOCKET socket, int32_t event, int32_t status, void* data, int32_t value,
                       void* user) {
  auto* events = static_cast<std::vector<Event>*>(user);
  std::string bytes;
  if (data && CarriesBytes(event) && value > 0)
    bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(value));
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  const bool unframed = event == INET_EVENT_USER1 && c && c->recvState == vinet::RECV_SEEK_HEADER;
  events->push_back({event, status, value, bytes, unframed});
}

std::string Frame(int type, const std::string& body) {
  char header[vinet::kHeaderSize];
  vinet::BuildHeader(type, static_cast<std::uint32_t>(body.size()), header);
  return std::string(header, sizeof header) + body + vinet::FooterTagTable[type];
}

std::string Greeting() {
  const auto& g = vinet::kServerGreeting.bytes;
  return std::string(reinterpret_cast<const char*>(g), sizeof g);
}

// A Connection on a socket value no socket has, fed by hand: the parser never touches
// the socket.
class Parser : public ::testing::Test {
 protected:
  static constexpr plat::SOCKET kSocket = 0x7ffff001;
  void SetUp() override { c = vinet::CreateConnection(kSocket, Record, &events); }
  void TearDown() override {
    c.reset();
    vinet::DestroyConnection(kSocket);
  }

  void Feed(const std::string& bytes, int status = INET_SUCCESS) {
    ASSERT_TRUE(vinet::ReserveReceiveSpace(*c, static_cast<std::uint32_t>(bytes.size())));
    std::memcpy(c->recvBuffer + c->recvCount, bytes.data(), bytes.size());
    c->recvCount += static_cast<std::int32_t>(bytes.size());
    vinet::ParseReceived(*c, static_cast<std::int32_t>(bytes.size()), status);
  }

  // The delivery events (frame types and unframed bytes), without start and progress;
  // unframed bytes in a row as one run, however the reads cut them.
  std::vector<Event> Deliveries() const {
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.event < INET_EVENT_IMAGE) continue;
      if (e.unframed && !out.empty() && out.back().unframed && out.back().status == e.status) {
        out.back().value += e.value;
        out.back().bytes += e.bytes;
      } else {
        out.push_back(e);
      }
    }
    return out;
  }

  void Reset() {
    TearDown();
    events.clear();
    SetUp();
  }

  // Feeds `stream` whole, cut in two at every offset, and one byte per pass: each time
  // `expected` is delivered. `setUp` runs on each fresh Connection.
  void ExpectAtEveryCut(const char* name, const std::string& stream, const std::vector<Event>& expected,
                        const std::function<void()>& setUp = [] {}) {
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      Reset();
      setUp();
      if (cut > 0) Feed(stream.substr(0, cut));
      if (cut < stream.size()) Feed(stream.substr(cut));
      const std::vector<Event> seen = Deliveries();
      EXPECT_EQ(seen, expected) << name << ", cut at " << cut;
      if (seen != expected) return;  // one cut tells it
    }
    Reset();
    setUp();
    for (char ch : stream) Feed(std::string(1, ch));
    EXPECT_EQ(Deliveries(), expected) << name << ", byte by byte";
  }

  std::vector<Event> events;
  vinet::ConnectionRef c;
};

TEST_F(Parser, AFrameCutAtEveryOffsetIsDeliveredTheSame) {
  const struct {
    const char* name;
    std::string stream;
    std::vector<Event> expected;
  } cases[] = {
      {"user2 abc", Frame(INET_TYPE_USER2, "abc"), {{INET_EVENT_USER2, 1, 3, "abc"}}},
      {"empty body", Frame(INET_TYPE_USER4, ""), {{INET_EVENT_USER4, 1, 0, ""}}},
      {"short body, split footer", Frame(INET_TYPE_USER1, "12345"), {{INET_EVENT_USER1, 1, 5, "12345"}}},
      {"two frames", Frame(INET_TYPE_USER1, "first") + Frame(INET_TYPE_USER3, "second"),
       {{INET_EVENT_USER1, 1, 5, "first"}, {INET_EVENT_USER3, 1, 6, "second"}}},
      {"multimedia", Frame(INET_TYPE_MMDATA, std::string(300, 'm')),
       {{INET_EVENT_MMDATA, 1, 300, std::string(300, 'm')}}},
      {"body holding a header tag", Frame(INET_TYPE_USER1, "xxVU2HEADERyy"),
       {{INET_EVENT_USER1, 1, 13, "xxVU2HEADERyy"}}},
      {"body holding its footer tag", Frame(INET_TYPE_USER4, "aVU4FOOTERb"),
       {{INET_EVENT_USER4, 1, 11, "aVU4FOOTERb"}}},
      // Where a read ends must not decide whether a tag after unframed bytes is seen.
      {"unframed bytes, then a frame", "junk" + Frame(INET_TYPE_USER2, "x"),
       {{INET_EVENT_USER1, 1, 4, "junk"}, {INET_EVENT_USER2, 1, 1, "x"}}},
      {"the greeting, then a frame", Greeting() + Frame(INET_TYPE_USER3, "hi"),
       {{INET_EVENT_USER1, 1, 58, Greeting()}, {INET_EVENT_USER3, 1, 2, "hi"}}},
      // A whole new header abandons the frame in progress wherever it arrives.
      {"a frame cut short, then a whole one", Frame(INET_TYPE_USER1, "partial body").substr(0, 42) + Frame(INET_TYPE_USER2, "x"),
       {{INET_EVENT_USER1, INET_ERR_INVALID_DATA, 7, "partial"}, {INET_EVENT_USER2, 1, 1, "x"}}},
      {"a tag, then a whole header", "VU1HEADER" + Frame(INET_TYPE_USER4, "abc"),
       {{INET_EVENT_USER1, INET_ERR_INVALID_DATA, 0, ""}, {INET_EVENT_USER4, 1, 3, "abc"}}},
      // Its footer before the announced length ends nothing, so the next header abandons it.
      {"a frame announcing more than it carries",
       "VU1HEADER0001000000VORN_HEADER_STOPabcVU1FOOTER" + Frame(INET_TYPE_USER2, "a") + Frame(INET_TYPE_USER3, "b"),
       {{INET_EVENT_USER1, INET_ERR_INVALID_DATA, 12, "abcVU1FOOTER"}, {INET_EVENT_USER2, 1, 1, "a"},
        {INET_EVENT_USER3, 1, 1, "b"}}},
      // No stop marker within 256 bytes of a tag: no header; what follows is read anew.
      {"a tag without a stop marker", "VU1HEADER" + std::string(300, 'q') + Frame(INET_TYPE_USER3, "next"),
       {{INET_EVENT_USER1, INET_ERR_INVALID_DATA, 257, std::string(257, 'q')},
        {INET_EVENT_USER1, 1, 43, std::string(43, 'q')}, {INET_EVENT_USER3, 1, 4, "next"}}},
      {"a tag without a stop marker, then a tag", "VU1HEADER" + std::string(250, 'q') + "VU2HEADER" + std::string(30, 'r') + Frame(INET_TYPE_USER3, "n"),
       {{INET_EVENT_USER1, INET_ERR_INVALID_DATA, 250, std::string(250, 'q')},
        {INET_EVENT_USER2, INET_ERR_INVALID_DATA, 30, std::string(30, 'r')}, {INET_EVENT_USER3, 1, 1, "n"}}},
  };
  for (const auto& tc : cases) {
    ExpectAtEveryCut(tc.name, tc.stream, tc.expected);
    EXPECT_EQ(c->recvCount, 0) << tc.name;
  }
}

// Bodies long enough for the block-wise tag scan: near misses first (a 'V' with 'H' or
// 'F' three bytes on, tags one letter short, another type's footer), then plain bytes,
// so the footer and a new header are found at every offset, and so at every place in a
// block, in one pass and resumed mid-body.
TEST_F(Parser, TagsAreFoundAtEveryOffsetOfALongBody) {
  std::string filler = "VqqHxVrrFyVU2HEADExVU3FOOTERzzVU2FOOTEx";
  for (int i = 0; filler.size() < 300; ++i) filler += static_cast<char>('a' + i % 21);
  const std::string announcedZero = "VU2HEADER0000000000VORN_HEADER_STOP";
  const std::string announcedMore = "VU2HEADER0000999999VORN_HEADER_STOP";
  const Event next{INET_EVENT_USER3, 1, 1, "z"};
  for (std::size_t k = 0; k <= 260; ++k) {
    const std::string body = filler.substr(0, k);
    const struct {
      const char* name;
      std::string stream;
      std::vector<Event> expected;
    } cases[] = {
        {"a frame", Frame(INET_TYPE_USER2, body) + Frame(INET_TYPE_USER3, "z"),
         {{INET_EVENT_USER2, 1, static_cast<int>(k), body}, next}},
        {"announcing 0", announcedZero + body + "VU2FOOTER" + Frame(INET_TYPE_USER3, "z"),
         {{INET_EVENT_USER2, 1, static_cast<int>(k), body}, next}},
        {"cut short by a header", announcedMore + body + Frame(INET_TYPE_USER3, "z"),
         {{INET_EVENT_USER2, INET_ERR_INVALID_DATA, static_cast<int>(k), body}, next}},
        // Held whole in one pass: the header inside the body still cuts it short.
        {"a whole frame holding a frame", Frame(INET_TYPE_USER2, body + Frame(INET_TYPE_USER3, "z")),
         {{INET_EVENT_USER2, INET_ERR_INVALID_DATA, static_cast<int>(k), body}, next,
          {INET_EVENT_USER1, 1, 9, "VU2FOOTER"}}},
    };
    for (const auto& tc : cases) {
      for (const std::size_t cut : {std::size_t{0}, 35 + k / 2}) {
        Reset();
        if (cut > 0) Feed(tc.stream.substr(0, cut));
        Feed(tc.stream.substr(cut));
        ASSERT_EQ(Deliveries(), tc.expected) << tc.name << ", body " << k << ", cut at " << cut;
      }
    }
  }
}

TEST_F(Parser, WholeFrameInOnePassRaisesStartThenDelivery) {
  Feed(Frame(INET_TYPE_USER2, "abc"));
  EXPECT_EQ(events, (std::vector<Event>{{INET_EVENT_RECEIVE_START, 1, 3, ""},
                                        {INET_EVENT_USER2, 1, 3, "abc"}}));
}

TEST_F(Parser, ProgressReportsTheBytesOfEachPassStillHeld) {
  const std::string f = Frame(INET_TYPE_USER1, std::string(100, 'b'));
  Feed(f.substr(0, 60));
  Feed(f.substr(60, 40));
  Feed(f.substr(100));
  EXPECT_EQ(events, (std::vector<Event>{{INET_EVENT_RECEIVE_START, 1, 100, ""},
                                        {INET_EVENT_RECEIVE_PROGRESS, 1, 25, ""},
                                        {INET_EVENT_RECEIVE_PROGRESS, 1, 40, ""},
                                        {INET_EVENT_USER1, 1, 100, std::string(100, 'b')}}));
}

TEST_F(Parser, UnframedBytes) {
  Feed("hello, world");  // twelve bytes, no tag
  EXPECT_EQ(events, (std::vector<Event>{{INET_EVENT_USER1, 1, 12, "hello, world"}}));
  EXPECT_EQ(c->recvCount, 0);

  events.clear();
  Feed("junk" + Frame(INET_TYPE_USER2, "x"));
  EXPECT_EQ(Deliveries(), (std::vector<Event>{{INET_EVENT_USER1, 1, 4, "junk"},
                                              {INET_EVENT_USER2, 1, 1, "x"}}));

  events.clear();
  const auto& g = vinet::kServerGreeting.bytes;
  Feed(std::string(reinterpret_cast<const char*>(g), sizeof g));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, INET_EVENT_USER1);
  EXPECT_EQ(events[0].value, 58);
}

TEST_F(Parser, ATagPrefixIsHeldWithoutAnEvent) {
  Feed("VIMHE");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(c->recvCount, 5);
  Feed("ADER0000000000VORN_HEADER_STOP");
  Feed("VIMFOOTER");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, INET_EVENT_RECEIVE_START);
  EXPECT_EQ(events[1].event, INET_EVENT_RECEIVE_PROGRESS);
  EXPECT_EQ(events[2].event, INET_EVENT_IMAGE);  // an empty body is no image file
  EXPECT_NE(events[2].status, INET_SUCCESS);
}

TEST_F(Parser, AShortStopMarkerDistanceTakesThoseCharactersAsTheLength) {
  Feed("VU1HEADER000004VORN_HEADER_STOPabcdVU1FOOTER");
  EXPECT_EQ(events, (std::vector<Event>{{INET_EVENT_RECEIVE_START, 1, 4, ""},
                                        {INET_EVENT_USER1, 1, 4, "abcd"}}));
}

// The ten length characters read as atol reads them, whatever they hold.
TEST_F(Parser, TheLengthFieldReadsAsAtolReadsIt) {
  const struct {
    const char* field;
    int length;
  } cases[] = {
      {"0000000064", 64},          {"1234567890", 1234567890}, {"2147483647", 2147483647},
      {"9999999999", 2147483647},  {"0000000x64", 0},          {"00000012 4", 12},
      {" 000000012", 12},          {"-000000012", -12},        {"+000000012", 12},
      {"000000001:", 1},           {"/000000001", 0},          {"0000000:01", 0},
  };
  for (const auto& tc : cases) {
    Reset();
    Feed(std::string("VU1HEADER") + tc.field + "VORN_HEADER_STOP");
    ASSERT_FALSE(events.empty()) << tc.field;
    EXPECT_EQ(events[0], (Event{INET_EVENT_RECEIVE_START, 1, tc.length, ""})) << tc.field;
  }
}

// Every byte value in every position of a ten-character field, around a few values
// (the largest, one past it, ten nines): the field reads as strtol reads it, clamped
// to 32 bits, whichever way the parser takes.
TEST_F(Parser, EveryByteInEveryPositionOfTheLengthFieldReadsAsStrtol) {
  for (const std::string base : {"0000000064", "2147483647", "2147483648", "9999999999"})
    for (std::size_t at = 0; at < 10; ++at)
      for (int byte = 0; byte < 256; ++byte) {
        if (byte == 'V') continue;  // could begin a stop marker
        std::string field = base;
        field[at] = static_cast<char>(byte);
        const std::string text = field.substr(0, field.find('\0'));
        const long long expected =
            std::clamp<long long>(std::strtoll(text.c_str(), nullptr, 10), INT32_MIN, INT32_MAX);
        Reset();
        Feed("VU1HEADER" + field + "VORN_HEADER_STOP");
        ASSERT_FALSE(events.empty());
        ASSERT_EQ(events[0], (Event{INET_EVENT_RECEIVE_START, 1, static_cast<int>(expected), ""}))
            << base << " with byte " << byte << " at " << at;
      }
}

TEST_F(Parser, ANewCompleteHeaderAbandonsTheFrameInProgress) {
  const std::string cut = Frame(INET_TYPE_USER1, "partial body").substr(0, 35 + 7);
  Feed(cut);
  Feed(Frame(INET_TYPE_COMMAND, "cmd"));
  EXPECT_EQ(Deliveries(), (std::vector<Event>{{INET_EVENT_USER1, INET_ERR_INVALID_DATA, 7, "partial"},
                                              {INET_EVENT_COMMAND, INET_ERR_INVALID_DATA, 0, ""}}));
}

// A frame larger than the Connection takes is refused before its body is held, and
// the connection ends: nothing after it is delivered.
TEST_F(Parser, AFrameLargerThanTheLimitIsRefused) {
  const std::string announced4 = "VU1HEADER0000000004VORN_HEADER_STOP";
  const struct {
    const char* name;
    std::uint32_t limit;
    std::string stream;
    std::vector<Event> expected;
  } cases[] = {
      {"at the limit", 16, Frame(INET_TYPE_USER2, std::string(16, 'a')) + Frame(INET_TYPE_USER3, "b"),
       {{INET_EVENT_USER2, 1, 16, std::string(16, 'a')}, {INET_EVENT_USER3, 1, 1, "b"}}},
      {"announcing more", 16, Frame(INET_TYPE_USER2, std::string(17, 'a')) + Frame(INET_TYPE_USER3, "b"),
       {{INET_EVENT_USER2, INET_ERR_INVALID_DATA, 0, ""}}},
      {"carrying more", 16, announced4 + std::string(30, 'x') + "VU1FOOTER" + Frame(INET_TYPE_USER3, "b"),
       {{INET_EVENT_USER1, INET_ERR_INVALID_DATA, 0, ""}}},
      {"its footer at the limit", 16, announced4 + std::string(16, 'x') + "VU1FOOTER",
       {{INET_EVENT_USER1, 1, 16, std::string(16, 'x')}}},
      {"a new header first", 64, announced4 + "ab" + Frame(INET_TYPE_USER3, "b"),
       {{INET_EVENT_USER1, INET_ERR_INVALID_DATA, 2, "ab"}, {INET_EVENT_USER3, 1, 1, "b"}}},
      // Without a limit: more than a 32-bit count can hold with its footer.
      {"beyond any buffer", 0, "VU1HEADER2147483639VORN_HEADER_STOPabc" + Frame(INET_TYPE_USER3, "b"),
       {{INET_EVENT_USER1, INET_ERR_INVALID_DATA, 0, ""}}},
  };
  for (const auto& tc : cases) {
    ExpectAtEveryCut(tc.name, tc.stream, tc.expected, [&] { c->recvMaxBody = tc.limit; });
    const bool refused = tc.expected.back().status == INET_ERR_INVALID_DATA;
    EXPECT_EQ(c->pendingClose, refused) << tc.name;
    if (refused) {
      EXPECT_EQ(c->pendingCloseError, INET_ERR_INVALID_DATA) << tc.name;
    }
  }
  // The largest body a frame can carry is still taken.
  Reset();
  Feed("VU1HEADER2147483638VORN_HEADER_STOPabc");
  EXPECT_EQ(events, (std::vector<Event>{{INET_EVENT_RECEIVE_START, 1, 2147483638, ""},
                                        {INET_EVENT_RECEIVE_PROGRESS, 1, 3, ""}}));
}

// The limit is read after a frame's start event, whose callback may lower it.
void VINET_CALL LowerLimitOnStart(VINET_SOCKET socket, int32_t event, int32_t status, void* data,
                                  int32_t value, void* user) {
  Record(socket, event, status, data, value, user);
  if (event != INET_EVENT_RECEIVE_START) return;
  if (vinet::ConnectionRef c = vinet::FindConnection(socket)) c->recvMaxBody = 4;
}

TEST_F(Parser, ALimitLoweredByTheStartEventRefusesThatFrame) {
  ExpectAtEveryCut("lowered below the body", Frame(INET_TYPE_USER2, std::string(16, 'a')) + Frame(INET_TYPE_USER3, "b"),
                   {{INET_EVENT_USER2, INET_ERR_INVALID_DATA, 0, ""}},
                   [&] { c->callback = LowerLimitOnStart; });
  EXPECT_TRUE(c->pendingClose);
  ExpectAtEveryCut("still above the body", Frame(INET_TYPE_USER2, "abc") + Frame(INET_TYPE_USER3, "b"),
                   {{INET_EVENT_USER2, 1, 3, "abc"}, {INET_EVENT_USER3, 1, 1, "b"}},
                   [&] { c->callback = LowerLimitOnStart; });
}

TEST_F(Parser, OnlyTheFirstFrameOfAPassCarriesTheNotificationError) {
  Feed(Frame(INET_TYPE_USER1, "a") + Frame(INET_TYPE_USER2, "b"), INET_ERR_CONNECTION_RESET);
  EXPECT_EQ(Deliveries(), (std::vector<Event>{{INET_EVENT_USER1, INET_ERR_CONNECTION_RESET, 1, "a"},
                                              {INET_EVENT_USER2, 1, 1, "b"}}));
}

// A frame of megabytes arriving in passes: the buffer grows past the size from which it
// is a large block, with bytes held each time, and the frame arrives whole.
TEST_F(Parser, AFrameOfMegabytesArrivingInPassesIsDeliveredWhole) {
  std::string body(5 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  const std::string stream = Frame(INET_TYPE_USER3, body) + Frame(INET_TYPE_USER1, "next");
  for (std::size_t at = 0; at < stream.size(); at += 1000003) Feed(stream.substr(at, 1000003));
  ASSERT_EQ(Deliveries().size(), 2u);
  EXPECT_TRUE(Deliveries()[0] == (Event{INET_EVENT_USER3, 1, static_cast<int>(body.size()), body}))
      << "the frame arrived damaged";
  EXPECT_EQ(Deliveries()[1], (Event{INET_EVENT_USER1, 1, 4, "next"}));
  EXPECT_EQ(c->recvCount, 0);
}

TEST_F(Parser, ManySmallFramesInOnePassAreAllDelivered) {
  std::string stream;
  for (int i = 0; i < 2000; ++i) stream += Frame(INET_TYPE_USER3, std::to_string(i));
  Feed(stream);
  auto d = Deliveries();
  ASSERT_EQ(d.size(), 2000u);
  EXPECT_EQ(d[1999].bytes, "1999");
  EXPECT_EQ(c->recvCount, 0);
}

// Sound: WAVEFORMATEX (PCM, cbSize 22 on the wire), WAVEHDR, 100 sample bytes.
std::string SoundBody(std::uint32_t recorded, std::size_t samples) {
  std::string b(18 + 32, '\0');
  b[0] = 1;                 // wFormatTag PCM
  b[16] = 22;               // cbSize: ignored for PCM, cleared on receipt
  b[18 + 4] = 7;            // dwBufferLength: rewritten
  std::memcpy(&b[18 + 8], &recorded, 4);
  b[18 + 12] = 0x55;        // dwUser: passed on
  b[18 + 16] = 9;           // dwFlags: cleared
  b[18 + 24] = 3;           // lpNext: cleared
  b += std::string(samples, 's');
  return b;
}

TEST_F(Parser, SoundIsCompletedInPlace) {
  std::vector<std::uint8_t> seen;
  events.clear();
  // Capture the body as delivered.
  c->callback = [](VINET_SOCKET, int32_t event, int32_t status, void* data, int32_t value, void* user) {
    if (event == INET_EVENT_SOUND && status == 1) {
      auto* out = static_cast<std::vector<std::uint8_t>*>(user);
      out->assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + value);
    }
  };
  c->callbackUserData = &seen;
  Feed(Frame(INET_TYPE_SOUND, SoundBody(100, 100)));
  ASSERT_EQ(seen.size(), 150u);
  auto word = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, &seen[at], 4);
    return v;
  };
  EXPECT_EQ(seen[16] | (seen[17] << 8), 0) << "cbSize";
  // The samples lie 50 bytes into the body: their address, or their offset where an
  // address does not fit the field.
  const std::uint32_t lpData = word(18);
  if (sizeof(void*) > 4) {
    EXPECT_EQ(lpData, 50u);
  } else {
    EXPECT_EQ(lpData, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(c->recvBuffer) + 35 + 50));
  }
  EXPECT_EQ(word(18 + 4), 100u) << "dwBufferLength";
  EXPECT_EQ(word(18 + 8), 100u) << "dwBytesRecorded";
  EXPECT_EQ(word(18 + 12), 0x55u) << "dwUser";
  EXPECT_EQ(word(18 + 16), 0u) << "dwFlags";
  EXPECT_EQ(word(18 + 24), 0u) << "lpNext";
  EXPECT_EQ(word(18 + 28), 0u) << "reserved";
}

TEST_F(Parser, BadSoundBodiesAreRefusedUntouched) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"17 bytes", std::string(17, '\1')},
      {"no room for the header", SoundBody(0, 0).substr(0, 49)},
      {"more samples claimed than present", SoundBody(101, 100)},
      {"huge sample count", SoundBody(0xffffffffU, 10)},
  };
  for (const auto& tc : cases) {
    events.clear();
    Feed(Frame(INET_TYPE_SOUND, tc.body));
    EXPECT_EQ(Deliveries(), (std::vector<Event>{{INET_EVENT_SOUND, INET_ERR_INVALID_DATA, 0, ""}}))
        << tc.name;
  }
}

TEST_F(Parser, ImagesAreDecodedForTheCallbackAndReleasedAfterIt) {
  VINET_BITMAP bitmap{};
  ASSERT_EQ(V_InetBitmapCreate(&bitmap, 3, 2), INET_SUCCESS);
  V_InetBitmapSetPixel(&bitmap, 2, 1, 0x00123456);
  plat::HGLOBAL handle = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(vinet::filelib::FileLibSaveToMemory(&handle, &bitmap, VINET_FILE_BMP, 0, 0, &size, nullptr), 1);
  std::string file(static_cast<const char*>(plat::GlobalLock(handle)), size);
  plat::GlobalUnlock(handle);
  plat::GlobalFree(handle);
  V_InetBitmapFree(&bitmap);

  struct Seen {
    int status = 0;
    int width = 0, height = 0;
    std::uint32_t pixel = 0;
  } seen;
  c->callback = [](VINET_SOCKET, int32_t event, int32_t status, void* data, int32_t, void* user) {
    if (event != INET_EVENT_IMAGE) return;
    auto* s = static_cast<Seen*>(user);
    s->status = status;
    if (auto* b = static_cast<VINET_BITMAP*>(data)) {
      s->width = b->width;
      s->height = b->height;
      V_InetBitmapGetPixel(b, 2, 1, &s->pixel);
    }
  };
  c->callbackUserData = &seen;
  const std::string frame = Frame(INET_TYPE_IMAGE, file);
  ASSERT_TRUE(vinet::ReserveReceiveSpace(*c, static_cast<std::uint32_t>(frame.size())));
  const long before = vinet::kernel::testing::OutstandingBlocks();
  Feed(frame);
  EXPECT_EQ(seen.status, 1);
  EXPECT_EQ(seen.width, 3);
  EXPECT_EQ(seen.height, 2);
  EXPECT_EQ(seen.pixel, 0x00123456u);
  EXPECT_EQ(vinet::kernel::testing::OutstandingBlocks(), before) << "the bitmap was released";

  seen = Seen{};
  Feed(Frame(INET_TYPE_IMAGE, "not an image file"));
  EXPECT_NE(seen.status, 1);
  EXPECT_EQ(seen.width, 0);
}

TEST_F(Parser, WithoutAnInetCallbackNothingIsDelivered) {
  c->callback = nullptr;
  Feed(Frame(INET_TYPE_USER1, "dropped"));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(c->recvCount, 0);
}

// The engine's socket steps, over loopback.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    vinet::test::ConnectedPair(&client, &server);
    plat::ULONG nonblocking = 1;
    plat::ioctlsocket(client, plat::FIONBIO, &nonblocking);
    c = vinet::CreateConnection(client, Record, &events);
  }
  void TearDown() override {
    c.reset();
    vinet::DestroyConnection(client);
    plat::closesocket(client);
    plat::closesocket(server);
  }
  void SendFromPeer(const std::string& bytes) {
    ASSERT_EQ(plat::send(server, bytes.data(), static_cast<int>(bytes.size()), 0),
              static_cast<int>(bytes.size()));
    ASSERT_TRUE(vinet::test::PumpUntil([&] {
      plat::ULONG n = 0;
      plat::ioctlsocket(client, plat::FIONREAD, &n);
      return n >= bytes.size();
    }));
  }

  vinet::test::WsaSession wsa;
  plat::SOCKET client = plat::INVALID_SOCKET, server = plat::INVALID_SOCKET;
  std::vector<Event> events;
  vinet::ConnectionRef c;
};

TEST_F(Engine, APassReadsWhatIsWaiting) {
  SendFromPeer(Frame(INET_TYPE_USER1, "over the wire"));
  vinet::ReceiveEngine(*c, INET_SUCCESS);
  EXPECT_EQ(events.back(), (Event{INET_EVENT_USER1, 1, 13, "over the wire"}));
}

TEST_F(Engine, WithAutoProcessOffOnlyTheCountIsReported) {
  c->autoProcess = 0;
  SendFromPeer("raw bytes");
  vinet::ReceiveEngine(*c, INET_ERR_SOCKET);
  EXPECT_EQ(events, (std::vector<Event>{{INET_EVENT_DATA_AVAILABLE, 1, 9, ""}}));
  char buf[32];
  std::uint32_t n = sizeof buf;
  ASSERT_EQ(V_InetReadData(client, buf, &n), INET_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "raw bytes");
  n = sizeof buf;
  EXPECT_EQ(V_InetReadData(client, buf, &n), INET_ERR_SOCKET) << "would block";
  EXPECT_EQ(V_InetReadData(client, nullptr, &n), INET_ERR_INVALID_PARAMETER);
}

TEST_F(Engine, ABufferThatCannotGrowIsReported) {
  SendFromPeer("12345");
  vinet::kernel::testing::FailAllocationsAfter(0);
  vinet::ReceiveEngine(*c, INET_SUCCESS);
  vinet::kernel::testing::FailAllocationsAfter(-1);
  EXPECT_EQ(events, (std::vector<Event>{{INET_EVENT_RECEIVE_START, INET_ERR_NO_MEMORY, 5, ""}}));
  EXPECT_EQ(c->recvCount, 0);

  // Inside a frame the progress event reports it; the held bytes survive.
  events.clear();
  vinet::ReceiveEngine(*c, INET_SUCCESS);  // the five bytes, unframed
  SendFromPeer(Frame(INET_TYPE_USER1, "abcdef").substr(0, 38));
  vinet::ReceiveEngine(*c, INET_SUCCESS);
  const std::int32_t held = c->recvCount;
  SendFromPeer(std::string(c->recvCapacity + 1, 'd'));  // more than the buffer holds
  vinet::kernel::testing::FailAllocationsAfter(0);
  vinet::ReceiveEngine(*c, INET_SUCCESS);
  vinet::kernel::testing::FailAllocationsAfter(-1);
  EXPECT_EQ(events.back(), (Event{INET_EVENT_RECEIVE_PROGRESS, INET_ERR_NO_MEMORY,
                                  c->recvCapacity + 1, ""}));
  EXPECT_EQ(c->recvCount, held);
}

TEST_F(Engine, AFailedReceiveIsReportedWithTheMappedError) {
  SendFromPeer("x");
  plat::fault::FailNext(client, plat::fault::Call::Recv, plat::WSAECONNRESET);
  vinet::ReceiveEngine(*c, INET_SUCCESS);
  EXPECT_EQ(events, (std::vector<Event>{{INET_EVENT_RECEIVE_START, INET_ERR_CONNECTION_RESET, 1, ""}}));
}

// The whole library on loopback: the dispatch, the engine and the close it may ask for.
class ReceiveOverLoopback : public vinet::test::AttachedPairTest {
 protected:
  void TearDown() override {
    vinet::kernel::testing::FailAllocationsAfter(-1);
    AttachedPairTest::TearDown();
  }
};

TEST_F(ReceiveOverLoopback, AFailedAllocationIsTriedAgainOnTheNextNotification) {
  vinet::kernel::testing::FailAllocationsAfter(0);  // the receive buffer's first allocation
  const std::string frame = Frame(INET_TYPE_USER2, "abc");
  peer_->Send(frame);
  ASSERT_TRUE(log_.WaitFor(INET_EVENT_USER2)) << "the bytes were read after all";
  ASSERT_EQ(log_.events.front().event, INET_EVENT_RECEIVE_START);
  EXPECT_EQ(log_.events.front().status, INET_ERR_NO_MEMORY);
  EXPECT_EQ(log_.events.front().value, static_cast<int>(frame.size()));
  EXPECT_EQ(log_.Last(INET_EVENT_RECEIVE_START)->status, INET_SUCCESS);
  EXPECT_EQ(log_.Last(INET_EVENT_USER2)->data, std::vector<std::uint8_t>({'a', 'b', 'c'}));
}

// A frame in progress makes its buffer grow to hold it whole in one step; where that
// block cannot be had, the ordinary doubled one still takes the bytes.
TEST_F(ReceiveOverLoopback, AGrowthToTheWholeFrameThatFailsFallsBackToDoubling) {
  const std::string body(100000, 'b');
  const std::string frame = Frame(INET_TYPE_USER2, body);
  peer_->Send(frame.substr(0, vinet::kHeaderSize));
  ASSERT_TRUE(log_.WaitFor(INET_EVENT_RECEIVE_START));
  // 20,000 bytes arrive in one pass: the buffer would grow to hold the whole frame, and
  // that allocation fails.
  vinet::kernel::testing::FailAllocationsAfter(0);
  peer_->Send(frame.substr(vinet::kHeaderSize, 20000));
  ASSERT_TRUE(log_.WaitFor(INET_EVENT_RECEIVE_PROGRESS));
  peer_->Send(frame.substr(vinet::kHeaderSize + 20000));
  ASSERT_TRUE(log_.WaitFor(INET_EVENT_USER2));
  for (const auto& e : log_.events)
    EXPECT_NE(e.status, INET_ERR_NO_MEMORY) << "event " << e.event << " reported no memory";
  EXPECT_EQ(log_.Last(INET_EVENT_USER2)->data, std::vector<std::uint8_t>(body.begin(), body.end()));
}

TEST_F(ReceiveOverLoopback, AFrameLargerThanTheLimitEndsTheConnection) {
  EXPECT_EQ(V_InetSetMaxFrameSize(VINET_INVALID_SOCKET, 10), INET_ERR_INVALID_PARAMETER);
  ASSERT_EQ(V_InetSetMaxFrameSize(socket_, 10), INET_SUCCESS);
  peer_->Send(Frame(INET_TYPE_USER2, "ten bytes!") + Frame(INET_TYPE_USER3, "eleven byte") +
              Frame(INET_TYPE_USER4, "after"));
  ASSERT_TRUE(log_.WaitFor(INET_EVENT_CLOSE));
  EXPECT_EQ(log_.Last(INET_EVENT_CLOSE)->status, INET_ERR_INVALID_DATA);
  EXPECT_EQ(log_.Count(INET_EVENT_USER2), 1);
  ASSERT_EQ(log_.Count(INET_EVENT_USER3), 1);
  EXPECT_EQ(log_.Last(INET_EVENT_USER3)->status, INET_ERR_INVALID_DATA);
  EXPECT_EQ(log_.Last(INET_EVENT_USER3)->value, 0);
  const auto* started = log_.Last(INET_EVENT_RECEIVE_START);
  EXPECT_EQ(started->value, 11) << "the header that announced it was reported";
  EXPECT_EQ(log_.Count(INET_EVENT_USER4), 0);
  EXPECT_TRUE(peer_->WaitForClose());
  EXPECT_EQ(V_InetSetMaxFrameSize(socket_, 10), INET_ERR_INVALID_PARAMETER) << "the connection is gone";
}

// Hostile lengths, and a limit lowered from another thread below what a frame already
// holds: the frame is refused once it is known to be too long, then the connection
// closes, and nothing the peer sends after it is delivered.
TEST_F(ReceiveOverLoopback, AFrameIsRefusedWhateverItsHeaderSays) {
  const struct {
    const char* name;
    std::uint32_t limit;       // set before the frame
    std::uint32_t lowered;     // set from another thread once part of it is held; 0: none
    std::string start;         // what the peer sends first
    std::int32_t announced;
  } cases[] = {
      {"beyond 32 bits", 100, 0, "VU2HEADER9999999999VORN_HEADER_STOP" + std::string(50, 'x'), 2147483647},
      {"negative", 100, 0, "VU2HEADER-000000001VORN_HEADER_STOP" + std::string(200, 'x'), -1},
      {"limit lowered", 0, 1000, "VU2HEADER0000005000VORN_HEADER_STOP" + std::string(3000, 'x'), 5000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    vinet::test::EventLog log;
    VINET_SOCKET s = VINET_INVALID_SOCKET;
    std::unique_ptr<vinet::test::Peer> peer = AttachedPair(&s, log);
    ASSERT_EQ(V_InetSetMaxFrameSize(s, tc.limit), INET_SUCCESS);
    peer->Send(tc.start);
    if (tc.lowered) {
      ASSERT_TRUE(log.WaitFor(INET_EVENT_RECEIVE_PROGRESS));
      std::thread([&] { EXPECT_EQ(V_InetSetMaxFrameSize(s, tc.lowered), INET_SUCCESS); }).join();
      peer->Send("y");
    }
    for (int i = 0; i < 3; ++i) peer->Send(Frame(INET_TYPE_USER3, "after"));
    ASSERT_TRUE(log.WaitFor(INET_EVENT_CLOSE));
    vinet::test::PumpFor(20);
    ASSERT_GE(log.events.size(), 3u);
    EXPECT_EQ(log.events.front().event, INET_EVENT_RECEIVE_START);
    EXPECT_EQ(log.events.front().value, tc.announced);
    const vinet::test::Event& refused = log.events[log.events.size() - 2];
    EXPECT_EQ(refused.event, INET_EVENT_USER2);
    EXPECT_EQ(refused.status, INET_ERR_INVALID_DATA);
    EXPECT_EQ(refused.value, 0);
    EXPECT_EQ(log.events.back().event, INET_EVENT_CLOSE);
    EXPECT_EQ(log.events.back().status, INET_ERR_INVALID_DATA);
    EXPECT_EQ(log.Count(INET_EVENT_USER2), 1);
    EXPECT_EQ(log.Count(INET_EVENT_USER3), 0);
  }
}

TEST_F(ReceiveOverLoopback, SendersRefuseABodyNoReceiverCouldHold) {
  // Were it taken, the first send would fail with this instead.
  plat::fault::FailNext(socket_, plat::fault::Call::Send, plat::WSAECONNRESET);
  const char byte = 0;
  std::uint32_t length = vinet::kMaxBodyLength + 1;
  EXPECT_EQ(V_InetSendData(socket_, &byte, &length, INET_TYPE_USER1), INET_ERR_INVALID_PARAMETER);
  plat::fault::Clear(socket_);
  std::uint32_t one = 1;
  ASSERT_EQ(V_InetSendData(socket_, &byte, &one, INET_TYPE_USER1), INET_SUCCESS);
  ASSERT_TRUE(peer_->ReadAtLeast(45));
  EXPECT_EQ(peer_->received.substr(0, 19), "VU1HEADER0000000001") << "nothing went out before";
}

}  // namespace
