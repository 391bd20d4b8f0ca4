// Building frames and handing their runs to the socket.
//
// A frame is a header, one or more body runs and a footer. With nothing queued, all
// runs go to the socket in one gathered send, so a small frame costs one system call
// and never waits for a delayed acknowledgement; what the socket does not take is
// queued run by run with the same events as if each run had been sent on its own.
#pragma once

#include <cstdint>

#include "core/registry.h"
#include "transport/frame.h"

namespace vinet {

struct Run {
  const void* data;
  std::uint32_t length;
  std::uint32_t partFlags;
  std::uint32_t contextValue;
  std::uint32_t sent;  // out: bytes that went out at once
  // The locked global block the bytes lie in, if the queue may take it over rather than
  // copy what waits of the run (see RunCopy::takeOver).
  plat::HGLOBAL* takeOver;  // null when not given (braced initialisers leave it so)
};

// Sends `count` runs in order (the caller holds sendLock). Stops at the first run that
// fails, whose index goes to *failedRun (count when none failed). 1: all sent;
// INET_ERR_WOULD_BLOCK: the rest is queued; otherwise the failing run's result.
std::int32_t SendRuns(Connection& connection, Run* runs, std::uint32_t count,
                      std::uint32_t* failedRun);

// The longest frame SendFlatFrame takes.
constexpr std::uint32_t kFlatFrameLimit = 2048;

// What SendFlatFrame did.
enum class FlatSend {
  kWhole,     // the frame went out, with its event
  kNotTried,  // nothing: the Connection has ended or something waits; SendRuns its runs
  kPart,      // *sent bytes went out, the send ending with *error; SettleFrameRuns its runs
};
// The start of SendRuns for a frame of `type` with a body of `length` bytes that the
// caller has written whole into `flat`, at most kFlatFrameLimit bytes (the caller holds
// sendLock): with nothing waiting, `flat` goes to the socket as one buffer, which costs
// less than gathering the frame's runs. The runs are needed only when it does not go
// out whole (they then have the events and results SendRuns would give them).
FlatSend SendFlatFrame(Connection& connection, std::int32_t type, const char* flat,
                       std::uint32_t length, std::uint64_t* sent, int* error);
// SendRuns's end for a frame's runs of which SendFlatFrame sent `sent` bytes (kPart).
std::int32_t SettleFrameRuns(Connection& connection, Run* runs, std::uint32_t count,
                             std::uint64_t sent, int error, std::uint32_t* failedRun);

// The 35 header bytes of a frame of `type` (0 to 8) with a body of `length` bytes.
void BuildHeader(std::int32_t type, std::uint32_t length, char out[kHeaderSize]);

// Sends a frame whose body is the given runs, under sendLock. *bodySent
// receives the body bytes that went out at once. Bodies of 2^31 bytes or more cannot
// be announced and are refused with INET_ERR_INVALID_PARAMETER. Queued counts as sent:
// 1, or the result of the run that failed. *headerSent (if given) tells whether the
// header went out or was queued.
std::int32_t SendFrame(Connection& connection, std::int32_t type, const Run* body,
                       std::uint32_t bodyRuns, std::uint32_t* bodySent, bool* headerSent);

// The largest body SendSmallFrame takes: the frame is copied into one buffer on the
// stack and goes to the socket in one piece.
constexpr std::uint32_t kSmallFrameBody = 2048 - kFrameOverhead;

// SendFrame of one body run of *length bytes (at most kSmallFrameBody) of a valid type,
// taking sendLock; *length receives the body bytes that went out at once.
std::int32_t SendSmallFrame(Connection& connection, std::int32_t type, const void* data,
                            std::uint32_t* length);

}  // namespace vinet
