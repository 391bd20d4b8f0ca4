// The receive engine (see receive_engine.h).
//
// The outcome of a byte stream never depends on how reads cut it: every rule is applied
// at the byte where it becomes decidable, in the order of those bytes. Within a frame
// three things can happen first: its header's stop marker (or its footer) becomes
// whole and the frame goes on (or is complete); a whole new header arrives and
// abandons it; or it outgrows what may be held and is given up. Unframed bytes are
// delivered as they come, except a header tag's first characters at their end, which
// wait for the rest.
//
// Every tag and the stop marker begin with 'V', so one scan for that letter serves all
// of them, and it resumes where the last pass stopped (Connection::recvScanFrom): each
// byte is looked at once however many passes a frame takes. Within a pass consumed
// bytes are not moved: the parser keeps a cursor (`base`) into the buffer and moves the
// rest to the front once, when the pass ends.
#include "transport/receive_engine.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
// The tag scan uses SSE2 wherever the processor has it. On x86-64 it uses AVX2 when the
// processor has that, which halves the instructions per byte. (Not on 32-bit Windows:
// its stack keeps 32-byte vectors unaligned.)
#include "platform/sse2.h"
#if defined(__x86_64__) && defined(__GNUC__)
#define VINET_SCAN_AVX2 1
#include <immintrin.h>
#endif

#include "core/callbacks.h"
#include "core/dispatch.h"
#include "core/socket_errors.h"
#include "toolkit/kernel.h"
#include "transport/delivery.h"
#include "transport/frame.h"
#include "platform/hot_path.h"

namespace vinet {

std::ptrdiff_t FindTag(const std::uint8_t* range, std::ptrdiff_t size, const char* tag) {
  if (size <= 0) return -1;
  const std::size_t n = std::strlen(tag);
  if (n == 0) return 0;
  // Tags are short: scan for the first character, then compare.
  const std::uint8_t first = static_cast<std::uint8_t>(tag[0]);
  const std::uint8_t* end = range + size;
  for (const std::uint8_t* p = range; end - p >= static_cast<std::ptrdiff_t>(n); ++p) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, first, static_cast<std::size_t>(end - p) - n + 1));
    if (!p) return -1;
    if (std::memcmp(p + 1, tag + 1, n - 1) == 0) return p - range;
  }
  return -1;
}

namespace {

constexpr std::int32_t kTag = static_cast<std::int32_t>(kTagSize);
constexpr std::int32_t kMarker = static_cast<std::int32_t>(kStopMarkerSize);
constexpr std::int32_t kHeader = static_cast<std::int32_t>(kHeaderSize);
constexpr std::int32_t kMarkerInHeader = kTag + static_cast<std::int32_t>(kLengthFieldSize);

// The stop marker must begin within this many bytes behind a header tag. A sender puts
// it 10 bytes behind; a peer that sends a tag and then far more without a marker has
// not sent a header, and waiting for one would hold its bytes without end.
constexpr std::int32_t kMarkerReach = 256;

bool IsHeaderTagPrefix(const std::uint8_t* p, std::size_t n) {
  for (int t = 0; t < kFrameTypeCount; ++t)
    if (std::memcmp(p, HeaderTagTable[t], n) == 0) return true;
  return false;
}

// Ten characters '0' to '9' as a number, or -1 when any is something else. Eight are
// tested and combined at once as the bytes of one 64-bit word (first character in the
// lowest byte: little-endian, as every target is).
VINET_HOT
std::int64_t TenDigits(const std::uint8_t* chars) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first digit is the lowest byte");
  std::uint64_t w;
  std::memcpy(&w, chars, sizeof w);
  // Each byte is 0x30 to 0x39: its high half is 3, and adding 6 keeps it so.
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
  constexpr std::uint64_t kThrees = 0x3030303030303030ull;
  if ((w & kHigh) != kThrees || ((w + 0x0606060606060606ull) & kHigh) != kThrees) return -1;
  w &= 0x0F0F0F0F0F0F0F0Full;
  w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFull;    // pairs of digits
  w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFull;  // groups of four
  const std::uint64_t eight = (w * 10000 + (w >> 32)) & 0xFFFFFFFFull;
  const unsigned ninth = chars[8] - 0x30u, tenth = chars[9] - 0x30u;
  if (ninth > 9 || tenth > 9) return -1;
  return static_cast<std::int64_t>(eight * 100 + ninth * 10 + tenth);
}

