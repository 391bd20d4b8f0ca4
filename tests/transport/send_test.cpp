// The senders: frames byte-exact on the wire, refusals, partial sends through the
// platform's fault seam, and typed data carried from one library connection to another.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "core/library_fixture.h"
#include "platform/platform.h"
#include "toolkit/filelib.h"
#include "toolkit/kernel.h"
#include "transport/frame.h"
#include "transport/senders.h"

namespace vinet::test {
namespace {

// Drives the public send calls on a socket already attached to the library and checks three views
// of the result: the bytes that peer_ receives, the events that log_ records, and the count each
// call hands back. A send budget or a forced error makes the socket take part of a frame or none
// of it; lifting the budget and waiting for INET_EVENT_DATA_SENT lets the queued rest go out. The
// log and the received bytes pile up within a test, so a test with several rounds clears them or
// counts on from the earlier rounds.
class SendTest : public AttachedPairTest {
 protected:
  // The count goes in as the body length and comes back as the body bytes the socket took during
  // the call, so it can be below the length even when the result is INET_SUCCESS.
  std::int32_t Send(const std::string& body, std::int32_t type, std::uint32_t* sent = nullptr) {
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    const std::int32_t r = V_InetSendData(socket_, body.data(), &n, type);
    if (sent) *sent = n;
    return r;
  }
  // Returns everything received since the last clear, not just n bytes, so a comparison also
  // catches surplus bytes that have arrived. A wait that fails is not fatal here, and the caller
  // then compares what did come.
  std::string Received(std::size_t n) {
    EXPECT_TRUE(peer_->ReadAtLeast(n));
    return peer_->received;
  }
};

TEST_F(SendTest, FramesAreByteExact) {
  std::uint32_t sent = 0;
  ASSERT_EQ(Send("abc", INET_TYPE_USER2, &sent), INET_SUCCESS);
  EXPECT_EQ(sent, 3u);
  // 35 header bytes (a 9-byte tag, ten digits, a 16-byte stop marker), 3 of body and 9 of footer
  // make 47.
  EXPECT_EQ(Received(47), "VU2HEADER0000000003VORN_HEADER_STOPabcVU2FOOTER");

  peer_->received.clear();
  ASSERT_EQ(Send("", INET_TYPE_IMAGE), INET_SUCCESS);
  EXPECT_EQ(Received(44), "VIMHEADER0000000000VORN_HEADER_STOPVIMFOOTER");
  // Waits for two events because the log still holds the one from the first frame. A frame with no
  // body raises its own event too.
  ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT, 2));
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_SENT)->value, 0) << "the footer reports the body length";

  peer_->received.clear();
  const std::string big(1000000, 'z');
  ASSERT_EQ(Send(big, INET_TYPE_MMDATA), INET_SUCCESS);
  const std::string wire = Received(1000044);
  ASSERT_EQ(wire.size(), 1000044u);
  EXPECT_EQ(wire.substr(0, 35), "VMMHEADER0001000000VORN_HEADER_STOP");
  EXPECT_EQ(wire.substr(35 + 1000000), "VMMFOOTER");
  EXPECT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT, 3));
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_SENT)->value, 1000000);

  // Either side of the largest frame that is copied into one buffer before it is sent.
  for (std::uint32_t size : {kSmallFrameBody, kSmallFrameBody + 1}) {
    SCOPED_TRACE(size);
    peer_->received.clear();
    std::string body(size, 'b');
    // Distinct end bytes show a body that is shifted or cut by one byte, which a run of equal
    // letters could hide.
    body.front() = 'F';
    body.back() = 'L';
    ASSERT_EQ(Send(body, INET_TYPE_USER4, &sent), INET_SUCCESS);
    EXPECT_EQ(sent, size);
    char header[kHeaderSize + 1];
    std::snprintf(header, sizeof header, "VU4HEADER%010uVORN_HEADER_STOP", size);
    EXPECT_EQ(Received(size + kFrameOverhead), header + body + "VU4FOOTER");
  }
}

// Compares BuildHeader with what snprintf makes of HEADER_FORMAT, so the format string stays the
// definition of the header and the hand-built digits have to follow it.
TEST(FrameHeader, IsTheHeaderFormatsText) {
  auto check = [](std::int32_t type, std::uint32_t length) {
    char expected[kHeaderSize + 1];
    std::snprintf(expected, sizeof expected, HEADER_FORMAT, HeaderTagTable[type],
                  static_cast<long>(length), kHeaderStopMarker);
    // Exactly kHeaderSize bytes with no terminating null, unlike the snprintf buffer above. The
    // string must therefore be built with an explicit length.
    char built[kHeaderSize];
    BuildHeader(type, length, built);
    return std::string(built, kHeaderSize) == expected;
  };
  for (std::int32_t type = 0; type < kFrameTypeCount; ++type)
    for (std::uint32_t length :
         {0u, 7u, 10u, 12345u, 99999u, 100000u, 100001u, 999999999u, 1000000000u, 0x7fffffffu})
      EXPECT_TRUE(check(type, length)) << type << " " << length;
  // Every value of the low five digits, and of the high five up to those of 2^31.
  for (std::uint32_t v = 0; v < 100000; ++v) {
    // An assertion that ends the test at the first mismatch, so that a broken digit routine does
    // not report a failure for each of the many values.
    ASSERT_TRUE(check(INET_TYPE_USER2, v)) << v;
    // The high part runs from 0 to 21474 while the low five digits count down. For v = 0 the
    // length is 99999; for v = 21474 it is 2147478525, still under 2^31 - 1 = 2147483647, so the
    // value also fits a 32-bit long.
    const std::uint32_t length = v % 21475 * 100000u + (99999u - v);
    ASSERT_TRUE(check(INET_TYPE_USER2, length)) << length;
  }
}

