// Delivery of received commands and responses (see packet_delivery.h). Every bound is
// checked in 64 bits or against what is left, so no product or sum can wrap.
#include "command/packet_delivery.h"

#include "command/allocation.h"
#include "command/wire.h"
#include "core/callbacks.h"
#include "transport/delivery.h"
#include "vinet/transport.h"

namespace vinet::command {
namespace {

// Records in the body can hold addresses only where addresses are 32 bits wide.
constexpr bool kBindInPlace = sizeof(void*) == 4;

// What a 32-bit field of the body holds for `p`: its address, or its offset.
std::uint32_t Place(const std::uint8_t* body, const std::uint8_t* p) {
  if (kBindInPlace) return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
  return static_cast<std::uint32_t>(p - body);
}

// A string's data are its UTF-16 units and the 0 unit: what a reader may walk to.
bool IsTerminatedText(const std::uint8_t* data, std::uint32_t size) {
  return size % 2 == 0 && data[size - 2] == 0 && data[size - 1] == 0;
}

// The native records of a Connection: a kernel block with its capacity in front.
struct alignas(VINET_PARAMETER) ScratchHeader {
  std::uint32_t capacity;
};
constexpr std::uint32_t kMinScratchRecords = 16;

// Room for `count` records, reusing the Connection's block when it is large enough;
// none when a larger one cannot be allocated (the old one is kept).
VINET_PARAMETER* NativeRecords(Connection& c, std::uint32_t count) {
  auto* header = static_cast<ScratchHeader*>(c.packetScratch);
  if (!header || header->capacity < count) {
    const std::uint32_t capacity = count > kMinScratchRecords ? count : kMinScratchRecords;
    const std::uint64_t bytes = sizeof(ScratchHeader) + std::uint64_t{sizeof(VINET_PARAMETER)} * capacity;
    void* block = bytes <= UINT32_MAX ? AllocateBlock(static_cast<std::uint32_t>(bytes)) : nullptr;
    if (!block) return nullptr;
    FreeBlock(c.packetScratch);
    c.packetScratch = block;
    header = static_cast<ScratchHeader*>(block);
    header->capacity = capacity;
  }
  return reinterpret_cast<VINET_PARAMETER*>(header + 1);
}

// The data records from `first` on are not bound: their value words still hold the
// peer's bytes, which must never pass for addresses (bound in place, these records are
// the ones a callback gets).
void ClearUnbound(std::uint8_t* data, std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t i = first; i < count; ++i) {
    std::uint8_t* wire = data + kWireRecordSize * i;
    if (CarriesData(Read32(wire))) Write32(wire + 8, 0);
  }
}

}  // namespace

std::int32_t BindParameterData(std::uint8_t* body, std::uint8_t* list, std::uint8_t* data,
                               std::uint32_t size, VINET_PARAMETER* native, PacketWords* out) {
  const std::uint32_t count = Read32(list);
  const std::uint32_t extraSize = Read32(list + 8);
  *out = {static_cast<std::int32_t>(count), nullptr, extraSize, nullptr};
  Write32(list + 4, 0);
  Write32(list + 12, 0);
  if (std::uint64_t{count} * kWireRecordSize > size) return INET_ERR_INVALID_DATA;

  if (count != 0) {
    out->parameters = native ? native : kBindInPlace ? reinterpret_cast<VINET_PARAMETER*>(data) : nullptr;
    Write32(list + 4, Place(body, data));
  }
  if (native) {
    // Every record as it came; data addresses follow as they are bound.
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* wire = data + kWireRecordSize * i;
      const std::uint32_t type = Read32(wire);
      native[i] = {type, Read32(wire + 4), CarriesData(type) ? 0 : Read32(wire + 8)};
    }
  }
  std::uint8_t* cursor = data + kWireRecordSize * count;
  std::uint32_t left = size - kWireRecordSize * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* wire = data + kWireRecordSize * i;
    const std::uint32_t type = Read32(wire);
    if (!CarriesData(type)) continue;
    const std::uint32_t recordSize = Read32(wire + 4);
    if (recordSize > left ||
        (type == INET_PARAM_STRING && recordSize != 0 && !IsTerminatedText(cursor, recordSize))) {
      ClearUnbound(data, i, count);
      return INET_ERR_INVALID_DATA;
    }
    Write32(wire + 8, Place(body, cursor));
    if (native) native[i].value = reinterpret_cast<std::uintptr_t>(cursor);
    cursor += recordSize;
    left -= recordSize;
  }
  if (extraSize > left) return INET_ERR_INVALID_DATA;
  out->extra = cursor;
  Write32(list + 12, Place(body, cursor));
  return INET_SUCCESS;
}

void DeliverPacketFrame(Connection& c, std::int32_t status, std::uint8_t* body, std::int32_t length) {
  const bool isCommand = c.recvType == INET_TYPE_COMMAND;
  const std::int32_t event = isCommand ? INET_EVENT_COMMAND : INET_EVENT_RESPONSE;
  const std::uint32_t fixed = isCommand ? kCommandFixedSize : kResponseFixedSize;
  if (status != INET_SUCCESS) {
    RaiseEvent(c, event, status, nullptr, 0);
    return;
  }
  if (length < static_cast<std::int32_t>(fixed)) {
    StatAdd(c.stats.framesMalformed, 1);
    RaiseEvent(c, event, INET_ERR_INVALID_DATA, nullptr, 0);
    return;
  }
  const CommandCallbackPair command = isCommand ? CommandCallbackOf(c) : CommandCallbackPair{};
  const ResponseCallbackPair response = isCommand ? ResponseCallbackPair{} : ResponseCallbackOf(c);
  const VINET_COMMAND_CALLBACK commandCallback = command.callback;
  const VINET_RESPONSE_CALLBACK responseCallback = response.callback;
  void* const userData = isCommand ? command.userData : response.userData;
  std::uint8_t* list = body + kCountOffset;
  std::uint8_t* data = body + fixed;
  const std::uint32_t size = static_cast<std::uint32_t>(length) - fixed;

  PacketWords words{};
  std::int32_t r;
  const std::uint32_t count = Read32(list);
  const bool toCallback = commandCallback || responseCallback;
  VINET_PARAMETER* native = nullptr;
  const bool needNative = toCallback && !kBindInPlace && count != 0 &&
                          std::uint64_t{count} * kWireRecordSize <= size;
  if (needNative && !(native = NativeRecords(c, count))) {
    words = {static_cast<std::int32_t>(count), nullptr, Read32(list + 8), nullptr};
    r = INET_ERR_NO_MEMORY;
  } else {
    r = BindParameterData(body, list, data, size, native, &words);
  }
  if (r == INET_ERR_INVALID_DATA) StatAdd(c.stats.framesMalformed, 1);

  const auto code = static_cast<std::int32_t>(Read32(body));
  const auto id = static_cast<std::int32_t>(Read32(body + 4));
  if (commandCallback) {
    commandCallback(c.socket, code, id, r, words.parameterCount, words.parameters, words.extraSize,
                    words.extra, userData);
  } else if (responseCallback) {
    const auto result = static_cast<std::int32_t>(Read32(body + kResultOffset));
    responseCallback(c.socket, code, id, r, result, words.parameterCount, words.parameters,
                     words.extraSize, words.extra, userData);
  } else if (r == INET_SUCCESS) {
    RaiseEvent(c, event, INET_SUCCESS, body, length);
  } else {
    RaiseEvent(c, event, r, nullptr, 0);
  }
}

}  // namespace vinet::command

namespace vinet {
const PacketDeliveryHook kPacketDeliveryHook = {&command::DeliverPacketFrame};
}  // namespace vinet