// The length characters as the C library's atol reads them: leading white space, an
// optional sign, then digits up to the first other character. Out of range values
// saturate, as a 32-bit atol does.
std::int32_t ParseLength(const std::uint8_t* chars, std::size_t n) {
  if (n == kLengthFieldSize) {
    // What senders write: ten digits, read eight at a time.
    constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
    if (const std::int64_t value = TenDigits(chars); value >= 0)
      return static_cast<std::int32_t>(std::min(value, kLargest));
  }
  std::size_t i = 0;
  while (i < n && chars[i] != 0 && (chars[i] == ' ' || (chars[i] >= '\t' && chars[i] <= '\r')))
    ++i;
  bool negative = false;
  if (i < n && (chars[i] == '+' || chars[i] == '-')) negative = chars[i++] == '-';
  std::int64_t value = 0;
  for (; i < n && chars[i] >= '0' && chars[i] <= '9'; ++i) value = value * 10 + (chars[i] - '0');
  if (negative) value = -value;
  value = std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(value);
}

// The next 'V' in [from, to), or `to`.
std::int32_t NextV(const std::uint8_t* base, std::int32_t from, std::int32_t to) {
  if (from >= to) return to;
  const void* p = std::memchr(base + from, 'V', static_cast<std::size_t>(to - from));
  return p ? static_cast<std::int32_t>(static_cast<const std::uint8_t*>(p) - base) : to;
}

#if defined(VINET_SSE2)
VINET_SSE2_TARGET inline __m128i Load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The candidates among the 16 offsets from p, as 0xFF bytes: a 'V' whose fourth
// character is 'H' or 'F'. Reads 19 bytes.
VINET_SSE2_TARGET inline __m128i Candidates16(const std::uint8_t* p) {
  const __m128i fourth = Load16(p + 3);
  return _mm_and_si128(_mm_cmpeq_epi8(Load16(p), _mm_set1_epi8('V')),
                       _mm_or_si128(_mm_cmpeq_epi8(fourth, _mm_set1_epi8('H')),
                                    _mm_cmpeq_epi8(fourth, _mm_set1_epi8('F'))));
}

// NextTagCandidate's search over whole 64-byte stretches from `i`: the first candidate in
// them, or (*hit false) where fewer than 64 bytes are left before `to`. Both letters are
// tested for every offset before any branch: random bytes hold a 'V' in one stretch of
// five, a branch on it alone would be mispredicted that often, while both letters
// together come about once in 32 KiB.
VINET_HOT
VINET_SSE2_TARGET std::int32_t CandidateInBlocks(const std::uint8_t* base, std::int32_t i,
                                                 std::int32_t to, bool* hit) {
  for (; to - i >= 64; i += 64) {  // not i + 64: i may be near the largest count
    const std::uint8_t* p = base + i;
    const __m128i a = Candidates16(p), b = Candidates16(p + 16);
    const __m128i c = Candidates16(p + 32), d = Candidates16(p + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
    const std::uint64_t mask = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
    *hit = true;
    return i + __builtin_ctzll(mask);
  }
  *hit = false;
  return i;
}

#if defined(VINET_SCAN_AVX2)
// Candidates16 for 32 offsets.
__attribute__((target("avx2"))) inline __m256i Candidates32(const std::uint8_t* p) {
  const __m256i fourth = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3));
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8('V')),
                          _mm256_or_si256(_mm256_cmpeq_epi8(fourth, _mm256_set1_epi8('H')),
                                          _mm256_cmpeq_epi8(fourth, _mm256_set1_epi8('F'))));
}

