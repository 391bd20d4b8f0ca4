// Thousands of connections to one server in one process: each client and each accepted
// connection sends and receives a frame naming the client, then every connection is
// closed in a random order, hard or graceful from either end, or reset by the client.
// Each event must reach the connection it belongs to, and nothing may be left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/lifetime.h"
#include "support/loopback.h"
#include "toolkit/kernel.h"
#include "vinet.h"

#if defined(__SANITIZE_THREAD__)
#define VINET_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VINET_TEST_TSAN 1
#endif
#endif

namespace vinet::test {
namespace {

// One end of one connection; the connection's user data.
struct Record {
  bool server = false;
  int id = -1;  // the client's number; a server end learns it from the first frame
  VINET_SOCKET socket = 0;
  bool connected = false, greeted = false, answered = false, closed = false;
  std::string fault;  // the first thing that went wrong for this end
  void Fault(const std::string& what) {
    if (fault.empty()) fault = what;
  }
};

struct World {
  std::vector<std::unique_ptr<Record>> clients, servers;
  VINET_SOCKET listener = 0;
  int connected = 0, accepted = 0, answered = 0, exchanged = 0, closes = 0;
  std::string fault;
};
World* g_world = nullptr;

std::string Greeting() {
  std::string b;
  for (const char* p = "VORN Laboratories Server 1.0"; *p; ++p) b += std::string{*p, '\0'};
  return b + std::string(2, '\0');
}

void VINET_CALL OnEvent(VINET_SOCKET socket, std::int32_t event, std::int32_t status, void* data,
                        std::int32_t value, void* user) {
  World& w = *g_world;
  if (!user) {  // the listener
    if (event != INET_EVENT_CONNECT_REQUEST) return;
    auto r = std::make_unique<Record>();
    r->server = true;
    const std::int32_t a = V_InetAcceptConnect(socket, &r->socket, OnEvent, r.get());
    if (a != INET_SUCCESS) {
      w.fault = "accept failed: " + std::to_string(a);
      return;
    }
    r->connected = true;
    ++w.accepted;
    w.servers.push_back(std::move(r));
    return;
  }
  Record& r = *static_cast<Record*>(user);
  // The check that matters most: this record's socket and no other.
  if (socket != r.socket) r.Fault("an event for socket " + std::to_string(socket) + " reached another connection");
  if (r.closed) r.Fault("event " + std::to_string(event) + " after the close");
  const std::string body = data && value > 0 ? std::string(static_cast<const char*>(data), value) : "";
  switch (event) {
    case INET_EVENT_CONNECT: {
      if (status != INET_SUCCESS) return r.Fault("connect failed: " + std::to_string(status));
      r.connected = true;
      ++w.connected;
      const std::string hello = "c" + std::to_string(r.id);
      std::uint32_t length = static_cast<std::uint32_t>(hello.size());
      if (V_InetSendData(socket, hello.data(), &length, INET_TYPE_USER2) != INET_SUCCESS)
        r.Fault("the client's frame was not sent at once");
      return;
    }
    case INET_EVENT_USER1:
      if (r.server || r.greeted || body != Greeting()) return r.Fault("unexpected unframed bytes");
      r.greeted = true;
      return;
    case INET_EVENT_USER2: {  // at a server end: the client names itself
      if (!r.server || r.id >= 0 || body.size() < 2 || body[0] != 'c')
        return r.Fault("unexpected frame " + body);
      r.id = std::stoi(body.substr(1));
      const std::string answer = "s" + body.substr(1);
      std::uint32_t length = static_cast<std::uint32_t>(answer.size());
      if (V_InetSendData(socket, answer.data(), &length, INET_TYPE_USER3) != INET_SUCCESS)
        r.Fault("the answer was not sent at once");
      ++w.answered;
      return;
    }
    case INET_EVENT_USER3:  // at a client: the answer must name this client
      if (r.server || r.answered || body != "s" + std::to_string(r.id))
        return r.Fault("client " + std::to_string(r.id) + " got the answer " + body);
      r.answered = true;
      ++w.exchanged;
      return;
    case INET_EVENT_CLOSE:
      r.closed = true;
      ++w.closes;
      return;
    case INET_EVENT_DATA_SENT:
    case INET_EVENT_RECEIVE_START:
    case INET_EVENT_RECEIVE_PROGRESS:
      if (status != INET_SUCCESS) r.Fault("event " + std::to_string(event) + " failed: " + std::to_string(status));
      return;
    default:
      r.Fault("unexpected event " + std::to_string(event) + " status " + std::to_string(status));
  }
}

// How connection `id` ends: the same answer in both processes.
enum Way { kServerHard, kServerGraceful, kClientHard, kClientGraceful, kClientReset };
Way WayOf(int id) { return static_cast<Way>((static_cast<std::uint32_t>(id) * 2654435761u >> 8) % 5); }
bool ServerEnds(Way way) { return way == kServerHard || way == kServerGraceful; }
// The close events one end of a connection gets: none for the end that closed hard or
// reset (it left the library at once), one otherwise.
int ClosesAt(bool server, Way way) {
  if (server) return way == kServerHard ? 0 : 1;
  return way == kClientHard || way == kClientReset ? 0 : 1;
}

// Descriptors for `n` connections' ends in this process and some to spare, or a reason.
std::string RaiseDescriptorLimit(int n) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t need = static_cast<rlim_t>(n + 256);
  if (limit.rlim_cur < need) {
    limit.rlim_cur = std::min(need, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur >= need) return "";
  return "needs " + std::to_string(need) + " descriptors, the hard limit is " + std::to_string(limit.rlim_max);
}

// Closes this process's share of the connections in a random order, then waits for
// every close event this process is owed; checks what every end saw.
void CloseAndCheck(World& w, bool server, long baseline) {
  std::vector<Record*> ends;
  for (auto& r : server ? w.servers : w.clients) ends.push_back(r.get());
  std::mt19937 rng(server ? 1 : 2);
  std::shuffle(ends.begin(), ends.end(), rng);
  int expected = 0;
  for (Record* r : ends) {
    const Way way = WayOf(r->id);
    expected += ClosesAt(server, way);
    if (ServerEnds(way) == server) {
      switch (way) {
        case kServerGraceful:
        case kClientGraceful:
          V_InetClose(r->socket, 1);
          break;
        case kClientReset:  // the socket leaves the library and is reset
          V_InetDetachFromSocket(r->socket, 0, nullptr);
          CloseWithReset(r->socket);
          r->closed = true;
          break;
        default:
          V_InetClose(r->socket, 0);
          r->closed = true;
      }
    }
    // Pump now and then, so closes meet the other ends' events.
    if (rng() % 64 == 0) PumpFor(0);
  }
  EXPECT_TRUE(PumpUntil([&] { return w.closes >= expected; }, 60000)) << w.closes << " of " << expected << " closes";
  PumpFor(50);
  EXPECT_EQ(w.closes, expected);

  int faults = 0;
  for (const Record* r : ends) {
    const char* side = server ? "server end of client " : "client ";
    if (!r->fault.empty() && ++faults <= 10) ADD_FAILURE() << side << r->id << ": " << r->fault;
    if (!r->closed && ++faults <= 10) ADD_FAILURE() << side << r->id << " never closed";
    std::int32_t queued = 0;
    if (V_InetGetQueueSize(r->socket, &queued) != INET_ERR_INVALID_PARAMETER && ++faults <= 10)
      ADD_FAILURE() << side << r->id << " is still registered";
  }
  EXPECT_EQ(faults, 0);
  if (w.listener) V_InetClose(w.listener, 0);
  EXPECT_EQ(kernel::testing::OutstandingBlocks(), baseline) << "kernel blocks leaked";
}

// A fresh library for each side, in each process.
class LibrarySide {
 public:
  LibrarySide() {
    DllMain(nullptr, kProcessDetach, nullptr);
    DllMain(nullptr, kProcessAttach, nullptr);
    V_InetStartUp();
    baseline = kernel::testing::OutstandingBlocks();
    g_world = &world;
  }
  ~LibrarySide() {
    V_InetShutDown();
    g_world = nullptr;
  }
  World world;
  long baseline = 0;
};

constexpr char kClientsVariable[] = "VINET_TEST_MANY_CLIENTS";  // "PORT COUNT"

// This test program again, running only the clients' case below.
pid_t StartClients(std::uint16_t port, int n) {
  const std::string setting = std::to_string(port) + " " + std::to_string(n);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kClientsVariable, setting.c_str(), 1);
    ::execl("/proc/self/exe", "fault_tests", "--gtest_also_run_disabled_tests",
            "--gtest_filter=ManyConnectionsClients.DISABLED_RunInTheirOwnProcess", nullptr);
    ::_exit(127);
  }
  return pid;
}