TEST_F(SendTest, ABatchGoesOutWhenItEnds) {
  EXPECT_EQ(V_InetEndBatch(socket_), INET_ERR_INVALID_PARAMETER) << "no batch open";
  EXPECT_EQ(V_InetBeginBatch(0x7ffff002), INET_ERR_INVALID_PARAMETER);
  // A frame already waiting for a full socket stays behind the batch's end too.
  plat::fault::SetSendBudget(socket_, 0);
  // The framed senders report a queued frame as success, whereas raw data and commands answer
  // INET_ERR_WOULD_BLOCK when they are queued, as the calls inside the batch show.
  ASSERT_EQ(Send("before", INET_TYPE_USER4), INET_SUCCESS);
  ASSERT_EQ(V_InetBeginBatch(socket_), INET_SUCCESS);
  ASSERT_EQ(V_InetBeginBatch(socket_), INET_SUCCESS);  // nested
  plat::fault::SetSendBudget(socket_, -1);  // a write notification comes, and sends nothing
  // Starts at 99 so that the 0 checked below must have been written by the call.
  std::uint32_t sent = 99;
  EXPECT_EQ(Send("abc", INET_TYPE_USER2, &sent), INET_SUCCESS);
  EXPECT_EQ(sent, 0u);
  std::uint32_t n = 4;
  EXPECT_EQ(V_InetSendRawData(socket_, "wxyz", &n), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(V_InetSendCmd(socket_, 5, 9, nullptr), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(Send("", INET_TYPE_IMAGE), INET_SUCCESS);
  // Closes only the inner batch. The outer one still holds everything back, including the frame
  // queued before it began.
  ASSERT_EQ(V_InetEndBatch(socket_), INET_SUCCESS);
  // Gives the pending write notification time to be handled, so that the empty wire below proves
  // the batch held it back rather than that nobody had looked yet.
  PumpFor(20);
  peer_->Drain();
  EXPECT_EQ(peer_->received, "");
  EXPECT_TRUE(log_.events.empty()) << "the sending calls raise nothing";

  // The outermost end flushes within the call, so the events can be read straight away without
  // pumping messages.
  ASSERT_EQ(V_InetEndBatch(socket_), INET_SUCCESS);
  std::vector<std::int32_t> sentEvents;
  for (const auto& e : log_.events) {
    EXPECT_EQ(e.event, INET_EVENT_DATA_SENT);
    sentEvents.push_back(e.value);
  }
  // One value for each send, in sending order: 6 for "before", 3 for "abc", 4 for the raw bytes,
  // 24 for the command and 0 for the empty image.
  EXPECT_EQ(sentEvents, (std::vector<std::int32_t>{6, 3, 4, 24, 0}))
      << "raised inside the end, in order";
  std::string words(24, '\0');  // code 5, identifier 9, no list, no extra block
  words[0] = 5;
  words[4] = 9;
  const std::string command = "VCMHEADER0000000024VORN_HEADER_STOP" + words + "VCMFOOTER";
  const std::string wire = "VU4HEADER0000000006VORN_HEADER_STOPbeforeVU4FOOTER"
                           "VU2HEADER0000000003VORN_HEADER_STOPabcVU2FOOTERwxyz" +
                           command + "VIMHEADER0000000000VORN_HEADER_STOPVIMFOOTER";
  EXPECT_EQ(Received(wire.size()), wire);

  // What the socket does not take at the end goes out on write notifications.
  log_.events.clear();
  peer_->received.clear();
  ASSERT_EQ(V_InetBeginBatch(socket_), INET_SUCCESS);
  const std::string body(3000, 'b');
  ASSERT_EQ(Send(body, INET_TYPE_USER1), INET_SUCCESS);
  ASSERT_EQ(Send("tail", INET_TYPE_USER1), INET_SUCCESS);
  // Set only now because the batch kept both sends away from the socket. Of the 1000 bytes, 35 are
  // the first header and 965 are body, so the flush stops inside the first body.
  plat::fault::SetSendBudget(socket_, 1000);
  ASSERT_EQ(V_InetEndBatch(socket_), INET_SUCCESS);
  ASSERT_EQ(log_.events.size(), 1u);
  EXPECT_EQ(log_.events[0].event, INET_EVENT_DATA_QUEUED);
  // A flush that stops within a body reports -1, not the number of bytes left as a direct send
  // does.
  EXPECT_EQ(log_.events[0].value, -1);
  plat::fault::SetSendBudget(socket_, -1);
  ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT, 2));
  EXPECT_EQ(log_.events[1].value, 3000);
  EXPECT_EQ(log_.events[2].value, 4);
  // The first frame is 44 + 3000 bytes and the second 44 + 4 = 48. The body is cut out from behind
  // the first 35-byte header.
  EXPECT_EQ(Received(44 + 3000 + 48).substr(35, 3000), body);
}

