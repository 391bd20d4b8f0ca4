// Packets: a VINET_PACKET_RECORD in a global memory block, handed out by its handle,
// unlocked; readers lock it around each access.
#pragma once

#include "vinet/command.h"

namespace vinet::command {

// Copies the record of `packet` (locked and unlocked again). False when the handle
// cannot be locked.
bool ReadPacket(VINET_PACKET packet, VINET_PACKET_RECORD* record);

}  // namespace vinet::command
