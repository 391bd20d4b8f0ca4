// The twenty wrappers of the remote-window command set, each with what it must put on
// the wire and what the peer's callback must see: its code, its values in order, its
// extra block and result. Every call uses commandId 12.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "command_support.h"

namespace vinet::test {

// One row of the table. Rows are filled by position, so a field added or moved here shifts the
// meaning of every initialiser in WrapperCases().
struct WrapperCase {
  const char* name;
  // Makes the call on the socket the test hands in and passes on the wrapper's own return code.
  // That code is separate from the result field below, which is a value sent to the peer.
  std::function<std::int32_t(VINET_SOCKET)> send;
  // Tells a response from a command. The code cannot do so, because both directions share it:
  // INET_CMD_LOAD stands in the "load" row and in the "load response" row.
  bool response;
  std::uint32_t code;
  // Typed values in wire order. Integers are written as their 32 bits, so an argument of -1 is
  // expected as 0xFFFFFFFF and -5 as 0xFFFFFFFB.
  std::vector<Value> values;
  // The block a response carries besides its values; empty for the commands, which have no such
  // argument.
  std::string extra;
  // Signed, since a response may report a negative number, as the -3 of "create window response"
  // does. Command rows hold 0.
  std::int32_t result;
};

// The rows below pass 12 as a literal, so this constant and those calls have to change together.
constexpr std::uint32_t kWrapperId = 12;

// Builds a fresh vector on each call. A null path still takes its place among the values, as a
// string parameter holding 0, so the values after it keep their positions.
inline std::vector<WrapperCase> WrapperCases() {
  // Static storage matters for these four arrays: the lambdas name them without capturing, and
  // they run after this function has returned.
  static const char16_t kPath[] = u"C:\\img.bmp";
  static const char16_t kTitle[] = u"Title";
  // Has no terminating zero, so its length must be given wherever it is used; std::string(kTwo)
  // would read past the end.
  static const char kTwo[] = {'\x01', '\x02'};
  // The length argument, not the terminator, decides how much is sent: 4 gives "abcd", 3 gives
  // "abc", 1 gives "a", and 0 gives an empty block although the pointer is not null.
  static const char kFour[] = "abcd";
  // Buffers inside the values are preceded by their length. In "magnifier data response" the
  // arguments 4, kFour, 2, kTwo become 4, "abcd", 2 and the two bytes, then come -1 and 8; the
  // closing 1, "!", 1 are the extra block's length, the block and the result.
  return {
      {"load", [](VINET_SOCKET s) { return V_InetSendLoadCmd(s, 12, Api(kPath), -1, 2, 3); }, false, INET_CMD_LOAD,
       {Text(kPath), Int(INET_PARAM_INT, 0xFFFFFFFF), Int(INET_PARAM_INT, 2), Int(INET_PARAM_UINT, 3)}, "", 0},
      {"load, no path", [](VINET_SOCKET s) { return V_InetSendLoadCmd(s, 12, nullptr, 1, 2, 3); }, false, INET_CMD_LOAD,
       {Int(INET_PARAM_STRING, 0), Int(INET_PARAM_INT, 1), Int(INET_PARAM_INT, 2), Int(INET_PARAM_UINT, 3)}, "", 0},
      {"save", [](VINET_SOCKET s) { return V_InetSendSaveCmd(s, 12, Api(kPath), 1, 2, 3, 4, 5); }, false, INET_CMD_SAVE,
       {Text(kPath), Int(INET_PARAM_UINT, 1), Int(INET_PARAM_INT, 2), Int(INET_PARAM_INT, 3),
        Int(INET_PARAM_INT, 4), Int(INET_PARAM_UINT, 5)}, "", 0},
      {"create window", [](VINET_SOCKET s) { return V_InetSendCreateWinCmd(s, 12, Api(kTitle), Api(kPath), 1, 2, 3, 4, 5, 6); },
       false, INET_CMD_CREATE_WIN,
       {Text(kTitle), Text(kPath), Int(INET_PARAM_UINT, 1), Int(INET_PARAM_INT, 2), Int(INET_PARAM_INT, 3),
        Int(INET_PARAM_INT, 4), Int(INET_PARAM_INT, 5), Int(INET_PARAM_UINT, 6)}, "", 0},
      {"size window", [](VINET_SOCKET s) { return V_InetSendSizeWinCmd(s, 12, 1, 2, 3, 4, 5); }, false, INET_CMD_SIZE_WIN,
       {Int(INET_PARAM_UINT, 1), Int(INET_PARAM_INT, 2), Int(INET_PARAM_INT, 3), Int(INET_PARAM_INT, 4),
        Int(INET_PARAM_INT, 5)}, "", 0},
      {"close window", [](VINET_SOCKET s) { return V_InetSendCloseWinCmd(s, 12, 34); }, false, INET_CMD_CLOSE_WIN,
       {Int(INET_PARAM_UINT, 34)}, "", 0},
      {"show window", [](VINET_SOCKET s) { return V_InetSendShowWinCmd(s, 12, 1, -5); }, false, INET_CMD_SHOW_WIN,
       {Int(INET_PARAM_UINT, 1), Int(INET_PARAM_INT, 0xFFFFFFFB)}, "", 0},
      {"set rectangle", [](VINET_SOCKET s) { return V_InetSendSetRectCmd(s, 12, 1, 2, 3, 4, 5, 6); }, false, INET_CMD_SET_RECT,
       {Int(INET_PARAM_UINT, 1), Int(INET_PARAM_INT, 2), Int(INET_PARAM_INT, 3), Int(INET_PARAM_INT, 4),
        Int(INET_PARAM_INT, 5), Int(INET_PARAM_INT, 6)}, "", 0},
      {"attach bitmap", [](VINET_SOCKET s) { return V_InetSendAttachBitmapCmd(s, 12, 1, 2); }, false, INET_CMD_ATTACH_BITMAP,
       {Int(INET_PARAM_UINT, 1), Int(INET_PARAM_UINT, 2)}, "", 0},
      {"free bitmap", [](VINET_SOCKET s) { return V_InetSendFreeBitmapCmd(s, 12, 1); }, false, INET_CMD_FREE_BITMAP,
       {Int(INET_PARAM_UINT, 1)}, "", 0},
      {"magnifier data", [](VINET_SOCKET s) { return V_InetSendGetMagGlassDataCmd(s, 12, 7, 2, kTwo, 0, 15); }, false,
       INET_CMD_GET_MAG_GLASS_DATA,
       {Int(INET_PARAM_UINT, 7), Int(INET_PARAM_UINT, 2), Data(INET_PARAM_BUFFER, std::string(kTwo, 2)),
        Int(INET_PARAM_INT, 0), Int(INET_PARAM_INT, 15)}, "", 0},
      {"load response", [](VINET_SOCKET s) { return V_InetSendLoadRsp(s, 12, 99, 4, kFour, 1); }, true, INET_CMD_LOAD,
       {Int(INET_PARAM_UINT, 99)}, "abcd", 1},
      {"save response", [](VINET_SOCKET s) { return V_InetSendSaveRsp(s, 12, 0, nullptr, 1); }, true, INET_CMD_SAVE, {}, "", 1},
      {"create window response", [](VINET_SOCKET s) { return V_InetSendCreateWinRsp(s, 12, 77, 0, nullptr, -3); }, true,
       INET_CMD_CREATE_WIN, {Int(INET_PARAM_UINT, 77)}, "", -3},
      {"size window response", [](VINET_SOCKET s) { return V_InetSendSizeWinRsp(s, 12, 1, kFour, 2); }, true, INET_CMD_SIZE_WIN,
       {}, "a", 2},
      {"close window response", [](VINET_SOCKET s) { return V_InetSendCloseWinRsp(s, 12, 0, kFour, 3); }, true,
       INET_CMD_CLOSE_WIN, {}, "", 3},
      {"show window response", [](VINET_SOCKET s) { return V_InetSendShowWinRsp(s, 12, 2, kFour, 4); }, true, INET_CMD_SHOW_WIN,
       {}, "ab", 4},
      {"set rectangle response", [](VINET_SOCKET s) { return V_InetSendSetRectRsp(s, 12, 0, nullptr, 5); }, true,
       INET_CMD_SET_RECT, {}, "", 5},
      {"attach bitmap response", [](VINET_SOCKET s) { return V_InetSendAttachBitmapRsp(s, 12, 0, nullptr, 6); }, true,
       INET_CMD_ATTACH_BITMAP, {}, "", 6},
      {"free bitmap response", [](VINET_SOCKET s) { return V_InetSendFreeBitmapRsp(s, 12, 3, kFour, 7); }, true,
       INET_CMD_FREE_BITMAP, {}, "abc", 7},
      {"magnifier data response",
       [](VINET_SOCKET s) { return V_InetSendGetMagGlassDataRsp(s, 12, 4, kFour, 2, kTwo, -1, 8, 1, "!", 1); }, true,
       INET_CMD_GET_MAG_GLASS_DATA,
       {Int(INET_PARAM_UINT, 4), Data(INET_PARAM_BUFFER, "abcd"), Int(INET_PARAM_UINT, 2),
        Data(INET_PARAM_BUFFER, std::string(kTwo, 2)), Int(INET_PARAM_INT, 0xFFFFFFFF), Int(INET_PARAM_INT, 8)},
       "!", 1},
  };
}

}  // namespace vinet::test