// CandidateInBlocks with AVX2.
VINET_HOT
__attribute__((target("avx2"))) std::int32_t CandidateInBlocksAvx2(const std::uint8_t* base, std::int32_t i,
                                                                 std::int32_t to, bool* hit) {
  for (; to - i >= 64; i += 64) {
    const __m256i a = Candidates32(base + i), b = Candidates32(base + i + 32);
    const __m256i any = _mm256_or_si256(a, b);
    if (_mm256_testz_si256(any, any)) continue;
    const std::uint64_t mask = static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(a))) |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(b))) << 32;
    *hit = true;
    return i + __builtin_ctzll(mask);
  }
  *hit = false;
  return i;
}

bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif
#endif

// The next offset in [from, to) that may begin a header or footer tag: a 'V' whose
// fourth character is 'H' or 'F' ("VIMHEADER", "VIMFOOTER"), or `to`. The bytes up to
// to + 3 must be held. Random bytes pass the first letter test once in 256 bytes and
// both once in 32 KiB.
VINET_HOT
std::int32_t NextTagCandidate(const std::uint8_t* base, std::int32_t from, std::int32_t to) {
  std::int32_t i = from;
#if defined(VINET_SSE2)
  bool hit = false;
#if defined(VINET_SCAN_AVX2)
  if (HasAvx2())
    i = CandidateInBlocksAvx2(base, i, to, &hit);
  else
#endif
  if (plat::HasSse2())
    i = CandidateInBlocks(base, i, to, &hit);
  if (hit) return i;
#endif
  for (i = NextV(base, i, to); i < to; i = NextV(base, i + 1, to))
    if (base[i + 3] == 'H' || base[i + 3] == 'F') return i;
  return to;
}

// Whether a header tag begins below offset `body` of `bytes`, a whole frame's body
// with its footer behind it: what TakeWholeFrame asks of every small frame. A short
// body is tested a vector of offsets at a time, the last one ending at `body` (it may
// overlap the one before, which tests a few offsets twice), with no call per stretch.
// A candidate is a 'V' whose fourth character is 'H'; the loads read up to
// bytes[body + 2], which is held.
#if defined(VINET_SCAN_AVX2)
__attribute__((target("avx2"))) bool HeaderTagInShortBodyAvx2(const std::uint8_t* bytes,
                                                              std::int32_t body) {
  for (std::int32_t i = 0;; i += 32) {
    const std::int32_t at = std::min(i, body - 32);
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
    const __m256i fourth = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at + 3));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_cmpeq_epi8(first, _mm256_set1_epi8('V')), _mm256_cmpeq_epi8(fourth, _mm256_set1_epi8('H')))));
    for (; mask != 0; mask &= mask - 1)
      if (HeaderTypeAt(bytes + at + __builtin_ctz(mask)) >= 0) return true;
    if (at == body - 32) return false;
  }
}
#endif
#if defined(VINET_SSE2)
VINET_SSE2_TARGET bool HeaderTagInShortBody(const std::uint8_t* bytes, std::int32_t body) {
  for (std::int32_t i = 0;; i += 16) {
    const std::int32_t at = std::min(i, body - 16);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(Load16(bytes + at), _mm_set1_epi8('V')),
                      _mm_cmpeq_epi8(Load16(bytes + at + 3), _mm_set1_epi8('H')))));
    for (; mask != 0; mask &= mask - 1)
      if (HeaderTypeAt(bytes + at + __builtin_ctz(mask)) >= 0) return true;
    if (at == body - 16) return false;
  }
}
#endif