class ManyConnections : public ::testing::TestWithParam<int> {};

// The server in this process, the clients in a second one (each side needs a descriptor
// per connection, and together more than a process may have).
TEST_P(ManyConnections, EachEventReachesItsOwnConnectionThroughOpenExchangeAndClose) {
  const int n = GetParam();
#ifdef VINET_TEST_TSAN
  // Each process dispatches on one thread, so the thread checker has nothing to find
  // here, and under it ten thousand connections take minutes.
  if (n > 1000) GTEST_SKIP() << "the thousand-connection case covers this build";
#endif
  const std::string limited = RaiseDescriptorLimit(n);
  if (!limited.empty()) GTEST_SKIP() << limited;
  LibrarySide side;
  World& w = side.world;
  const std::uint16_t port = UnusedPort();
  ASSERT_EQ(V_InetServerInit(port, &w.listener, OnEvent, nullptr), INET_SUCCESS);

  const pid_t clients = StartClients(port, n);
  ASSERT_GT(clients, 0);
  ASSERT_TRUE(PumpUntil([&] { return !w.fault.empty() || (w.accepted == n && w.answered == n); }, 120000))
      << w.accepted << " accepted, " << w.answered << " answered";
  ASSERT_EQ(w.fault, "");
  CloseAndCheck(w, true, side.baseline);
  int status = -1;
  bool ended = false;
  for (int waited = 0; !ended && waited < 120000; waited += 10) {
    ended = ::waitpid(clients, &status, WNOHANG) == clients;
    if (!ended) PumpFor(10);
  }
  if (!ended) {
    ::kill(clients, SIGKILL);
    ::waitpid(clients, &status, 0);
  }
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the clients' process failed (its output is above)";
}