TEST_F(SendTest, RawDataGoesOutUnframed) {
  std::uint32_t n = 5;
  ASSERT_EQ(V_InetSendRawData(socket_, "12345", &n), INET_SUCCESS);
  EXPECT_EQ(Received(5), "12345");
  ASSERT_EQ(log_.Count(INET_EVENT_DATA_SENT), 1);
  // Raw data has no footer, so the run itself raises the event, with its own length.
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_SENT)->value, 5);
}

TEST_F(SendTest, Refusals) {
  std::uint32_t n = 3;
  EXPECT_EQ(V_InetSendData(socket_, "abc", &n, 9), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(n, 0u);
  // The refused call has set the count to 0, so it needs its value again before the next one.
  n = 3;
  EXPECT_EQ(V_InetSendData(socket_, "abc", &n, -1), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(n, 0u);
  n = 3;
  EXPECT_EQ(V_InetSendData(socket_, nullptr, &n, 1), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(V_InetSendData(socket_, "abc", nullptr, 1), INET_ERR_INVALID_PARAMETER);
  n = 3;
  // A handle that matches no connection is turned down before the count is touched, unlike the
  // refusals above, which set it to 0.
  EXPECT_EQ(V_InetSendData(0x7ffff002, "abc", &n, 1), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(n, 3u) << "no connection: the count stays";
  EXPECT_EQ(V_InetSendRawData(socket_, nullptr, &n), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetSendSound(socket_, nullptr, nullptr, nullptr), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetSendBitmap(socket_, nullptr, VINET_FILE_BMP, 0, 0, nullptr),
            INET_ERR_INVALID_PARAMETER);
  // A body the ten-digit field cannot announce is refused before anything is sent; the
  // bytes are never read.
  static const char one = 0;
  VINET_WAVEFORMATEX pcm{};
  pcm.wFormatTag = 1;
  VINET_WAVEHDR samples{};
  samples.lpData = const_cast<char*>(&one);
  // The sound body is an 18-byte format, a 32-byte header and the samples. With this count the sum
  // is 0x80000000, one more than the largest length allowed.
  samples.dwBytesRecorded = 0x7fffffffU - 18 - 32 + 1;  // a body the field cannot announce
  VINET_PACKET_RECORD record{};
  record.extra = const_cast<char*>(&one);
  // The extra block alone is already past the limit, whatever the fixed part of the command adds.
  record.extraSize = 0x80000000U;
  VINET_PACKET packet = plat::GlobalAlloc(plat::GHND, sizeof record);
  ASSERT_NE(packet, nullptr);
  std::memcpy(plat::GlobalLock(packet), &record, sizeof record);
  plat::GlobalUnlock(packet);
  // Each entry calls one sender through a common signature. The length is the count on entry; the
  // sound and command entries take their size from the structures instead and start from 0.
  struct {
    const char* sender;
    std::uint32_t length;
    std::function<std::int32_t(std::uint32_t*)> send;
  } tooLong[] = {
      {"data", 0x80000000U,
       [&](std::uint32_t* count) { return V_InetSendData(socket_, &one, count, INET_TYPE_USER1); }},
      {"mm", 0xffffffffU, [&](std::uint32_t* count) { return V_InetSendMMData(socket_, &one, count); }},
      {"raw", 0x80000000U, [&](std::uint32_t* count) { return V_InetSendRawData(socket_, &one, count); }},
      {"raw", 0xffffffffU, [&](std::uint32_t* count) { return V_InetSendRawData(socket_, &one, count); }},
      {"sound", 0,
       [&](std::uint32_t* count) { return V_InetSendSound(socket_, &pcm, &samples, count); }},
      {"command", 0, [&](std::uint32_t*) { return V_InetSendCmd(socket_, 1, 2, packet); }},
  };
  for (auto& tc : tooLong) {
    SCOPED_TRACE(std::string(tc.sender) + " " + std::to_string(tc.length));
    n = tc.length;
    EXPECT_EQ(tc.send(&n), INET_ERR_INVALID_PARAMETER);
    EXPECT_EQ(n, 0u) << "nothing went out";
  }
  plat::GlobalFree(packet);  // its extra block is not its own
  // Had a refused call queued anything, pumping would send it now, so the empty wire and log cover
  // late output as well as output during the calls.
  vinet::test::PumpFor(20);
  peer_->Drain();
  EXPECT_EQ(peer_->received, "");
  EXPECT_EQ(log_.events.size(), 0u);
}

TEST_F(SendTest, WhatTheSocketDoesNotTakeIsQueuedAndReported) {
  // Enough for the header and the first 1000 body bytes. The count handed back leaves the header
  // out, hence 1000 and not 1035.
  plat::fault::SetSendBudget(socket_, 35 + 1000);
  std::uint32_t sent = 0;
  const std::string body(5000, 'q');
  ASSERT_EQ(Send(body, INET_TYPE_USER1, &sent), INET_SUCCESS) << "queued counts as sent";
  EXPECT_EQ(sent, 1000u);
  ASSERT_EQ(log_.Count(INET_EVENT_DATA_QUEUED), 1);
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_QUEUED)->value, 4000);
  std::int32_t size = 0;
  ASSERT_EQ(V_InetGetQueueSize(socket_, &size), INET_SUCCESS);
  // The footer waits too, but the queue size counts body bytes only.
  EXPECT_EQ(size, 4000);
  // A frame sent behind it waits whole, without events.
  ASSERT_EQ(Send("next", INET_TYPE_USER2, &sent), INET_SUCCESS);
  // The frame may not pass the queued rest, so none of it is offered to the socket.
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(log_.Count(INET_EVENT_DATA_QUEUED), 1);

  plat::fault::SetSendBudget(socket_, -1);
  ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT, 2));
  const std::string wire = Received(35 + 5000 + 9 + 35 + 4 + 9);
  EXPECT_EQ(wire.substr(35, 5000), body);
  EXPECT_EQ(wire.substr(35 + 5000 + 9 + 35, 4), "next");
}

