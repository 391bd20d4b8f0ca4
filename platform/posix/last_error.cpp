// The calling thread's last error. Windows keeps one value per thread that both
// GetLastError and WSAGetLastError read, so the four calls share a single slot.
#include "platform/platform.h"

namespace vinet::plat {

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }
int WSAGetLastError() { return static_cast<int>(lastError); }
void WSASetLastError(int error) { lastError = static_cast<DWORD>(error); }

}  // namespace vinet::plat
