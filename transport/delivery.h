// Delivery of complete frames to the application, by frame type: images decoded into a
// bitmap, sound completed in place into a ready wave buffer, user and multimedia data
// as they lie, commands and responses to their callbacks.
#pragma once

#include <cstdint>

#include "core/registry.h"

namespace vinet {

// Hands the frame of type connection.recvType whose `length` body bytes lie at `body`
// (inside the receive buffer) to the application. May change body bytes in place, never
// moves them. `status`: 1, or the read notification's error for the first frame of a
// pass.
void DeliverFrame(Connection& connection, std::int32_t status, std::uint8_t* body,
                  std::int32_t length);

// Delivery of command and response bodies belongs to the command layer above, which
// defines this (command/packet_delivery.cpp); DeliverFrame hands those frames to it.
struct PacketDeliveryHook {
  void (*deliver)(Connection& connection, std::int32_t status, std::uint8_t* body,
                  std::int32_t length);
};
extern const PacketDeliveryHook kPacketDeliveryHook;

}  // namespace vinet