// A small frame goes to the socket as one buffer; wherever the socket stops taking it,
// the events, the count sent at once and the bytes on the wire are those of its runs.
TEST_F(SendTest, ASmallFrameCutAnywhere) {
  const std::string body = "0123456789";
  const std::string frame = "VU3HEADER0000000010VORN_HEADER_STOP" + body + "VU3FOOTER";
  // The frame is 35 + 10 + 9 = 54 bytes. A cut at 20 falls in the header and one at 45 or 52
  // leaves only footer bytes, so neither raises a queued event. At 35 the body is refused from its
  // first byte and at 38 after three, which reports 10 and 7 bytes waiting.
  const struct {
    long long takes;
    std::uint32_t bodyAtOnce;
    int queuedValue;  // 0: no INET_EVENT_DATA_QUEUED
  } cases[] = {{20, 0, 0}, {35, 0, 10}, {38, 3, 7}, {45, 10, 0}, {52, 10, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.takes);
    log_.events.clear();
    peer_->received.clear();
    plat::fault::SetSendBudget(socket_, k.takes);
    std::uint32_t sent = 99;
    ASSERT_EQ(Send(body, INET_TYPE_USER3, &sent), INET_SUCCESS);
    EXPECT_EQ(sent, k.bodyAtOnce);
    // The footer carries the sent event, so nothing is reported as sent until its last byte is
    // out, even at 52 where the whole body has gone.
    EXPECT_EQ(log_.Count(INET_EVENT_DATA_SENT), 0);
    EXPECT_EQ(log_.Count(INET_EVENT_DATA_QUEUED), k.queuedValue ? 1 : 0);
    if (k.queuedValue) {
      EXPECT_EQ(log_.Last(INET_EVENT_DATA_QUEUED)->value, k.queuedValue);
    }
    plat::fault::SetSendBudget(socket_, -1);
    ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT));
    EXPECT_EQ(log_.Last(INET_EVENT_DATA_SENT)->value, 10);
    EXPECT_EQ(Received(frame.size()), frame);
  }
}

// What waits of a frame is copied once, into one block, and small frames behind it share
// that block; once drained, the block is kept for the next time the socket is full.
TEST_F(SendTest, QueuedFramesShareOneBlockThatIsKeptForTheNext) {
  const long before = kernel::testing::OutstandingBlocks();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    plat::fault::SetSendBudget(socket_, 35 + 100);
    ASSERT_EQ(Send(std::string(3000, 'q'), INET_TYPE_USER1), INET_SUCCESS);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Send("small", INET_TYPE_USER2), INET_SUCCESS);
    // The one new block holds the 2900 body bytes and the footer left of the first frame, plus ten
    // whole frames of 49 bytes.
    EXPECT_EQ(kernel::testing::OutstandingBlocks(), before + 1);
    plat::fault::SetSendBudget(socket_, -1);
    // The log is not cleared between rounds: each adds 11 frames, so the second round waits for
    // 22.
    ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT, 11 * (round + 1)));
    // The same count as while the queue was full: draining does not free the block. The second
    // round reaches this total again because it reuses that block and allocates no other.
    EXPECT_EQ(kernel::testing::OutstandingBlocks(), before + 1);
    Received(11 * 44 + 3000 + 50);
    peer_->received.clear();
  }
}

