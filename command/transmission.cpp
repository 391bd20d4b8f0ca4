// Sending commands and responses: a packet becomes the body of one frame, sent as runs
// straight from where they lie (the fixed words, the records, each string or buffer,
// the extra block) in one gathered hand-over under sendLock. Only the records are
// rewritten, into their 12-byte wire form: reserved words go out as 0, so no process
// address reaches the peer, and types that carry no data go out with size 0.
#include <cstring>

#include "command/allocation.h"
#include "command/packets.h"
#include "command/wire.h"
#include "core/registry.h"
#include "transport/frame.h"
#include "transport/senders.h"

namespace vinet::command {
namespace {

constexpr std::uint32_t kInlineRecords = 16;  // the command set needs at most 8
constexpr std::uint32_t kRunsBesideRecords = 5;  // header, fixed words, records, extra, footer
constexpr std::uint64_t kMaxBody = kMaxBodyLength;  // what a receiver can hold

// Bytes a record puts on the wire after the records.
std::uint32_t DataSize(const VINET_PARAMETER& record) {
  return CarriesData(record.type) && record.value != 0 ? record.size : 0;
}

// The fixed words of the body at `words`.
void WriteWords(std::uint8_t* words, std::uint32_t code, std::uint32_t id, std::uint32_t count,
                std::uint32_t extraSize, const std::int32_t* result) {
  Write32(words + 0, code);
  Write32(words + 4, id);
  Write32(words + 8, count);
  Write32(words + 12, 0);
  Write32(words + 16, extraSize);
  Write32(words + 20, 0);
  if (result) Write32(words + kResultOffset, static_cast<std::uint32_t>(*result));
}

// The records in their wire form at `records`.
void WriteRecords(std::uint8_t* records, const VINET_PARAMETER* parameters, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const VINET_PARAMETER& record = parameters[i];
    std::uint8_t* wire = records + kWireRecordSize * i;
    Write32(wire + 0, record.type);
    Write32(wire + 4, DataSize(record));
    Write32(wire + 8, CarriesData(record.type) ? 0 : static_cast<std::uint32_t>(record.value));
  }
}

// The frame's runs: header, fixed words, records, each record's data, the extra block,
// footer. `behindRecords`, when given, is where the data and the extra block follow the
// records in one buffer; else they are taken from where they lie.
std::uint32_t LayRuns(Run* runs, std::int32_t type, const char* header, const std::uint8_t* words,
                      std::uint32_t fixed, const std::uint8_t* records, const VINET_PACKET_RECORD& p,
                      std::uint32_t extraSize, bool response, std::uint32_t length,
                      const std::uint8_t* behindRecords) {
  const auto count = static_cast<std::uint32_t>(p.parameterCount);
  std::uint32_t n = 0;
  runs[n++] = {header, kHeaderSize, PART_HEADER, 0, 0};
  runs[n++] = {words, fixed, PART_BODY, 0, 0};
  // A command passes its records even when there are none, as a run of no bytes.
  if (!response || count != 0) runs[n++] = {records, kWireRecordSize * count, PART_BODY, 0, 0};
  const std::uint8_t* at = behindRecords;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t size = DataSize(p.parameters[i]);
    if (size == 0) continue;
    const void* data = at ? at : reinterpret_cast<const void*>(p.parameters[i].value);
    if (at) at += size;
    runs[n++] = {data, size, PART_BODY, 0, 0};
  }
  if (extraSize != 0) runs[n++] = {at ? at : p.extra, extraSize, PART_BODY, 0, 0};
  runs[n++] = {FooterTagTable[type], kFooterSize, PART_LAST, length, 0};
  return n;
}

