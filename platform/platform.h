// The platform contract: every Windows operation the library calls, under its Win32
// name, inside vinet::plat. The core includes only this header, never a system one.
//
// Two backends implement it with the same file names: platform/posix/ emulates the
// Windows behaviour over POSIX sockets and epoll; platform/win32/ forwards each call to
// the real API. Values of constants, record layouts and error codes are the Windows
// ones, so a forwarding backend passes them through unchanged.
//
// Errors: calls that fail set the calling thread's last error (one value per thread,
// read by both WSAGetLastError and GetLastError) to a WSA code (sockets) or an
// ERROR_ code (windows, memory, files), as Windows does. A call that succeeds leaves it
// alone unless Windows documents otherwise. Bad handles and null pointers fail with an
// error code; they never crash.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define VINET_WINAPI __stdcall
#else
#define VINET_WINAPI
#endif

namespace vinet::plat {

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;

struct HWND__;
using HWND = HWND__*;
using HANDLE = void*;
using HINSTANCE = void*;
using HGLOBAL = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using HICON = void*;
using HMENU = void*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

// ---------------------------------------------------------------------------------
// Windows Sockets
// ---------------------------------------------------------------------------------

using SOCKET = std::uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
constexpr int SOCKET_ERROR = -1;

constexpr int AF_INET = 2;
constexpr int SOCK_STREAM = 1;
constexpr int IPPROTO_TCP = 6;

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr int MSG_PEEK = 0x2;  // recv: look at the waiting bytes without taking them

constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

constexpr long FIONREAD = 0x4004667FL;
constexpr long FIONBIO = static_cast<long>(0x8004667EUL);
// FIONREAD for a caller whose next call on the socket is a recv of the count: the POSIX
// emulation may take the bytes in already, saving that recv its system call. Plain
// FIONREAD leaves them in the socket, where the application's own reads find them.
// Win32: FIONREAD.
constexpr long FIONREAD_THEN_RECV = 0x4004667DL;

constexpr int SOL_SOCKET = 0xffff;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_LINGER = 0x0080;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_ERROR = 0x1007;
constexpr int TCP_NODELAY = 0x0001;

constexpr std::uint32_t INADDR_ANY = 0;
constexpr std::uint32_t INADDR_NONE = 0xffffffffU;

// WSA error codes the library and its tests meet (10000 + BSD number).
enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSAVERNOTSUPPORTED = 10092,
  WSANOTINITIALISED = 10093,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};

// Windows' 32-bit layout; only the two version words are filled in.
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};

struct in_addr {
  std::uint32_t s_addr;  // network byte order
};

struct sockaddr {
  std::uint16_t sa_family;
  char sa_data[14];
};

struct sockaddr_in {
  std::int16_t sin_family;
  std::uint16_t sin_port;  // network byte order
  in_addr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in is 16 bytes on the wire of every call");

// Windows' layout (short type and length). One instance per thread, shared by
// gethostbyname and gethostbyaddr: each call overwrites what the last one returned.
struct hostent {
  char* h_name;
  char** h_aliases;
  std::int16_t h_addrtype;
  std::int16_t h_length;
  char** h_addr_list;
};

struct linger {
  std::uint16_t l_onoff;
  std::uint16_t l_linger;
};

struct WSABUF {
  ULONG len;
  char* buf;
};

constexpr std::uint16_t htons(std::uint16_t v) {
  return static_cast<std::uint16_t>((v << 8) | (v >> 8));
}
constexpr std::uint16_t ntohs(std::uint16_t v) { return htons(v); }
constexpr std::uint32_t htonl(std::uint32_t v) {
  return (v << 24) | ((v << 8) & 0x00ff0000U) | ((v >> 8) & 0x0000ff00U) | (v >> 24);
}
constexpr std::uint32_t ntohl(std::uint32_t v) { return htonl(v); }

constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }
constexpr WORD LOWORD(LPARAM v) { return static_cast<WORD>(v & 0xffff); }
constexpr WORD HIWORD(LPARAM v) { return static_cast<WORD>((v >> 16) & 0xffff); }
constexpr LPARAM WSAMAKESELECTREPLY(WORD event, WORD error) {
  return static_cast<LPARAM>(static_cast<DWORD>(event) | (static_cast<DWORD>(error) << 16));
}

