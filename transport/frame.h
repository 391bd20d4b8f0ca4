// The frame on the wire: the tags of the nine frame types, the header's stop marker
// and layout sizes, and the greeting a server sends to every client it accepts.
//
//   header (35)  = tag (9) + body length, ten ASCII digits (10) + "VORN_HEADER_STOP" (16)
//   frame        = header + body (L) + footer tag (9)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vinet/transport.h"

namespace vinet {

constexpr int kFrameTypeCount = 9;

// Indexed by frame type; every tag is 9 characters.
inline constexpr const char* const HeaderTagTable[kFrameTypeCount] = {
    "VIMHEADER", "VMMHEADER", "VSOHEADER", "VU1HEADER", "VU2HEADER",
    "VU3HEADER", "VU4HEADER", "VCMHEADER", "VRSHEADER"};
inline constexpr const char* const FooterTagTable[kFrameTypeCount] = {
    "VIMFOOTER", "VMMFOOTER", "VSOFOOTER", "VU1FOOTER", "VU2FOOTER",
    "VU3FOOTER", "VU4FOOTER", "VCMFOOTER", "VRSFOOTER"};

// The type whose header tag stands whole at `p`, or -1. The tags differ in their
// second character, but for the four user types ("VU1" to "VU4"), which differ in the
// third. Inline: every whole frame received asks it of its header.
inline __attribute__((always_inline)) int HeaderTypeAt(const std::uint8_t* p) {
  if (p[0] != 'V' || std::memcmp(p + 3, "HEADER", 6) != 0) return -1;
  int type;
  switch (p[1]) {
    case 'I': type = INET_TYPE_IMAGE; break;
    case 'M': type = INET_TYPE_MMDATA; break;
    case 'S': type = INET_TYPE_SOUND; break;
    case 'C': type = INET_TYPE_COMMAND; break;
    case 'R': type = INET_TYPE_RESPONSE; break;
    case 'U':
      if (p[2] < '1' || p[2] > '4') return -1;
      return INET_TYPE_USER1 + (p[2] - '1');
    default: return -1;
  }
  return p[2] == static_cast<std::uint8_t>(HeaderTagTable[type][2]) ? type : -1;
}
constexpr bool HeaderTagsAsSwitched() {
  const char second[kFrameTypeCount] = {'I', 'M', 'S', 'U', 'U', 'U', 'U', 'C', 'R'};
  for (int t = 0; t < kFrameTypeCount; ++t)
    if (HeaderTagTable[t][1] != second[t] ||
        (second[t] == 'U' && HeaderTagTable[t][2] != '1' + (t - INET_TYPE_USER1)))
      return false;
  return true;
}
static_assert(HeaderTagsAsSwitched(), "HeaderTypeAt tells the tags apart by these letters");

// Header text: tag, length (zero-padded, never cut), stop marker.
inline constexpr char HEADER_FORMAT[] = "%s%10.10ld%s";
inline constexpr char kHeaderStopMarker[] = "VORN_HEADER_STOP";

constexpr std::size_t kTagSize = 9;
constexpr std::size_t kLengthFieldSize = 10;
constexpr std::size_t kStopMarkerSize = sizeof kHeaderStopMarker - 1;
constexpr std::size_t kHeaderSize = kTagSize + kLengthFieldSize + kStopMarkerSize;
constexpr std::size_t kFooterSize = kTagSize;
constexpr std::size_t kFrameOverhead = kHeaderSize + kFooterSize;
static_assert(kHeaderSize == 35 && kFrameOverhead == 44, "frame layout is fixed on the wire");

// The largest body a frame may carry: the receiver holds the body and its footer in a
// buffer counted in signed 32 bits, so a larger one could be sent but never taken.
constexpr std::uint32_t kMaxBodyLength = 0x7fffffffU - kFooterSize;

// The greeting: this text in UTF-16LE with its 16-bit NUL, whatever the host's byte
// order.
inline constexpr char kGreetingText[] = "VORN Laboratories Server 1.0";
constexpr std::size_t kGreetingSize = 2 * sizeof kGreetingText;
static_assert(kGreetingSize == 58, "the greeting is 58 bytes on the wire");

struct GreetingBytes {
  std::uint8_t bytes[kGreetingSize];
};
constexpr GreetingBytes MakeGreeting() {
  GreetingBytes g{};
  for (std::size_t i = 0; i < sizeof kGreetingText; ++i) {
    g.bytes[2 * i] = static_cast<std::uint8_t>(kGreetingText[i]);
    g.bytes[2 * i + 1] = 0;
  }
  return g;
}
inline constexpr GreetingBytes kServerGreeting = MakeGreeting();

}  // namespace vinet