VINET_HOT
bool HeaderTagInBody(const std::uint8_t* bytes, std::int32_t body) {
  constexpr std::int32_t kShortBody = 256;  // longer ones: the wider stretches below
#if defined(VINET_SCAN_AVX2)
  if (body >= 32 && body <= kShortBody && HasAvx2()) return HeaderTagInShortBodyAvx2(bytes, body);
#endif
#if defined(VINET_SSE2)
  if (body >= 16 && body <= kShortBody && plat::HasSse2()) return HeaderTagInShortBody(bytes, body);
#endif
  for (std::int32_t v = NextTagCandidate(bytes, 0, body); v < body; v = NextTagCandidate(bytes, v + 1, body))
    if (HeaderTypeAt(bytes + v) >= 0) return true;
  return false;
}

// The bytes held in this pass: `base` moves forward as bytes are consumed; the scan
// position and the pending tag move with it.
struct Held {
  std::uint8_t* base;
  std::int32_t count;
  std::int32_t fresh;
  std::int32_t scan;     // where the scan resumes
  std::int32_t pending;  // a header tag whose header is not whole yet, or -1

  void RemoveFront(std::int32_t n) {
    n = std::min(n, count);
    base += n;
    count -= n;
    fresh = std::min(fresh, count);
    scan = std::max(0, scan - n);
    pending = pending >= n ? pending - n : -1;
  }
  // Starts over at the front, for a new state.
  void Restart() {
    scan = 0;
    pending = -1;
  }
};

// The largest body the Connection takes: its own limit, and what the buffer can hold.
std::int32_t MaxBody(const Connection& c) {
  const std::uint32_t limit = c.recvMaxBody.load(std::memory_order_relaxed);
  return static_cast<std::int32_t>(limit == 0 ? kMaxBodyLength : std::min(limit, kMaxBodyLength));
}

// A frame larger than the Connection takes: refused before its body is held, and the
// connection ends, since the rest of the stream can no longer be read as frames. No
// data, so value 0: an application may take `value` as the bytes at `data`.
void RefuseFrame(Connection& c, Held& h) {
  StatAdd(c.stats.framesAbandoned, 1);
  RaiseEvent(c, INET_EVENT_IMAGE + c.recvType, INET_ERR_INVALID_DATA, nullptr, 0);
  h.RemoveFront(h.count);
  c.recvState = RECV_REFUSED;
  std::lock_guard<std::mutex> state(c.stateLock);
  DeferCloseLocked(c, INET_ERR_INVALID_DATA);
}

// The frame in progress is cut short at offset k: its bytes before k are reported with
// its type's event and dropped.
void Abandon(Connection& c, Held& h, std::int32_t k) {
  StatAdd(c.stats.framesAbandoned, 1);
  RaiseEvent(c, INET_EVENT_IMAGE + c.recvType, INET_ERR_INVALID_DATA, h.base, k);
  h.RemoveFront(k);
  h.Restart();
}

// A whole new header at k (whose tag begins the held bytes after Abandon).
void ResyncAt(Connection& c, Held& h, std::int32_t k, int type) {
  Abandon(c, h, k);
  c.recvType = type;
  c.recvState = RECV_TAG_FOUND;
}

enum class Step { Continue, EndOfPass };

void DropRest(Held& h) {
  h.RemoveFront(h.count);
  h.Restart();
}

// RECV_SEEK_HEADER: unframed bytes up to the first header tag.
Step SeekHeader(Connection& c, Held& h, std::int32_t status) {
  const std::int32_t end = h.count - (kTag - 1);  // offsets where a whole tag is held
  for (std::int32_t v = NextTagCandidate(h.base, h.scan, end); v < end;
       v = NextTagCandidate(h.base, v + 1, end)) {
    const int type = HeaderTypeAt(h.base + v);
    if (type < 0) continue;
    if (v > 0) {
      StatAdd(c.stats.unframedBytesReceived, static_cast<std::uint64_t>(v));
      RaiseEvent(c, INET_EVENT_USER1, status, h.base, v);
      h.RemoveFront(v);
    }
    h.Restart();
    c.recvType = type;
    c.recvState = RECV_TAG_FOUND;
    return Step::Continue;
  }
  // No tag: all but the start of one at the very end goes to the application.
  std::int32_t keep = std::max(0, end);
  while (keep < h.count && !IsHeaderTagPrefix(h.base + keep, static_cast<std::size_t>(h.count - keep)))
    ++keep;
  if (keep > 0) {
    StatAdd(c.stats.unframedBytesReceived, static_cast<std::uint64_t>(keep));
    RaiseEvent(c, INET_EVENT_USER1, status, h.base, keep);
    h.RemoveFront(keep);
  }
  h.Restart();
  return Step::EndOfPass;
}

