// The receive engine: turns a connection's byte stream into frames. One pass per read
// notification reads what is waiting into the receive buffer and parses as far as the
// bytes held allow, delivering each complete frame and raising the start, progress and
// failure events. Unframed bytes go to the application as INET_EVENT_USER1.
//
// Runs only on the dispatch thread, in the outermost dispatch of its Connection, so the
// receive fields need no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/registry.h"

namespace vinet {

// Parser states kept in Connection::recvState.
enum : std::int32_t {
  RECV_SEEK_HEADER = 0,
  RECV_TAG_FOUND = 1,
  RECV_READ_LENGTH = 2,
  RECV_READ_BODY = 3,
  RECV_COMPLETE = 4,
  RECV_REFUSED = 5,  // a frame larger than the Connection takes: the rest is dropped
};

// Reads and handles what has arrived on the Connection: FIONREAD, then (autoProcess
// on) one recv of exactly that count, then ParseReceived. Called only by the dispatch,
// in the outermost activation of that Connection, with the read notification's status.
void ReceiveEngine(Connection& connection, std::int32_t status);

// Makes room for `more` bytes behind the held ones. The buffer grows geometrically so
// a large body arriving in many passes costs linear time. False when memory runs out
// (the buffer stays as it was).
bool ReserveReceiveSpace(Connection& connection, std::uint32_t more);

// Parses the held bytes, of which the last `fresh` arrived in this pass.
void ParseReceived(Connection& connection, std::int32_t fresh, std::int32_t status);

// The first position of the NUL-terminated `tag` inside the `size` bytes at `range`;
// -1 when there is none or size is 0 or less. An empty tag matches at 0.
std::ptrdiff_t FindTag(const std::uint8_t* range, std::ptrdiff_t size, const char* tag);

}  // namespace vinet
