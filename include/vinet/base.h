/* vinet: common definitions of the public C API: export and calling-convention
 * macros, the fixed-width types of the API, and the result codes.
 *
 * Calling convention: every exported function and every callback uses the C
 * convention (__cdecl on 32-bit Windows), so the variadic V_InetCreatePacket and the
 * rest are called alike and the DLL exports undecorated names. */
#ifndef VINET_BASE_H
#define VINET_BASE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VINET_CALL __cdecl
#if defined(VINET_BUILDING)
#define VINET_API __declspec(dllexport)
#else
#define VINET_API __declspec(dllimport)
#endif
#else
#define VINET_CALL
#define VINET_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define VINET_EXTERN_C_BEGIN extern "C" {
#define VINET_EXTERN_C_END }
#else
#define VINET_EXTERN_C_BEGIN
#define VINET_EXTERN_C_END
#endif

VINET_EXTERN_C_BEGIN

/* A socket handle: the Windows SOCKET type (pointer-sized, unsigned). */
typedef uintptr_t VINET_SOCKET;
#define VINET_INVALID_SOCKET (~(VINET_SOCKET)0)

/* A UTF-16 code unit of the paths and texts of the API: wchar_t on Windows; elsewhere
 * char16_t in C++ (u"name") and a 16-bit unsigned integer in C. Strings end with a 0
 * unit. */
#ifndef VINET_WCHAR_DEFINED
#define VINET_WCHAR_DEFINED
#if defined(_WIN32)
typedef wchar_t VINET_WCHAR;
#elif defined(__cplusplus)
typedef char16_t VINET_WCHAR;
#else
typedef uint_least16_t VINET_WCHAR;
#endif
#endif

/* The result codes, in one list: (name, value, meaning). */
#define VINET_RESULT_CODES(X)                                                             \
  X(INET_SUCCESS, 1, "success")                                                           \
  X(INET_FAILURE, 0, "failure")                                                           \
  X(INET_ERR_NO_MEMORY, -1, "an allocation failed")                                       \
  X(INET_ERR_NO_BITMAP, -2, "the bitmap holds no image")                                  \
  X(INET_ERR_FILE_WRITE, -5, "the output file cannot be created or written")              \
  X(INET_ERR_FILE_OPEN, -7, "the input file cannot be opened")                            \
  X(INET_ERR_INVALID_PARAMETER, -13, "invalid parameter or socket without a connection")  \
  X(INET_ERR_HOST_NOT_FOUND, -270, "the host name cannot be resolved")                    \
  X(INET_ERR_NO_EVENT_WINDOW, -271, "the event window does not exist")                    \
  X(INET_ERR_NOT_CONNECTED, -272, "the socket is not connected")                          \
  X(INET_ERR_NO_HOST_NAME, -273, "the peer's address has no name")                        \
  X(INET_ERR_NOT_LISTENING, -274, "the socket is not listening")                          \
  X(INET_ERR_NO_PENDING_CONNECTION, -275, "no connection is waiting")                     \
  X(INET_ERR_CONNECTION_REFUSED, -276, "the connection was refused")                      \
  X(INET_ERR_ALREADY_CONNECTED, -277, "the socket is already connected")                  \
  X(INET_ERR_NETWORK_UNREACHABLE, -278, "the network is unreachable")                     \
  X(INET_ERR_TIMED_OUT, -279, "the connection timed out")                                 \
  X(INET_ERR_NETWORK_DOWN, -280, "the network is down")                                   \
  X(INET_ERR_NO_BUFFERS, -281, "no buffer space is available")                            \
  X(INET_ERR_TOO_MANY_SOCKETS, -282, "too many sockets are open")                         \
  X(INET_ERR_WOULD_BLOCK, -283, "queued: the data goes out later")                        \
  X(INET_ERR_SOCKET, -284, "socket error")                                                \
  X(INET_ERR_CONNECTION_RESET, -285, "the connection was reset by the peer")              \
  X(INET_ERR_INVALID_DATA, -286, "the received bytes are not a valid frame or body")

#define VINET_RESULT_ENUM_(name, value, text) name = (value),
enum { VINET_RESULT_CODES(VINET_RESULT_ENUM_) };
#undef VINET_RESULT_ENUM_

/* The constant's name of a result code ("INET_ERR_SOCKET"), or null if it is none. */
VINET_API const char* VINET_CALL V_InetResultName(int32_t result);
/* A short English description of a result code ("socket error"), never null. */
VINET_API const char* VINET_CALL V_InetResultText(int32_t result);

VINET_EXTERN_C_END

#endif
