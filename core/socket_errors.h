// The one table from Windows Sockets error codes to the library's result codes.
#pragma once

#include <cstdint>

namespace vinet {

// A WSA error code as a result code; codes the table does not name give INET_ERR_SOCKET.
std::int32_t MapSocketError(int error);

// The status of a notification whose error word is `error`: 1 for none, else mapped.
inline std::int32_t NotificationStatus(int error) {
  return error == 0 ? 1 : MapSocketError(error);
}

}  // namespace vinet
