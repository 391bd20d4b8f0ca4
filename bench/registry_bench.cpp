// What the core costs per notification and per call as the number of Connections
// grows: the lookup of a socket's Connection, the dispatch of a notification that finds
// nothing to do, and a small raw send, each with `state.range(0)` Connections
// registered (the measured one the newest, where a search from the oldest ends).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/dispatch.h"
#include "core/lifetime.h"
#include "core/registry.h"
#include "vinet.h"

namespace {

namespace plat = vinet::plat;

void VINET_CALL Ignore(VINET_SOCKET, int32_t, int32_t, void*, int32_t, void*) {}

// Handles that are no sockets, far above any descriptor in use.
constexpr plat::SOCKET kFirstFake = 0x10000000;

// N - 1 registered Connections of no socket, then one attached to a real connected pair.
class Table {
 public:
  explicit Table(int n) {
    V_InetStartUp();
    for (int i = 0; i + 1 < n; ++i)
      vinet::CreateConnection(kFirstFake + static_cast<plat::SOCKET>(i), Ignore, nullptr);
    fakes_ = n - 1;
    const plat::SOCKET listener = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    plat::sockaddr_in a{};
    a.sin_family = plat::AF_INET;
    a.sin_addr.s_addr = plat::inet_addr("127.0.0.1");
    int length = sizeof a;
    plat::bind(listener, reinterpret_cast<plat::sockaddr*>(&a), sizeof a);
    plat::listen(listener, 1);
    plat::getsockname(listener, reinterpret_cast<plat::sockaddr*>(&a), &length);
    peer_ = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    plat::connect(peer_, reinterpret_cast<plat::sockaddr*>(&a), sizeof a);
    const plat::SOCKET s = plat::accept(listener, nullptr, nullptr);
    plat::closesocket(listener);
    V_InetAttachToSocket(&managed_, s, Ignore, nullptr);
    plat::ULONG on = 1;
    plat::ioctlsocket(peer_, plat::FIONBIO, &on);
    V_InetProcessEvents(0);  // what the attach posted
  }
  ~Table() {
    V_InetClose(managed_, 0);
    plat::closesocket(peer_);
    for (int i = fakes_; i-- > 0;) vinet::DestroyConnection(kFirstFake + static_cast<plat::SOCKET>(i));
    V_InetShutDown();
  }
  VINET_SOCKET managed() const { return managed_; }
  void DrainPeer() {
    char buffer[65536];
    while (plat::recv(peer_, buffer, sizeof buffer, 0) > 0) {
    }
  }

 private:
  int fakes_ = 0;
  VINET_SOCKET managed_ = 0;
  plat::SOCKET peer_ = 0;
};

void Find(benchmark::State& state) {
  Table table(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vinet::FindConnection(table.managed()));
}

// A write notification with nothing queued: the lookup, the dispatch's bookkeeping and
// an empty flush.
void WriteNotification(benchmark::State& state) {
  Table table(static_cast<int>(state.range(0)));
  const plat::HWND window = vinet::EventWindowHandle();
  const plat::LPARAM lParam = plat::WSAMAKESELECTREPLY(plat::FD_WRITE, 0);
  for (auto _ : state)
    vinet::EventWindowProc(window, vinet::kSocketMessage, table.managed(), lParam);
}

// 64 bytes of raw data to a peer that reads now and then.
void SendRaw64(benchmark::State& state) {
  Table table(static_cast<int>(state.range(0)));
  const char bytes[64] = {};
  unsigned n = 0;
  for (auto _ : state) {
    std::uint32_t length = sizeof bytes;
    V_InetSendRawData(table.managed(), bytes, &length);
    if (++n % 256 == 0) {
      state.PauseTiming();
      table.DrainPeer();
      V_InetProcessEvents(0);
      state.ResumeTiming();
    }
  }
}

// A call that does little more than find its Connection.
void GetQueueSize(benchmark::State& state) {
  Table table(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int32_t size = 0;
    V_InetGetQueueSize(table.managed(), &size);
    benchmark::DoNotOptimize(size);
  }
}

}  // namespace

BENCHMARK(Find)->Arg(1)->Arg(1000)->Arg(10000)->Arg(50000);
BENCHMARK(WriteNotification)->Arg(1)->Arg(1000)->Arg(10000)->Arg(50000);
BENCHMARK(SendRaw64)->Arg(1)->Arg(1000)->Arg(10000)->Arg(50000);
BENCHMARK(GetQueueSize)->Arg(1)->Arg(1000)->Arg(10000)->Arg(50000);
BENCHMARK_MAIN();
