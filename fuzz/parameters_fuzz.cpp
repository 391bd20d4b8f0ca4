// libFuzzer target for the format language of V_InetGetParameters: any format text,
// with arguments of the types its conversions ask for, and allocations that fail on
// cue. Checked against the language as the public header states it: the result, each
// record's type, value, size and data; nothing written or left allocated on failure;
// V_InetCopyParameters copies the list exactly; nothing leaks.
//
// Input: one control byte (bit 7: fail the allocation after `bits 0-3` successful
// ones in the build, bit 6: the same in the copy), the format up to a 0 byte, then the
// bytes the arguments are made from.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command/allocation.h"
#include "toolkit/kernel.h"
#include "vinet/command.h"

using namespace vinet;

namespace {

// Conversions passed at most; a longer run is cut after this many.
constexpr std::size_t kMaxConversions = 8;
constexpr std::uint32_t kInvalid = UINT32_MAX;

bool IsInteger(std::uint32_t type) {
  return type != kInvalid && type != INET_PARAM_STRING && type != INET_PARAM_BUFFER;
}

// The language as documented: "%d" "%ud" "%c" "%uc" "%s" "%ss" "%us" "%bs", nothing
// between them, the first other character ends the run; "%bs" follows an integer
// conversion. Returns false for a run outside it; `types` and `ends` (the offset
// behind each conversion) list the run.
bool Reference(const std::string& format, std::vector<std::uint32_t>* types,
               std::vector<std::size_t>* ends) {
  std::size_t i = 0;
  while (i < format.size() && format[i] == '%') {
    const char a = i + 1 < format.size() ? format[i + 1] : '\0';
    const char b = i + 2 < format.size() ? format[i + 2] : '\0';
    std::uint32_t type = kInvalid;
    std::size_t length = 3;
    if (a == 'd') type = INET_PARAM_INT, length = 2;
    else if (a == 'c') type = INET_PARAM_CHAR, length = 2;
    else if (a == 's' && b == 's') type = INET_PARAM_SHORT;
    else if (a == 's') type = INET_PARAM_STRING, length = 2;
    else if (a == 'u' && b == 'd') type = INET_PARAM_UINT;
    else if (a == 'u' && b == 'c') type = INET_PARAM_UCHAR;
    else if (a == 'u' && b == 's') type = INET_PARAM_USHORT;
    else if (a == 'b' && b == 's') type = INET_PARAM_BUFFER;
    if (type == kInvalid) return false;
    if (type == INET_PARAM_BUFFER && (types->empty() || !IsInteger(types->back()))) return false;
    i += length;
    types->push_back(type);
    ends->push_back(i);
  }
  return true;
}

// One argument of the call, with what the record made from it must hold.
struct Arg {
  bool pointer = false;
  int number = 0;
  const void* address = nullptr;
  std::uint32_t value = 0;   // integers: the record's value
  std::string data;          // strings and buffers: the bytes the record must own
};

class Bytes {
 public:
  Bytes(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::uint8_t Byte() { return n_ ? (--n_, *p_++) : 0; }
  std::uint32_t Word() {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= std::uint32_t{Byte()} << (8 * i);
    return w;
  }
  std::size_t left() const { return n_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

std::int32_t CallWithList(std::int32_t* count, VINET_PARAMETER** list, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::int32_t r = V_InetGetParameters(count, list, format, args);
  va_end(args);
  return r;
}

// Passes `n` arguments, each with its own type, as one variadic call.
template <std::size_t N = 0, class... A>
std::int32_t Call(const Arg* args, std::size_t n, std::int32_t* count, VINET_PARAMETER** list,
                  const char* format, A... passed) {
  if constexpr (N == kMaxConversions) {
    return CallWithList(count, list, format, passed...);
  } else {
    if (n == 0) return CallWithList(count, list, format, passed...);
    if (args->pointer)
      return Call<N + 1>(args + 1, n - 1, count, list, format, passed..., args->address);
    return Call<N + 1>(args + 1, n - 1, count, list, format, passed..., args->number);
  }
}

std::uint32_t Truncated(std::uint32_t type, std::uint32_t v) {
  switch (type) {
    case INET_PARAM_CHAR:
    case INET_PARAM_UCHAR:
      return v & 0xff;
    case INET_PARAM_SHORT:
    case INET_PARAM_USHORT:
      return v & 0xffff;
    default:
      return v;
  }
}

std::uint32_t TypeMax(std::uint32_t type) { return Truncated(type, UINT32_MAX); }

// A record equals what its argument asked for.
bool Holds(const VINET_PARAMETER& r, std::uint32_t type, const Arg& a) {
  if (r.type != type) return false;
  if (IsInteger(type)) return r.size == 0 && r.value == a.value;
  if (a.data.empty()) return r.size == 0 && r.value == 0;
  return r.size == a.data.size() && r.value != 0 &&
         std::memcmp(reinterpret_cast<const void*>(r.value), a.data.data(), r.size) == 0;
}

long Outstanding() {
  return kernel::testing::OutstandingBlocks() + command::testing::OutstandingBlocks();
}

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = input[0];
  const auto* text = input + 1;
  const std::size_t textSize = size - 1;
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(text, 0, textSize));
  std::string format(reinterpret_cast<const char*>(text),
                     nul ? static_cast<std::size_t>(nul - text) : textSize);
  Bytes bytes(nul ? nul + 1 : text + textSize, nul ? textSize - (nul - text) - 1 : 0);

  std::vector<std::uint32_t> types;
  std::vector<std::size_t> ends;
  bool valid = Reference(format, &types, &ends);
  if (types.size() > kMaxConversions) {  // cut to a valid run of the first ones
    format.resize(ends[kMaxConversions - 1]);
    types.resize(kMaxConversions);
    valid = true;
  }

  // Arguments of the types the run asks for. A buffer's length is the integer before
  // it, kept within the bytes there are; its data lie in a block of exactly that size.
  std::vector<Arg> args(types.size());
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::u16string> strings;
  strings.reserve(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    Arg& a = args[i];
    const std::uint32_t type = types[i];
    if (IsInteger(type)) {
      std::uint32_t v = bytes.Word();
      if (i + 1 < types.size() && types[i + 1] == INET_PARAM_BUFFER) {
        const std::uint64_t cap = std::min<std::uint64_t>(TypeMax(type), bytes.left());
        v = static_cast<std::uint32_t>(v % (cap + 1));
      }
      a.number = static_cast<int>(v);
      a.value = Truncated(type, v);
      continue;
    }
    a.pointer = true;
    const std::uint8_t selector = bytes.Byte();
    if (type == INET_PARAM_STRING) {
      if (selector == 0) continue;  // a null string
      std::u16string s;
      for (std::size_t k = 0; k < selector % 24u && bytes.left() >= 2; ++k) {
        const std::uint8_t lo = bytes.Byte(), hi = bytes.Byte();
        s.push_back(static_cast<char16_t>(lo | (hi << 8)));
      }
      strings.push_back(s);
      const std::u16string& held = strings.back();
      a.address = held.c_str();
      const std::size_t units = std::char_traits<char16_t>::length(held.c_str()) + 1;
      a.data.assign(reinterpret_cast<const char*>(held.c_str()), 2 * units);
    } else {  // buffer
      const std::size_t length = args[i - 1].value;
      if (selector == 0) continue;  // a null buffer
      blocks.emplace_back(new char[length ? length : 1]);
      for (std::size_t k = 0; k < length; ++k) blocks.back()[k] = static_cast<char>(bytes.Byte());
      a.address = blocks.back().get();
      a.data.assign(blocks.back().get(), length);
    }
  }

  const long before = Outstanding();
  VINET_PARAMETER sentinel{};
  std::int32_t count = -7;
  VINET_PARAMETER* list = &sentinel;
  command::testing::FailAllocationsAfter((control & 0x80) ? (control & 0x0f) : -1);
  const std::int32_t r = Call(args.data(), args.size(), &count, &list, format.c_str());
  command::testing::FailAllocationsAfter(-1);

  if (!valid) {
    Require(r == INET_ERR_INVALID_PARAMETER);
  } else if (r == INET_ERR_NO_MEMORY) {
    Require((control & 0x80) != 0);
  } else {
    Require(r == INET_SUCCESS);
  }
  if (r != INET_SUCCESS) {
    Require(count == -7 && list == &sentinel);  // nothing written
    Require(Outstanding() == before);           // nothing left allocated
    return 0;
  }
  Require(count == static_cast<std::int32_t>(types.size()));
  Require((count == 0) == (list == nullptr));
  for (std::size_t i = 0; i < types.size(); ++i) Require(Holds(list[i], types[i], args[i]));

  // A copy holds the same records with data of its own.
  VINET_PARAMETER* copy = &sentinel;
  command::testing::FailAllocationsAfter((control & 0x40) ? (control & 0x0f) : -1);
  const std::int32_t c = V_InetCopyParameters(&copy, count, list);
  command::testing::FailAllocationsAfter(-1);
  if (c == INET_SUCCESS) {
    Require((count == 0) == (copy == nullptr));
    for (std::size_t i = 0; i < types.size(); ++i) {
      Require(Holds(copy[i], types[i], args[i]));
      Require(copy[i].size == 0 || copy[i].value != list[i].value);
    }
    V_InetFreeParameters(copy, count);
  } else {
    Require(c == INET_ERR_NO_MEMORY && (control & 0x40) != 0 && copy == &sentinel);
  }
  V_InetFreeParameters(list, count);
  Require(Outstanding() == before);
  return 0;
}
