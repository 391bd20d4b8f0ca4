// Parameter lists: building one from a format text and a variable argument list,
// copying one, releasing one.
//
// A format is a run of conversions ("%d", "%ud", "%c", "%uc", "%s", "%ss", "%us",
// "%bs") with nothing between them; the first character after a conversion that is
// not "%" ends the run. The whole run is validated before anything is allocated, and a
// call that fails leaves nothing allocated and writes neither out-parameter.
#include <climits>
#include <cstring>

#include "command/allocation.h"
#include "command/wire.h"
#include "platform/platform.h"
#include "vinet/command.h"

namespace vinet::command {
namespace {

constexpr std::uint32_t kNoConversion = UINT32_MAX;

// The conversion at `p` (a "%"), its type and length; kNoConversion when the text is
// none of the eight.
std::uint32_t ParseConversion(const char* p, std::size_t* length) {
  *length = 3;
  switch (p[1]) {
    case 'd':
      *length = 2;
      return INET_PARAM_INT;
    case 'c':
      *length = 2;
      return INET_PARAM_CHAR;
    case 's':
      if (p[2] == 's') return INET_PARAM_SHORT;
      *length = 2;
      return INET_PARAM_STRING;
    case 'u':
      if (p[2] == 'd') return INET_PARAM_UINT;
      if (p[2] == 'c') return INET_PARAM_UCHAR;
      if (p[2] == 's') return INET_PARAM_USHORT;
      return kNoConversion;
    case 'b':
      if (p[2] == 's') return INET_PARAM_BUFFER;
      return kNoConversion;
    default:
      return kNoConversion;
  }
}

// Counts the conversions of a valid format; false for one outside the language. A
// buffer takes its length from the integer just before it, so it must follow one.
bool ScanFormat(const char* format, std::uint32_t* count) {
  std::uint32_t n = 0;
  std::uint32_t previous = kNoConversion;
  for (const char* p = format; *p == '%';) {
    std::size_t length = 0;
    const std::uint32_t type = ParseConversion(p, &length);
    if (type == kNoConversion) return false;
    if (type == INET_PARAM_BUFFER && (previous == kNoConversion || CarriesData(previous)))
      return false;
    if (n == INT32_MAX) return false;  // the count could not be stated
    ++n;
    previous = type;
    p += length;
  }
  *count = n;
  return true;
}

void FreeRecordData(VINET_PARAMETER* list, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (CarriesData(list[i].type)) FreeData(reinterpret_cast<void*>(list[i].value));
}

// A record with a copy of `size` bytes at `source` (none when either is 0 or null).
bool SetData(VINET_PARAMETER& record, const void* source, std::size_t size) {
  record.size = 0;
  record.value = 0;
  if (!source || size == 0) return true;
  void* copy = AllocateData(size);
  if (!copy) return false;
  std::memcpy(copy, source, size);
  record.size = static_cast<std::uint32_t>(size);
  record.value = reinterpret_cast<std::uintptr_t>(copy);
  return true;
}

// Units of a UTF-16 string before its terminator.
std::size_t StringUnits(const VINET_WCHAR* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace
}  // namespace vinet::command

using namespace vinet::command;

extern "C" {

VINET_API int32_t VINET_CALL V_InetGetParameters(int32_t* countOut, VINET_PARAMETER** listOut,
                                                 const char* format, va_list args) {
  if (!countOut || !listOut) return INET_ERR_INVALID_PARAMETER;
  std::uint32_t count = 0;
  if (format && !ScanFormat(format, &count)) return INET_ERR_INVALID_PARAMETER;
  if (count == 0) {
    *countOut = 0;
    *listOut = nullptr;
    return INET_SUCCESS;
  }
  if (count > UINT32_MAX / sizeof(VINET_PARAMETER)) return INET_ERR_NO_MEMORY;
  auto* list = static_cast<VINET_PARAMETER*>(
      AllocateBlock(static_cast<std::uint32_t>(count * sizeof(VINET_PARAMETER))));
  if (!list) return INET_ERR_NO_MEMORY;

  const char* p = format;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t length = 0;
    VINET_PARAMETER& record = list[i];
    record.type = ParseConversion(p, &length);
    record.size = 0;
    record.value = 0;
    p += length;
    bool ok = true;
    switch (record.type) {
      // Signed and unsigned conversions take the argument as the caller promoted it.
      case INET_PARAM_INT:
        record.value = static_cast<std::uint32_t>(va_arg(args, int));
        break;
      case INET_PARAM_UINT:
        record.value = va_arg(args, unsigned int);
        break;
      case INET_PARAM_CHAR:
        record.value = static_cast<std::uint8_t>(va_arg(args, int));
        break;
      case INET_PARAM_UCHAR:
        record.value = static_cast<std::uint8_t>(va_arg(args, unsigned int));
        break;
      case INET_PARAM_SHORT:
        record.value = static_cast<std::uint16_t>(va_arg(args, int));
        break;
      case INET_PARAM_USHORT:
        record.value = static_cast<std::uint16_t>(va_arg(args, unsigned int));
        break;
      case INET_PARAM_STRING: {
        const auto* text = static_cast<const VINET_WCHAR*>(va_arg(args, const void*));
        if (!text) break;
        // Units and terminator; a string too long for a 32-bit size cannot be held.
        const std::size_t units = StringUnits(text) + 1;
        ok = units <= UINT32_MAX / 2 && SetData(record, text, 2 * units);
        break;
      }
      case INET_PARAM_BUFFER: {
        const void* bytes = va_arg(args, const void*);
        // The scan made sure an integer record comes first.
        ok = SetData(record, bytes, static_cast<std::uint32_t>(list[i - 1].value));
        break;
      }
    }
    if (!ok) {
      FreeRecordData(list, i);
      FreeBlock(list);
      return INET_ERR_NO_MEMORY;
    }
  }
  *countOut = static_cast<int32_t>(count);
  *listOut = list;
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetCopyParameters(VINET_PARAMETER** listOut, int32_t count,
                                                  const VINET_PARAMETER* source) {
  if (!listOut || count < 0 || (count > 0 && !source)) return INET_ERR_INVALID_PARAMETER;
  if (count == 0) {
    *listOut = nullptr;
    return INET_SUCCESS;
  }
  const auto n = static_cast<std::uint32_t>(count);
  if (n > UINT32_MAX / sizeof(VINET_PARAMETER)) return INET_ERR_NO_MEMORY;
  auto* list = static_cast<VINET_PARAMETER*>(
      AllocateBlock(static_cast<std::uint32_t>(n * sizeof(VINET_PARAMETER))));
  if (!list) return INET_ERR_NO_MEMORY;
  for (std::uint32_t i = 0; i < n; ++i) {
    list[i] = source[i];
    if (!CarriesData(source[i].type)) {
      list[i].size = 0;  // only strings and buffers carry data
      continue;
    }
    if (!SetData(list[i], reinterpret_cast<const void*>(source[i].value), source[i].size)) {
      FreeRecordData(list, i);
      FreeBlock(list);
      return INET_ERR_NO_MEMORY;
    }
  }
  *listOut = list;
  return INET_SUCCESS;
}

VINET_API void VINET_CALL V_InetFreeParameters(VINET_PARAMETER* list, int32_t count) {
  if (!list) return;
  if (count > 0) FreeRecordData(list, static_cast<std::uint32_t>(count));
  FreeBlock(list);
}

}  // extern "C"
