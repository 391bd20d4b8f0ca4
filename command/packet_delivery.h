// Delivery of received commands and responses: the body's parameter list is bound in
// place to its data, then handed to the Connection's CommandCallback or
// ResponseCallback, or as the body to its InetCallback when no packet callback is set.
//
// Address width. Where an address fits the body's 32-bit fields (32-bit builds), the
// records are bound in place and each reserved word receives the address it stands
// for. Where it does not, each such word receives the offset of its data from the start
// of the body, and a packet callback gets a native array of records that the
// Connection keeps (Connection::packetScratch) and reuses for later frames.
#pragma once

#include <cstdint>

#include "core/registry.h"
#include "vinet/command.h"

namespace vinet::command {

// The four packet words of a received body, as binding leaves them.
struct PacketWords {
  std::int32_t parameterCount;
  VINET_PARAMETER* parameters;  // none when the records do not fit the body
  std::uint32_t extraSize;
  std::uint8_t* extra;  // none after any failure
};

// Binds the list of the body at `body`: `list` is its four packet words, `data` the
// first byte behind its fixed words and `size` the body bytes from there on. Every
// string and buffer record gets the place of its data; the words at list + 4 and
// list + 12 get the place of the records and of the extra block, or 0. With `native`
// (room for the body's parameterCount records), it receives the records with their
// data addresses and becomes `parameters`; without it `parameters` is the records in
// the body where they can hold addresses, else none.
// 1, or INET_ERR_INVALID_DATA when the records, a record's data, or the extra block
// run past the body, or a string's data is not UTF-16 text with its terminator. The
// records before a failing one keep their places; the failing one and every string or
// buffer record after it get value 0 (the peer's word is no address).
std::int32_t BindParameterData(std::uint8_t* body, std::uint8_t* list, std::uint8_t* data,
                               std::uint32_t size, VINET_PARAMETER* native, PacketWords* out);

// Hands a complete frame of type INET_TYPE_COMMAND or INET_TYPE_RESPONSE (the
// Connection's recvType) to the application; the caller has made sure an InetCallback
// is set. `status` is 1 or the read notification's error.
void DeliverPacketFrame(Connection& connection, std::int32_t status, std::uint8_t* body,
                        std::int32_t length);

}  // namespace vinet::command