TEST_F(SendTest, ASocketThatTakesNothingQueuesTheWholeFrameQuietly) {
  plat::fault::SetSendBudget(socket_, 0);
  std::uint32_t sent = 99;
  ASSERT_EQ(Send("hello", INET_TYPE_USER3, &sent), INET_SUCCESS);
  EXPECT_EQ(sent, 0u);
  // With nothing taken, the header is what stops the send, and the body behind it is queued
  // without an event.
  EXPECT_EQ(log_.Count(INET_EVENT_DATA_QUEUED), 0);
  std::uint32_t n = 4;
  // Room for two bytes would let raw data slip in ahead of the waiting frame if the queue were not
  // looked at first.
  plat::fault::SetSendBudget(socket_, 2);
  ASSERT_EQ(V_InetSendRawData(socket_, "wxyz", &n), INET_ERR_WOULD_BLOCK) << "behind the frame";
  plat::fault::SetSendBudget(socket_, -1);
  ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT, 2));
  // The frame before it is 35 + 5 + 9 = 49 bytes long.
  EXPECT_EQ(Received(49 + 4).substr(49), "wxyz");
}

TEST_F(SendTest, PartlyTakenRawDataIsQueued) {
  plat::fault::SetSendBudget(socket_, 3);
  std::uint32_t n = 10;
  ASSERT_EQ(V_InetSendRawData(socket_, "0123456789", &n), INET_ERR_WOULD_BLOCK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_QUEUED)->value, 7);
  plat::fault::SetSendBudget(socket_, -1);
  ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT));
  // The event gives the length of the whole run, 10, not the 7 bytes that had been waiting.
  EXPECT_EQ(log_.Last(INET_EVENT_DATA_SENT)->value, 10);
  EXPECT_EQ(Received(10), "0123456789");
}

// A long frame or raw run that the socket refuses: the socket drains while the rest is
// copied, and whatever it takes meanwhile counts as sent at once, with the events of a
// socket that took that much. A socket that stays full takes nothing more. Either way
// every byte arrives once, in order. (Over 2 MiB, and of an odd length, so that the
// part of the rest that is copied past the cache has unaligned ends.)
TEST_F(SendTest, WhatTheSocketTakesWhileALongRestIsCopiedIsNotQueued) {
  std::string data((5 << 20) + 3, '\0');
  // The term i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the pattern as it goes, so
  // a block sent twice or in the wrong place does not look like its neighbours.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  const struct {
    const char* name;
    bool raw;
    long long budget;  // < 0: the first send is refused and the socket has room after it
  } cases[] = {{"frame, refused once", false, -1},
               {"raw data, refused once", true, -1},
               {"frame, the socket stays full", false, 35 + 1000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log_.events.clear();
    peer_->received.clear();
    if (k.budget < 0)
      plat::fault::FailNext(socket_, plat::fault::Call::Send, plat::WSAEWOULDBLOCK);
    else
      plat::fault::SetSendBudget(socket_, k.budget);
    std::uint32_t sent = static_cast<std::uint32_t>(data.size());
    const std::int32_t r = k.raw ? V_InetSendRawData(socket_, data.data(), &sent)
                                 : V_InetSendData(socket_, data.data(), &sent, INET_TYPE_USER1);
    EXPECT_EQ(r, k.raw ? INET_ERR_WOULD_BLOCK : INET_SUCCESS);
    if (k.budget < 0) {
      // The one refusal is used up by the first send, so the later attempts during the copy get
      // through. The exact split depends on timing; only its bounds can be checked.
      EXPECT_GT(sent, 0u);
      EXPECT_LT(sent, data.size()) << "the end waits";
    } else {
      EXPECT_EQ(sent, 1000u);
    }
    ASSERT_EQ(log_.Count(INET_EVENT_DATA_QUEUED), 1);
    // Whatever the split, the bytes taken and the bytes waiting must add up to the full length,
    // both in the event and in the queue size.
    EXPECT_EQ(log_.Last(INET_EVENT_DATA_QUEUED)->value, static_cast<int>(data.size() - sent));
    std::int32_t size = 0;
    ASSERT_EQ(V_InetGetQueueSize(socket_, &size), INET_SUCCESS);
    EXPECT_EQ(size, static_cast<std::int32_t>(data.size() - sent));
    EXPECT_EQ(log_.Count(INET_EVENT_DATA_SENT), 0);

    plat::fault::SetSendBudget(socket_, -1);
    const std::string frame = k.raw ? data : "VU1HEADER0005242883VORN_HEADER_STOP" + data + "VU1FOOTER";
    // Compared as a plain condition so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(Received(frame.size()) == frame) << "bytes lost, doubled or out of order";
    ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT));
    EXPECT_EQ(log_.Last(INET_EVENT_DATA_SENT)->value, static_cast<int>(data.size()));
  }
}