INSTANTIATE_TEST_SUITE_P(Counts, ManyConnections, ::testing::Values(1000, 10000));

// The clients' side, started by the test above.
TEST(ManyConnectionsClients, DISABLED_RunInTheirOwnProcess) {
  const char* setting = std::getenv(kClientsVariable);
  ASSERT_NE(setting, nullptr);
  int port = 0, n = 0;
  ASSERT_EQ(std::sscanf(setting, "%d %d", &port, &n), 2);
  const std::string limited = RaiseDescriptorLimit(n);
  ASSERT_EQ(limited, "");
  LibrarySide side;
  World& w = side.world;
  // Connect in batches the listener's backlog holds at once.
  constexpr int kBatch = 256;
  for (int first = 0; first < n; first += kBatch) {
    const int last = std::min(n, first + kBatch);
    for (int i = first; i < last; ++i) {
      auto r = std::make_unique<Record>();
      r->id = i;
      ASSERT_EQ(V_InetConnect("127.0.0.1", static_cast<std::uint16_t>(port), &r->socket, OnEvent, r.get()),
                INET_SUCCESS);
      w.clients.push_back(std::move(r));
    }
    ASSERT_TRUE(PumpUntil([&] { return w.exchanged == last; }, 60000))
        << "batch from " << first << ": " << w.connected << " connected, " << w.exchanged << " answered";
  }
  CloseAndCheck(w, false, side.baseline);
}

}  // namespace
}  // namespace vinet::test
