// Files with UTF-16 paths: the system's own.
#include "platform/win32/native.h"

namespace vinet::plat {

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, void* security, DWORD creation,
                   DWORD flags, HANDLE templateFile) {
  // Truncating needs write access (Wine would truncate a file opened for reading).
  if (path == nullptr || (creation == TRUNCATE_EXISTING && !(access & GENERIC_WRITE))) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The cast changes only the character type: this namespace's WCHAR is char16_t, the system's is
  // wchar_t, and both are 16 bits wide on Windows.
  return ::CreateFileW(reinterpret_cast<const ::WCHAR*>(path), access, shareMode,
                       static_cast<::LPSECURITY_ATTRIBUTES>(security), creation, flags,
                       templateFile);
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes, DWORD* done, void* overlapped) {
  // Only synchronous reads pass, so the count is final on return. A null buffer is accepted for
  // zero bytes; a refusal leaves *done untouched.
  if (done == nullptr || overlapped != nullptr || (buffer == nullptr && bytes > 0)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ::DWORD n = 0;
  const ::BOOL r = ::ReadFile(file, buffer, bytes, &n, nullptr);
  *done = n;
  // At the end of a file the read succeeds with *done at 0, so the result alone doesn't tell a
  // caller that data came.
  return r;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes, DWORD* done, void* overlapped) {
  if (done == nullptr || overlapped != nullptr || (buffer == nullptr && bytes > 0)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ::DWORD n = 0;
  // n starts at 0 and is copied out whatever the result, so *done is set after a failed write too.
  const ::BOOL r = ::WriteFile(file, buffer, bytes, &n, nullptr);
  *done = n;
  return r;
}

BOOL CloseHandle(HANDLE object) { return ::CloseHandle(object); }

}  // namespace vinet::plat
