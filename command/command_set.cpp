// The remote-window command set: each wrapper packs its values with its code's fixed
// format, sends the packet and releases it whatever the send gives.
#include "vinet/command.h"

namespace {

// A packet built by the caller's V_InetCreatePacket result `made`, sent and released.
int32_t SendCommand(VINET_SOCKET socket, uint32_t code, uint32_t id, int32_t made,
                    VINET_PACKET packet) {
  // A failed creation leaves `packet` null and nothing allocated, so there is nothing to send or
  // free and the creation error becomes the wrapper's result.
  if (made != INET_SUCCESS) return made;
  const int32_t r = V_InetSendCmd(socket, code, id, packet);
  // The packet still belongs to this function after the send, failed or not; `r` is kept first so
  // that releasing cannot lose the send's result.
  V_InetFreePacket(packet);
  return r;
}

int32_t SendResponse(VINET_SOCKET socket, uint32_t code, uint32_t id, int32_t made,
                     VINET_PACKET packet, int32_t result) {
  // When creation fails no response goes out and `result` is not passed on: the caller has not
  // answered the command yet.
  if (made != INET_SUCCESS) return made;
  // `result` is an argument of the send, not a packet parameter: the receiver reads it from the
  // fixed words of a response body, ahead of the parameter records.
  const int32_t r = V_InetSendRsp(socket, code, id, packet, result);
  V_InetFreePacket(packet);
  return r;
}

// A response without parameters.
int32_t SendBareResponse(VINET_SOCKET socket, uint32_t code, uint32_t id, uint32_t extraSize,
                         const void* extra, int32_t result) {
  VINET_PACKET packet = nullptr;
  // A null format makes V_InetCreatePacket skip argument parsing, which leaves a count of 0 and a
  // null list; the packet can still carry an extra block.
  const int32_t made = V_InetCreatePacket(&packet, extraSize, extra, nullptr);
  return SendResponse(socket, code, id, made, packet, result);
}

// Strings and buffers travel through the argument list as untyped pointers.
const void* P(const void* pointer) { return pointer; }

}  // namespace

