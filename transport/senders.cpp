// The senders of typed and raw data, and the gathered hand-over of a frame's runs
// (see senders.h).
#include "transport/senders.h"

#include <cstring>
#include <vector>

#include "core/socket_errors.h"
#include "platform/hot_path.h"
#include "platform/little_endian.h"
#include "toolkit/filelib.h"
#include "transport/send_queue.h"

namespace vinet {
namespace {

constexpr std::uint32_t kMaxFrameBody = kMaxBodyLength;  // what a receiver can hold
// Frames up to this size (header and footer included) go to the socket as one copied buffer.
constexpr std::uint32_t kFlatLimit = kFlatFrameLimit;
static_assert(kSmallFrameBody + kFrameOverhead == kFlatLimit, "a small frame is sent flat");

// Queues runs[from...] whole, the first of them from byte `skip` on. With `doneRuns`,
// the socket has just refused runs[from] at `skip` and is offered the rest again while
// it is copied (QueueRefusedRest): *doneRuns and *sentOfRun say what went out so.
// Without, nothing of them has gone out, and all are queued or none (QueueWhole).
std::int32_t QueueRest(Connection& c, Run* runs, std::uint32_t from, std::uint32_t count,
                       std::uint32_t skip, std::uint32_t* failedRun,
                       std::uint32_t* doneRuns = nullptr, std::uint32_t* sentOfRun = nullptr) {
  constexpr std::uint32_t kInline = 24;
  RunCopy inlineCopies[kInline];
  std::vector<RunCopy> moreCopies;
  RunCopy* copies = inlineCopies;
  if (count - from > kInline) {
    moreCopies.resize(count - from);
    copies = moreCopies.data();
  }
  for (std::uint32_t j = from; j < count; ++j) {
    const std::uint32_t at = j == from ? skip : 0;
    copies[j - from] = {static_cast<const std::uint8_t*>(runs[j].data) + at, runs[j].length - at,
                        runs[j].partFlags, runs[j].contextValue, runs[j].takeOver};
  }
  std::uint32_t failed = 0;
  const std::int32_t r =
      doneRuns ? QueueRefusedRest(c, copies, count - from, &failed, doneRuns, sentOfRun)
               : QueueWhole(c, copies, count - from, &failed);
  if (r != INET_SUCCESS) *failedRun = from + failed;
  return r;
}

// Counts one frame handed whole to the socket or its queue.
void CountFrame(ConnectionStats& s, std::int32_t type, std::uint64_t bodyLength) {
  StatAdd(s.sent[type].frames, 1);
  StatAdd(s.sent[type].bodyBytes, bodyLength);
}

// Counts what SendRuns handed over whole: a frame (header run first, footer run last,
// its type from the header's tag) or raw data (one run that is header, body and last).
void CountHandedOver(Connection& c, const Run* runs, std::uint32_t count) {
  if (count == 0) return;
  ConnectionStats& s = c.stats;
  const std::uint32_t first = runs[0].partFlags, last = runs[count - 1].partFlags;
  if (count == 1 && (first & PART_HEADER) && (first & PART_BODY)) {
    StatAdd(s.rawBytesSent, runs[0].length);
    return;
  }
  if (!(first & PART_HEADER) || !(last & PART_LAST) || runs[0].length < kTagSize) return;
  const int type = HeaderTypeAt(static_cast<const std::uint8_t*>(runs[0].data));
  if (type >= 0) CountFrame(s, type, runs[count - 1].contextValue);
}

// What follows a hand-over of `count` runs of which `sent` bytes went out, the send
// ending with `error`: the events of the runs that went out whole, then the rest queued.
std::int32_t SettleRuns(Connection& c, Run* runs, std::uint32_t count, std::uint64_t sent,
                        int error, std::uint32_t* failedRun) {
  // Credit what went out to the runs in order, with the events each run would have had
  // on its own. Empty runs complete when reached, unless the first send failed.
  std::uint32_t i = 0;  // the first run not yet complete
  std::uint64_t left = sent;
  if (error == 0 || sent > 0) {
    for (; i < count && runs[i].length <= left; ++i) {
      left -= runs[i].length;
      runs[i].sent = runs[i].length;
      if (runs[i].partFlags & PART_LAST)
        RaiseSendEvent(c, INET_EVENT_DATA_SENT, INET_SUCCESS,
                       static_cast<std::int32_t>(runs[i].contextValue));
    }
  }
  if (i == count) {
    CountHandedOver(c, runs, count);
    return INET_SUCCESS;
  }
  runs[i].sent = static_cast<std::uint32_t>(left);
  if (error != plat::WSAEWOULDBLOCK) {
    *failedRun = i;
    StatSocketError(c.stats, MapSocketError(error));
    return MapSocketError(error);
  }
  // The rest of the run in progress and every run behind it wait, as one node.
  std::uint32_t doneRuns = 0, sentOfRun = 0;
  if (QueueRest(c, runs, i, count, runs[i].sent, failedRun, &doneRuns, &sentOfRun) != INET_SUCCESS)
    return INET_ERR_NO_MEMORY;
  // What went out while the rest was copied, as if the socket had taken it at once.
  for (; doneRuns > 0; --doneRuns, ++i) runs[i].sent = runs[i].length;
  runs[i].sent += sentOfRun;
  const std::uint32_t rest = runs[i].length - runs[i].sent;
  CountHandedOver(c, runs, count);
  if (runs[i].partFlags & PART_BODY)
    RaiseSendEvent(c, INET_EVENT_DATA_QUEUED, INET_SUCCESS, static_cast<std::int32_t>(rest));
  return INET_ERR_WOULD_BLOCK;
}

}  // namespace

VINET_HOT
std::int32_t SendRuns(Connection& c, Run* runs, std::uint32_t count, std::uint32_t* failedRun) {
  *failedRun = count;
  std::uint64_t total = 0;
  bool tooLong = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    runs[i].sent = 0;
    total += runs[i].length;
    // A queued run's count is signed 32-bit: a longer one could only be lost.
    tooLong |= runs[i].length > kMaxRun;
  }
  if (tooLong) {
    *failedRun = 0;
    return INET_ERR_INVALID_PARAMETER;
  }
  if (c.ended.load()) {
    *failedRun = 0;
    return INET_FAILURE;
  }
  if (QueueHoldsRuns(c) || c.batchDepth > 0) {
    // Behind what waits, or inside a batch: every run is queued as it is, without events.
    const std::int32_t r = QueueRest(c, runs, 0, count, 0, failedRun);
    if (r == INET_SUCCESS) CountHandedOver(c, runs, count);
    return r == INET_SUCCESS ? INET_ERR_WOULD_BLOCK : r;
  }

