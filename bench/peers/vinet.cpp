// vinet as an application uses it, through the public API only: each side pumps its
// own V_InetProcessEvents loop. One way: user-2 frames, the sender waiting for its
// queue to drain whenever a send leaves bytes queued, a user-4 frame marking the end.
// Round trips: a user-2 frame echoed by the server's callback, and a command answered
// by a response from the server's command callback.
#include <sys/socket.h>

#include <netinet/in.h>

#include <cstring>

#include "peers.h"
#include "vinet.h"

namespace peers {
namespace {

// ---- the opt-in coalescing mode ----
// The "vinet-coalesced" row of the one-way runs is held against its own goal (P2,
// opt-in: >= 2x ZeroMQ push-pull at 64 B): frames handed over in batches of
// kBatchFrames between V_InetBeginBatch and V_InetEndBatch. The two are looked up
// weakly, so the benchmark also builds against a library without batches; the row then
// says "not run".
extern "C" int32_t VINET_CALL V_InetBeginBatch(VINET_SOCKET socket) __attribute__((weak));
extern "C" int32_t VINET_CALL V_InetEndBatch(VINET_SOCKET socket) __attribute__((weak));
constexpr std::uint64_t kBatchFrames = 64;
// Batches are for small frames; larger ones fill the socket by themselves.
constexpr std::size_t kLargestBatchedFrame = 4096;

bool CoalescingAvailable() { return V_InetBeginBatch != nullptr && V_InetEndBatch != nullptr; }

constexpr double kStallSecs = 10;

void VCheck(int32_t rc, const char* what) {
  if (rc != INET_SUCCESS)
    throw std::runtime_error(std::string(what) + ": " + V_InetResultText(rc) + " (" +
                             std::to_string(rc) + ")");
}

void StartUp() {
  static const bool started = V_InetStartUp() == 1;
  if (!started) throw std::runtime_error("V_InetStartUp failed");
}

// Pumps the event loop until `done()`, failing after kStallSecs without it.
template <class F>
void PumpUntil(F done, const char* what) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(kStallSecs);
  while (!done()) {
    if (Clock::now() > deadline) throw std::runtime_error(std::string("stalled: ") + what);
    V_InetProcessEvents(100);
  }
}

// ---- driving side ----

struct Client {
  VINET_SOCKET s = VINET_INVALID_SOCKET;
  bool connected = false;
  int32_t connect_status = 0;
  std::uint64_t replies = 0;
  std::size_t reply_size = 0;
  std::string error;

