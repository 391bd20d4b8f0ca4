// The peer comparison benchmark: vinet beside raw TCP, ZeroMQ and nng on loopback.
// Every run has two processes: this one drives the workload (sender, requester) and a
// copy of this program started for the run plays the other side (receiver, echo
// server), so vinet's two ends each have their own event loop. The two talk over a
// control socket: the peer says "ready <port>", later "done ..." or "error ...".
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace peers {

using Clock = std::chrono::steady_clock;

struct Limits {
  double secs = 1.0;                // sending time per one-way run, timing per round-trip run
  std::uint64_t bytes = 1ull << 30; // payload volume per one-way run
  std::uint64_t round_trips = 100000;
  int rate = 10000;                 // paced messages per second in the notification runs
};

// What one run does; the peer process receives it on its command line.
struct Job {
  std::string workload;  // oneway, rtt, cmd, notify
  std::size_t size = 64;
  bool random = false;   // pseudo-random bodies, else one repeated byte
  int conns = 1;         // notify: connections
  std::uint64_t warm = 0, count = 0;  // notify: messages before and inside the window
};

// What the peer process reports at the end.
struct Report {
  std::uint64_t msgs = 0;  // messages received whole
  std::int64_t end_ns = 0; // steady clock when the last one arrived
  std::int64_t cpu_ns = 0; // notify: process CPU time inside the window
  std::uint64_t reads = 0; // notify: reads that returned data inside the window (where known)
};

// One measured run, seen from the driving side.
struct Result {
  std::uint64_t msgs = 0;
  double secs = 0;
  double p50_us = 0, p99_us = 0;  // round trips
  double cpu_us = 0;              // notify: receive-side CPU per message
  double reads_per_msg = 0;       // notify, where the receiver counts its reads
};

// A system that is built but cannot run this row (the coalescing mode before its API
// exists): reported as "not run", not as a failure.
struct NotAvailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct System {
  const char* name;
  // Driving side; null where the system does not offer the workload.
  Result (*oneway)(const Job&, const Limits&);
  Result (*rtt)(const Job&, const Limits&);
  Result (*cmd)(const Job&, const Limits&);
  Result (*notify)(const Job&, const Limits&);
  // Peer side: runs `job` in the peer process, reporting through `control`.
  void (*serve)(const Job& job, class Control& control);
  std::string (*version)();
};

System TcpSystem();
System ZmqSystem();
System NngSystem();
System VinetSystem();
System VinetCoalescedSystem();

// ---- the peer process ----

class Control {
 public:
  explicit Control(int fd) : fd_(fd) {}
  void Ready(int port);
  void Done(const Report& r);
  void Fail(const std::string& what);

 private:
  void Line(const std::string& s);
  int fd_;
};

// Starts the peer process for `system` and `job`, and waits for its port.
class Peer {
 public:
  Peer(const char* system, const Job& job);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int port() const { return port_; }
  // Waits for the peer's report (it throws what the peer reported as an error).
  Report Wait(double timeout_secs = 60);

 private:
  std::string ReadLine(double timeout_secs);
  int pid_ = -1, fd_ = -1, port_ = 0;
  std::string pending_;
  bool reaped_ = false;
};

// ---- shared helpers ----

std::int64_t NowNs();
std::int64_t ProcessCpuNs();
inline double Seconds(std::int64_t ns) { return ns / 1e9; }
// A one-way run's result from the receiver's report: every message sent must have
// arrived whole; the time runs from `startNs` to the last arrival.
Result OneWayResult(const Report& report, std::uint64_t sent, std::int64_t startNs);

// The body every system sends: one repeated byte, or pseudo-random bytes from a fixed
// seed (the same in both processes).
std::vector<char> MakeBody(std::size_t size, bool random);
// A cheap check that a received body is the one sent: its first, middle and last bytes.
bool BodyLooksRight(const void* data, std::size_t size, const std::vector<char>& expected);

void Check(bool ok, const char* what);  // throws with errno's text

// Pinning, alike for every system: PinToCpu puts the calling process (and the threads it
// starts later) on one CPU; after PinPeers, every peer process starts on `cpu`.
bool PinToCpu(int cpu);
void PinPeers(int cpu);

// Tells a sender whether to send message number `done`; the clock is read every
// `stride` messages so small ones don't pay for it.
class Budget {
 public:
  Budget(std::size_t size, const Limits& lim);
  bool More(std::uint64_t done) const;

 private:
  std::uint64_t max_, stride_;
  Clock::time_point deadline_;
};

// Times `round_trip()` after a short warm-up, within the limits; p50 and p99.
Result RankRoundTrips(std::vector<double>& us, double secs);
template <class F>
Result TimeRoundTrips(const Limits& lim, F round_trip) {
  const auto warm_end = Clock::now() + std::chrono::duration<double>(lim.secs / 10);
  for (int i = 0; i < 200 && Clock::now() < warm_end; ++i) round_trip();
  std::vector<double> us;
  us.reserve(lim.round_trips);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(lim.secs);
  for (auto t0 = start; us.size() < lim.round_trips && t0 < end; t0 = Clock::now()) {
    round_trip();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return RankRoundTrips(us, std::chrono::duration<double>(Clock::now() - start).count());
}

// Raw TCP, shared by the systems: a blocking client socket with Nagle off and 10 s
// timeouts, a listener on an ephemeral loopback port, whole sends and receives.
int ConnectLoopback(int port);
int ListenLoopback(int* port, int backlog = 1);
int AcceptOne(int listener);
void SendAll(int fd, const void* data, std::size_t n);
bool RecvAll(int fd, void* data, std::size_t n);  // false on a clean end before the first byte
void SetTimeouts(int fd, double secs);

// A user-2 frame as vinet puts it on the wire (header, body, footer): what the paced
// sender writes to every system, so that each receiver reads the same bytes.
std::vector<char> UserFrame(const std::vector<char>& body);

// The paced sender of the notification runs: `job.conns` raw connections to `port`,
// after each connect reading `greeting` bytes (a vinet server's greeting) so that the
// peer has taken it; then one `message` every 1/rate seconds, round robin.
Result PacedSend(Peer& peer, const Job& job, const Limits& lim, const std::vector<char>& message,
                 std::size_t greeting);

}  // namespace peers
