// Helpers of the command protocol's tests: a leak check over every block kind the
// protocol allocates, bodies written as little-endian words, parameter records in a
// form that compares, and a variadic front end to V_InetGetParameters.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "command/allocation.h"
#include "toolkit/kernel.h"
#include "vinet.h"

namespace vinet::test {

// A UTF-16 text as the API's unit type: wchar_t on Windows, char16_t elsewhere.
inline const VINET_WCHAR* Api(const char16_t* text) {
  return reinterpret_cast<const VINET_WCHAR*>(text);
}

// Fails the test if a kernel, heap or global block of the protocol outlives it.
class LeakCheck {
 public:
  LeakCheck()
      : kernel_(kernel::testing::OutstandingBlocks()), command_(command::testing::OutstandingBlocks()) {}
  ~LeakCheck() {
    command::testing::FailAllocationsAfter(-1);
    EXPECT_EQ(kernel::testing::OutstandingBlocks(), kernel_) << "kernel blocks leaked";
    EXPECT_EQ(command::testing::OutstandingBlocks(), command_) << "heap or global blocks leaked";
  }
  bool Clean() const {
    return kernel::testing::OutstandingBlocks() == kernel_ &&
           command::testing::OutstandingBlocks() == command_;
  }

 private:
  long kernel_;
  long command_;
};

inline std::int32_t GetParameters(std::int32_t* count, VINET_PARAMETER** list, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::int32_t r = V_InetGetParameters(count, list, format, args);
  va_end(args);
  return r;
}

// Bytes of 32-bit little-endian words.
inline std::string Words(std::initializer_list<std::uint32_t> words) {
  std::string out;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
  return out;
}

inline std::uint32_t WordAt(const std::string& bytes, std::size_t at) {
  std::uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = (w << 8) | static_cast<std::uint8_t>(bytes.at(at + static_cast<std::size_t>(i)));
  return w;
}

inline std::string Utf16(const std::u16string& text) {
  std::string out;
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  out.append(2, '\0');
  return out;
}

// One record as it compares: integer types by their 32-bit value, strings and buffers
// by their bytes (none when size is 0).
struct Value {
  std::uint32_t type;
  std::uint32_t size;
  std::uint32_t number;  // integer types only
  std::string data;      // strings and buffers only

  bool operator==(const Value& o) const {
    return type == o.type && size == o.size && number == o.number && data == o.data;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Value& v) {
  os << "{type " << v.type << ", size " << v.size << ", number " << v.number << ", data [";
  for (unsigned char ch : v.data) os << ' ' << static_cast<int>(ch);
  return os << " ]}";
}

inline Value Int(std::uint32_t type, std::uint32_t number) { return {type, 0, number, ""}; }
inline Value Data(std::uint32_t type, const std::string& bytes) {
  return {type, static_cast<std::uint32_t>(bytes.size()), 0, bytes};
}
inline Value Text(const std::u16string& text) { return Data(INET_PARAM_STRING, Utf16(text)); }

inline bool HoldsData(std::uint32_t type) { return type == INET_PARAM_STRING || type == INET_PARAM_BUFFER; }

inline std::vector<Value> Values(const VINET_PARAMETER* list, std::int32_t count) {
  std::vector<Value> out;
  for (std::int32_t i = 0; list && i < count; ++i) {
    const VINET_PARAMETER& p = list[i];
    if (HoldsData(p.type)) {
      std::string bytes;
      if (p.size != 0) bytes.assign(reinterpret_cast<const char*>(p.value), p.size);
      out.push_back({p.type, p.size, 0, bytes});
    } else {
      out.push_back({p.type, p.size, static_cast<std::uint32_t>(p.value), ""});
    }
  }
  return out;
}

// The records of a wire body (12 bytes each from `at`), their data behind them.
inline std::vector<Value> WireValues(const std::string& body, std::size_t at, std::uint32_t count) {
  std::vector<Value> out;
  std::size_t data = at + 12 * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t type = WordAt(body, at + 12 * i);
    const std::uint32_t size = WordAt(body, at + 12 * i + 4);
    const std::uint32_t value = WordAt(body, at + 12 * i + 8);
    if (HoldsData(type)) {
      EXPECT_EQ(value, 0u) << "a reserved word carries 0";
      out.push_back({type, size, 0, body.substr(data, size)});
      data += size;
    } else {
      out.push_back({type, size, value, ""});
    }
  }
  return out;
}

// What a 32-bit field of a delivered body holds for the byte at `p`: its address where
// addresses are 32 bits wide, else its offset from the body's start.
inline std::uint32_t Place(const void* body, const void* p) {
  if (sizeof(void*) == 4) return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
  return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(p) - static_cast<const std::uint8_t*>(body));
}

}  // namespace vinet::test