  if (count > 1 && total > 0 && total <= kFlatLimit) {
    // A small frame is copied into one buffer first: the socket then takes it in one
    // piece, which costs less than gathering a few short runs.
    char flat[kFlatLimit];
    std::uint32_t at = 0;
    for (std::uint32_t j = 0; j < count; ++j) {
      if (runs[j].length > 0) std::memcpy(flat + at, runs[j].data, runs[j].length);
      at += runs[j].length;
    }
    int error = 0;
    const std::uint32_t sent = WriteOne(c.socket, flat, at, &error);
    StatAdd(c.stats.bytesSent, sent);
    if (__builtin_expect(sent != at, 0)) return SettleRuns(c, runs, count, sent, error, failedRun);
    for (std::uint32_t j = 0; j < count; ++j) {
      runs[j].sent = runs[j].length;
      if (runs[j].partFlags & PART_LAST)
        RaiseSendEvent(c, INET_EVENT_DATA_SENT, INET_SUCCESS,
                       static_cast<std::int32_t>(runs[j].contextValue));
    }
    CountHandedOver(c, runs, count);
    return INET_SUCCESS;
  }

  constexpr std::uint32_t kInline = 24;
  plat::WSABUF inlineBuffers[kInline];
  std::vector<plat::WSABUF> moreBuffers;
  plat::WSABUF* buffers = inlineBuffers;
  if (count > kInline) {
    moreBuffers.resize(count);
    buffers = moreBuffers.data();
  }
  for (std::uint32_t j = 0; j < count; ++j)
    buffers[j] = {runs[j].length, const_cast<char*>(static_cast<const char*>(runs[j].data))};
  int error = 0;
  const std::uint64_t sent = WriteGathered(c.socket, buffers, count, &error);
  StatAdd(c.stats.bytesSent, sent);
  return SettleRuns(c, runs, count, sent, error, failedRun);
}

