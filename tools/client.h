// The sending side shared by `vinet send` and `vinet demo`: connects, recognises the
// server's greeting, sends one thing at a time and waits until it has gone out (or, for
// a command, until its response is back), and closes gracefully. Every call runs the
// event loop itself; nothing else needs to pump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log.h"
#include "media.h"
#include "remote.h"
#include "vinet.h"

namespace vinet::tool {

struct Response {
  std::int32_t status = 0;  // of the received parameter list
  std::int32_t result = 0;  // the server's result word
  std::vector<Value> values;
};

class Client {
 public:
  explicit Client(Log& log);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Each call below returns INET_SUCCESS, or a result code with `error()` saying what
  // failed in a phrase ("cannot connect to 127.0.0.1:9: the connection was refused").
  std::int32_t Connect(const std::string& host, std::uint16_t port, int timeoutMs);
  // Encodes the bitmap as an image file of `format` (a VINET_FILE_ code; `param` is the
  // JPEG quality or PNG level, 0 for the default) and sends it.
  std::int32_t SendBitmap(const VINET_BITMAP& bitmap, const std::string& what, int timeoutMs,
                          std::int32_t format = VINET_FILE_BMP, std::int32_t param = 0);
  std::int32_t SendData(const void* data, std::uint32_t size, std::int32_t type,
                        const std::string& what, int timeoutMs);
  std::int32_t SendRaw(const void* data, std::uint32_t size, int timeoutMs);
  std::int32_t SendSound(const Tone& tone, int timeoutMs);
  std::int32_t Command(const CommandInfo& info, const CommandArgs& args, int timeoutMs,
                       Response* response);
  // Shuts our side down once everything is out; waits for the server to close its side.
  std::int32_t Close(int timeoutMs);

  const std::string& error() const { return error_; }
  bool greeted() const { return greeted_; }
  VINET_SOCKET socket() const { return socket_; }
  // Draw a progress bar on stderr for large transfers.
  void ShowProgressBar(bool show) { progressBar_ = show; }
  // How a timeout is named in errors when the waits share one budget ("the --timeout
  // of 1000 ms"); by default each wait's own length.
  void NameTimeout(std::string text) { timeoutText_ = std::move(text); }

 private:
  static void VINET_CALL OnEvent(VINET_SOCKET, std::int32_t, std::int32_t, void*, std::int32_t, void*);
  static void VINET_CALL OnResponse(VINET_SOCKET, std::int32_t, std::int32_t, std::int32_t,
                                    std::int32_t, std::int32_t, const void*, std::uint32_t, void*, void*);
  // Resets what the send events record, before each send.
  void BeginSend();
  void Event(std::int32_t event, std::int32_t status, void* data, std::int32_t value);
  // After a send call: waits for its last run to go out. `total` body bytes, `atOnce`
  // of them went out in the call.
  std::int32_t FinishSend(std::int32_t sent, const std::string& what, std::uint64_t total,
                          std::uint32_t atOnce, int timeoutMs);
  std::int32_t Fail(std::int32_t result, const std::string& text);
  std::string Within(int timeoutMs) const;

  Log& log_;
  VINET_SOCKET socket_ = VINET_INVALID_SOCKET;
  std::string peer_;
  bool connected_ = false;
  bool closed_ = false;
  std::int32_t connectStatus_ = 0;
  std::int32_t closeStatus_ = 0;
  bool greeted_ = false;
  std::string unframed_;  // unframed bytes not yet recognised
  int sentEvents_ = 0;
  std::int32_t queuedAtOnce_ = -1;  // rest of the body the sender queued, from its event
  int flushWaits_ = 0;              // flushes that met a full socket again
  std::int32_t flushError_ = INET_SUCCESS;
  std::uint32_t commandId_ = 0;
  bool responseArrived_ = false;
  Response response_;
  bool progressBar_ = false;
  std::string error_;
  std::string timeoutText_;
};

}  // namespace vinet::tool
