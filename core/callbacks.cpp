// The callbacks of a Connection: raising events, and setting and reading the three
// callbacks with their user data. Each pair is stored and read under sendLock, so it
// never changes halfway under a sender or a flush raising an event.
#include "core/callbacks.h"

namespace vinet {

InetCallbackPair InetCallbackOf(Connection& c) {
  CriticalSectionLock send(c.sendLock);
  return {c.callback, c.callbackUserData};
}

void RaiseEvent(Connection& c, std::int32_t event, std::int32_t status, void* data,
                std::int32_t value) {
  const InetCallbackPair pair = InetCallbackOf(c);
  if (pair.callback) pair.callback(c.socket, event, status, data, value, pair.userData);
}

}  // namespace vinet

extern "C" {

VINET_API int32_t VINET_CALL V_InetSetCallback(VINET_SOCKET socket,
                                               VINET_INET_CALLBACK callback, void* userData) {
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  vinet::CriticalSectionLock send(c->sendLock);
  c->callback = callback;
  c->callbackUserData = userData;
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
  c->commandCallback = callback;
  c->commandUserData = userData;
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetSetResponseCallback(VINET_SOCKET socket,
                                                       VINET_RESPONSE_CALLBACK callback,
                                                       void* userData) {
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  vinet::CriticalSectionLock send(c->sendLock);
  c->responseCallback = callback;
  c->responseUserData = userData;
  return INET_SUCCESS;
}

}  // extern "C"
