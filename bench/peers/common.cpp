// The peer process, the control socket, bodies, budgets and the raw TCP pieces the
// systems share.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "peers.h"

namespace peers {

// Runs the far end of a benchmark in a process of its own and carries bytes to it over loopback
// TCP. Constructing a Peer starts this same program again, joined by a socket pair, and returns
// once the child has sent its ready line with a port; the caller then sends its traffic, and
// Peer::Wait reads the closing line. The child writes those lines through Control as text, one
// message per line, so the formats on both sides must change together. Failed system calls become
// exceptions in Check. PinPeers sets one process-wide value that a Peer built afterwards picks up.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// CPU time of all threads of the process together, user and kernel, so work handed to a background
// thread counts too.
std::int64_t ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Reads errno for its message, so it has to follow the failing call directly, with nothing in
// between that could change the reason.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A lost or extra message voids the run: a different count throws instead of yielding a rate. The
// time runs from the sender's start to the end the peer stamped, so both must come from one
// machine-wide clock.
Result OneWayResult(const Report& report, std::uint64_t sent, std::int64_t startNs) {
  if (report.msgs != sent)
    throw std::runtime_error("received " + std::to_string(report.msgs) + " of " +
                             std::to_string(sent));
  Result r;
  r.msgs = sent;
  r.secs = Seconds(report.end_ns - startNs);
  return r;
}

// Random bodies come from a xorshift generator with a fixed seed, so a given size has the same
// bytes in both processes and in every run.
std::vector<char> MakeBody(std::size_t size, bool random) {
  std::vector<char> body(size, 'b');
  if (random) {
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < size; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(body.data() + i, &x, std::min<std::size_t>(8, size - i));
    }
  }
  return body;
}

// Compares up to 16 bytes at the start, the middle and the end, which keeps the cost the same for
// large bodies. For 64 bytes these are 0-15, 32-47 and 48-63; bytes 16-31 are not compared.
bool BodyLooksRight(const void* data, std::size_t size, const std::vector<char>& expected) {
  if (size != expected.size()) return false;
  if (size == 0) return true;
  const char* p = static_cast<const char*>(data);
  const std::size_t n = std::min<std::size_t>(16, size);
  return std::memcmp(p, expected.data(), n) == 0 &&
         std::memcmp(p + size / 2, expected.data() + size / 2, std::min(n, size - size / 2)) == 0 &&
         std::memcmp(p + size - n, expected.data() + size - n, n) == 0;
}

// size must not be zero, as both limits divide by it. One message is allowed even if it exceeds
// the byte limit. The stride spaces out the clock reads, about one per 256 KiB: 64-byte messages
// give 4096, clamped to 64; 64 KiB gives 4; 1 MiB gives 0, raised to 1.
Budget::Budget(std::size_t size, const Limits& lim)
    : max_(std::max<std::uint64_t>(1, lim.bytes / size)),
      stride_(std::clamp<std::uint64_t>((256 << 10) / size, 1, 64)),
      deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(lim.secs))) {}

// The deadline is looked at only when done is a multiple of the stride, so a run can pass it by a
// few messages. At done == 0 the answer is yes regardless, so a run has at least one message.
bool Budget::More(std::uint64_t done) const {
  return done < max_ && (done % stride_ != 0 || done == 0 || Clock::now() < deadline_);
}

Result RankRoundTrips(std::vector<double>& us, double secs) {
  if (us.empty()) throw std::runtime_error("no round trip completed");
  std::sort(us.begin(), us.end());
  auto rank = [&](double p) {  // nearest rank
    // Ranks count from 1, hence the - 1: of 10 samples p50 takes the 5th and p99 the ceil(9.9) =
    // 10th, the slowest.
    return us[std::max<std::size_t>(1, std::size_t(std::ceil(p * us.size()))) - 1];
  };
  Result r;
  r.msgs = us.size();
  r.secs = secs;
  r.p50_us = rank(0.50);
  r.p99_us = rank(0.99);
  return r;
}

// Pid 0 means the calling thread. Threads it starts later and a program it execs inherit the mask,
// so one early call covers them all.
bool PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

namespace {
// -1 leaves peers unpinned. Peer's constructor reads it, so it has to be set before the peer is
// built.
int peer_cpu = -1;
}

void PinPeers(int cpu) { peer_cpu = cpu; }

// ---- control socket ----

void Control::Line(const std::string& s) {
  const std::string line = s + "\n";
  for (std::size_t done = 0; done < line.size();) {
    // A stream socket may take only part of the line, so the loop goes on from where the last
    // write stopped.
    const ssize_t n = write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the driver is gone; nothing to tell
    done += std::size_t(n);
  }
}

