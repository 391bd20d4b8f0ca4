/*
 * Makes raw descriptors through direct system calls, each marked close-on-exec so child programs
 * do not inherit it. The caller owns what it gets and closes it.
 */
#include "support/native_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vinet::test::native {

int ConnectedTcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptor is tested first, so a failed socket call skips connect and its -1 is returned
  // as it is.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int UnconnectedTcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int Udp() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int UnixStream() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  ::close(pair[1]);
  return pair[0];
}

// With the write end gone, a read finds end of file at once.
int PipeEnd() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  ::close(p[1]);
  return p[0];
}

bool SetUserTimeout(int fd, int milliseconds) {
  unsigned value = static_cast<unsigned>(milliseconds);
  return ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) == 0;
}

void Close(int fd) { ::close(fd); }

// 0 means the peer has closed; -1 also covers nothing to read yet. Works on sockets only, not on a
// pipe.
long ReadNow(int fd, char* buffer, unsigned long length) {
  return static_cast<long>(::recv(fd, buffer, length, MSG_DONTWAIT));
}

}  // namespace vinet::test::native
