// The callbacks of a Connection: raising events, and setting and reading the three
// callbacks with their user data. Each pair is changed under sendLock, so it never
// changes halfway under a sender or a flush raising an event, and read without a lock
// (a version count tells a reader to read again), so raising an event never waits.
#include "core/callbacks.h"
#include "platform/hot_path.h"

#include <thread>
#include <utility>

namespace vinet {

namespace {

// A change makes the version odd, stores the pair, and makes it even again. The acquire
// loads keep the second look at the version behind the pair's loads, and the acquire
// of the change's first step keeps the pair's stores behind it.
template <typename F>
VINET_COLD std::pair<F, void*> ReadPairAfterChange(const Connection& c, const std::atomic<F>& function,
                                                   const std::atomic<void*>& userData) {
  for (;;) {
    const std::uint32_t before = c.callbackVersion.load(std::memory_order_acquire);
    if (before & 1) {  // a change under way: it takes a few instructions
      std::this_thread::yield();
      continue;
    }
    F f = function.load(std::memory_order_acquire);
    void* u = userData.load(std::memory_order_acquire);
    if (c.callbackVersion.load(std::memory_order_relaxed) == before) return {f, u};
  }
}

// The first try inline, the retries out of line: the loop's registers would cost every
// read a few instructions of saving and restoring.
template <typename F>
inline std::pair<F, void*> ReadPair(const Connection& c, const std::atomic<F>& function,
                                    const std::atomic<void*>& userData) {
  const std::uint32_t before = c.callbackVersion.load(std::memory_order_acquire);
  F f = function.load(std::memory_order_acquire);
  void* u = userData.load(std::memory_order_acquire);
  if (__builtin_expect((before & 1) == 0 && c.callbackVersion.load(std::memory_order_relaxed) == before, 1))
    return {f, u};
  return ReadPairAfterChange(c, function, userData);
}

// The caller holds sendLock, which keeps changes one at a time.
template <typename F>
void WritePair(Connection& c, std::atomic<F>& function, std::atomic<void*>& userData, F f,
               void* u) {
  c.callbackVersion.fetch_add(1, std::memory_order_acq_rel);
  function.store(f, std::memory_order_release);
  userData.store(u, std::memory_order_release);
  c.callbackVersion.fetch_add(1, std::memory_order_release);
}

}  // namespace

VINET_HOT
InetCallbackPair InetCallbackOf(const Connection& c) {
  const auto pair = ReadPair(c, c.callback, c.callbackUserData);
  return {pair.first, pair.second};
}

CommandCallbackPair CommandCallbackOf(const Connection& c) {
  const auto pair = ReadPair(c, c.commandCallback, c.commandUserData);
  return {pair.first, pair.second};
}

ResponseCallbackPair ResponseCallbackOf(const Connection& c) {
  const auto pair = ReadPair(c, c.responseCallback, c.responseUserData);
  return {pair.first, pair.second};
}

namespace {

// RaiseEvent when a change of the pair was under way: read as often as it takes.
VINET_COLD
void RaiseEventAfterChange(Connection& c, std::int32_t event, std::int32_t status, void* data,
                           std::int32_t value) {
  const InetCallbackPair pair = InetCallbackOf(c);
  if (pair.callback) pair.callback(c.socket, event, status, data, value, pair.userData);
}

}  // namespace

// ReadPair's first try written out, so that the event is a tail call.
VINET_HOT
void RaiseEvent(Connection& c, std::int32_t event, std::int32_t status, void* data,
                std::int32_t value) {
  const std::uint32_t before = c.callbackVersion.load(std::memory_order_acquire);
  const VINET_INET_CALLBACK callback = c.callback.load(std::memory_order_acquire);
  void* const userData = c.callbackUserData.load(std::memory_order_acquire);
  if (__builtin_expect((before & 1) != 0 || c.callbackVersion.load(std::memory_order_relaxed) != before, 0)) {
    RaiseEventAfterChange(c, event, status, data, value);
    return;
  }
  if (callback) callback(c.socket, event, status, data, value, userData);
}

}  // namespace vinet

extern "C" {

VINET_API int32_t VINET_CALL V_InetSetCallback(VINET_SOCKET socket,
                                               VINET_INET_CALLBACK callback, void* userData) {
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  vinet::CriticalSectionLock send(c->sendLock);
  vinet::WritePair(*c, c->callback, c->callbackUserData, callback, userData);
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetGetCallback(VINET_SOCKET socket,
                                               VINET_INET_CALLBACK* callbackOut,
                                               void** userDataOut) {
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  const vinet::InetCallbackPair pair = vinet::InetCallbackOf(*c);
  if (callbackOut) *callbackOut = pair.callback;
  if (userDataOut) *userDataOut = pair.userData;
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetSetCommandCallback(VINET_SOCKET socket,
                                                      VINET_COMMAND_CALLBACK callback,
                                                      void* userData) {
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  vinet::CriticalSectionLock send(c->sendLock);
  vinet::WritePair(*c, c->commandCallback, c->commandUserData, callback, userData);
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetSetResponseCallback(VINET_SOCKET socket,
                                                       VINET_RESPONSE_CALLBACK callback,
                                                       void* userData) {
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  vinet::CriticalSectionLock send(c->sendLock);
  vinet::WritePair(*c, c->responseCallback, c->responseUserData, callback, userData);
  return INET_SUCCESS;
}

}  // extern "C"