// A callback that pumps messages lets a write notification in while the flush that
// raised the event is still inside it: each run's outcome is still reported once.
TEST_F(SendTest, ACallbackThatPumpsGetsOneEventPerRun) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a body run fails in the flush" : "every run goes out");
    // The first frame's header goes out, its body and footer and the second frame wait.
    plat::fault::SetSendBudget(socket_, 35);
    ASSERT_EQ(Send("hello", INET_TYPE_USER1), INET_SUCCESS);
    ASSERT_EQ(Send("world", INET_TYPE_USER2), INET_SUCCESS);
    // Drops the queued event that sending the first frame raised, since the counts below cover the
    // flush alone.
    log_.events.clear();
    int depth = 0;  // one level of nesting shows the fault
    log_.onEvent = [&](const Event& e) {
      if (e.event != INET_EVENT_DATA_SENT && e.event != INET_EVENT_DATA_QUEUED) return;
      if (depth > 0) return;
      ++depth;
      // Posting the notification and then processing messages makes the library's write handler
      // run while the outer flush is still waiting for this callback to return.
      PostNotification(socket_, plat::FD_WRITE);
      V_InetProcessEvents(0);
      --depth;
    };
    // Set while the socket is still full, so the error meets the first send of the flush, which is
    // the body "hello".
    if (failing) plat::fault::FailNext(socket_, plat::fault::Call::Send, plat::WSAENOBUFS);
    plat::fault::SetSendBudget(socket_, -1);
    ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT, 2));
    // Time for a doubled event to turn up; the wait above ends as soon as there are two.
    PumpFor(50);
    // The handler holds a reference to depth, which goes out of scope with this round.
    log_.onEvent = nullptr;
    EXPECT_EQ(log_.Count(INET_EVENT_DATA_SENT), 2);
    EXPECT_EQ(log_.Count(INET_EVENT_DATA_QUEUED), failing ? 1 : 0);
    // In the failing round the header is already out and still announces 5 bytes, but only the
    // footer follows. That footer raises its sent event all the same, so two are counted either
    // way.
    const std::string frame1 = "VU1HEADER0000000005VORN_HEADER_STOP" +
                               std::string(failing ? "" : "hello") + "VU1FOOTER";
    const std::string frame2 = "VU2HEADER0000000005VORN_HEADER_STOPworldVU2FOOTER";
    EXPECT_EQ(Received(frame1.size() + frame2.size()), frame1 + frame2)
        << "a failed run is not sent again";
    peer_->received.clear();
  }
}

// Copies the bytes because the offsets used here, such as 18, need not be aligned for a 32-bit
// read. The value is in the machine's own byte order.
std::uint32_t Word(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Checks the sound body piece by piece: the format block, a header of eight 32-bit words, then the
// samples. Pointer fields mean nothing to another process and must go out as 0.
TEST_F(SendTest, SoundBodies) {
  std::string samples(64, 's');
  VINET_WAVEHDR header{};
  header.lpData = samples.data();
  header.dwBufferLength = 1000;  // never used for the count
  header.dwBytesRecorded = 64;
  // On a 64-bit build this fills both halves of the field. Only the low 32 bits, 0x90abcdef, fit
  // the word on the wire.
  header.dwUser = static_cast<uintptr_t>(0x1234567890abcdefULL & UINTPTR_MAX);
  header.dwFlags = 3;
  header.dwLoops = 2;
  // Non-zero here, like lpData and reserved, so that the zeros expected on the wire cannot simply
  // be copied from the structure.
  header.lpNext = &header;
  header.reserved = 77;

  // For tag 1 only the 18 fixed bytes are sent, although cbSize claims 22 more. For tag 2 the
  // extra bytes follow, giving 18 + 32 = 50.
  struct {
    std::uint16_t tag;
    std::uint16_t extra;
    std::uint32_t formatBlock;
  } cases[] = {{1, 22, 18}, {2, 32, 50}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tag);
    std::string format(18 + tc.extra, 'e');
    VINET_WAVEFORMATEX fx{};
    fx.wFormatTag = tc.tag;
    fx.nChannels = 2;
    fx.cbSize = tc.extra;
    // Writes just the fixed 18 bytes, so the extra bytes behind them stay 'e' and can be
    // recognised in the body.
    std::memcpy(format.data(), &fx, 18);
    peer_->received.clear();
    std::uint32_t length = 0;
    ASSERT_EQ(V_InetSendSound(socket_, reinterpret_cast<const VINET_WAVEFORMATEX*>(format.data()),
                              &header, &length),
              INET_SUCCESS);
    const std::uint32_t f = tc.formatBlock;
    // 18 + 32 + 64 = 114 bytes for the first case and 50 + 32 + 64 = 146 for the second.
    EXPECT_EQ(length, f + 32 + 64);
    const std::string wire = Received(35 + length + 9);
    char expectedHeader[kHeaderSize + 1];
    std::snprintf(expectedHeader, sizeof expectedHeader, "VSOHEADER%010uVORN_HEADER_STOP", length);
    EXPECT_EQ(wire.substr(0, 35), expectedHeader);
    const std::string body = wire.substr(35, length);
    EXPECT_EQ(body.substr(0, f), format.substr(0, f));
    EXPECT_EQ(Word(body, f + 0), 0u) << "lpData goes out as 0";
    EXPECT_EQ(Word(body, f + 4), 1000u);
    EXPECT_EQ(Word(body, f + 8), 64u);
    EXPECT_EQ(Word(body, f + 12), static_cast<std::uint32_t>(header.dwUser));
    EXPECT_EQ(Word(body, f + 16), 3u);
    EXPECT_EQ(Word(body, f + 20), 2u);
    EXPECT_EQ(Word(body, f + 24), 0u) << "lpNext goes out as 0";
    EXPECT_EQ(Word(body, f + 28), 0u) << "reserved goes out as 0";
    EXPECT_EQ(body.substr(f + 32), samples);
    EXPECT_EQ(wire.substr(35 + length), "VSOFOOTER");
  }
}

