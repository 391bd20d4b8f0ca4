// The senders of typed and raw data, and the gathered hand-over of a frame's runs
// (see senders.h).
#include "transport/senders.h"

#include <cstring>
#include <vector>

#include "core/socket_errors.h"
#include "platform/little_endian.h"
#include "toolkit/filelib.h"
#include "transport/send_queue.h"

namespace vinet {
namespace {

constexpr std::uint32_t kMaxFrameBody = kMaxBodyLength;  // what a receiver can hold
constexpr std::uint32_t kMaxRun = 0x7fffffffU;
// Frames up to this size (header and footer included) go to the socket as one copied buffer.
constexpr std::uint32_t kFlatLimit = 2048;

// Queues runs[from...] whole, the first of them from byte `skip` on. With `doneRuns`,
// the socket has just refused runs[from] at `skip` and is offered the rest again while
// it is copied (QueueRefusedRest): *doneRuns and *sentOfRun say what went out so.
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
               : QueueRuns(c, copies, count - from, &failed);
  if (r != INET_SUCCESS) *failedRun = from + failed;
  return r;
}

// Counts one frame handed whole to the socket or its queue.
void CountFrame(ConnectionStats& s, std::int32_t type, std::uint64_t bodyLength) {
  StatAdd(s.framesSent[type], 1);
  StatAdd(s.bodyBytesSent[type], bodyLength);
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
  for (int type = 0; type < kFrameTypeCount; ++type)
    if (std::memcmp(runs[0].data, HeaderTagTable[type], kTagSize) == 0) {
      CountFrame(s, type, runs[count - 1].contextValue);
      return;
    }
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

std::int32_t SendRuns(Connection& c, Run* runs, std::uint32_t count, std::uint32_t* failedRun) {
  *failedRun = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    runs[i].sent = 0;
    // A queued run's count is signed 32-bit: a longer one could only be lost.
    if (runs[i].length > kMaxRun) {
      *failedRun = 0;
      return INET_ERR_INVALID_PARAMETER;
    }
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

  constexpr std::uint32_t kInline = 24;
  std::uint64_t total = 0;
  for (std::uint32_t j = 0; j < count; ++j) total += runs[j].length;
  // A small frame is copied into one buffer first: the socket then takes it in one piece,
  // which costs less than gathering a few short runs.
  char flat[kFlatLimit];
  plat::WSABUF inlineBuffers[kInline];
  std::vector<plat::WSABUF> moreBuffers;
  plat::WSABUF* buffers = inlineBuffers;
  std::uint32_t used = count;
  if (count > 1 && total <= kFlatLimit) {
    std::uint32_t at = 0;
    for (std::uint32_t j = 0; j < count; ++j) {
      if (runs[j].length > 0) std::memcpy(flat + at, runs[j].data, runs[j].length);
      at += runs[j].length;
    }
    buffers[0] = {at, flat};
    used = 1;
  } else {
    if (count > kInline) {
      moreBuffers.resize(count);
      buffers = moreBuffers.data();
    }
    for (std::uint32_t j = 0; j < count; ++j)
      buffers[j] = {runs[j].length, const_cast<char*>(static_cast<const char*>(runs[j].data))};
  }
  int error = 0;
  const std::uint64_t sent = WriteGathered(c.socket, buffers, used, &error);
  StatAdd(c.stats.bytesSent, sent);
  return SettleRuns(c, runs, count, sent, error, failedRun);
}

void BuildHeader(std::int32_t type, std::uint32_t length, char out[kHeaderSize]) {
  // HEADER_FORMAT's text, written directly: tag, ten zero-padded digits, stop marker.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::memcpy(out, HeaderTagTable[type], kTagSize);
  static_assert(kLengthFieldSize == 10, "five digit pairs");
  char* digits = out + kTagSize;
  const std::uint32_t high = length / 100000, low = length % 100000;  // five digits each
  std::memcpy(digits + 0, kPairs + 2 * (high / 1000), 2);
  std::memcpy(digits + 2, kPairs + 2 * (high / 10 % 100), 2);
  digits[4] = static_cast<char>('0' + high % 10);
  digits[5] = static_cast<char>('0' + low / 10000);
  std::memcpy(digits + 6, kPairs + 2 * (low / 100 % 100), 2);
  std::memcpy(digits + 8, kPairs + 2 * (low % 100), 2);
  std::memcpy(out + kTagSize + kLengthFieldSize, kHeaderStopMarker, kStopMarkerSize);
}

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
  BuildHeader(type, length, flat);
  const std::uint64_t frameBytes = total + kFrameOverhead;
  const bool small = frameBytes <= kFlatLimit;
  // The frame as runs, built only where SendRuns or SettleRuns needs them.
  constexpr std::uint32_t kInline = 8;  // most frames: header, up to 6 body runs, footer
  const std::uint32_t n = bodyRuns + 2;
  Run inlineRuns[kInline];
  std::vector<Run> moreRuns;
  Run* runs = inlineRuns;
  auto buildRuns = [&] {
    if (n > kInline) {
      moreRuns.resize(n);
      runs = moreRuns.data();
    }
    runs[0] = {flat, kHeaderSize, PART_HEADER, 0, 0};
    for (std::uint32_t i = 0; i < bodyRuns; ++i)
      runs[i + 1] = {body[i].data, body[i].length, PART_BODY, 0, 0, body[i].takeOver};
    runs[n - 1] = {FooterTagTable[type], kFooterSize, PART_LAST, length, 0};
  };

  CriticalSectionLock lock(c.sendLock);
  std::uint32_t failed = n;
  std::int32_t r;
  const bool direct = !c.ended.load() && c.batchDepth == 0 && !QueueHoldsRuns(c);
  if (!direct && n <= kInline && !c.ended.load()) {
    // Behind what waits, or inside a batch: the whole frame is queued, without events and
    // without the checks a send to the socket needs.
    RunCopy copies[kInline];
    copies[0] = {flat, kHeaderSize, PART_HEADER, 0};
    for (std::uint32_t i = 0; i < bodyRuns; ++i)
      copies[i + 1] = {body[i].data, body[i].length, PART_BODY, 0, body[i].takeOver};
    copies[n - 1] = {FooterTagTable[type], kFooterSize, PART_LAST, length};
    r = QueueRuns(c, copies, n, &failed);
    if (r == INET_SUCCESS) CountFrame(c.stats, type, length);
    if (headerSent) *headerSent = r == INET_SUCCESS || failed > 0;
    return r;
  }
  if (direct && small) {
    // What SendRuns does with a small frame, without going through the runs when the
    // socket takes it whole (the usual case).
    std::uint32_t at = kHeaderSize;
    for (std::uint32_t i = 0; i < bodyRuns; ++i) {
      if (body[i].length > 0) std::memcpy(flat + at, body[i].data, body[i].length);
      at += body[i].length;
    }
    std::memcpy(flat + at, FooterTagTable[type], kFooterSize);
    plat::WSABUF buffer{static_cast<std::uint32_t>(frameBytes), flat};
    int error = 0;
    const std::uint64_t sent = WriteGathered(c.socket, &buffer, 1, &error);
    StatAdd(c.stats.bytesSent, sent);
    if (sent == frameBytes) {
      RaiseSendEvent(c, INET_EVENT_DATA_SENT, INET_SUCCESS, static_cast<std::int32_t>(length));
      CountFrame(c.stats, type, length);
      *bodySent = length;
      if (headerSent) *headerSent = true;
      return INET_SUCCESS;
    }
    buildRuns();
    r = SettleRuns(c, runs, n, sent, error, &failed);
  } else {
    buildRuns();
    r = SendRuns(c, runs, n, &failed);
  }
  for (std::uint32_t i = 1; i <= bodyRuns; ++i) *bodySent += runs[i].sent;
  if (headerSent) *headerSent = failed > 0;
  if (r == INET_SUCCESS || r == INET_ERR_WOULD_BLOCK) return INET_SUCCESS;
  if (failed == 0) *bodySent = 0;  // the header failed: nothing of the frame went out
  return r;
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
  Run body{data, *length, PART_BODY, 0, 0};
  return vinet::SendFrame(*c, type, &body, 1, length, nullptr);
}

}  // namespace

extern "C" {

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