VINET_HOT
FlatSend SendFlatFrame(Connection& c, std::int32_t type, const char* flat, std::uint32_t length,
                       std::uint64_t* sent, int* error) {
  if (__builtin_expect(c.ended.load() || c.batchDepth > 0 || QueueHoldsRuns(c), 0))
    return FlatSend::kNotTried;
  const std::uint32_t frameBytes = length + kFrameOverhead;
  *error = 0;
  *sent = WriteOne(c.socket, flat, frameBytes, error);
  StatAdd(c.stats.bytesSent, *sent);
  if (__builtin_expect(*sent != frameBytes, 0)) return FlatSend::kPart;
  RaiseSendEvent(c, INET_EVENT_DATA_SENT, INET_SUCCESS, static_cast<std::int32_t>(length));
  CountFrame(c.stats, type, length);
  return FlatSend::kWhole;
}

std::int32_t SettleFrameRuns(Connection& c, Run* runs, std::uint32_t count, std::uint64_t sent,
                             int error, std::uint32_t* failedRun) {
  *failedRun = count;
  for (std::uint32_t j = 0; j < count; ++j) runs[j].sent = 0;
  return SettleRuns(c, runs, count, sent, error, failedRun);
}

namespace {

// Each type's frame with a body of length 0: the header (tag, ten zero digits, stop
// marker) and the footer, in one cache line, so a small frame reads one line to build.
struct alignas(64) FrameTemplate {
  char header[kHeaderSize];
  char footer[kFooterSize];
};
struct FrameTemplates {
  FrameTemplate type[kFrameTypeCount];
};
constexpr FrameTemplates MakeFrameTemplates() {
  FrameTemplates t{};
  for (int type = 0; type < kFrameTypeCount; ++type) {
    char* header = t.type[type].header;
    for (std::size_t i = 0; i < kTagSize; ++i) header[i] = HeaderTagTable[type][i];
    for (std::size_t i = 0; i < kLengthFieldSize; ++i) header[kTagSize + i] = '0';
    for (std::size_t i = 0; i < kStopMarkerSize; ++i)
      header[kTagSize + kLengthFieldSize + i] = kHeaderStopMarker[i];
    for (std::size_t i = 0; i < kFooterSize; ++i) t.type[type].footer[i] = FooterTagTable[type][i];
  }
  return t;
}
constexpr FrameTemplates kFrameTemplates = MakeFrameTemplates();

// Writes the five digits of `v` (below 100000) at `out`, by arithmetic rather than a
// table, which would be one more cache line to fetch: v / 10^4 as a fraction of 40
// bits, rounded up, whose integer part is the first digit; each next digit is the
// integer part of ten times what is left. The rounding error stays below 10^-4 of a
// unit, so every digit of every such v comes out exact.
inline void FiveDigits(std::uint32_t v, char* out) {
  constexpr int kBits = 40;
  constexpr std::uint64_t kFraction = (std::uint64_t{1} << kBits) - 1;
  constexpr std::uint64_t kScale = ((std::uint64_t{1} << kBits) + 9999) / 10000;
  std::uint64_t t = std::uint64_t{v} * kScale;
  out[0] = static_cast<char>('0' + (t >> kBits));
  for (int i = 1; i < 5; ++i) {
    t = (t & kFraction) * 10;
    out[i] = static_cast<char>('0' + (t >> kBits));
  }
}

// BuildHeader of a frame of a valid type, inline for the senders.
inline void WriteHeader(std::int32_t type, std::uint32_t length, char* out) {
  // HEADER_FORMAT's text: the template holds the tag, zeros and the stop marker.
  std::memcpy(out, kFrameTemplates.type[type].header, kHeaderSize);
  static_assert(kLengthFieldSize == 10, "two groups of five digits");
  char* digits = out + kTagSize;
  if (__builtin_expect(length >= 100000, 0)) {
    FiveDigits(length / 100000, digits);
    length %= 100000;
  }
  FiveDigits(length, digits + 5);
}

}  // namespace

void BuildHeader(std::int32_t type, std::uint32_t length, char out[kHeaderSize]) {
  WriteHeader(type, length, out);
}

