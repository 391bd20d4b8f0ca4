// The POSIX system headers the emulation needs, with the native values of the names
// that Windows reuses captured under native:: and the clashing macros removed, so
// platform.h (Windows values under the same names) can follow.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vinet::plat::posix::native {
constexpr int kAfInet = AF_INET;
constexpr int kSolSocket = SOL_SOCKET;
constexpr int kSoReuseAddr = SO_REUSEADDR;
constexpr int kSoKeepAlive = SO_KEEPALIVE;
constexpr int kSoLinger = SO_LINGER;
constexpr int kSoSndBuf = SO_SNDBUF;
constexpr int kSoRcvBuf = SO_RCVBUF;
constexpr int kSoError = SO_ERROR;
constexpr int kSoType = SO_TYPE;
constexpr int kSoDomain = SO_DOMAIN;
constexpr int kSoAcceptConn = SO_ACCEPTCONN;
constexpr int kSockStream = SOCK_STREAM;
constexpr int kTcpNoDelay = TCP_NODELAY;
constexpr unsigned long kFionread = FIONREAD;
}  // namespace vinet::plat::posix::native

#undef AF_INET
#undef SOL_SOCKET
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_LINGER
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_ERROR
#undef TCP_NODELAY
#undef FIONREAD
#undef FIONBIO
#undef INADDR_ANY
#undef INADDR_NONE
#undef htons
#undef ntohs
#undef htonl
#undef ntohl