void Control::Ready(int port) { Line("ready " + std::to_string(port)); }

void Control::Done(const Report& r) {
  char buf[160];
  // Field order and types must match the sscanf in Peer::Wait. Four numbers of at most 20
  // characters keep the line under 90, so it fits the buffer.
  std::snprintf(buf, sizeof buf, "done %llu %lld %lld %llu", (unsigned long long)r.msgs,
                (long long)r.end_ns, (long long)r.cpu_ns, (unsigned long long)r.reads);
  Line(buf);
}

void Control::Fail(const std::string& what) {
  std::string one_line = what;
  // A newline inside the text would end the message early, and the reader would lose the rest of
  // it.
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  Line("error " + one_line);
}

Peer::Peer(const char* system, const Job& job) {
  int sv[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  // RunPeer expects exactly these nine arguments in this order. The strings and pointers are built
  // before the fork, which leaves the child nothing to allocate.
  const std::vector<std::string> args = {"peer_bench",
                                         "--peer",
                                         system,
                                         job.workload,
                                         std::to_string(job.size),
                                         job.random ? "1" : "0",
                                         std::to_string(job.conns),
                                         std::to_string(job.warm),
                                         std::to_string(job.count)};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The program's own path, read here rather than exec'ing /proc/self/exe: under
  // valgrind that names the tool, while readlink answers with the program.
  static const std::string self = [] {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, std::size_t(n)) : std::string("/proc/self/exe");
  }();
  std::fflush(stdout);
  pid_ = fork();
  if (pid_ < 0) {
    close(sv[0]);
    close(sv[1]);
    Check(false, "fork");
  }
  if (pid_ == 0) {
    // A fresh process, not a fork's copy: vinet's state (event window, epoll) is per
    // process and must not be shared with the driver.
    // dup2 clears close-on-exec on the copy; a descriptor already at 3 keeps it.
    if (sv[1] == 3) fcntl(3, F_SETFD, 0);
    else dup2(sv[1], 3);
    // Pinned before exec, so the peer never runs elsewhere.
    if (peer_cpu >= 0 && !PinToCpu(peer_cpu)) {
      static const char msg[] = "error cannot pin the peer to its CPU\n";
      const ssize_t told = write(3, msg, sizeof msg - 1);
      _exit(told < 0 ? 127 : 126);
    }
    execv(self.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers that the child copied from the driver.
    _exit(127);
  }
  // The driver must drop its copy of the child's end. While it stayed open, a peer that died would
  // not show up as end of stream, and ReadLine would sit until its timeout.
  close(sv[1]);
  fd_ = sv[0];
  const std::string line = ReadLine(30);
  if (line.rfind("ready ", 0) != 0)
    throw std::runtime_error("peer: " + (line.rfind("error ", 0) == 0 ? line.substr(6) : line));
  port_ = std::atoi(line.c_str() + 6);
}

// pending_ keeps bytes read but not yet returned, since one read can bring part of a line or more
// than one line. The deadline covers the whole call, not each poll.
std::string Peer::ReadLine(double timeout_secs) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_secs);
  for (;;) {
    const std::size_t eol = pending_.find('\n');
    if (eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("peer: no answer in time");
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    Check(ready >= 0, "poll");
    if (ready == 0) continue;
    char buf[256];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("peer: exited without an answer");
    pending_.append(buf, std::size_t(n));
  }
}

Report Peer::Wait(double timeout_secs) {
  const std::string line = ReadLine(timeout_secs);
  // reaped_ stays false on this path, so the destructor kills the peer at once rather than giving
  // it time to exit.
  if (line.rfind("error ", 0) == 0) throw std::runtime_error("peer: " + line.substr(6));
  Report r;
  unsigned long long msgs = 0, reads = 0;
  long long end_ns = 0, cpu_ns = 0;
  if (std::sscanf(line.c_str(), "done %llu %lld %lld %llu", &msgs, &end_ns, &cpu_ns, &reads) != 4)
    throw std::runtime_error("peer: unexpected answer: " + line);
  r.msgs = msgs;
  r.end_ns = end_ns;
  r.cpu_ns = cpu_ns;
  r.reads = reads;
  reaped_ = true;  // it has finished; the destructor gives it time to exit
  return r;
}