namespace {

constexpr std::uint32_t kInlineFrameRuns = 8;  // most frames: header, up to 6 body runs, footer

// A frame whose header is at the start of `flat`, queued whole behind what waits or
// inside a batch (the caller holds sendLock; the Connection has not ended), without
// events and without the checks a send to the socket needs. At most kInlineFrameRuns
// runs.
std::int32_t QueueFrame(Connection& c, std::int32_t type, const char* flat, std::uint32_t length,
                        const Run* body, std::uint32_t bodyRuns, bool* headerSent) {
  const std::uint32_t n = bodyRuns + 2;
  RunCopy copies[kInlineFrameRuns];
  copies[0] = {flat, kHeaderSize, PART_HEADER, 0};
  for (std::uint32_t i = 0; i < bodyRuns; ++i)
    copies[i + 1] = {body[i].data, body[i].length, PART_BODY, 0, body[i].takeOver};
  copies[n - 1] = {FooterTagTable[type], kFooterSize, PART_LAST, length};
  std::uint32_t failed = n;
  const std::int32_t r = QueueWhole(c, copies, n, &failed);
  if (r == INET_SUCCESS) CountFrame(c.stats, type, length);
  if (headerSent) *headerSent = r == INET_SUCCESS || failed > 0;
  return r;
}

// The frame as runs: the header at the start of `flat`, the body, the footer. `runs`
// has room for bodyRuns + 2.
void FrameRuns(std::int32_t type, const char* flat, std::uint32_t length, const Run* body,
               std::uint32_t bodyRuns, Run* runs) {
  runs[0] = {flat, kHeaderSize, PART_HEADER, 0, 0};
  for (std::uint32_t i = 0; i < bodyRuns; ++i)
    runs[i + 1] = {body[i].data, body[i].length, PART_BODY, 0, 0, body[i].takeOver};
  runs[bodyRuns + 1] = {FooterTagTable[type], kFooterSize, PART_LAST, length, 0};
}

// SendFrame's result from what SendRuns or SettleRuns made of the frame's runs.
std::int32_t FrameResult(const Run* runs, std::uint32_t bodyRuns, std::int32_t r,
                         std::uint32_t failed, std::uint32_t* bodySent, bool* headerSent) {
  *bodySent = 0;
  for (std::uint32_t i = 1; i <= bodyRuns; ++i) *bodySent += runs[i].sent;
  if (headerSent) *headerSent = failed > 0;
  if (r == INET_SUCCESS || r == INET_ERR_WOULD_BLOCK) return INET_SUCCESS;
  if (failed == 0) *bodySent = 0;  // the header failed: nothing of the frame went out
  return r;
}

// A small frame the socket did not take whole at once: `sent` bytes of it went out,
// the send ending with `error`. Settled as SendRuns settles the frame's runs.
std::int32_t SettleFlat(Connection& c, std::int32_t type, const char* flat, std::uint32_t length,
                        const Run* body, std::uint32_t bodyRuns, std::uint32_t sent, int error,
                        std::uint32_t* bodySent, bool* headerSent) {
  Run runs[kInlineFrameRuns];
  FrameRuns(type, flat, length, body, bodyRuns, runs);
  std::uint32_t failed = bodyRuns + 2;
  const std::int32_t r = SettleRuns(c, runs, bodyRuns + 2, sent, error, &failed);
  return FrameResult(runs, bodyRuns, r, failed, bodySent, headerSent);
}

// Sends a small frame written whole into `flat` (header, body, footer), with nothing
// queued (the caller holds sendLock): one send when the socket takes it all, the usual
// case. At most kInlineFrameRuns - 2 body runs.
inline std::int32_t SendFlat(Connection& c, std::int32_t type, const char* flat,
                             std::uint32_t length, const Run* body, std::uint32_t bodyRuns,
                             std::uint32_t* bodySent, bool* headerSent) {
  const std::uint32_t frameBytes = length + kFrameOverhead;
  int error = 0;
  const std::uint32_t sent = WriteOne(c.socket, flat, frameBytes, &error);
  StatAdd(c.stats.bytesSent, sent);
  if (__builtin_expect(sent != frameBytes, 0))
    return SettleFlat(c, type, flat, length, body, bodyRuns, sent, error, bodySent, headerSent);
  RaiseSendEvent(c, INET_EVENT_DATA_SENT, INET_SUCCESS, static_cast<std::int32_t>(length));
  CountFrame(c.stats, type, length);
  *bodySent = length;
  if (headerSent) *headerSent = true;
  return INET_SUCCESS;
}

}  // namespace

