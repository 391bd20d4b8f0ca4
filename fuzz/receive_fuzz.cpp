// libFuzzer target for the receive engine: a byte stream is parsed once in one pass and
// once cut into passes where the input says, and both must deliver the same: the same
// frames, headers, abandoned and refused frames, command and response callbacks, in
// the same order (consecutive unframed bytes count as one run, however they were cut).
// Every frame type is delivered for real: images go through the BMP reader, sound
// through the wave header rewrite, commands and responses through the parameter binding.
//
// Input: a flags byte (bit 0: command and response callbacks set; bit 1: a frame size
// limit of 16 times the next byte; bit 2: one byte per pass), the limit byte, a count of
// cuts (low four bits) and that many 16-bit cut offsets, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/registry.h"
#include "transport/receive_engine.h"
#include "vinet.h"

using namespace vinet;

namespace {

constexpr plat::SOCKET kSocket = 0x7ffff0f0;

struct Delivery {
  int kind;  // 0 unframed bytes, 1 any other event, 2 command callback, 3 response callback
  int event, status, value;
  std::string bytes;
  bool operator==(const Delivery& o) const {
    return kind == o.kind && event == o.event && status == o.status && value == o.value &&
           bytes == o.bytes;
  }
};

struct Recorder {
  Connection* connection = nullptr;
  std::vector<Delivery> out;

  void Add(Delivery d) {
    if (d.kind == 0 && !out.empty() && out.back().kind == 0 && out.back().status == d.status) {
      out.back().bytes += d.bytes;
      out.back().value += d.value;
      return;
    }
    out.push_back(std::move(d));
  }
};

std::string Bytes(const void* data, std::int64_t n) {
  return data && n > 0 ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(n)) : std::string();
}

void VINET_CALL OnEvent(VINET_SOCKET, int32_t event, int32_t status, void* data, int32_t value, void* user) {
  auto* r = static_cast<Recorder*>(user);
  if (event == INET_EVENT_RECEIVE_PROGRESS) return;  // one per pass: depends on the cuts
  Delivery d{1, event, status, value, {}};
  if (event == INET_EVENT_USER1 && r->connection->recvState == RECV_SEEK_HEADER) d.kind = 0;
  if (event == INET_EVENT_IMAGE && status == INET_SUCCESS && data) {
    auto* b = static_cast<VINET_BITMAP*>(data);
    std::uint32_t pixel = 0;
    V_InetBitmapGetPixel(b, b->width - 1, b->height - 1, &pixel);
    d.bytes = std::to_string(b->width) + "x" + std::to_string(b->height) + ":" + std::to_string(pixel);
  } else if (event >= INET_EVENT_IMAGE) {
    d.bytes = Bytes(data, value);
  }
  r->Add(std::move(d));
}

std::string Packet(int32_t code, int32_t id, int32_t status, int32_t count, const void* parameters,
                   uint32_t extraSize, const void* extra) {
  std::string s = std::to_string(code) + "/" + std::to_string(id) + "/" + std::to_string(status) + "/" +
                  std::to_string(count) + "/" + std::to_string(extraSize) + ":" + Bytes(extra, extraSize);
  if (!parameters) return s;
  const auto* p = static_cast<const VINET_PARAMETER*>(parameters);
  for (int32_t i = 0; i < count; ++i) {
    s += "|" + std::to_string(p[i].type) + "," + std::to_string(p[i].size);
    if (p[i].type == INET_PARAM_STRING || p[i].type == INET_PARAM_BUFFER)
      s += ":" + Bytes(reinterpret_cast<const void*>(p[i].value), p[i].size);
    else
      s += "=" + std::to_string(p[i].value);
  }
  return s;
}

void VINET_CALL OnCommand(VINET_SOCKET, int32_t code, int32_t id, int32_t status, int32_t count,
                          const void* parameters, uint32_t extraSize, void* extra, void* user) {
  static_cast<Recorder*>(user)->Add({2, 0, status, 0, Packet(code, id, status, count, parameters, extraSize, extra)});
}

void VINET_CALL OnResponse(VINET_SOCKET, int32_t code, int32_t id, int32_t status, int32_t result,
                           int32_t count, const void* parameters, uint32_t extraSize, void* extra,
                           void* user) {
  static_cast<Recorder*>(user)->Add(
      {3, 0, status, result, Packet(code, id, status, count, parameters, extraSize, extra)});
}

void Feed(Connection& c, const std::uint8_t* bytes, std::size_t n) {
  if (n == 0) return;
  if (!ReserveReceiveSpace(c, static_cast<std::uint32_t>(n))) std::abort();
  std::memcpy(c.recvBuffer + c.recvCount, bytes, n);
  c.recvCount += static_cast<std::int32_t>(n);
  ParseReceived(c, static_cast<std::int32_t>(n), INET_SUCCESS);
  if (c.recvCount < 0 || c.recvCount > c.recvCapacity) std::abort();
}

// Parses `stream` in passes that end at `cuts` (sorted) and returns what was delivered.
std::vector<Delivery> Run(const std::uint8_t* stream, std::size_t size, const std::vector<std::size_t>& cuts,
                          bool packetCallbacks, std::uint32_t limit) {
  Recorder r;
  ConnectionRef c = CreateConnection(kSocket, OnEvent, &r);
  if (!c) std::abort();
  r.connection = c.get();
  if (packetCallbacks) {
    c->commandCallback = OnCommand;
    c->commandUserData = &r;
    c->responseCallback = OnResponse;
    c->responseUserData = &r;
  }
  c->recvMaxBody = limit;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    Feed(*c, stream + at, cut - at);
    at = cut;
  }
  Feed(*c, stream + at, size - at);
  c.reset();
  DestroyConnection(kSocket);
  return std::move(r.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  const std::uint32_t limit = (flags & 2) ? 16u * data[1] : 0;
  const std::size_t cutCount = data[2] & 15;
  if (size < 3 + 2 * cutCount) return 0;
  const std::uint8_t* stream = data + 3 + 2 * cutCount;
  const std::size_t length = size - 3 - 2 * cutCount;
  std::vector<std::size_t> cuts;
  if ((flags & 4) && length <= 4096) {
    for (std::size_t i = 1; i < length; ++i) cuts.push_back(i);
  } else {
    for (std::size_t i = 0; i < cutCount; ++i)
      cuts.push_back((data[3 + 2 * i] | (data[4 + 2 * i] << 8)) % (length + 1));
    std::sort(cuts.begin(), cuts.end());
  }
  const bool packets = flags & 1;
  const std::vector<Delivery> whole = Run(stream, length, {}, packets, limit);
  const std::vector<Delivery> split = Run(stream, length, cuts, packets, limit);
  if (!(whole == split)) std::abort();
  return 0;
}