  ~Client() {
    if (s != VINET_INVALID_SOCKET) V_InetClose(s, 0);
  }
};

void VINET_CALL ClientEvent(VINET_SOCKET, int32_t event, int32_t status, void*, int32_t value,
                            void* user) {
  Client& c = *static_cast<Client*>(user);
  switch (event) {
    case INET_EVENT_CONNECT:
      c.connected = true;
      c.connect_status = status;
      break;
    case INET_EVENT_DATA_QUEUED:
      if (status != INET_SUCCESS) c.error = std::string("send failed: ") + V_InetResultText(status);
      break;
    case INET_EVENT_USER2:
      if (status != INET_SUCCESS || std::size_t(value) != c.reply_size)
        c.error = "a reply arrived damaged or of the wrong size";
      ++c.replies;
      break;
    case INET_EVENT_CLOSE:
      c.error = "the server closed";
      break;
    default:
      break;
  }
}

void VINET_CALL ClientResponse(VINET_SOCKET, int32_t, int32_t, int32_t status, int32_t, int32_t,
                               const void*, uint32_t, void*, void* user) {
  Client& c = *static_cast<Client*>(user);
  if (status != INET_SUCCESS) c.error = "a response arrived damaged";
  ++c.replies;
}

void Connect(Client& c, int port) {
  StartUp();
  VCheck(V_InetConnect("127.0.0.1", std::uint16_t(port), &c.s, ClientEvent, &c), "V_InetConnect");
  PumpUntil([&] { return c.connected; }, "connect");
  VCheck(c.connect_status, "connect");
}

void ThrowIfFailed(const Client& c) {
  if (!c.error.empty()) throw std::runtime_error(c.error);
}

void WaitQueueEmpty(Client& c) {
  PumpUntil(
      [&] {
        ThrowIfFailed(c);
        int32_t queued = 0;
        VCheck(V_InetGetQueueSize(c.s, &queued), "V_InetGetQueueSize");
        return queued == 0;
      },
      "the send queue does not drain");
}

void SendFrame(Client& c, const void* data, std::size_t size, int32_t type) {
  uint32_t length = uint32_t(size);
  VCheck(V_InetSendData(c.s, data, &length, type), "V_InetSendData");
  // Keep the queue short, as a streaming application would: what did not go out at
  // once goes out before the next frame is offered.
  if (length < size) WaitQueueEmpty(c);
}

Result OnewayWith(const char* system, const Job& job, const Limits& lim, bool coalesced) {
  if (coalesced && !CoalescingAvailable())
    throw NotAvailable("the library has no batches (V_InetBeginBatch)");
  if (coalesced && job.size > kLargestBatchedFrame)
    throw NotAvailable("batches are measured for frames up to 4 KiB");
  Peer peer(system, job);
  Client c;
  Connect(c, peer.port());
  const std::vector<char> body = MakeBody(job.size, job.random);
  const Budget budget(job.size, lim);
  const std::int64_t start = NowNs();
  std::uint64_t sent = 0;
  if (!coalesced) {
    for (; budget.More(sent); ++sent) SendFrame(c, body.data(), body.size(), INET_TYPE_USER2);
  } else {
    while (budget.More(sent)) {
      VCheck(V_InetBeginBatch(c.s), "V_InetBeginBatch");
      for (std::uint64_t k = 0; k < kBatchFrames && budget.More(sent); ++k, ++sent) {
        uint32_t length = uint32_t(body.size());
        VCheck(V_InetSendData(c.s, body.data(), &length, INET_TYPE_USER2), "V_InetSendData");
      }
      VCheck(V_InetEndBatch(c.s), "V_InetEndBatch");
      WaitQueueEmpty(c);
    }
  }
  SendFrame(c, "e", 1, INET_TYPE_USER4);
  WaitQueueEmpty(c);
  return OneWayResult(peer.Wait(), sent, start);
}

Result Oneway(const Job& job, const Limits& lim) { return OnewayWith("vinet", job, lim, false); }
Result OnewayCoalesced(const Job& job, const Limits& lim) {
  return OnewayWith("vinet-coalesced", job, lim, true);
}

Result Rtt(const Job& job, const Limits& lim) {
  Peer peer("vinet", job);
  Result r;
  {
    Client c;
    Connect(c, peer.port());
    c.reply_size = job.size;
    const std::vector<char> body = MakeBody(job.size, job.random);
    r = TimeRoundTrips(lim, [&] {
      const std::uint64_t before = c.replies;
      SendFrame(c, body.data(), body.size(), INET_TYPE_USER2);
      PumpUntil(
          [&] {
            ThrowIfFailed(c);
            return c.replies != before;
          },
          "no reply");
    });
  }  // closing ends the server
  peer.Wait();
  return r;
}

// A 64-byte command body: 24 bytes of words, two 12-byte records, 16 buffer bytes; the
// response: 28 bytes of words, two records, 12 buffer bytes.
constexpr int32_t kCmdBytes = 16, kRspBytes = 12;

struct Packet {
  Packet(int32_t n, const void* bytes) {
    VCheck(V_InetCreatePacket(&p, 0, nullptr, "%d%bs", n, bytes), "V_InetCreatePacket");
  }
  ~Packet() { V_InetFreePacket(p); }
  VINET_PACKET p = nullptr;
};

Result Cmd(const Job& job, const Limits& lim) {
  Peer peer("vinet", job);
  Result r;
  {
    Client c;
    Connect(c, peer.port());
    VCheck(V_InetSetResponseCallback(c.s, ClientResponse, &c), "V_InetSetResponseCallback");
    const std::vector<char> bytes = MakeBody(kCmdBytes, true);
    Packet packet(kCmdBytes, bytes.data());
    uint32_t id = 0;
    r = TimeRoundTrips(lim, [&] {
      const std::uint64_t before = c.replies;
      const int32_t rc = V_InetSendCmd(c.s, INET_CMD_SHOW_WIN, ++id, packet.p);
      if (rc != INET_SUCCESS && rc != INET_ERR_WOULD_BLOCK) VCheck(rc, "V_InetSendCmd");
      PumpUntil(
          [&] {
            ThrowIfFailed(c);
            return c.replies != before;
          },
          "no response");
    });
  }
  peer.Wait();
  return r;
}

Result Notify(const Job& job, const Limits& lim) {
  Peer peer("vinet", job);
  // The greeting is 58 bytes: the server has accepted a connection once it is here.
  return PacedSend(peer, job, lim, UserFrame(MakeBody(job.size, job.random)), 58);
}

// ---- peer side ----

// The workload, decided once: the TCP peer's loops compare no strings per message either.
enum class Work { kOneway, kRtt, kCmd, kNotify, kOther };

Work WorkOf(const std::string& workload) {
  if (workload == "oneway") return Work::kOneway;
  if (workload == "rtt") return Work::kRtt;
  if (workload == "cmd") return Work::kCmd;
  if (workload == "notify") return Work::kNotify;
  return Work::kOther;
}

struct Server {
  Job job;
  Work work = Work::kOther;
  std::vector<char> body;
  VINET_SOCKET listener = VINET_INVALID_SOCKET;
  Report report;
  std::uint64_t received = 0;
  std::int64_t cpu0 = 0;
  bool done = false;
  std::string error;
  Packet* response = nullptr;
};

void Finish(Server& srv) {
  srv.report.end_ns = NowNs();
  srv.done = true;
}

void VINET_CALL ServerCommand(VINET_SOCKET s, int32_t code, int32_t id, int32_t status, int32_t,
                              const void*, uint32_t, void*, void* user) {
  Server& srv = *static_cast<Server*>(user);
  if (status != INET_SUCCESS) srv.error = "a command arrived damaged";
  const int32_t rc = V_InetSendRsp(s, uint32_t(code), uint32_t(id), srv.response->p, 1);
  if (rc != INET_SUCCESS && rc != INET_ERR_WOULD_BLOCK)
    srv.error = std::string("V_InetSendRsp: ") + V_InetResultText(rc);
  ++srv.report.msgs;
}

void VINET_CALL ServerEvent(VINET_SOCKET s, int32_t event, int32_t status, void* data,
                            int32_t value, void* user) {
  Server& srv = *static_cast<Server*>(user);
  const Job& job = srv.job;
  switch (event) {
    case INET_EVENT_CONNECT_REQUEST: {
      VINET_SOCKET conn = VINET_INVALID_SOCKET;
      const int32_t rc = V_InetAcceptConnect(srv.listener, &conn, ServerEvent, &srv);
      if (rc != INET_SUCCESS) {
        srv.error = std::string("V_InetAcceptConnect: ") + V_InetResultText(rc);
      } else if (srv.work == Work::kCmd) {
        V_InetSetCommandCallback(conn, ServerCommand, &srv);
      }
      break;
    }
    case INET_EVENT_USER2: {
      if (status != INET_SUCCESS || !BodyLooksRight(data, std::size_t(value), srv.body)) {
        srv.error = "a frame arrived damaged or of the wrong size";
        break;
      }
      if (srv.work == Work::kRtt) {
        uint32_t length = uint32_t(value);
        const int32_t rc = V_InetSendData(s, data, &length, INET_TYPE_USER2);
        if (rc != INET_SUCCESS) srv.error = std::string("echo: ") + V_InetResultText(rc);
        ++srv.report.msgs;
      } else if (srv.work == Work::kNotify) {
        ++srv.received;
        if (srv.received == job.warm) srv.cpu0 = ProcessCpuNs();
        if (srv.received == job.warm + job.count) {
          srv.report.cpu_ns = ProcessCpuNs() - srv.cpu0;
          srv.report.msgs = job.count;
          Finish(srv);
        }
      } else {
        ++srv.report.msgs;
      }
      break;
    }
    case INET_EVENT_USER4:
      if (srv.work == Work::kOneway) Finish(srv);
      break;
    case INET_EVENT_CLOSE:
      if (srv.work == Work::kRtt || srv.work == Work::kCmd) Finish(srv);
      else if (!srv.done) srv.error = "a connection closed early";
      break;
    default:
      break;
  }
}

void Serve(const Job& job, Control& control) {
  StartUp();
  Server srv;
  srv.job = job;
  srv.work = WorkOf(job.workload);
  srv.body = MakeBody(job.size, job.random);
  const std::vector<char> bytes = MakeBody(kRspBytes, true);
  Packet response(kRspBytes, bytes.data());
  srv.response = &response;
  VCheck(V_InetServerInit(0, &srv.listener, ServerEvent, &srv), "V_InetServerInit");
  sockaddr_in a{};
  socklen_t len = sizeof a;
  Check(getsockname(int(srv.listener), reinterpret_cast<sockaddr*>(&a), &len) == 0, "getsockname");
  control.Ready(ntohs(a.sin_port));
  if (srv.work == Work::kNotify && job.warm == 0) srv.cpu0 = ProcessCpuNs();
  // The clock is read only when a call dispatched nothing, not once per message.
  bool idle = false;
  Clock::time_point idleSince;
  while (!srv.done) {
    if (!srv.error.empty()) throw std::runtime_error(srv.error);
    if (V_InetProcessEvents(1000) > 0) {
      idle = false;
    } else if (!idle) {
      idle = true;
      idleSince = Clock::now();
    } else if (Clock::now() - idleSince > std::chrono::seconds(30)) {
      throw std::runtime_error("nothing arrived for 30 s");
    }
  }
  if (!srv.error.empty()) throw std::runtime_error(srv.error);
  control.Done(srv.report);
}

std::string Version() {
#ifdef VINET_BENCH_REVISION
  return std::string("vinet-") + VINET_BENCH_REVISION;
#else
  return "vinet";
#endif
}

}  // namespace

System VinetSystem() { return {"vinet", Oneway, Rtt, Cmd, Notify, Serve, Version}; }
System VinetCoalescedSystem() {
  return {"vinet-coalesced", OnewayCoalesced, nullptr, nullptr, nullptr, Serve, Version};
}

}  // namespace peers