// Start-ups are counted; each successful one needs one WSACleanup. Returns the error
// directly (0 on success). Versions above 2.2 are granted as 2.2; 0.x is refused.
int WSAStartup(WORD versionRequested, WSADATA* data);
// SOCKET_ERROR with WSANOTINITIALISED when nothing is started. The last clean-up
// closes every socket still open (as closesocket would) and drops their messages.
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// Before WSAStartup (or after the last WSACleanup) every socket call fails with
// WSANOTINITIALISED. A handle that is no open socket gives WSAENOTSOCK.
SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int nameLength);
// Listening sockets get SO_REUSEADDR, as binding over a TIME_WAIT works on Windows.
// An unbound socket gives WSAEINVAL.
int listen(SOCKET s, int backlog);
// The accepted socket inherits the listener's WSAAsyncSelect registration and gets an
// FD_WRITE at once. Re-enables FD_ACCEPT. addrLength below 16 gives WSAEFAULT.
SOCKET accept(SOCKET s, sockaddr* address, int* addrLength);
// Non-blocking: WSAEWOULDBLOCK, the outcome comes as FD_CONNECT (then FD_WRITE).
int connect(SOCKET s, const sockaddr* name, int nameLength);
// Never raises SIGPIPE. Partial sends return the count taken. WSAEWOULDBLOCK re-enables
// FD_WRITE: exactly one FD_WRITE follows once space frees. Any thread may call.
int send(SOCKET s, const char* buffer, int length, int flags);
// Gathered send: as send, over several buffers in order, with the count in *sent.
int WSASend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags, void* overlapped,
            void* completion);
// Re-enables FD_READ: if data is still waiting, a new FD_READ is posted at once. After a
// peer reset every call fails with WSAECONNRESET.
int recv(SOCKET s, char* buffer, int length, int flags);
int shutdown(SOCKET s, int how);
// Forgets the socket at once: no message for it is delivered afterwards, even if the
// handle value is reused by a new socket.
int closesocket(SOCKET s);
// FIONREAD (bytes waiting) and FIONBIO (blocking mode; WSAEINVAL while a WSAAsyncSelect
// mask is registered and nonblocking is asked off).
int ioctlsocket(SOCKET s, long command, ULONG* argument);
int getpeername(SOCKET s, sockaddr* name, int* nameLength);
int getsockname(SOCKET s, sockaddr* name, int* nameLength);
// SOL_SOCKET: SO_REUSEADDR, SO_KEEPALIVE, SO_LINGER (linger), SO_SNDBUF, SO_RCVBUF (int);
// IPPROTO_TCP: TCP_NODELAY (int). getsockopt adds SO_ERROR.
int setsockopt(SOCKET s, int level, int name, const char* value, int valueLength);
int getsockopt(SOCKET s, int level, int name, char* value, int* valueLength);
// BSD forms accepted ("127.1", hex, octal); INADDR_NONE for anything else and for null.
std::uint32_t inet_addr(const char* text);
// Per-thread static buffer, overwritten by the next call on the thread.
char* inet_ntoa(in_addr address);
// "" and null name the local host; a dotted address gives an entry for that address.
// Null and WSAHOST_NOT_FOUND (or WSATRY_AGAIN, WSANO_RECOVERY) when nothing is found.
hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* address, int length, int type);
// Posts `message` to `window` for each event of `mask` as it happens, with
// lParam = WSAMAKESELECTREPLY(event, error), and makes the socket non-blocking. Events
// whose condition already holds are posted at once. Each event is posted once until
// its re-enabling call (recv for FD_READ, accept for FD_ACCEPT, a send that would block
// for FD_WRITE); FD_CONNECT and FD_CLOSE come once. mask 0 cancels; a window that does
// not exist gives WSAEINVAL. Notifications are delivered by the message pump of the
// thread that owns the window.
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long mask);

// ---------------------------------------------------------------------------------
// Windows and messages
// ---------------------------------------------------------------------------------

using WNDPROC = LRESULT(VINET_WINAPI*)(HWND, UINT, WPARAM, LPARAM);

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;

constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr UINT CS_DBLCLKS = 0x0008;
constexpr UINT CS_GLOBALCLASS = 0x4000;

constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000U);
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr int LTGRAY_BRUSH = 1;
// MAKEINTRESOURCE(32512): the standard arrow cursor.
inline LPCWSTR IDC_ARROW() { return reinterpret_cast<LPCWSTR>(std::uintptr_t{32512}); }

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_NOT_LOCKED = 158;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

DWORD GetLastError();
void SetLastError(DWORD error);

// Class names compare without regard to ASCII case. A second registration of a name
// fails (0, ERROR_CLASS_ALREADY_EXISTS); the first stays usable.
WORD RegisterClassW(const WNDCLASSW* windowClass);
// FALSE with ERROR_CLASS_HAS_WINDOWS while a window of the class exists,
// ERROR_CLASS_DOES_NOT_EXIST when there is no such class.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
// Hidden windows only. The window belongs to the calling thread; the procedure gets
// WM_NCCREATE and WM_CREATE before this returns.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     void* param);
// Owner thread only (else ERROR_ACCESS_DENIED). Sends WM_DESTROY and WM_NCDESTROY and
// discards the messages still posted to the window.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
// A window procedure itself (VINET_WINAPI), so a class may name it as its procedure.
LRESULT VINET_WINAPI DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Any thread; queued for the window's owner thread. FALSE, ERROR_INVALID_WINDOW_HANDLE
// for a window that does not exist.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// Messages of the calling thread's windows, in the order they were posted. window
// null means any; first/last 0 means every message. GetMessageW waits; it returns 0
// for WM_QUIT and -1 for a window that does not exist.
BOOL GetMessageW(MSG* message, HWND window, UINT first, UINT last);
BOOL PeekMessageW(MSG* message, HWND window, UINT first, UINT last, UINT removeFlags);
// Calls the window's procedure. The procedure may pump messages again (nested).
LRESULT DispatchMessageW(const MSG* message);

