// Packets (see packets.h): creation from a format or from a list the caller holds,
// reading, release. A creator that fails leaves nothing allocated and does not write
// its out-parameter.
#include "command/packets.h"

#include <cstring>

#include "command/allocation.h"
#include "platform/platform.h"

namespace vinet::command {
namespace {

// Wraps `list` (taken over: released on failure) and a copy of the extra block into a
// new packet.
std::int32_t MakePacket(VINET_PACKET* packetOut, std::uint32_t extraSize, const void* extra,
                        std::int32_t count, VINET_PARAMETER* list) {
  // The list already belongs to this function, so each failure below must release it before
  // returning; the creators do not.
  auto* record = static_cast<VINET_PACKET_RECORD*>(AllocateGlobal(sizeof(VINET_PACKET_RECORD)));
  if (!record) {
    V_InetFreeParameters(list, count);
    return INET_ERR_NO_MEMORY;
  }
  record->parameterCount = count;
  record->parameters = list;
  // Cleared first so that size and pointer agree: given a size but no pointer, or a pointer and
  // size 0, the packet ends up with 0 and null.
  record->extraSize = 0;
  record->extra = nullptr;
  if (extra && extraSize != 0) {
    void* copy = AllocateBlock(extraSize);
    if (!copy) {
      V_InetFreeParameters(list, count);
      // The record is still locked from AllocateGlobal, as FreeGlobal expects.
      FreeGlobal(record);
      return INET_ERR_NO_MEMORY;
    }
    std::memcpy(copy, extra, extraSize);
    record->extraSize = extraSize;
    record->extra = copy;
  }
  // AllocateGlobal locked the block once, and this undoes it. `record` must not be used
  // afterwards, and the handle is handed out only now that no step can fail.
  plat::HGLOBAL handle = plat::GlobalHandle(record);
  plat::GlobalUnlock(handle);
  *packetOut = handle;
  return INET_SUCCESS;
}

}  // namespace

bool ReadPacket(VINET_PACKET packet, VINET_PACKET_RECORD* record) {
  // The pointers copied out still belong to the packet and are good only until V_InetFreePacket.
  return plat::GlobalRead(packet, record, sizeof *record) != plat::FALSE;
}

}  // namespace vinet::command

using namespace vinet::command;

extern "C" {

VINET_API int32_t VINET_CALL V_InetCreatePacket(VINET_PACKET* packetOut, uint32_t extraSize,
                                                const void* extra, const char* format, ...) {
  if (!packetOut) return INET_ERR_INVALID_PARAMETER;
  int32_t count = 0;
  VINET_PARAMETER* list = nullptr;
  if (format && format[0] != '\0') {
    va_list args;
    va_start(args, format);
    const int32_t r = V_InetGetParameters(&count, &list, format, args);
    // Ended before `r` is looked at, so the failure return passes through it too.
    va_end(args);
    if (r != INET_SUCCESS) return r;
  }
  return MakePacket(packetOut, extraSize, extra, count, list);
}

VINET_API int32_t VINET_CALL V_InetCreatePacketFromParams(VINET_PACKET* packetOut,
                                                          uint32_t extraSize, const void* extra,
                                                          int32_t count,
                                                          const VINET_PARAMETER* source) {
  if (!packetOut) return INET_ERR_INVALID_PARAMETER;
  VINET_PARAMETER* list = nullptr;
  const int32_t r = V_InetCopyParameters(&list, count, source);
  if (r != INET_SUCCESS) return r;
  return MakePacket(packetOut, extraSize, extra, count, list);
}

VINET_API void VINET_CALL V_InetFreePacket(VINET_PACKET packet) {
  // Locking gives the address and also takes the lock that FreeGlobal undoes at the end; a handle
  // that cannot be locked is ignored.
  auto* record = static_cast<VINET_PACKET_RECORD*>(vinet::plat::GlobalLock(packet));
  if (!record) return;
  // The list and the extra block go before the record, which holds the pointers to them.
  V_InetFreeParameters(record->parameters, record->parameterCount);
  FreeBlock(record->extra);
  FreeGlobal(record);
}

}  // extern "C"
