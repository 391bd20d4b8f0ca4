// Little-endian 16- and 32-bit words at any byte position, whatever the host's byte
// order: the layout of every multi-byte field on the wire and in the image files.
#pragma once

#include <cstdint>
#include <cstring>

namespace vinet {

inline std::uint16_t Read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Read32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
// On a little-endian host a write is one store: the compiler does not always merge the
// byte stores below into one.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline void Write16(std::uint8_t* p, std::uint32_t v) {
  const auto w = static_cast<std::uint16_t>(v);
  std::memcpy(p, &w, sizeof w);
}
inline void Write32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
#else
inline void Write16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Write32(std::uint8_t* p, std::uint32_t v) {
  Write16(p, v);
  Write16(p + 2, v >> 16);
}
#endif

}  // namespace vinet
