// Descriptors made with the system's own calls, as an application or another library
// makes them, for tests of what the POSIX emulation adopts. POSIX only; each returns a
// descriptor (or -1) and knows nothing of the emulation.
#pragma once

#include <cstdint>

namespace vinet::test::native {

// A TCP/IPv4 socket connected to 127.0.0.1:port, blocking.
int ConnectedTcp(std::uint16_t port);
// A TCP/IPv4 socket neither bound nor connected.
int UnconnectedTcp();
// A UDP/IPv4 socket.
int Udp();
// One end of a connected AF_UNIX stream pair (the other end is closed).
int UnixStream();
// The read end of a pipe (the write end is closed).
int PipeEnd();
// TCP_USER_TIMEOUT: unacknowledged data (or a zero window) for longer ends the
// connection with ETIMEDOUT.
bool SetUserTimeout(int fd, int milliseconds);
// A recv of the system's that does not wait: the count read, or -1.
long ReadNow(int fd, char* buffer, unsigned long length);
void Close(int fd);

}  // namespace vinet::test::native