// RECV_READ_LENGTH: the held bytes follow the tag; waits for the stop marker.
Step ReadLength(Connection& c, Held& h) {
  const std::int32_t end = std::min(h.count - (kMarker - 1), kMarkerReach + 1);  // marker starts
  std::int32_t e = NextV(h.base, h.scan, end);
  for (; e < end; e = NextV(h.base, e + 1, end))
    if (std::memcmp(h.base + e, kHeaderStopMarker, kStopMarkerSize) == 0) break;
  if (e < end) {
    // A marker that ends a whole new header ends that one: the frame that has only its
    // tag is cut short.
    if (e >= kMarkerInHeader) {
      const int type = HeaderTypeAt(h.base + e - kMarkerInHeader);
      if (type >= 0) {
        ResyncAt(c, h, e - kMarkerInHeader, type);
        return Step::Continue;
      }
    }
    const std::int32_t digits = std::min<std::int32_t>(e, kLengthFieldSize);
    c.recvDeclaredLength = ParseLength(h.base + (e - digits), static_cast<std::size_t>(digits));
    h.RemoveFront(e + kMarker);
    h.Restart();
    c.recvState = RECV_READ_BODY;
    RaiseEvent(c, INET_EVENT_RECEIVE_START, INET_SUCCESS, nullptr, c.recvDeclaredLength);
    if (c.recvDeclaredLength > MaxBody(c)) {
      RefuseFrame(c, h);
      return Step::EndOfPass;
    }
    return Step::Continue;
  }
  h.scan = std::max(h.scan, end);
  if (end <= kMarkerReach) return Step::EndOfPass;
  // No marker within reach: no header. Its bytes are dropped up to the next header tag,
  // which begins the next frame.
  std::int32_t drop = kMarkerReach + 1;
  for (std::int32_t v = NextV(h.base, 0, drop); v < drop; v = NextV(h.base, v + 1, drop))
    if (HeaderTypeAt(h.base + v) >= 0) drop = v;
  Abandon(c, h, drop);
  c.recvState = RECV_SEEK_HEADER;
  return Step::Continue;
}

// RECV_READ_BODY: the held bytes are the body so far. Its footer is the first footer tag
// at or after the announced length; a whole new header completed before it abandons it.
Step ReadBody(Connection& c, Held& h) {
  const std::uint8_t* footer = reinterpret_cast<const std::uint8_t*>(FooterTagTable[c.recvType]);
  const std::int32_t from = std::max(0, c.recvDeclaredLength);
  const std::int32_t limit = MaxBody(c);
  // Offsets where a whole tag is held, and none beyond the largest body.
  const std::int32_t end = static_cast<std::int32_t>(
      std::min<std::int64_t>(h.count - (kTag - 1), std::int64_t{limit} + 1));
  for (;;) {
    std::int32_t v = NextTagCandidate(h.base, h.scan, end);
    for (; v < end; v = NextTagCandidate(h.base, v + 1, end)) {
      // A footer up to here completes before the pending header could.
      if (h.pending >= 0 && v >= h.pending + kHeader - kTag) break;
      if (v >= from && std::memcmp(h.base + v, footer, kTagSize) == 0) {
        c.recvBodyLength = v;
        c.recvState = RECV_COMPLETE;
        return Step::Continue;
      }
      if (h.pending < 0 && HeaderTypeAt(h.base + v) >= 0) h.pending = v;
    }
    h.scan = std::max(h.scan, v);
    const std::int32_t k = h.pending;
    if (k < 0 || k + kHeader > h.count || (v == end && k + kHeader > limit + kTag)) break;
    if (std::memcmp(h.base + k + kMarkerInHeader, kHeaderStopMarker, kStopMarkerSize) == 0) {
      ResyncAt(c, h, k, HeaderTypeAt(h.base + k));
      return Step::Continue;
    }
    h.scan = k + 1;  // not a header: look on behind its tag
    h.pending = -1;
  }
  if (h.count - (kTag - 1) > limit) {  // every place the footer may begin has been seen
    RefuseFrame(c, h);
  }
  return Step::EndOfPass;
}

