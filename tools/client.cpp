// The sending side (see client.h). Each operation starts something, then runs the event
// loop until the library reports the outcome; its callbacks only record what happened.
#include "client.h"

#include <algorithm>
#include <cstring>

#include "loop.h"
#include "progress.h"

namespace vinet::tool {
namespace {

// The 58 bytes a server sends first: its name in UTF-16LE with the 0 unit.
const char kGreetingText[] = "VORN Laboratories Server 1.0";

// The end test comes after both pushes, so the terminating 0 unit is included: 28 characters and
// the terminator make 29 units, or 58 bytes.
std::string GreetingBytes() {
  std::string bytes;
  for (const char* p = kGreetingText;; ++p) {
    bytes.push_back(*p);
    bytes.push_back('\0');
    if (!*p) break;
  }
  return bytes;
}

// Larger transfers get a progress bar.
constexpr std::uint64_t kProgressFrom = 1 << 20;

}  // namespace

Client::Client(Log& log) : log_(log) {}

Client::~Client() {
  // The library holds `this` as the callbacks' user data, so an open connection must not outlive
  // the object. closed_ prevents a second close of a socket that has already ended.
  if (socket_ != VINET_INVALID_SOCKET && !closed_) V_InetClose(socket_, 0);
}

// Keeps the text for the caller and makes sure a failure path cannot return INET_SUCCESS: that
// value is turned into INET_FAILURE.
std::int32_t Client::Fail(std::int32_t result, const std::string& text) {
  error_ = text;
  return result == INET_SUCCESS ? INET_FAILURE : result;
}

// Prefers the wording in timeoutText_; without it, a timeout of 5000 reads "within 5000 ms".
std::string Client::Within(int timeoutMs) const {
  return "within " + (timeoutText_.empty() ? std::to_string(timeoutMs) + " ms" : timeoutText_);
}

std::int32_t Client::Connect(const std::string& host, std::uint16_t port, int timeoutMs) {
  peer_ = host + ":" + std::to_string(port);
  const std::string what = "cannot connect to " + peer_ + ": ";
  const std::int32_t r = V_InetConnect(host.c_str(), port, &socket_, &OnEvent, this);
  if (r != INET_SUCCESS) {
    // Resetting the handle keeps the destructor and Close away from it.
    socket_ = VINET_INVALID_SOCKET;  // closed by the library already
    return Fail(r, what + ResultText(r));
  }
  V_InetSetResponseCallback(socket_, &OnResponse, this);
  // Either event ends the wait; whether the connection stands is then decided by connectStatus_.
  const Wait w = RunUntil([&] { return connected_ || closed_; }, timeoutMs);
  if (w != Wait::kDone || connectStatus_ != INET_SUCCESS) {
    // A failed connect leaves the connection registered; it is ours to close.
    V_InetClose(socket_, 0);
    // Marks the socket as finished, so neither Close nor the destructor closes it again.
    closed_ = true;
    // Timeout and interruption are looked at first, because without a CONNECT event connectStatus_
    // holds no outcome to report.
    if (w == Wait::kTimedOut)
      return Fail(INET_ERR_TIMED_OUT, what + "no answer " + Within(timeoutMs));
    if (w == Wait::kStopped) return Fail(INET_FAILURE, what + "interrupted");
    return Fail(connectStatus_, what + ResultText(connectStatus_));
  }
  return INET_SUCCESS;
}

void VINET_CALL Client::OnEvent(VINET_SOCKET, std::int32_t event, std::int32_t status, void* data,
                                std::int32_t value, void* userData) {
  static_cast<Client*>(userData)->Event(event, status, data, value);
}

void Client::Event(std::int32_t event, std::int32_t status, void* data, std::int32_t value) {
  switch (event) {
    case INET_EVENT_CONNECT:
      // Means that the outcome has arrived, not that it is good: a failed connect sets it too, and
      // the status tells them apart.
      connected_ = true;
      connectStatus_ = status;
      if (status == INET_SUCCESS) log_.Line("client", "CONNECT  connected to %s", peer_.c_str());
      return;
    case INET_EVENT_CLOSE:
      closed_ = true;
      closeStatus_ = status;
      return;
    case INET_EVENT_DATA_SENT:
      ++sentEvents_;
      log_.Detail("client", "DATA_SENT  a frame or raw run of %d bytes has gone out", value);
      return;
    case INET_EVENT_DATA_QUEUED:
      // The sender's event tells how much of the body it queued; the flush's (-1) that
      // the socket was full again, or that sending failed.
      if (value >= 0) queuedAtOnce_ = value;
      else if (status != INET_SUCCESS) flushError_ = status;
      else ++flushWaits_;
      log_.Detail("client", "DATA_QUEUED  %d (%s)", value, ResultText(status).c_str());
      return;
    case INET_EVENT_RECEIVE_START:
    case INET_EVENT_RECEIVE_PROGRESS:
      log_.Detail("client", "%s  %d", EventName(event).c_str(), value);
      return;
    // The one event that leaves the switch without returning; its bytes are handled below.
    case INET_EVENT_USER1:
      break;
    default:
      log_.Line("client", "%s  status %d, %d bytes", EventName(event).c_str(), status, value);
      return;
  }
  // Unframed bytes (frames of type 1 are not expected from a server).
  if (data && value > 0) unframed_.append(static_cast<const char*>(data), static_cast<std::size_t>(value));
  static const std::string greeting = GreetingBytes();
  if (!greeted_) {
    // Compares as much as both sides have, since the greeting may arrive in pieces. With 20 of 58
    // bytes in and matching, the function returns and waits. On a mismatch the bytes are logged as
    // ordinary unframed data and greeted_ stays false.
    const std::size_t n = std::min(unframed_.size(), greeting.size());
    if (unframed_.compare(0, n, greeting, 0, n) == 0) {
      if (n < greeting.size()) return;  // the rest is on its way
      greeted_ = true;
      // Takes off the greeting alone: if 70 bytes came together, the other 12 stay and are logged
      // below.
      unframed_.erase(0, greeting.size());
      log_.Line("client", "USER1  %zu unframed bytes: the server's greeting \"%s\"", greeting.size(),
                kGreetingText);
    }
  }
  if (!unframed_.empty()) {
    log_.Line("client", "USER1  %zu unframed bytes", unframed_.size());
    unframed_.clear();
  }
}

void VINET_CALL Client::OnResponse(VINET_SOCKET, std::int32_t code, std::int32_t id, std::int32_t status,
                                   std::int32_t result, std::int32_t count, const void* parameters,
                                   std::uint32_t, void*, void* userData) {
  auto* self = static_cast<Client*>(userData);
  // Accepts one answer, to the latest command. A second response with the same id, or one to an
  // earlier command that timed out before a new one was issued, is logged and dropped.
  if (static_cast<std::uint32_t>(id) != self->commandId_ || self->responseArrived_) {
    self->log_.Line("client", "RESPONSE  #%d (code %d) answers no command waiting", id, code);
    return;
  }
  self->response_.status = status;
  self->response_.result = result;
  self->response_.values = ReadParameters(count, parameters);
  // The flag Command waits on, set once response_ is complete.
  self->responseArrived_ = true;
}

// Turns the outcome of a library send into one result. `total` is the size of the whole transfer
// and `atOnce` the part that left during the call. INET_ERR_WOULD_BLOCK is no failure: the rest is
// queued, and the event loop has to run until it has gone.
std::int32_t Client::FinishSend(std::int32_t sent, const std::string& what, std::uint64_t total,
                                std::uint32_t atOnce, int timeoutMs) {
  // Called right after the send: the counters were reset before it.
  if (sent != INET_SUCCESS && sent != INET_ERR_WOULD_BLOCK)
    return Fail(sent, "cannot send " + what + ": " + ResultText(sent));
  const double start = log_.ElapsedMs();
  // DATA_SENT can arrive inside the send call itself; then there is nothing to wait for.
  if (sentEvents_ > 0) {
    log_.Line("client", "DATA_SENT  %s, %s: went out at once", what.c_str(), Size(total).c_str());
    return INET_SUCCESS;
  }
  log_.Line("client", "DATA_QUEUED  %s, %s: %s went out at once, %s queued", what.c_str(),
            Size(total).c_str(), Size(atOnce).c_str(),
            Size(queuedAtOnce_ >= 0 ? static_cast<std::uint64_t>(queuedAtOnce_) : total - atOnce).c_str());
  ProgressBar bar("sending", total, progressBar_ && total >= kProgressFrom);
  bar.Update(atOnce);
  // Progress is whatever is no longer queued: of 3,000,000 bytes with 1,000,000 in the queue, the
  // bar shows 2,000,000. A negative queue size counts as 0.
  auto tick = [&] {
    std::int32_t queued = 0;
    V_InetGetQueueSize(socket_, &queued);
    bar.Update(total - static_cast<std::uint64_t>(queued > 0 ? queued : 0));
  };
  // Ends on completion, on a close or on a failed flush, so that a broken connection does not use
  // up the whole timeout.
  const Wait w = RunUntil([&] { return sentEvents_ > 0 || closed_ || flushError_ != INET_SUCCESS; },
                          timeoutMs, tick);
  bar.Finish();
  // Comes before the test for a close, so when both have happened the error of the flush, the more
  // exact cause, is reported.
  if (flushError_ != INET_SUCCESS)
    return Fail(flushError_, "cannot send " + what + ": " + ResultText(flushError_));
  if (closed_) return Fail(INET_ERR_NOT_CONNECTED, "cannot send " + what + ": the server closed the connection");
  if (w == Wait::kTimedOut)
    return Fail(INET_ERR_TIMED_OUT, "cannot send " + what + ": not gone out " + Within(timeoutMs));
  if (w == Wait::kStopped) return Fail(INET_FAILURE, "interrupted while sending " + what);
  const std::string refills =
      flushWaits_ > 0 ? "; the socket filled up " + std::to_string(flushWaits_) + " more times" : "";
  log_.Line("client", "DATA_SENT  %s has gone out from the queue in %.1f ms%s", what.c_str(),
            log_.ElapsedMs() - start, refills.c_str());
  return INET_SUCCESS;
}

// Must run before the library's send function, not after it: events raised during that call
// already count, and a later reset would lose them.
void Client::BeginSend() {
  sentEvents_ = 0;
  // -1 stands for no report of a queued amount; FinishSend then uses total minus atOnce instead.
  queuedAtOnce_ = -1;
  flushWaits_ = 0;
  flushError_ = INET_SUCCESS;
}

std::int32_t Client::SendBitmap(const VINET_BITMAP& bitmap, const std::string& what, int timeoutMs,
                               std::int32_t format, std::int32_t param) {
  BeginSend();
  std::uint32_t size = 0;
  const std::int32_t r = V_InetSendBitmap(socket_, &bitmap, format, param, 0, &size);
  std::int32_t queued = 0;
  V_InetGetQueueSize(socket_, &queued);
  // The send gives just the body's size, so the part already gone is derived from the queue: with
  // size 500,000 and 120,000 queued, 380,000 went out at once.
  const std::uint32_t atOnce = size - static_cast<std::uint32_t>(queued > 0 ? queued : 0);
  return FinishSend(r, what, size, atOnce, timeoutMs);
}

std::int32_t Client::SendData(const void* data, std::uint32_t size, std::int32_t type,
                              const std::string& what, int timeoutMs) {
  BeginSend();
  // An empty file's bytes have no address, and the library refuses a null pointer.
  static const std::uint8_t kEmpty = 0;
  // Goes in as the full size; what the call leaves in it is passed on as the part that went out at
  // once.
  std::uint32_t length = size;
  const std::int32_t r = V_InetSendData(socket_, data ? data : &kEmpty, &length, type);
  return FinishSend(r, what, size, length, timeoutMs);
}

std::int32_t Client::SendRaw(const void* data, std::uint32_t size, int timeoutMs) {
  BeginSend();
  std::uint32_t length = size;
  const std::int32_t r = V_InetSendRawData(socket_, data, &length);
  return FinishSend(r, "raw bytes", size, length, timeoutMs);
}

std::int32_t Client::SendSound(const Tone& tone, int timeoutMs) {
  BeginSend();
  VINET_WAVEHDR header{};
  // The header's pointer is not const, hence the cast; the samples stay in `tone`, and no copy is
  // made here.
  header.lpData = const_cast<std::uint8_t*>(tone.samples.data());
  header.dwBufferLength = static_cast<std::uint32_t>(tone.samples.size());
  header.dwBytesRecorded = header.dwBufferLength;
  std::uint32_t body = 0;
  const std::int32_t r = V_InetSendSound(socket_, &tone.format, &header, &body);
  const std::string what = "sound, " + std::to_string(tone.format.nSamplesPerSec) + " Hz " +
                           std::to_string(tone.format.wBitsPerSample) + "-bit PCM";
  // The body size serves as both total and atOnce, so the amount logged as queued comes from the
  // DATA_QUEUED event, or is 0 without one.
  return FinishSend(r, what, body, body, timeoutMs);
}

std::int32_t Client::Command(const CommandInfo& info, const CommandArgs& args, int timeoutMs,
                             Response* response) {
  // A new id for each command, fixed before sending, because OnResponse compares incoming ids with
  // it. The flag is cleared at the same point so that an earlier answer cannot end this wait.
  const std::uint32_t id = ++commandId_;
  responseArrived_ = false;
  const std::string what = DescribeCommand(info, args);
  const double start = log_.ElapsedMs();
  const std::int32_t r = SendCommand(socket_, id, info, args);
  if (r != INET_SUCCESS && r != INET_ERR_WOULD_BLOCK)
    return Fail(r, "cannot send " + what + ": " + ResultText(r));
  const Wait w = RunUntil([&] { return responseArrived_ || closed_; }, timeoutMs);
  // Tests the flag rather than the result of the wait, so a response that arrived together with a
  // close still counts.
  if (!responseArrived_) {
    if (closed_) return Fail(INET_ERR_NOT_CONNECTED, "no response to " + what + ": the server closed the connection");
    if (w == Wait::kStopped) return Fail(INET_FAILURE, "interrupted while waiting for the response to " + what);
    return Fail(INET_ERR_TIMED_OUT, "no response to " + what + " " + Within(timeoutMs));
  }
  *response = response_;
  // A response that could not be read is logged as such, yet the function returns INET_SUCCESS:
  // the exchange took place, and the caller has to look at response->status.
  log_.Line("client", "RESPONSE  %s #%u -> %s (%.1f ms)", what.c_str(), id,
            response_.status == INET_SUCCESS
                ? DescribeResponse(info.code, response_.result, response_.values).c_str()
                : ("unreadable: " + ResultText(response_.status)).c_str(),
            log_.ElapsedMs() - start);
  return INET_SUCCESS;
}

std::int32_t Client::Close(int timeoutMs) {
  // With nothing open there is nothing to do, so calling this twice, or after a failed Connect, is
  // harmless.
  if (socket_ == VINET_INVALID_SOCKET || closed_) return INET_SUCCESS;
  const double start = log_.ElapsedMs();
  // Starts the graceful close; it is complete when the CLOSE event arrives, so the event loop must
  // go on running.
  V_InetClose(socket_, 1);
  const Wait w = RunUntil([&] { return closed_; }, timeoutMs);
  if (w != Wait::kDone) {
    // The graceful close did not finish, so the socket is dropped without waiting any further, and
    // closed_ keeps the destructor from closing it again.
    V_InetClose(socket_, 0);
    closed_ = true;
    return Fail(INET_ERR_TIMED_OUT, "the server did not close its side " + Within(timeoutMs));
  }
  // A CLOSE event alone does not mean a clean end; its status may carry an error, which is
  // returned to the caller.
  if (closeStatus_ != INET_SUCCESS)
    return Fail(closeStatus_, "the connection ended with an error: " + ResultText(closeStatus_));
  log_.Line("client", "CLOSE  graceful close done: the server closed its side (%.1f ms)",
            log_.ElapsedMs() - start);
  return INET_SUCCESS;
}

}  // namespace vinet::tool
