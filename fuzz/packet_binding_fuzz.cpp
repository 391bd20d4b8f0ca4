// libFuzzer target for the binding of a received command or response body to its
// parameter list, called as delivery calls it, on a body in a block of exactly its
// size. Whatever the body claims, binding must answer 1 or INET_ERR_INVALID_DATA and
// touch nothing outside the body; on success every string and buffer record locates
// its data inside the body, one after another behind the records, each string is
// UTF-16 text with its terminator, and the extra block follows and fits.
//
// Input: one control byte (bit 0: a response, else a command; bit 1: with the native
// records a packet callback gets), then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "command/packet_delivery.h"
#include "command/wire.h"

using namespace vinet;
using namespace vinet::command;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// Reads every byte of a range, so that the sanitizer sees a range outside the body.
volatile std::uint8_t g_sink;
void Touch(const std::uint8_t* p, std::size_t n) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x ^= p[i];
  g_sink = x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size == 0) return 0;
  const bool response = input[0] & 1, withNative = input[0] & 2;
  const std::size_t length = size - 1;
  const std::uint32_t fixed = response ? kResponseFixedSize : kCommandFixedSize;
  if (length < fixed || length > UINT32_MAX) return 0;

  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[length]);
  std::uint8_t* body = block.get();
  std::memcpy(body, input + 1, length);
  const std::uint8_t* const end = body + length;
  std::uint8_t* list = body + kCountOffset;
  std::uint8_t* data = body + fixed;
  const auto dataSize = static_cast<std::uint32_t>(length - fixed);
  const std::uint32_t count = Read32(list), extraSize = Read32(list + 8);
  const bool recordsFit = std::uint64_t{count} * kWireRecordSize <= dataSize;

  std::vector<VINET_PARAMETER> native;
  if (withNative && count != 0 && recordsFit) native.resize(count);
  PacketWords words{};
  const std::int32_t r =
      BindParameterData(body, list, data, dataSize, native.empty() ? nullptr : native.data(), &words);

  Require(r == INET_SUCCESS || r == INET_ERR_INVALID_DATA);
  Require(words.parameterCount == static_cast<std::int32_t>(count));
  Require(words.extraSize == extraSize);
  if (!recordsFit) {
    Require(r == INET_ERR_INVALID_DATA && words.parameters == nullptr && words.extra == nullptr);
    return 0;
  }
  if (!native.empty()) Require(words.parameters == native.data());
  if (r != INET_SUCCESS) {
    Require(words.extra == nullptr && Read32(list + 12) == 0);
    // A string or buffer record left unbound holds no address, in the body or natively.
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* wire = data + std::size_t{kWireRecordSize} * i;
      if (!CarriesData(Read32(wire))) continue;
      const std::uint32_t place = Read32(wire + 8);
      if (!native.empty()) Require((native[i].value == 0) == (place == 0));
      Require(place == 0 || (place >= fixed + std::uint64_t{kWireRecordSize} * count && place <= length));
    }
    // Records bound before the failing one still point into the body.
    for (const VINET_PARAMETER& p : native)
      if (CarriesData(p.type) && p.value != 0) {
        const auto* at = reinterpret_cast<const std::uint8_t*>(p.value);
        Require(at >= data && at + p.size <= end);
        Touch(at, p.size);
      }
    return 0;
  }

  // The data follow the records in record order, each inside the body.
  const std::uint8_t* cursor = data + std::size_t{kWireRecordSize} * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* wire = data + std::size_t{kWireRecordSize} * i;
    const std::uint32_t type = Read32(wire), recordSize = Read32(wire + 4);
    if (!native.empty()) Require(native[i].type == type && native[i].size == recordSize);
    if (!CarriesData(type)) {
      if (!native.empty()) Require(native[i].value == Read32(wire + 8));
      continue;
    }
    Require(recordSize <= static_cast<std::size_t>(end - cursor));
    if (type == INET_PARAM_STRING && recordSize != 0)
      Require(recordSize % 2 == 0 && cursor[recordSize - 2] == 0 && cursor[recordSize - 1] == 0);
    Require(Read32(wire + 8) == static_cast<std::uint32_t>(cursor - body));
    if (!native.empty()) Require(native[i].value == reinterpret_cast<std::uintptr_t>(cursor));
    Touch(cursor, recordSize);
    cursor += recordSize;
  }
  Require(words.extra == cursor);
  Require(extraSize <= static_cast<std::size_t>(end - cursor));
  Touch(words.extra, extraSize);
  Require(Read32(list + 12) == static_cast<std::uint32_t>(cursor - body));
  Require(Read32(list + 4) == (count ? static_cast<std::uint32_t>(data - body) : 0u));
  return 0;
}