// RECV_SEEK_HEADER with a whole frame at the front, as senders write it: its tag, ten
// digits, the stop marker, a body in which no header tag begins, and its footer. These
// bytes take the general states (SeekHeader, the tag, ReadLength, ReadBody) through
// the same steps and events, here in one stretch of code that a notification runs
// straight through: the frame's start event, then RECV_COMPLETE (or RECV_REFUSED).
// False, with nothing changed, for anything else, which the general states then read.
constexpr bool FooterMatchesHeader() {
  for (int t = 0; t < kFrameTypeCount; ++t) {
    const char* a = HeaderTagTable[t];
    const char* b = FooterTagTable[t];
    if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2] || b[3] != 'F' || b[4] != 'O' ||
        b[5] != 'O' || b[6] != 'T' || b[7] != 'E' || b[8] != 'R' || b[9] != 0)
      return false;
  }
  return true;
}
static_assert(FooterMatchesHeader(), "each footer tag is its header tag with FOOTER");

bool TakeWholeFrame(Connection& c, Held& h) {
  if (h.scan != 0 || h.pending >= 0 || h.count < kHeader + kTag) return false;
  const std::uint8_t* p = h.base;
  if (p[3] != 'H') return false;  // the usual case that is no frame, cheaply
  const int type = HeaderTypeAt(p);
  if (type < 0 || std::memcmp(p + kMarkerInHeader, kHeaderStopMarker, kStopMarkerSize) != 0)
    return false;
  const std::int64_t length = TenDigits(p + kTag);
  if (length < 0 || length > h.count - kHeader - kTag) return false;
  const auto body = static_cast<std::int32_t>(length);
  // Within the body ReadBody would act only on a header tag (its own footer counts
  // from the announced length on, the end of this body); other candidates, which
  // random bytes hold one in 32 KiB, are passed over rather than sending the whole
  // body to be scanned again.
  const std::uint8_t* bytes = p + kHeader;
  if (HeaderTagInBody(bytes, body)) return false;
  // The footer tag is the header tag with "FOOTER" for "HEADER" (FooterMatchesHeader).
  const std::uint8_t* footer = bytes + body;
  if (std::memcmp(footer, p, 3) != 0 || std::memcmp(footer + 3, "FOOTER", 6) != 0) return false;
  if (HardCloseAsked(c)) return false;  // the tag's own step drops everything
  c.recvType = type;
  c.recvDeclaredLength = body;
  h.RemoveFront(kHeader);
  h.Restart();
  c.recvState = RECV_READ_BODY;
  RaiseEvent(c, INET_EVENT_RECEIVE_START, INET_SUCCESS, nullptr, body);
  if (body > MaxBody(c)) {  // read after the start event, as ReadLength does
    RefuseFrame(c, h);
    return true;
  }
  c.recvBodyLength = body;
  c.recvState = RECV_COMPLETE;
  return true;
}

}  // namespace

// A receive buffer this large comes from KernelAllocateLarge.
constexpr std::uint64_t kLargeBuffer = 2u << 20;

