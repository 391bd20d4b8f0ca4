// What core needs of the transport layer above it, as a table of operations that
// transport defines (transport/transport_hooks.cpp). Core dispatches notifications,
// greets accepted clients, closes and releases Connections, and calls upward only
// through this table, so it never includes a transport header.
#pragma once

#include <cstdint>

#include "core/registry.h"

namespace vinet {

struct TransportHooks {
  // A read notification with its status (outermost activation of the Connection).
  void (*onReadable)(Connection& connection, std::int32_t status);
  // A write notification; the caller holds sendLock.
  void (*onWritable)(Connection& connection);
  // Sends the server greeting, the first bytes on an accepted Connection.
  void (*sendGreeting)(Connection& connection);
  // Ors `flags` (PART_CLOSE_AFTER_SEND, PART_DETACH_AFTER_SEND) into the last queued
  // run: true, or false when nothing is queued.
  bool (*markLastRun)(Connection& connection, std::uint32_t flags);
  // Releases every queued run without events (the Connection is being released).
  void (*releaseSendQueue)(Connection& connection);
};

extern const TransportHooks kTransportHooks;

}  // namespace vinet
