// The receive engine and delivery: frames fed to the parser in passes cut at every
// offset, the failure paths, and the delivery of each frame type.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "toolkit/filelib.h"
#include "toolkit/kernel.h"
#include "core/dispatch.h"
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

  bool operator==(const Event& o) const {
    return event == o.event && status == o.status && value == o.value && bytes == o.bytes;
  }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.event << ", " << e.status << ", " << e.value << ", \"" << e.bytes << "\"}";
}

bool CarriesBytes(int event) { return event >= INET_EVENT_MMDATA && event != INET_EVENT_IMAGE; }

void VINET_CALL Record(VINET_SOCKET, int32_t event, int32_t status, void* data, int32_t value,
                       void* user) {
  auto* events = static_cast<std::vector<Event>*>(user);
  std::string bytes;
  if (data && CarriesBytes(event) && value > 0)
    bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(value));
  events->push_back({event, status, value, bytes});
}

std::string Frame(int type, const std::string& body) {
  char header[vinet::kHeaderSize];
  vinet::BuildHeader(type, static_cast<std::uint32_t>(body.size()), header);
  return std::string(header, sizeof header) + body + vinet::FooterTagTable[type];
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

  // The delivery events (frame types and unframed bytes), without start and progress.
  std::vector<Event> Deliveries() const {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.event >= INET_EVENT_IMAGE) out.push_back(e);
    return out;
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
  };
  for (const auto& tc : cases) {
    for (std::size_t cut = 0; cut <= tc.stream.size(); ++cut) {
      TearDown();
      events.clear();
      SetUp();
      if (cut > 0) Feed(tc.stream.substr(0, cut));
      if (cut < tc.stream.size()) Feed(tc.stream.substr(cut));
      EXPECT_EQ(Deliveries(), tc.expected) << tc.name << ", cut at " << cut;
      EXPECT_EQ(c->recvCount, 0) << tc.name << ", cut at " << cut;
    }
    // And one byte per pass.
    TearDown();
    events.clear();
    SetUp();
    for (char ch : tc.stream) Feed(std::string(1, ch));
    EXPECT_EQ(Deliveries(), tc.expected) << tc.name << ", byte by byte";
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

TEST_F(Parser, ANewCompleteHeaderAbandonsTheFrameInProgress) {
  const std::string cut = Frame(INET_TYPE_USER1, "partial body").substr(0, 35 + 7);
  Feed(cut);
  Feed(Frame(INET_TYPE_COMMAND, "cmd"));
  EXPECT_EQ(Deliveries(), (std::vector<Event>{{INET_EVENT_USER1, INET_ERR_INVALID_DATA, 7, "partial"},
                                              {INET_EVENT_COMMAND, INET_ERR_INVALID_DATA, 0, ""}}));
}

TEST_F(Parser, OnlyTheFirstFrameOfAPassCarriesTheNotificationError) {
  Feed(Frame(INET_TYPE_USER1, "a") + Frame(INET_TYPE_USER2, "b"), INET_ERR_CONNECTION_RESET);
  EXPECT_EQ(Deliveries(), (std::vector<Event>{{INET_EVENT_USER1, INET_ERR_CONNECTION_RESET, 1, "a"},
                                              {INET_EVENT_USER2, 1, 1, "b"}}));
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

}  // namespace