namespace {

// Moves the receive buffer into a block of `size` bytes; false, with the buffer as it
// was, when there is no such block.
bool GrowReceiveBuffer(Connection& c, std::uint64_t size) {
  void* block;
  if (size >= kLargeBuffer) {
    // Every pass writes and scans megabytes of it: on large pages. Only the held bytes
    // are moved over.
    block = kernel::KernelAllocateLarge(static_cast<std::uint32_t>(size));
    if (!block) return false;
    if (c.recvCount > 0) std::memcpy(block, c.recvBuffer, static_cast<std::size_t>(c.recvCount));
    kernel::KernelFree(c.recvBuffer);
  } else {
    block = c.recvBuffer ? kernel::KernelReallocate(c.recvBuffer, static_cast<std::uint32_t>(size))
                         : kernel::KernelAllocate(static_cast<std::uint32_t>(size));
    if (!block) return false;
  }
  c.recvBuffer = static_cast<std::uint8_t*>(block);
  c.recvCapacity = static_cast<std::int32_t>(size);
  return true;
}

}  // namespace

bool ReserveReceiveSpace(Connection& c, std::uint32_t more) {
  const std::uint64_t needed = static_cast<std::uint64_t>(c.recvCount) + more;
  if (needed <= static_cast<std::uint64_t>(c.recvCapacity)) return true;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (needed > kMax) return false;
  const std::uint64_t doubled =
      std::min<std::uint64_t>(kMax, std::max<std::uint64_t>(needed, 2 * std::uint64_t(c.recvCapacity)));
  // A frame in progress has announced its length: the buffer grows to hold it whole, with
  // room for what follows it, in one step rather than doubling up to it, each step in
  // fresh memory. Not beyond 8 times the doubled size: an announcement is no promise.
  if (c.recvState == RECV_READ_BODY && c.recvDeclaredLength > 0) {
    const std::uint64_t frame = static_cast<std::uint64_t>(c.recvDeclaredLength) + kTagSize;
    const std::uint64_t whole = frame + frame / 8 + more;
    // Where memory is short (a 32-bit process) the doubled size may still be had.
    if (whole > doubled && whole <= 8 * doubled && GrowReceiveBuffer(c, std::min(kMax, whole)))
      return true;
  }
  return GrowReceiveBuffer(c, doubled);
}

VINET_HOT
void ParseReceived(Connection& c, std::int32_t fresh, std::int32_t status) {
  Held h{c.recvBuffer, c.recvCount, fresh, c.recvScanFrom, c.recvPendingTag - 1};
  // Moves what is left to the front of the buffer: once per pass.
  auto finish = [&] {
    if (h.count > 0 && h.base != c.recvBuffer) std::memmove(c.recvBuffer, h.base, static_cast<std::size_t>(h.count));
    c.recvCount = h.count;
    c.recvScanFrom = h.scan;
    c.recvPendingTag = h.pending + 1;
  };

  for (;;) {
    Step step = Step::Continue;
    switch (c.recvState) {
      case RECV_SEEK_HEADER:
        if (TakeWholeFrame(c, h)) break;
        step = SeekHeader(c, h, status);
        break;
      case RECV_TAG_FOUND:
        if (HardCloseAsked(c)) {
          DropRest(h);
          finish();
          return;
        }
        h.RemoveFront(kTag);
        h.Restart();
        c.recvState = RECV_READ_LENGTH;
        break;
      case RECV_READ_LENGTH:
        step = ReadLength(c, h);
        break;
      case RECV_READ_BODY:
        step = ReadBody(c, h);
        break;
      case RECV_COMPLETE: {
        if (HardCloseAsked(c)) {  // e.g. from the frame's own start event
          DropRest(h);
          finish();
          return;
        }
        StatAdd(c.stats.framesReceived[c.recvType], 1);
        StatAdd(c.stats.bodyBytesReceived[c.recvType], static_cast<std::uint64_t>(c.recvBodyLength));
        DeliverFrame(c, status, h.base, c.recvBodyLength);
        h.RemoveFront(c.recvBodyLength + kTag);
        h.Restart();
        c.recvState = RECV_SEEK_HEADER;
        if (h.count == 0 || HardCloseAsked(c)) {
          DropRest(h);
          finish();
          return;
        }
        h.fresh = h.count;  // what is left is parsed as if it had just been read
        status = INET_SUCCESS;
        break;
      }
      case RECV_REFUSED:
        h.RemoveFront(h.count);  // the connection is ending: nothing more is read as frames
        finish();
        return;
      default:
        c.recvState = RECV_SEEK_HEADER;
        break;
    }
    if (step == Step::EndOfPass) break;
  }

  if ((c.recvState == RECV_READ_LENGTH || c.recvState == RECV_READ_BODY) && !HardCloseAsked(c))
    RaiseEvent(c, INET_EVENT_RECEIVE_PROGRESS, status, nullptr, h.fresh);
  finish();
}

