// The receive engine (see receive_engine.h).
//
// Within a pass, consumed bytes are not moved: the parser keeps a cursor (`base`) into
// the buffer and the bytes held behind it (`count`), and the rest is moved to the
// front once, when the pass ends. So many small frames in one pass cost time linear in
// their bytes, and between passes the held bytes always start the buffer. Tags are
// searched only where they can newly have become whole: in the bytes of this pass and
// the nine before them.
#include "transport/receive_engine.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/callbacks.h"
#include "core/socket_errors.h"
#include "toolkit/kernel.h"
#include "transport/delivery.h"
#include "transport/frame.h"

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

constexpr char kHeaderWord[] = "HEADER";  // every header tag is "V" + two + "HEADER"

// The type whose header tag stands whole at `p`, or -1.
int HeaderTypeAt(const std::uint8_t* p) {
  for (int t = 0; t < kFrameTypeCount; ++t)
    if (std::memcmp(p, HeaderTagTable[t], kTagSize) == 0) return t;
  return -1;
}

// The earliest whole header tag of any type in the `size` bytes at `range`.
std::ptrdiff_t FindAnyHeaderTag(const std::uint8_t* range, std::ptrdiff_t size, int* type) {
  const std::ptrdiff_t prefix = kTagSize - (sizeof kHeaderWord - 1);
  std::ptrdiff_t from = prefix;
  while (from < size) {
    std::ptrdiff_t q = FindTag(range + from, size - from, kHeaderWord);
    if (q < 0) return -1;
    const std::ptrdiff_t at = from + q - prefix;
    const int t = HeaderTypeAt(range + at);
    if (t >= 0) {
      *type = t;
      return at;
    }
    from += q + 1;
  }
  return -1;
}

bool IsHeaderTagPrefix(const std::uint8_t* p, std::size_t n) {
  for (int t = 0; t < kFrameTypeCount; ++t)
    if (std::memcmp(p, HeaderTagTable[t], n) == 0) return true;
  return false;
}

// The length characters as the C library's atol reads them: leading white space, an
// optional sign, then digits up to the first other character. Out of range values
// saturate, as a 32-bit atol does.
std::int32_t ParseLength(const std::uint8_t* chars, std::size_t n) {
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

// The bytes held in this pass: `base` moves forward as bytes are consumed.
struct Held {
  std::uint8_t* base;
  std::int32_t count;
  std::int32_t fresh;

  void RemoveFront(std::int32_t n) {
    n = std::min(n, count);
    base += n;
    count -= n;
    fresh = std::min(fresh, count);
  }
  // Where a tag can newly have become whole: the bytes of this pass and nine before.
  std::int32_t SearchStart() const {
    return std::max<std::int32_t>(0, count - fresh - static_cast<std::int32_t>(kTagSize));
  }
};

// Abandons the frame in progress when a complete header of a new frame has arrived
// (before its footer).
void ResyncOnNewHeader(Connection& c, Held& h) {
  const std::int32_t start = h.SearchStart();
  std::ptrdiff_t k = -1;
  int type = -1;
  for (int t = 0; t < kFrameTypeCount && k < 0; ++t) {  // type order decides
    std::ptrdiff_t at = FindTag(h.base + start, h.count - start, HeaderTagTable[t]);
    if (at >= 0) {
      k = start + at;
      type = t;
    }
  }
  if (k < 0 || k + static_cast<std::ptrdiff_t>(kHeaderSize) > h.count) return;
  if (std::memcmp(h.base + k + kTagSize + kLengthFieldSize, kHeaderStopMarker,
                  kStopMarkerSize) != 0)
    return;
  if (FindTag(h.base, k, FooterTagTable[c.recvType]) >= 0) return;  // it ends first
  RaiseEvent(c, INET_EVENT_IMAGE + c.recvType, INET_ERR_INVALID_DATA, h.base,
             static_cast<std::int32_t>(k));
  h.RemoveFront(static_cast<std::int32_t>(k));
  c.recvType = type;
  c.recvState = RECV_TAG_FOUND;
}

}  // namespace

bool ReserveReceiveSpace(Connection& c, std::uint32_t more) {
  const std::uint64_t needed = static_cast<std::uint64_t>(c.recvCount) + more;
  if (needed <= static_cast<std::uint64_t>(c.recvCapacity)) return true;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (needed > kMax) return false;
  const std::uint64_t grown =
      std::min<std::uint64_t>(kMax, std::max<std::uint64_t>(needed, 2 * std::uint64_t(c.recvCapacity)));
  void* block = c.recvBuffer ? kernel::KernelReallocate(c.recvBuffer, static_cast<std::uint32_t>(grown))
                             : kernel::KernelAllocate(static_cast<std::uint32_t>(grown));
  if (!block) return false;
  c.recvBuffer = static_cast<std::uint8_t*>(block);
  c.recvCapacity = static_cast<std::int32_t>(grown);
  return true;
}