// `result` is null for a command.
std::int32_t SendPacketFrame(VINET_SOCKET socket, std::int32_t type, std::uint32_t code,
                             std::uint32_t id, const std::int32_t* result, VINET_PACKET packet) {
  VINET_PACKET_RECORD p{};
  if (packet && !ReadPacket(packet, &p)) return INET_ERR_INVALID_PARAMETER;
  if (p.parameterCount < 0 || (p.parameterCount > 0 && !p.parameters))
    return INET_ERR_INVALID_PARAMETER;
  ConnectionRef c = FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;

  const auto count = static_cast<std::uint32_t>(p.parameterCount);
  const std::uint32_t extraSize = p.extra ? p.extraSize : 0;
  const std::uint32_t fixed = result ? kResponseFixedSize : kCommandFixedSize;
  std::uint64_t length = std::uint64_t{fixed} + std::uint64_t{kWireRecordSize} * count + extraSize;
  for (std::uint32_t i = 0; i < count; ++i) length += DataSize(p.parameters[i]);
  if (length > kMaxBody) return INET_ERR_INVALID_PARAMETER;
  const auto bodyLength = static_cast<std::uint32_t>(length);

  Run inlineRuns[kInlineRecords + kRunsBesideRecords];
  if (count <= kInlineRecords && length + kFrameOverhead <= kFlatFrameLimit) {
    // A small frame is written whole into one buffer and goes to the socket in one
    // piece; its runs are laid out over that buffer only when it does not go out so.
    char flat[kFlatFrameLimit];
    BuildHeader(type, bodyLength, flat);
    auto* words = reinterpret_cast<std::uint8_t*>(flat + kHeaderSize);
    WriteWords(words, code, id, count, extraSize, result);
    std::uint8_t* records = words + fixed;
    WriteRecords(records, p.parameters, count);
    std::uint8_t* const behindRecords = records + kWireRecordSize * count;
    std::uint8_t* at = behindRecords;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t size = DataSize(p.parameters[i]);
      if (size == 0) continue;
      std::memcpy(at, reinterpret_cast<const void*>(p.parameters[i].value), size);
      at += size;
    }
    if (extraSize != 0) std::memcpy(at, p.extra, extraSize);
    std::memcpy(at + extraSize, FooterTagTable[type], kFooterSize);

    CriticalSectionLock lock(c->sendLock);
    std::uint64_t sent = 0;
    int error = 0;
    const FlatSend outcome = SendFlatFrame(*c, type, flat, bodyLength, &sent, &error);
    if (outcome == FlatSend::kWhole) return INET_SUCCESS;
    const std::uint32_t n = LayRuns(inlineRuns, type, flat, words, fixed, records, p, extraSize,
                                    result != nullptr, bodyLength, behindRecords);
    std::uint32_t failed = n;
    return outcome == FlatSend::kNotTried ? SendRuns(*c, inlineRuns, n, &failed)
                                          : SettleFrameRuns(*c, inlineRuns, n, sent, error, &failed);
  }

  // Room for the wire records and the runs: on the stack for the usual few records.
  std::uint8_t inlineRecords[kInlineRecords * kWireRecordSize];
  Run* runs = inlineRuns;
  std::uint8_t* records = inlineRecords;
  void* scratch = nullptr;
  if (count > kInlineRecords) {
    const std::uint64_t runBytes = sizeof(Run) * (std::uint64_t{count} + kRunsBesideRecords);
    const std::uint64_t bytes = runBytes + std::uint64_t{kWireRecordSize} * count;
    if (bytes > UINT32_MAX) return INET_ERR_NO_MEMORY;
    scratch = AllocateBlock(static_cast<std::uint32_t>(bytes));
    if (!scratch) return INET_ERR_NO_MEMORY;
    runs = static_cast<Run*>(scratch);
    records = static_cast<std::uint8_t*>(scratch) + runBytes;
  }
  std::uint8_t words[kResponseFixedSize];
  WriteWords(words, code, id, count, extraSize, result);
  WriteRecords(records, p.parameters, count);
  char header[kHeaderSize];
  BuildHeader(type, bodyLength, header);
  const std::uint32_t n =
      LayRuns(runs, type, header, words, fixed, records, p, extraSize, result != nullptr, bodyLength, nullptr);
  std::int32_t r;
  {
    CriticalSectionLock lock(c->sendLock);
    std::uint32_t failed = 0;
    r = SendRuns(*c, runs, n, &failed);
  }
  FreeBlock(scratch);
  return r;
}

}  // namespace
}  // namespace vinet::command

extern "C" {

VINET_API int32_t VINET_CALL V_InetSendCmd(VINET_SOCKET socket, uint32_t commandCode,
                                           uint32_t commandId, VINET_PACKET packet) {
  return vinet::command::SendPacketFrame(socket, INET_TYPE_COMMAND, commandCode, commandId,
                                         nullptr, packet);
}

VINET_API int32_t VINET_CALL V_InetSendRsp(VINET_SOCKET socket, uint32_t commandCode,
                                           uint32_t commandId, VINET_PACKET packet,
                                           int32_t result) {
  return vinet::command::SendPacketFrame(socket, INET_TYPE_RESPONSE, commandCode, commandId,
                                         &result, packet);
}

}  // extern "C"