TEST_F(SendTest, BitmapsAreSentAsImageFiles) {
  VINET_BITMAP bitmap{};
  ASSERT_EQ(V_InetBitmapCreate(&bitmap, 5, 4), INET_SUCCESS);
  std::uint32_t size = 0;
  ASSERT_EQ(V_InetSendBitmap(socket_, &bitmap, VINET_FILE_BMP, 0, 0, &size), INET_SUCCESS);
  const std::string wire = Received(35 + size + 9);
  // The size is not known beforehand, so the expected ten-digit field is built from the value
  // returned; a size of 138 would give seven zeros and then 138.
  EXPECT_EQ(wire.substr(0, 19), "VIMHEADER" + std::string(10 - std::to_string(size).size(), '0') +
                                    std::to_string(size));
  EXPECT_EQ(wire.substr(35, 2), "BM");

  // These formats leave the fourth option word at 3 for later saves.
  ASSERT_EQ(V_InetSendBitmap(socket_, &bitmap, 164, 0, 0, nullptr), INET_SUCCESS);
  filelib::SaveOptionsRecord options{};
  filelib::FileLibGetSaveOptions(&options, sizeof options);
  EXPECT_EQ(options.headerVersion, 3u);

  VINET_BITMAP empty{};
  EXPECT_EQ(V_InetSendBitmap(socket_, &empty, VINET_FILE_BMP, 0, 0, &size),
            VINET_FILE_ERR_NO_IMAGE)
      << "the file library's code passes through";
  V_InetBitmapFree(&bitmap);
}

// What the socket does not take of an encoded image waits in the encoded file's own
// block: it goes out whole and in order once the socket takes bytes again, and the block
// is freed when the queue is cleared or the connection ends with it waiting.
TEST_F(SendTest, TheQueuedRestOfABitmap) {
  VINET_BITMAP bitmap{};
  ASSERT_EQ(V_InetBitmapCreate(&bitmap, 300, 200), INET_SUCCESS);
  for (int x = 0; x < 300; ++x) V_InetBitmapSetPixel(&bitmap, x, x % 200, 0x00102030u * x);
  plat::HGLOBAL saved = nullptr;
  std::uint32_t size = 0;
  // Encodes the same bitmap with the same settings as the sends below, to have the file's exact
  // bytes and size to compare with.
  ASSERT_EQ(filelib::FileLibSaveToMemory(&saved, &bitmap, VINET_FILE_BMP32, 0, 0, &size, nullptr), 1);
  // The string copies the file out of the locked block, so the block can be unlocked and freed at
  // once.
  const std::string file(static_cast<const char*>(plat::GlobalLock(saved)), size);
  plat::GlobalUnlock(saved);
  plat::GlobalFree(saved);
  char header[kHeaderSize];
  BuildHeader(INET_TYPE_IMAGE, size, header);
  const std::string image = std::string(header, kHeaderSize) + file + "VIMFOOTER";
  const std::string next = "VU2HEADER0000000004VORN_HEADER_STOPnextVU2FOOTER";

  for (const char* ending : {"flushed", "cleared", "closed"}) {
    SCOPED_TRACE(ending);
    log_.events.clear();
    peer_->received.clear();
    plat::fault::SetSendBudget(socket_, 35 + 1000);
    std::uint32_t announced = 0;
    ASSERT_EQ(V_InetSendBitmap(socket_, &bitmap, VINET_FILE_BMP32, 0, 0, &announced), INET_SUCCESS);
    // Here the count is the size of the encoded file, not the part the socket took at once as with
    // V_InetSendData.
    EXPECT_EQ(announced, size);
    ASSERT_EQ(log_.Count(INET_EVENT_DATA_QUEUED), 1);
    EXPECT_EQ(log_.Last(INET_EVENT_DATA_QUEUED)->value, static_cast<int>(size - 1000));
    std::int32_t queued = 0;
    ASSERT_EQ(V_InetGetQueueSize(socket_, &queued), INET_SUCCESS);
    EXPECT_EQ(queued, static_cast<int>(size - 1000));
    // A second frame behind the image shows whether order is kept, and whether clearing drops it
    // as well.
    ASSERT_EQ(Send("next", INET_TYPE_USER2), INET_SUCCESS);
    if (std::string(ending) == "closed") {
      V_InetClose(socket_, 0);
      // The connection is gone now, so this ending has to stay last in the list.
      break;
    }
    if (std::string(ending) == "cleared") {
      ASSERT_EQ(V_InetClearQueue(socket_), INET_SUCCESS);
      plat::fault::SetSendBudget(socket_, -1);
      ASSERT_EQ(Send("next", INET_TYPE_USER2), INET_SUCCESS);
      // The 35 + 1000 bytes already on the wire cannot be taken back, so the image stays cut short
      // there. The queued "next" was cleared with the rest, and only the one sent afterwards
      // arrives.
      EXPECT_EQ(Received(1035 + next.size()), image.substr(0, 1035) + next);
      continue;
    }
    plat::fault::SetSendBudget(socket_, -1);
    ASSERT_TRUE(log_.WaitFor(INET_EVENT_DATA_SENT, 2));
    // Entry 0 is the queued event from the send, so the image's sent event comes second, with the
    // full file size.
    EXPECT_EQ(log_.events[1].event, INET_EVENT_DATA_SENT);
    EXPECT_EQ(log_.events[1].value, static_cast<int>(size));
    EXPECT_EQ(Received(image.size() + next.size()), image + next);
  }
  V_InetBitmapFree(&bitmap);
}

