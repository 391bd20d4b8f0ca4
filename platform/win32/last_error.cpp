// The calling thread's last error: the system keeps it, one value that both
// GetLastError and WSAGetLastError read.
#include "platform/win32/native.h"

namespace vinet::plat {

DWORD GetLastError() { return ::GetLastError(); }
void SetLastError(DWORD error) { ::SetLastError(error); }
int WSAGetLastError() { return ::WSAGetLastError(); }
void WSASetLastError(int error) { ::WSASetLastError(error); }

}  // namespace vinet::plat
