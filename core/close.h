// Ending Connections: closing and detaching, at once or, while a dispatch of the same
// Connection runs, at the end of its outermost activation.
#pragma once

#include <cstdint>

#include "core/registry.h"

namespace vinet {

// V_InetClose for one Connection (or none): `socket` is shut down as the close asks.
std::int32_t CloseConnection(ConnectionRef connection, plat::SOCKET socket, bool graceful);

// Detaches now, or marks the end for the outermost activation when a dispatch of the
// Connection runs. With `waitForQueue` and runs queued, marks the last run instead and
// returns true (the flush asks again once it has left the queue).
bool DetachConnection(ConnectionRef connection, bool waitForQueue);

// Closes the socket, removes the Connection and then tells its callback (close
// notification or deferred close); `connection` is the caller's last use of it.
void CloseAndNotify(ConnectionRef connection, std::int32_t status);

}  // namespace vinet