// What the receiver's image callback saw of the decoded bitmap.
int g_imageWidth = 0;
std::uint32_t g_imageCorner = 0;

// Reads what the test needs from the bitmap while the callback still has it, then passes the event
// on to the log. The results go into globals because the user pointer is already taken by the log.
void VINET_CALL ImageAwareCallback(VINET_SOCKET s, std::int32_t event, std::int32_t status,
                                   void* data, std::int32_t value, void* user) {
  if (event == INET_EVENT_IMAGE && data) {
    auto* b = static_cast<VINET_BITMAP*>(data);
    g_imageWidth = b->width;
    V_InetBitmapGetPixel(b, b->width - 1, b->height - 1, &g_imageCorner);
  }
  EventLog::Callback(s, event, status, data, value, user);
}

// Typed data from one library connection to another over loopback, dispatched by the
// library's own event window.
TEST_F(LibraryTest, TypedDataArrivesAsSent) {
  // Both ends of the pair are attached to the library here, so what one side's senders write is
  // parsed by the other side's receiver.
  plat::SOCKET a = plat::INVALID_SOCKET, b = plat::INVALID_SOCKET;
  ConnectedPair(&a, &b);
  EventLog sender, receiver;
  VINET_SOCKET out = 0, in = 0;
  ASSERT_EQ(V_InetAttachToSocket(&out, a, &EventLog::Callback, sender.userData()), INET_SUCCESS);
  ASSERT_EQ(V_InetAttachToSocket(&in, b, &ImageAwareCallback, receiver.userData()), INET_SUCCESS);
  for (std::int32_t type : {INET_TYPE_MMDATA, INET_TYPE_USER1, INET_TYPE_USER2, INET_TYPE_USER3,
                            INET_TYPE_USER4}) {
    std::string body = "payload of type " + std::to_string(type);
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    ASSERT_EQ(V_InetSendData(out, body.data(), &n, type), INET_SUCCESS);
    // The receiver reports a body of a given type as the event INET_EVENT_IMAGE plus that type.
    ASSERT_TRUE(receiver.WaitFor(INET_EVENT_IMAGE + type));
    EXPECT_EQ(std::string(receiver.Last(INET_EVENT_IMAGE + type)->data.begin(),
                          receiver.Last(INET_EVENT_IMAGE + type)->data.end()),
              body);
  }
  VINET_BITMAP bitmap{};
  ASSERT_EQ(V_InetBitmapCreate(&bitmap, 300, 200), INET_SUCCESS);
  // Marks the very last pixel, so an image cut short or put together in the wrong order gives a
  // different colour in that corner.
  V_InetBitmapSetPixel(&bitmap, 299, 199, 0x00abcdef);
  ASSERT_EQ(V_InetSendBitmap(out, &bitmap, VINET_FILE_BMP32, 0, 0, nullptr), INET_SUCCESS);
  V_InetBitmapFree(&bitmap);
  ASSERT_TRUE(receiver.WaitFor(INET_EVENT_IMAGE));
  EXPECT_EQ(receiver.Last(INET_EVENT_IMAGE)->status, INET_SUCCESS);
  EXPECT_EQ(g_imageWidth, 300);
  EXPECT_EQ(g_imageCorner, 0x00abcdefu);
  // Five typed bodies and one image make six frames.
  EXPECT_GE(receiver.Count(INET_EVENT_RECEIVE_START), 6);
  V_InetClose(out, 0);
  V_InetClose(in, 0);
}

}  // namespace
}  // namespace vinet::test
