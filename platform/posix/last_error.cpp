// The calling thread's last error. Windows keeps one value per thread that both
// GetLastError and WSAGetLastError read, so the four calls share a single slot.
#include "platform/posix/thread_state.h"

namespace vinet::plat {

using posix::Thread;

DWORD GetLastError() { return Thread().lastError; }
void SetLastError(DWORD error) { Thread().lastError = error; }
int WSAGetLastError() { return static_cast<int>(Thread().lastError); }
void WSASetLastError(int error) { Thread().lastError = static_cast<DWORD>(error); }

}  // namespace vinet::plat