VINET_HOT
void ReceiveEngine(Connection& c, std::int32_t status) {
  plat::ULONG waiting = 0;
  const bool autoProcess = c.autoProcess.load() != 0;
  // Only a recv of the count follows: the bytes may be taken in at once. Without
  // automatic processing the application reads them, maybe with its own calls.
  plat::ioctlsocket(c.socket, autoProcess ? plat::FIONREAD_THEN_RECV : plat::FIONREAD, &waiting);
  if (!autoProcess) {
    RaiseEvent(c, INET_EVENT_DATA_AVAILABLE, INET_SUCCESS, nullptr, static_cast<std::int32_t>(waiting));
    return;
  }
  if (waiting == 0) return;
  const std::int32_t failEvent =
      c.recvState == RECV_SEEK_HEADER ? INET_EVENT_RECEIVE_START : INET_EVENT_RECEIVE_PROGRESS;
  // What the 32-bit count cannot take now stays in the socket for the next notification
  // (a frame that needs more is refused before then).
  const auto room = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max() - c.recvCount);
  const std::uint32_t take = static_cast<std::uint32_t>(std::min<plat::ULONG>(waiting, room));
  if (take == 0 || !ReserveReceiveSpace(c, take)) {
    RaiseEvent(c, failEvent, INET_ERR_NO_MEMORY, nullptr,
               static_cast<std::int32_t>(std::min<plat::ULONG>(waiting, 0x7fffffff)));
    // Nothing was read, so the socket would not notify again: a peek re-enables its read
    // notification, and the next one tries again.
    char probe;
    plat::recv(c.socket, &probe, 1, plat::MSG_PEEK);
    return;
  }
  const int n = plat::recv(c.socket, reinterpret_cast<char*>(c.recvBuffer + c.recvCount),
                           static_cast<int>(take), 0);
  if (n == plat::SOCKET_ERROR) {
    const std::int32_t error = MapSocketError(plat::WSAGetLastError());
    StatSocketError(c.stats, error);
    RaiseEvent(c, failEvent, error, nullptr, static_cast<std::int32_t>(waiting));
    return;
  }
  if (n == 0) return;  // the peer closed; its close notification follows
  StatAdd(c.stats.bytesReceived, static_cast<std::uint64_t>(n));
  c.recvCount += n;
  ParseReceived(c, n, status);
}

}  // namespace vinet

extern "C" VINET_API int32_t VINET_CALL V_InetReadData(VINET_SOCKET socket, void* buffer,
                                                       uint32_t* length) {
  namespace plat = vinet::plat;
  if (!buffer || !length) return INET_ERR_INVALID_PARAMETER;
  const int n = plat::recv(socket, static_cast<char*>(buffer),
                           static_cast<int>(std::min<uint32_t>(*length, 0x7fffffff)), 0);
  if (n == plat::SOCKET_ERROR) return vinet::MapSocketError(plat::WSAGetLastError());
  *length = static_cast<uint32_t>(n);
  return INET_SUCCESS;
}

extern "C" VINET_API int32_t VINET_CALL V_InetSetMaxFrameSize(VINET_SOCKET socket, uint32_t maxBody) {
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  c->recvMaxBody.store(maxBody, std::memory_order_relaxed);
  return INET_SUCCESS;
}
