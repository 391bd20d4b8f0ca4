// Raising events to a Connection's InetCallback.
#pragma once

#include <cstdint>

#include "core/registry.h"

namespace vinet {

struct InetCallbackPair {
  VINET_INET_CALLBACK callback;
  void* userData;
};

// The callback and its user data, read together under sendLock.
InetCallbackPair InetCallbackOf(Connection& connection);

// Calls the Connection's InetCallback, when one is set, with its user data. The pair
// is read under sendLock; the call runs with sendLock held only if the caller holds it
// (the sending events).
void RaiseEvent(Connection& connection, std::int32_t event, std::int32_t status, void* data,
                std::int32_t value);

}  // namespace vinet
