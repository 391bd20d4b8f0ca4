// Raising events to a Connection's InetCallback.
#pragma once

#include <cstdint>

#include "core/registry.h"

namespace vinet {

struct InetCallbackPair {
  VINET_INET_CALLBACK callback;
  void* userData;
};
struct CommandCallbackPair {
  VINET_COMMAND_CALLBACK callback;
  void* userData;
};
struct ResponseCallbackPair {
  VINET_RESPONSE_CALLBACK callback;
  void* userData;
};

// Each callback with its user data, read together without taking a lock, so raising
// an event never waits for a sender of the connection.
InetCallbackPair InetCallbackOf(const Connection& connection);
CommandCallbackPair CommandCallbackOf(const Connection& connection);
ResponseCallbackPair ResponseCallbackOf(const Connection& connection);

// Calls the Connection's InetCallback, when one is set, with its user data. The call
// runs with sendLock held only if the caller holds it (the sending events).
void RaiseEvent(Connection& connection, std::int32_t event, std::int32_t status, void* data,
                std::int32_t value);

}  // namespace vinet