Peer::~Peer() {
  if (fd_ >= 0) close(fd_);
  if (pid_ <= 0) return;
  if (!reaped_) kill(pid_, SIGKILL);
  for (int i = 0; i < 1000; ++i) {  // up to 10 s
    // Zero means the child is still running. Its pid means it has been collected now, and -1 that
    // there is nothing to collect, so both end the wait.
    if (waitpid(pid_, nullptr, WNOHANG) != 0) return;
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// ---- raw TCP ----

void SetTimeouts(int fd, double secs) {
  timeval tv{};
  tv.tv_sec = time_t(secs);
  // The fraction goes into microseconds: 2.5 s becomes 2 and 500000. A blocked call that runs out
  // of time fails with EAGAIN, which Check turns into an exception.
  tv.tv_usec = suseconds_t((secs - double(tv.tv_sec)) * 1e6);
  Check(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0, "SO_RCVTIMEO");
  Check(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0, "SO_SNDTIMEO");
}

static void NoDelay(int fd) {
  const int one = 1;
  Check(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0, "TCP_NODELAY");
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may overwrite errno, and the message should give the reason connect failed.
    const int e = errno;
    close(fd);
    errno = e;
    Check(false, "connect");
  }
  NoDelay(fd);
  SetTimeouts(fd, 10);
  return fd;
}

// The port field is left at 0, so the kernel picks a free port and getsockname reads back which
// one. The caller owns the returned descriptor.
int ListenLoopback(int* port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  Check(bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0, "bind");
  Check(listen(fd, backlog) == 0, "listen");
  Check(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0, "getsockname");
  *port = ntohs(a.sin_port);
  return fd;
}

int AcceptOne(int listener) {
  // On Linux a listener's receive timeout also bounds accept, so a driver that never connects
  // leads to an error after 10 s.
  SetTimeouts(listener, 10);
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  Check(fd >= 0, "accept");
  NoDelay(fd);
  SetTimeouts(fd, 10);
  return fd;
}

void SendAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  for (std::size_t done = 0; done < n;) {
    // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE that would
    // end the process.
    const ssize_t k = send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    Check(k > 0, "send");
    done += std::size_t(k);
  }
}

bool RecvAll(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  for (std::size_t done = 0; done < n;) {
    const ssize_t k = recv(fd, p + done, n - done, 0);
    if (k < 0 && errno == EINTR) continue;
    Check(k >= 0, "recv");
    if (k == 0) {
      // End of stream between two messages is a normal finish and returns false; inside one it is
      // an error.
      if (done == 0) return false;
      throw std::runtime_error("stream ended inside a message");
    }
    done += std::size_t(k);
  }
  return true;
}

Result PacedSend(Peer& peer, const Job& job, const Limits& lim, const std::vector<char>& message,
                 std::size_t greeting) {
  std::vector<int> fds;
  // Refers to fds rather than copying it, so connections added later are closed too, also when an
  // exception leaves the function.
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) close(fd);
    }
  } closer{fds};
  std::vector<char> hello(greeting);
  for (int i = 0; i < job.conns; ++i) {
    fds.push_back(ConnectLoopback(peer.port()));
    // The peer has accepted this one once its greeting is here.
    if (greeting != 0 && !RecvAll(fds.back(), hello.data(), greeting))
      throw std::runtime_error("peer closed before its greeting");
  }
  // Send times follow a fixed schedule, 200000 ns apart at 5000 messages/s. A late send does not
  // push back the ones after it; they go out at once until the schedule is caught up.
  const std::int64_t interval = std::int64_t(1e9 / lim.rate);
  const std::uint64_t total = job.warm + job.count;
  std::int64_t next = NowNs();
  for (std::uint64_t i = 0; i < total; ++i, next += interval) {
    while (NowNs() < next) {
    }
    SendAll(fds[i % fds.size()], message.data(), message.size());
  }
  const Report rep = peer.Wait();
  // The report must cover job.count messages, without the warm-up ones, because the averages below
  // divide by that number.
  if (rep.msgs != job.count)
    throw std::runtime_error("peer counted " + std::to_string(rep.msgs) + " of " +
                             std::to_string(job.count) + " messages");
  Result r;
  r.msgs = rep.msgs;
  r.cpu_us = rep.cpu_ns / 1e3 / double(job.count);
  r.reads_per_msg = rep.reads ? double(rep.reads) / double(job.count) : 0;
  return r;
}

}  // namespace peers

namespace peers {

// The length is padded with zeros to 10 digits, so the header is 35 characters for bodies below
// 10^10 bytes: a 64-byte body becomes 35 + 64 + 9 = 108 bytes. The body is appended by length, so
// null bytes in it survive.
std::vector<char> UserFrame(const std::vector<char>& body) {
  char header[64];
  std::snprintf(header, sizeof header, "VU2HEADER%010zuVORN_HEADER_STOP", body.size());
  std::string frame(header);
  frame.append(body.data(), body.size());
  frame += "VU2FOOTER";
  return std::vector<char>(frame.begin(), frame.end());
}

}  // namespace peers