constexpr DWORD INFINITE = 0xffffffffU;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xffffffffU;
constexpr DWORD QS_ALLINPUT = 0x04ff;
// With no handles: waits until a message is pending for the calling thread
// (WAIT_OBJECT_0, at once when one is queued already, seen or not) or the timeout
// passes (WAIT_TIMEOUT).
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask);

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
void* GetStockObject(int object);

// Not Win32: a descriptor that is readable whenever the calling thread has messages
// pending, for integrating with another event loop. -1 where no such descriptor exists.
int MessageQueueDescriptor();
// Not Win32: whether the calling thread's queue holds a message now, without looking
// for socket readiness it has not taken in yet. The Win32 backend answers TRUE, as its
// PeekMessageW looks no further than the queue anyway.
bool HasQueuedMessages();

// ---------------------------------------------------------------------------------
// Critical sections: re-entrant for their owner thread.
// ---------------------------------------------------------------------------------

struct CRITICAL_SECTION {
  alignas(8) unsigned char opaque[64];
};
void InitializeCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

// ---------------------------------------------------------------------------------
// Global memory handles
// ---------------------------------------------------------------------------------

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// Null with ERROR_NOT_ENOUGH_MEMORY on failure. A fixed block of size 0 is valid; a
// moveable one is born discarded, as on Windows: GlobalLock gives null (157,
// ERROR_DISCARDED) and GlobalFlags GMEM_DISCARDED (0x4000).
HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes);
// Adds one to the lock count of a moveable block and returns its address; null for a
// handle that is no block (ERROR_INVALID_HANDLE).
void* GlobalLock(HGLOBAL memory);
// Nonzero while the block stays locked, and always for a fixed block (which keeps no
// count); 0 when the count reached 0 (last error ERROR_SUCCESS) or the block was not
// locked (ERROR_NOT_LOCKED).
BOOL GlobalUnlock(HGLOBAL memory);
// GlobalLock, a copy of the block's first `bytes` bytes (no more than it holds) to
// `out` and GlobalUnlock, in one: TRUE, with the last error as that GlobalUnlock leaves
// it; FALSE, with nothing copied and GlobalLock's error, where GlobalLock gives null.
BOOL GlobalRead(HGLOBAL memory, void* out, std::size_t bytes);
// The handle of the block whose address this is; null if none.
HGLOBAL GlobalHandle(const void* address);
// Null on success; the handle itself on failure (ERROR_INVALID_HANDLE).
HGLOBAL GlobalFree(HGLOBAL memory);
std::size_t GlobalSize(HGLOBAL memory);
// Low byte: the lock count of a moveable block.
UINT GlobalFlags(HGLOBAL memory);

// ---------------------------------------------------------------------------------
// Large blocks
// ---------------------------------------------------------------------------------

// At least `bytes` bytes (more than 0) for a block that is read and written in long
// runs, released with std::free; null when out of memory. Where the system has large
// pages, the block is aligned to one and asked to be backed by them: a run through
// megabytes then misses the address cache once per large page instead of once per 4 KiB.
void* AllocateLargeBlock(std::size_t bytes);

// ---------------------------------------------------------------------------------
// Files with UTF-16 paths
// ---------------------------------------------------------------------------------

inline HANDLE INVALID_HANDLE_VALUE() { return reinterpret_cast<HANDLE>(~std::uintptr_t(0)); }

constexpr DWORD GENERIC_READ = 0x80000000U;
constexpr DWORD GENERIC_WRITE = 0x40000000U;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// On success the last error is ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS
// found the file, else ERROR_SUCCESS.
// INVALID_HANDLE_VALUE() on failure: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION (an open handle's share mode refuses
// the access asked for), ERROR_INVALID_PARAMETER (null path).
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, void* security,
                   DWORD creation, DWORD flags, HANDLE templateFile);
// Synchronous; *done is 0 at the end of the file. overlapped must be null.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes, DWORD* done, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes, DWORD* done, void* overlapped);
BOOL CloseHandle(HANDLE object);

// ---------------------------------------------------------------------------------
// UTF-16 strings (NUL-terminated)
// ---------------------------------------------------------------------------------

int lstrlenW(LPCWSTR text);  // 0 for null
LPWSTR lstrcpyW(LPWSTR destination, LPCWSTR source);
// Formats into `out`, which must hold 1024 units (Windows' own limit). Supports %s
// (a UTF-16 string), %c, %d, %i, %u, %x, %X, %ld, %lu, %lx, widths, '0' and '-' flags
// and %%. Returns the units written, without the terminator.
int wsprintfW(LPWSTR out, LPCWSTR format, ...);

}  // namespace vinet::plat
