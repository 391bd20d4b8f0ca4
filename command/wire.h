// The command and response bodies on the wire: little-endian 32-bit words, 12-byte
// parameter records, no padding anywhere.
//
//   command  : code, id, count c, 0, extraSize x, 0 | c records | data | extra
//   response : code, id, count c, 0, extraSize x, 0, result | c records | data | extra
//   record   : type, size (data bytes of a string or buffer, else 0), value
#pragma once

#include <cstdint>

#include "platform/little_endian.h"
#include "vinet/command.h"

namespace vinet::command {

constexpr std::uint32_t kCommandFixedSize = 24;
constexpr std::uint32_t kResponseFixedSize = 28;
constexpr std::uint32_t kWireRecordSize = 12;
// Offsets of the four packet words inside a body.
constexpr std::uint32_t kCountOffset = 8;
constexpr std::uint32_t kResultOffset = 24;

using vinet::Read32;
using vinet::Write32;

// Only strings and buffers carry data; every other type is a number in `value`.
inline bool CarriesData(std::uint32_t type) {
  return type == INET_PARAM_STRING || type == INET_PARAM_BUFFER;
}

}  // namespace vinet::command