std::int32_t SendFrame(Connection& c, std::int32_t type, const Run* body, std::uint32_t bodyRuns,
                       std::uint32_t* bodySent, bool* headerSent) {
  if (headerSent) *headerSent = false;
  *bodySent = 0;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < bodyRuns; ++i) total += body[i].length;
  if (total > kMaxFrameBody || type < 0 || type >= kFrameTypeCount) return INET_ERR_INVALID_PARAMETER;
  const auto length = static_cast<std::uint32_t>(total);
  // The header is built at the start of `flat`; a small frame sent with nothing queued is
  // written whole behind it, so that it goes to the socket as one buffer.
  char flat[kFlatLimit];
  WriteHeader(type, length, flat);
  const std::uint32_t n = bodyRuns + 2;
  const bool fits = n <= kInlineFrameRuns;

  CriticalSectionLock lock(c.sendLock);
  const bool ended = c.ended.load();
  const bool waits = c.batchDepth > 0 || QueueHoldsRuns(c);
  if (!ended && waits && fits) return QueueFrame(c, type, flat, length, body, bodyRuns, headerSent);
  if (!ended && !waits && fits && total + kFrameOverhead <= kFlatLimit) {
    std::uint32_t at = kHeaderSize;
    for (std::uint32_t i = 0; i < bodyRuns; ++i) {
      if (body[i].length > 0) std::memcpy(flat + at, body[i].data, body[i].length);
      at += body[i].length;
    }
    std::memcpy(flat + at, kFrameTemplates.type[type].footer, kFooterSize);
    return SendFlat(c, type, flat, length, body, bodyRuns, bodySent, headerSent);
  }
  Run inlineRuns[kInlineFrameRuns];
  std::vector<Run> moreRuns;
  Run* runs = inlineRuns;
  if (!fits) {
    moreRuns.resize(n);
    runs = moreRuns.data();
  }
  FrameRuns(type, flat, length, body, bodyRuns, runs);
  std::uint32_t failed = n;
  const std::int32_t r = SendRuns(c, runs, n, &failed);
  return FrameResult(runs, bodyRuns, r, failed, bodySent, headerSent);
}

VINET_HOT
std::int32_t SendSmallFrame(Connection& c, std::int32_t type, const void* data,
                            std::uint32_t* length) {
  const std::uint32_t bodyLength = *length;
  char flat[kFlatLimit];
  static_assert(kSmallFrameBody < 100000, "the upper five digits stay those of the template");
  std::memcpy(flat, kFrameTemplates.type[type].header, kHeaderSize);
  FiveDigits(bodyLength, flat + kTagSize + 5);
  if (bodyLength > 0) std::memcpy(flat + kHeaderSize, data, bodyLength);
  std::memcpy(flat + kHeaderSize + bodyLength, kFrameTemplates.type[type].footer, kFooterSize);
  const Run body{data, bodyLength, PART_BODY, 0, 0};
  CriticalSectionLock lock(c.sendLock);
  if (__builtin_expect(c.ended.load() || c.batchDepth > 0 || QueueHoldsRuns(c), 0)) {
    if (c.ended.load()) return SendFrame(c, type, &body, 1, length, nullptr);
    *length = 0;
    return QueueFrame(c, type, flat, bodyLength, &body, 1, nullptr);
  }
  return SendFlat(c, type, flat, bodyLength, &body, 1, length, nullptr);
}

}  // namespace vinet

// ---- exported senders ----

namespace {

using vinet::ConnectionRef;
using vinet::Run;

// The 32-byte WAVEHDR as it goes on the wire. Address fields and reserved words carry
// 0: the receiver fills them in, and a process address would tell the peer about our
// memory layout.
void WireWaveHeader(const VINET_WAVEHDR& h, std::uint8_t out[32]) {
  const std::uint32_t words[8] = {0,
                                  h.dwBufferLength,
                                  h.dwBytesRecorded,
                                  static_cast<std::uint32_t>(h.dwUser),
                                  h.dwFlags,
                                  h.dwLoops,
                                  0,
                                  0};
  for (int i = 0; i < 8; ++i) vinet::Write32(out + 4 * i, words[i]);
}

std::int32_t SendTyped(VINET_SOCKET socket, const void* data, uint32_t* length, int32_t type) {
  if (!length) return INET_ERR_INVALID_PARAMETER;
  if (type < 0 || type >= vinet::kFrameTypeCount || !data) {
    *length = 0;
    return INET_ERR_INVALID_PARAMETER;
  }
  ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  if (*length <= vinet::kSmallFrameBody) return vinet::SendSmallFrame(*c, type, data, length);
  Run body{data, *length, PART_BODY, 0, 0};
  return vinet::SendFrame(*c, type, &body, 1, length, nullptr);
}

}  // namespace

