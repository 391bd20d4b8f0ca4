// What one small send costs the sending process: N frames (V_InetSendData of a user
// type, or V_InetSendCmd / V_InetSendRsp of a 64-byte body) sent one after another to
// a plain TCP reader, in the default mode. Made to be run under
// `valgrind --tool=callgrind --toggle-collect=V_InetSendData` (the reader is this
// program exec'd again, so it runs natively and never fills the sender's socket) or
// `perf stat --no-inherit` with both processes on one core (`taskset -c N`).
//
//   send_bench [--frames N] [--size B] [--kind data|cmd|rsp|tcp] [--cold]
//
// `tcp` is the baseline: the same bytes per frame handed to a plain socket (with
// TCP_NODELAY, as the library's) by one send each.
//
// --cold runs 64 KiB of other code and reads 256 KiB of other data between sends, as
// a process that shares its core with another does: under callgrind's cache
// simulation (--cache-sim=yes) the first-level misses of a send are then the lines of
// code (I1mr) and data (D1mr + D1mw) it touches.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vinet.h"

namespace {

// Evicts the first-level caches: runs 64 KiB of no-ops, reads 256 KiB.
__attribute__((noinline)) void Pollute() {
  static std::vector<char> other(256 * 1024, 1);
  volatile char sink = 0;
  for (std::size_t i = 0; i < other.size(); i += 64) sink = static_cast<char>(sink + other[i]);
  asm volatile(".rept 65536\n\tnop\n\t.endr");
}

int Die(const char* what) {
  std::perror(what);
  std::exit(2);
}

// The reader: accepts one connection on the listening socket it is given and reads
// until the sender closes.
int Sink(int listener) {
  const int s = ::accept(listener, nullptr, nullptr);
  if (s < 0) Die("accept");
  std::vector<char> buffer(1 << 20);
  long long total = 0;
  for (;;) {
    const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += n;
  }
  std::printf("reader: %lld bytes\n", total);
  return 0;
}

struct State {
  bool connected = false;
  int32_t connectStatus = 0;
  int32_t failures = 0;
};

void VINET_CALL OnEvent(VINET_SOCKET, int32_t event, int32_t status, void*, int32_t, void* user) {
  State& st = *static_cast<State*>(user);
  if (event == INET_EVENT_CONNECT) {
    st.connected = true;
    st.connectStatus = status;
  } else if (event == INET_EVENT_DATA_QUEUED && status != INET_SUCCESS) {
    ++st.failures;
  }
}

void PumpUntil(State& st, VINET_SOCKET s, bool (*done)(State&, VINET_SOCKET)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done(st, s)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "stalled\n");
      std::exit(2);
    }
    V_InetProcessEvents(100);
  }
}

bool QueueEmpty(State& st, VINET_SOCKET s) {
  int32_t queued = 0;
  if (V_InetGetQueueSize(s, &queued) != INET_SUCCESS || st.failures) {
    std::fprintf(stderr, "send failed\n");
    std::exit(2);
  }
  return queued == 0;
}

}  // namespace

int main(int argc, char** argv) {
  long long frames = 100000;
  std::size_t size = 64;
  std::string kind = "data";
  bool cold = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sink" && i + 1 < argc) return Sink(std::atoi(argv[++i]));
    if (a == "--frames" && i + 1 < argc) frames = std::atoll(argv[++i]);
    else if (a == "--size" && i + 1 < argc) size = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--kind" && i + 1 < argc) kind = argv[++i];
    else if (a == "--cold") cold = true;
    else {
      std::fprintf(stderr, "usage: send_bench [--frames N] [--size B] [--kind data|cmd|rsp|tcp] [--cold]\n");
      return 2;
    }
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    Die("listen");
  const pid_t reader = ::fork();
  if (reader < 0) Die("fork");
  if (reader == 0) {
    const std::string fd = std::to_string(listener);
    ::execl(argv[0], argv[0], "--sink", fd.c_str(), static_cast<char*>(nullptr));
    Die("exec");
  }
  ::close(listener);

  rusage before{}, after{};
  auto micros = [](const timeval& from, const timeval& to) {
    return (to.tv_sec - from.tv_sec) * 1e6 + (to.tv_usec - from.tv_usec);
  };
  auto report = [&](double secs, long long queued) {
    ::getrusage(RUSAGE_SELF, &after);
    const double user = micros(before.ru_utime, after.ru_utime) / frames;
    const double sys = micros(before.ru_stime, after.ru_stime) / frames;
    int status = 0;
    ::waitpid(reader, &status, 0);
    std::printf(
        "%lld frames of %zu B (%s) in %.3f s: %.0f/s, %lld waited for the queue; "
        "per frame %.3f us user, %.3f us system\n",
        frames, size, kind.c_str(), secs, frames / secs, queued, user, sys);
  };
  if (kind == "tcp") {
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (t < 0 || ::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
      Die("connect");
    const std::vector<char> frame(35 + size + 9, 'x');
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < frames; ++i) {
      if (cold) Pollute();
      if (::send(t, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) Die("send");
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(t);
    report(secs, 0);
    return 0;
  }

  if (V_InetStartUp() != INET_SUCCESS) Die("V_InetStartUp");
  State st;
  VINET_SOCKET s = VINET_INVALID_SOCKET;
  if (V_InetConnect("127.0.0.1", ntohs(a.sin_port), &s, OnEvent, &st) != INET_SUCCESS)
    Die("V_InetConnect");
  PumpUntil(st, s, [](State& state, VINET_SOCKET) { return state.connected; });
  if (st.connectStatus != INET_SUCCESS) Die("connect");

  std::vector<char> body(size, 'x');
  // A 64-byte command or response body: its fixed words, two records and a buffer.
  VINET_PACKET packet = nullptr;
  if (kind != "data") {
    static char bytes[64];
    const int32_t n = kind == "cmd" ? 16 : 12;
    if (V_InetCreatePacket(&packet, 0, nullptr, "%d%bs", n, bytes) != INET_SUCCESS)
      Die("V_InetCreatePacket");
  }
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  long long queued = 0;
  // Decided once: comparing the name in the loop would cost more than some sends.
  const bool data = kind == "data", command = kind == "cmd";
  for (long long i = 0; i < frames; ++i) {
    uint32_t len = static_cast<uint32_t>(size);
    if (cold) Pollute();
    int32_t r;
    if (data) r = V_InetSendData(s, body.data(), &len, INET_TYPE_USER2);
    else if (command) r = V_InetSendCmd(s, 7, static_cast<uint32_t>(i), packet);
    else r = V_InetSendRsp(s, 7, static_cast<uint32_t>(i), packet, 1);
    if (r != INET_SUCCESS && r != INET_ERR_WOULD_BLOCK) {
      std::fprintf(stderr, "send: %d\n", r);
      return 1;
    }
    // What the socket did not take goes out before the next frame, as a streaming
    // application would do.
    if (r == INET_ERR_WOULD_BLOCK || (data && len < size)) {
      ++queued;
      PumpUntil(st, s, QueueEmpty);
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (packet) V_InetFreePacket(packet);
  V_InetClose(s, 0);
  V_InetShutDown();
  report(secs, queued);
  return 0;
}