void ParseReceived(Connection& c, std::int32_t fresh, std::int32_t status) {
  Held h{c.recvBuffer, c.recvCount, fresh};
  // Moves what is left to the front of the buffer: once per pass.
  auto finish = [&] {
    if (h.count > 0 && h.base != c.recvBuffer) std::memmove(c.recvBuffer, h.base, static_cast<std::size_t>(h.count));
    c.recvCount = h.count;
  };

  if (c.recvState == RECV_READ_LENGTH || c.recvState == RECV_READ_BODY) ResyncOnNewHeader(c, h);

  for (;;) {
    switch (c.recvState) {
      case RECV_SEEK_HEADER: {
        if (h.count < static_cast<std::int32_t>(kTagSize)) {
          if (h.count == 0 || IsHeaderTagPrefix(h.base, static_cast<std::size_t>(h.count))) {
            finish();  // the start of a tag: wait for the rest, without an event
            return;
          }
          goto end_of_pass;
        }
        int type = -1;
        const std::ptrdiff_t k = FindAnyHeaderTag(h.base, h.count, &type);
        if (k < 0) goto end_of_pass;
        if (k > 0) {
          RaiseEvent(c, INET_EVENT_USER1, status, h.base, static_cast<std::int32_t>(k));
          h.RemoveFront(static_cast<std::int32_t>(k));
        }
        c.recvType = type;
        c.recvState = RECV_TAG_FOUND;
        break;
      }
      case RECV_TAG_FOUND:
        h.RemoveFront(static_cast<std::int32_t>(kTagSize));
        c.recvState = RECV_READ_LENGTH;
        break;
      case RECV_READ_LENGTH: {
        const std::ptrdiff_t e = FindTag(h.base, h.count, kHeaderStopMarker);
        if (e < 0) goto end_of_pass;
        const std::ptrdiff_t digits = std::min<std::ptrdiff_t>(e, kLengthFieldSize);
        c.recvDeclaredLength = ParseLength(h.base + (e - digits), static_cast<std::size_t>(digits));
        h.RemoveFront(static_cast<std::int32_t>(e + kStopMarkerSize));
        c.recvState = RECV_READ_BODY;
        RaiseEvent(c, INET_EVENT_RECEIVE_START, INET_SUCCESS, nullptr, c.recvDeclaredLength);
        break;
      }
      case RECV_READ_BODY: {
        if (h.count <= c.recvDeclaredLength) goto end_of_pass;
        // A body may hold its own footer tag: the footer a sender writes stands at the
        // announced length, so no earlier occurrence can end the body.
        const std::int32_t start = std::max(h.SearchStart(), c.recvDeclaredLength);
        const std::ptrdiff_t p = FindTag(h.base + start, h.count - start, FooterTagTable[c.recvType]);
        if (p < 0) goto end_of_pass;
        c.recvBodyLength = static_cast<std::int32_t>(start + p);
        c.recvState = RECV_COMPLETE;
        break;
      }
      case RECV_COMPLETE: {
        DeliverFrame(c, status, h.base, c.recvBodyLength);
        h.RemoveFront(c.recvBodyLength + static_cast<std::int32_t>(kFooterSize));
        c.recvState = RECV_SEEK_HEADER;
        if (h.count == 0) {
          finish();
          return;
        }
        h.fresh = h.count;  // what is left is parsed as if it had just been read
        status = INET_SUCCESS;
        break;
      }
      default:
        c.recvState = RECV_SEEK_HEADER;
        break;
    }
  }

end_of_pass:
  if (c.recvState != RECV_SEEK_HEADER) {
    RaiseEvent(c, INET_EVENT_RECEIVE_PROGRESS, status, nullptr, h.fresh);
  } else {
    RaiseEvent(c, INET_EVENT_USER1, status, h.base, h.count);
    h.count = 0;  // dropped whether a callback took them or not
  }
  finish();
}

void ReceiveEngine(Connection& c, std::int32_t status) {
  plat::ULONG waiting = 0;
  plat::ioctlsocket(c.socket, plat::FIONREAD, &waiting);
  if (c.autoProcess.load() == 0) {
    RaiseEvent(c, INET_EVENT_DATA_AVAILABLE, INET_SUCCESS, nullptr, static_cast<std::int32_t>(waiting));
    return;
  }
  if (waiting == 0) return;
  const std::int32_t failEvent =
      c.recvState == RECV_SEEK_HEADER ? INET_EVENT_RECEIVE_START : INET_EVENT_RECEIVE_PROGRESS;
  if (waiting > static_cast<plat::ULONG>(std::numeric_limits<std::int32_t>::max()) ||
      !ReserveReceiveSpace(c, waiting)) {
    RaiseEvent(c, failEvent, INET_ERR_NO_MEMORY, nullptr, static_cast<std::int32_t>(waiting));
    return;
  }
  const int n = plat::recv(c.socket, reinterpret_cast<char*>(c.recvBuffer + c.recvCount),
                           static_cast<int>(waiting), 0);
  if (n == plat::SOCKET_ERROR) {
    RaiseEvent(c, failEvent, MapSocketError(plat::WSAGetLastError()), nullptr,
               static_cast<std::int32_t>(waiting));
    return;
  }
  if (n == 0) return;  // the peer closed; its close notification follows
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