extern "C" {

VINET_API int32_t VINET_CALL V_InetSendLoadCmd(VINET_SOCKET socket, uint32_t commandId,
                                               const VINET_WCHAR* string1, int32_t int1,
                                               int32_t int2, uint32_t uint1) {
  VINET_PACKET packet = nullptr;
  // The format is the only type information the variadic call has, so each specifier must match
  // its argument in order and width: %s takes the pointer, %d an int32_t, and %ud, read as one
  // unit, a uint32_t.
  const int32_t made = V_InetCreatePacket(&packet, 0, nullptr, "%s%d%d%ud", P(string1), int1, int2, uint1);
  return SendCommand(socket, INET_CMD_LOAD, commandId, made, packet);
}

VINET_API int32_t VINET_CALL V_InetSendSaveCmd(VINET_SOCKET socket, uint32_t commandId,
                                               const VINET_WCHAR* string1, uint32_t uint1,
                                               int32_t int1, int32_t int2, int32_t int3,
                                               uint32_t uint2) {
  VINET_PACKET packet = nullptr;
  // Reordering values here changes the position at which the peer finds them, since a record
  // carries a type but no name.
  const int32_t made = V_InetCreatePacket(&packet, 0, nullptr, "%s%ud%d%d%d%ud", P(string1), uint1,
                                          int1, int2, int3, uint2);
  return SendCommand(socket, INET_CMD_SAVE, commandId, made, packet);
}

VINET_API int32_t VINET_CALL V_InetSendCreateWinCmd(VINET_SOCKET socket, uint32_t commandId,
                                                    const VINET_WCHAR* string1,
                                                    const VINET_WCHAR* string2, uint32_t uint1,
                                                    int32_t int1, int32_t int2, int32_t int3,
                                                    int32_t int4, uint32_t uint2) {
  VINET_PACKET packet = nullptr;
  // The two strings come first and in this order: a receiver binds string data one after another
  // in record order, so swapping them would swap the texts without any error.
  const int32_t made = V_InetCreatePacket(&packet, 0, nullptr, "%s%s%ud%d%d%d%d%ud", P(string1),
                                          P(string2), uint1, int1, int2, int3, int4, uint2);
  return SendCommand(socket, INET_CMD_CREATE_WIN, commandId, made, packet);
}

VINET_API int32_t VINET_CALL V_InetSendSizeWinCmd(VINET_SOCKET socket, uint32_t commandId,
                                                  uint32_t uint1, int32_t int1, int32_t int2,
                                                  int32_t int3, int32_t int4) {
  VINET_PACKET packet = nullptr;
  // With no string or buffer among the values, the records hold them directly and the body needs
  // no data behind the records.
  const int32_t made =
      V_InetCreatePacket(&packet, 0, nullptr, "%ud%d%d%d%d", uint1, int1, int2, int3, int4);
  return SendCommand(socket, INET_CMD_SIZE_WIN, commandId, made, packet);
}

VINET_API int32_t VINET_CALL V_InetSendCloseWinCmd(VINET_SOCKET socket, uint32_t commandId,
                                                   uint32_t uint1) {
  VINET_PACKET packet = nullptr;
  // V_InetSendFreeBitmapCmd uses the same one-value format; the command code alone tells the
  // receiver which of the two it has.
  const int32_t made = V_InetCreatePacket(&packet, 0, nullptr, "%ud", uint1);
  return SendCommand(socket, INET_CMD_CLOSE_WIN, commandId, made, packet);
}

VINET_API int32_t VINET_CALL V_InetSendShowWinCmd(VINET_SOCKET socket, uint32_t commandId,
                                                  uint32_t uint1, int32_t int1) {
  VINET_PACKET packet = nullptr;
  const int32_t made = V_InetCreatePacket(&packet, 0, nullptr, "%ud%d", uint1, int1);
  return SendCommand(socket, INET_CMD_SHOW_WIN, commandId, made, packet);
}

VINET_API int32_t VINET_CALL V_InetSendSetRectCmd(VINET_SOCKET socket, uint32_t commandId,
                                                  uint32_t uint1, int32_t int1, int32_t int2,
                                                  int32_t int3, int32_t int4, int32_t int5) {
  VINET_PACKET packet = nullptr;
  // One signed value more than V_InetSendSizeWinCmd, added at the end: %ud, then five %d for int1
  // to int5.
  const int32_t made = V_InetCreatePacket(&packet, 0, nullptr, "%ud%d%d%d%d%d", uint1, int1, int2,
                                          int3, int4, int5);
  return SendCommand(socket, INET_CMD_SET_RECT, commandId, made, packet);
}

VINET_API int32_t VINET_CALL V_InetSendAttachBitmapCmd(VINET_SOCKET socket, uint32_t commandId,
                                                       uint32_t uint1, uint32_t uint2) {
  VINET_PACKET packet = nullptr;
  // Both values are unsigned, so the format cannot reveal a swap; only the argument order keeps
  // uint1 in the first position.
  const int32_t made = V_InetCreatePacket(&packet, 0, nullptr, "%ud%ud", uint1, uint2);
  return SendCommand(socket, INET_CMD_ATTACH_BITMAP, commandId, made, packet);
}

VINET_API int32_t VINET_CALL V_InetSendFreeBitmapCmd(VINET_SOCKET socket, uint32_t commandId,
                                                     uint32_t uint1) {
  VINET_PACKET packet = nullptr;
  const int32_t made = V_InetCreatePacket(&packet, 0, nullptr, "%ud", uint1);
  return SendCommand(socket, INET_CMD_FREE_BITMAP, commandId, made, packet);
}

VINET_API int32_t VINET_CALL V_InetSendGetMagGlassDataCmd(VINET_SOCKET socket,
                                                          uint32_t commandId, uint32_t uint1,
                                                          uint32_t byteCount, const void* bytes,
                                                          int32_t int1, int32_t int2) {
  VINET_PACKET packet = nullptr;
  // byteCount goes directly before bytes because %bs is given only a pointer, which says nothing
  // of its length. For a buffer of 256 bytes the arguments run uint1, 256, pointer, int1, int2.
  const int32_t made = V_InetCreatePacket(&packet, 0, nullptr, "%ud%ud%bs%d%d", uint1, byteCount,
                                          P(bytes), int1, int2);
  return SendCommand(socket, INET_CMD_GET_MAG_GLASS_DATA, commandId, made, packet);
}

VINET_API int32_t VINET_CALL V_InetSendLoadRsp(VINET_SOCKET socket, uint32_t commandId,
                                               uint32_t uint1, uint32_t extraSize,
                                               const void* extra, int32_t result) {
  VINET_PACKET packet = nullptr;
  // One parameter goes back besides `result`. The extra block is copied into the packet at this
  // point, so the caller's buffer is not used after creation.
  const int32_t made = V_InetCreatePacket(&packet, extraSize, extra, "%ud", uint1);
  return SendResponse(socket, INET_CMD_LOAD, commandId, made, packet, result);
}

VINET_API int32_t VINET_CALL V_InetSendSaveRsp(VINET_SOCKET socket, uint32_t commandId,
                                               uint32_t extraSize, const void* extra,
                                               int32_t result) {
  // Without parameters the extra block is the only payload; if `extra` is null or its size is 0,
  // the packet carries none.
  return SendBareResponse(socket, INET_CMD_SAVE, commandId, extraSize, extra, result);
}

VINET_API int32_t VINET_CALL V_InetSendCreateWinRsp(VINET_SOCKET socket, uint32_t commandId,
                                                    uint32_t uint1, uint32_t extraSize,
                                                    const void* extra, int32_t result) {
  VINET_PACKET packet = nullptr;
  // The format equals that of V_InetSendLoadRsp; the code, the same one the create command is sent
  // with, tells the two responses apart.
  const int32_t made = V_InetCreatePacket(&packet, extraSize, extra, "%ud", uint1);
  return SendResponse(socket, INET_CMD_CREATE_WIN, commandId, made, packet, result);
}

VINET_API int32_t VINET_CALL V_InetSendSizeWinRsp(VINET_SOCKET socket, uint32_t commandId,
                                                  uint32_t extraSize, const void* extra,
                                                  int32_t result) {
  return SendBareResponse(socket, INET_CMD_SIZE_WIN, commandId, extraSize, extra, result);
}

VINET_API int32_t VINET_CALL V_InetSendCloseWinRsp(VINET_SOCKET socket, uint32_t commandId,
                                                   uint32_t extraSize, const void* extra,
                                                   int32_t result) {
  // Two outcomes are kept apart here: `result` reports to the peer on the command, while the
  // return value tells the caller whether the response was built and sent.
  return SendBareResponse(socket, INET_CMD_CLOSE_WIN, commandId, extraSize, extra, result);
}

VINET_API int32_t VINET_CALL V_InetSendShowWinRsp(VINET_SOCKET socket, uint32_t commandId,
                                                  uint32_t extraSize, const void* extra,
                                                  int32_t result) {
  return SendBareResponse(socket, INET_CMD_SHOW_WIN, commandId, extraSize, extra, result);
}

VINET_API int32_t VINET_CALL V_InetSendSetRectRsp(VINET_SOCKET socket, uint32_t commandId,
                                                  uint32_t extraSize, const void* extra,
                                                  int32_t result) {
  return SendBareResponse(socket, INET_CMD_SET_RECT, commandId, extraSize, extra, result);
}

VINET_API int32_t VINET_CALL V_InetSendAttachBitmapRsp(VINET_SOCKET socket, uint32_t commandId,
                                                       uint32_t extraSize, const void* extra,
                                                       int32_t result) {
  // A receiver sees a parameter count of 0 and no records, and looks for the extra block right
  // behind the fixed words.
  return SendBareResponse(socket, INET_CMD_ATTACH_BITMAP, commandId, extraSize, extra, result);
}

VINET_API int32_t VINET_CALL V_InetSendFreeBitmapRsp(VINET_SOCKET socket, uint32_t commandId,
                                                     uint32_t extraSize, const void* extra,
                                                     int32_t result) {
  // INET_ERR_NO_MEMORY can come back although no parameters are packed, since the packet record
  // and the copy of the extra block are allocations too.
  return SendBareResponse(socket, INET_CMD_FREE_BITMAP, commandId, extraSize, extra, result);
}

VINET_API int32_t VINET_CALL V_InetSendGetMagGlassDataRsp(VINET_SOCKET socket,
                                                          uint32_t commandId,
                                                          uint32_t byteCount1,
                                                          const void* bytes1,
                                                          uint32_t byteCount2,
                                                          const void* bytes2, int32_t int1,
                                                          int32_t int2, uint32_t extraSize,
                                                          const void* extra, int32_t result) {
  VINET_PACKET packet = nullptr;
  // Each count stands right before its own buffer, so a pair must move together. The receiver
  // binds the first buffer's data, then the second's, then the extra block: with 256 and 64 bytes
  // they start 0, 256 and 320 bytes behind the records.
  const int32_t made = V_InetCreatePacket(&packet, extraSize, extra, "%ud%bs%ud%bs%d%d",
                                          byteCount1, P(bytes1), byteCount2, P(bytes2), int1, int2);
  return SendResponse(socket, INET_CMD_GET_MAG_GLASS_DATA, commandId, made, packet, result);
}

}  // extern "C"