extern "C" {

VINET_HOT
VINET_API int32_t VINET_CALL V_InetSendData(VINET_SOCKET socket, const void* data, uint32_t* length,
                                            int32_t type) {
  return SendTyped(socket, data, length, type);
}

VINET_API int32_t VINET_CALL V_InetSendMMData(VINET_SOCKET socket, const void* data,
                                              uint32_t* length) {
  return SendTyped(socket, data, length, INET_TYPE_MMDATA);
}

VINET_API int32_t VINET_CALL V_InetSendRawData(VINET_SOCKET socket, const void* data,
                                               uint32_t* length) {
  if (!length || !data) return INET_ERR_INVALID_PARAMETER;
  ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  vinet::CriticalSectionLock lock(c->sendLock);
  Run run{data, *length, PART_HEADER | PART_BODY | PART_LAST, *length, 0};
  std::uint32_t failed = 0;
  const std::int32_t r = vinet::SendRuns(*c, &run, 1, &failed);
  *length = run.sent;
  return r;
}

VINET_API int32_t VINET_CALL V_InetSendSound(VINET_SOCKET socket, const VINET_WAVEFORMATEX* format,
                                             const VINET_WAVEHDR* header,
                                             uint32_t* bodyLengthOut) {
  if (!format || !header) return INET_ERR_INVALID_PARAMETER;
  if (header->dwBytesRecorded > 0 && !header->lpData) return INET_ERR_INVALID_PARAMETER;
  ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  constexpr std::uint16_t kPcm = 1;
  // PCM carries no extra format bytes, whatever cbSize says.
  const std::uint32_t f = 18 + (format->wFormatTag == kPcm ? 0u : format->cbSize);
  std::uint8_t wire[32];
  WireWaveHeader(*header, wire);
  const Run body[3] = {{format, f, PART_BODY, 0, 0},
                       {wire, sizeof wire, PART_BODY, 0, 0},
                       {header->lpData, header->dwBytesRecorded, PART_BODY, 0, 0}};
  std::uint32_t sent = 0;
  bool headerSent = false;
  const std::int32_t r = vinet::SendFrame(*c, INET_TYPE_SOUND, body, 3, &sent, &headerSent);
  if (bodyLengthOut) *bodyLengthOut = headerSent ? f + 32 + header->dwBytesRecorded : 0;
  return r;
}

VINET_API int32_t VINET_CALL V_InetSendBitmap(VINET_SOCKET socket, const VINET_BITMAP* bitmap,
                                              int32_t format, int32_t saveParam1,
                                              int32_t saveParam2, uint32_t* sizeOut) {
  namespace plat = vinet::plat;
  namespace filelib = vinet::filelib;
  if (!bitmap) return INET_ERR_INVALID_PARAMETER;
  ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  if (format >= 163 && format <= 165) {
    // These formats are saved with the fourth option word set to 3; the options stay
    // in force for later saves, as the file library keeps them process-wide.
    filelib::SaveOptionsRecord options{};
    filelib::FileLibGetSaveOptions(&options, sizeof options);
    options.headerVersion = 3;
    filelib::FileLibSetSaveOptions(&options);
  }
  plat::HGLOBAL handle = nullptr;
  std::uint32_t size = 0;
  const std::int32_t saved =
      filelib::FileLibSaveToMemory(&handle, bitmap, format, saveParam1, saveParam2, &size, nullptr);
  if (saved != 1) return saved;
  void* file = plat::GlobalLock(handle);
  if (!file) {
    plat::GlobalFree(handle);
    return INET_ERR_NO_MEMORY;
  }
  if (sizeOut) *sizeOut = size;
  // What the socket does not take at once stays in the encoded file's block, which the
  // queue then takes over; otherwise the block is freed here.
  Run body{file, size, PART_BODY, 0, 0, &handle};
  std::uint32_t sent = 0;
  const std::int32_t r = vinet::SendFrame(*c, INET_TYPE_IMAGE, &body, 1, &sent, nullptr);
  if (handle) {
    plat::GlobalUnlock(handle);
    plat::GlobalFree(handle);
  }
  return r;
}

}  // extern "C"
