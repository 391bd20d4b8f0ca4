// Raw TCP, the physical limit: blocking sockets with Nagle off, each message one send()
// loop, the receiver reading into a 1 MiB buffer. Its notification receiver is the
// plain epoll loop an application would write: epoll_wait, then one recv per ready
// socket.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "peers.h"

namespace peers {
namespace {

// 1 << 20 is 1,048,576 bytes, so with 64-byte messages a single recv can return up to 16,384 of
// them.
constexpr std::size_t kReadBuffer = 1 << 20;

struct Fd {
  explicit Fd(int f) : fd(f) {}
  // The test for a negative value matters because a descriptor is wrapped before it is checked, as
  // with epoll_create1 in ServeNotify.
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

Result Oneway(const Job& job, const Limits& lim) {
  Peer peer("tcp", job);
  Fd fd(ConnectLoopback(peer.port()));
  const std::vector<char> body = MakeBody(job.size, job.random);
  const Budget budget(job.size, lim);
  const std::int64_t start = NowNs();
  std::uint64_t sent = 0;
  for (; budget.More(sent); ++sent) SendAll(fd.fd, body.data(), body.size());
  // TCP carries no message boundaries, so the end is marked by closing the write side: the
  // receiver's recv returns 0 once it has read all the data. The socket itself stays open until
  // the report is in.
  Check(shutdown(fd.fd, SHUT_WR) == 0, "shutdown");
  return OneWayResult(peer.Wait(), sent, start);
}

Result Rtt(const Job& job, const Limits& lim) {
  Peer peer("tcp", job);
  Fd fd(ConnectLoopback(peer.port()));
  const std::vector<char> body = MakeBody(job.size, job.random);
  std::vector<char> reply(job.size);
  const Result r = TimeRoundTrips(lim, [&] {
    SendAll(fd.fd, body.data(), body.size());
    // Waits for exactly job.size bytes, however TCP splits them. The length is what completes a
    // round trip; the contents are not compared.
    if (!RecvAll(fd.fd, reply.data(), reply.size())) throw std::runtime_error("server closed");
  });
  // The server's RecvAll then meets a clean end between messages and returns false, which ends its
  // echo loop and lets it report.
  Check(shutdown(fd.fd, SHUT_WR) == 0, "shutdown");
  peer.Wait();
  return r;
}

Result Notify(const Job& job, const Limits& lim) {
  Peer peer("tcp", job);
  // The greeting length is 0 because this server writes nothing to a new connection.
  return PacedSend(peer, job, lim, UserFrame(MakeBody(job.size, job.random)), 0);
}

void ServeNotify(const Job& job, Control& control) {
  int port = 0;
  // The larger backlog leaves room for many connections arriving before the loop gets to accept
  // them.
  Fd listener(ListenLoopback(&port, 4096));
  Fd ep(epoll_create1(EPOLL_CLOEXEC));
  Check(ep.fd >= 0, "epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener.fd;
  Check(epoll_ctl(ep.fd, EPOLL_CTL_ADD, listener.fd, &ev) == 0, "epoll_ctl");
  control.Ready(port);
  // `wire` is the length of one frame, body included. With a 64-byte body it is 108, so warm 100
  // and count 1000 give a total of 1100 frames, or 118,800 bytes.
  const std::uint64_t wire = job.size + 44, total = job.warm + job.count;
  std::vector<char> buf(64 << 10);
  std::vector<int> conns;
  std::uint64_t bytes = 0, reads = 0, reads0 = 0;
  std::int64_t cpu0 = 0;
  bool window = job.warm == 0;
  // Without warm-up messages the window opens here, before the first connection, and the check at
  // the bottom of the loop is skipped.
  if (window) cpu0 = ProcessCpuNs();
  epoll_event events[64];
  // Frames are counted from the byte sum over all connections, not parsed: 250 bytes at 108 per
  // frame count as 2.
  while (bytes / wire < total) {
    const int n = epoll_wait(ep.fd, events, 64, 10000);
    if (n < 0 && errno == EINTR) continue;
    Check(n > 0, n == 0 ? "nothing arrived for 10 s" : "epoll_wait");
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener.fd) {
        // One accept per event is enough: the listener is level-triggered, so it is reported again
        // while connections are waiting.
        const int c = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        conns.push_back(c);
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        Check(epoll_ctl(ep.fd, EPOLL_CTL_ADD, c, &cev) == 0, "epoll_ctl");
        continue;
      }
      // Level-triggered as well: whatever does not fit in the 64 KiB buffer makes the next
      // epoll_wait report this socket again.
      const ssize_t got = recv(fd, buf.data(), buf.size(), 0);
      if (got > 0) {
        bytes += std::uint64_t(got);
        ++reads;
      } else if (got == 0) {
        throw std::runtime_error("a connection closed early");
      }
    }
    // Checked once per batch of events rather than per message. The flag keeps the starting CPU
    // time and read count from being taken again.
    if (!window && bytes / wire >= job.warm) {
      window = true;
      cpu0 = ProcessCpuNs();
      reads0 = reads;
    }
  }
  Report r;
  // CPU time is taken first, so building the report and closing the connections stay outside the
  // window.
  r.cpu_ns = ProcessCpuNs() - cpu0;
  r.msgs = bytes / wire - job.warm;
  r.reads = reads - reads0;
  r.end_ns = NowNs();
  control.Done(r);
  for (int c : conns) close(c);
}

void Serve(const Job& job, Control& control) {
  if (job.workload == "notify") return ServeNotify(job, control);
  int port = 0;
  Fd listener(ListenLoopback(&port));
  control.Ready(port);
  Fd fd(AcceptOne(listener.fd));
  Report r;
  if (job.workload == "oneway") {
    std::vector<char> buf(kReadBuffer);
    std::uint64_t bytes = 0;
    for (;;) {
      const ssize_t n = recv(fd.fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      Check(n >= 0, "recv");
      if (n == 0) break;
      bytes += std::uint64_t(n);
    }
    // The clock is read as soon as the end is seen, before the check and the division.
    r.end_ns = NowNs();
    // Whole messages must add up: 640 bytes at size 64 are 10 messages, while 650 leave 10 bytes
    // over and fail the run.
    if (bytes % job.size != 0) throw std::runtime_error("stream ended inside a message");
    r.msgs = bytes / job.size;
  } else {  // rtt: echo each message
    std::vector<char> in(job.size);
    while (RecvAll(fd.fd, in.data(), in.size())) {
      SendAll(fd.fd, in.data(), in.size());
      ++r.msgs;
    }
  }
  control.Done(r);
}

std::string Version() {
  utsname u{};
  uname(&u);
  // The TCP implementation under test is the kernel's, so the kernel release serves as its
  // version.
  return std::string("linux-") + u.release;
}

}  // namespace

System TcpSystem() { return {"tcp", Oneway, Rtt, nullptr, Notify, Serve, Version}; }

}  // namespace peers
