// The receive parser's cost per byte: many small frames in one pass, and one large body
// arriving in many passes, with a repetitive body and with a pseudo-random one (whose
// bytes hold the tags' first letter about once in 256). All must stay linear in the
// bytes received.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "core/registry.h"
#include "transport/frame.h"
#include "transport/receive_engine.h"
#include "transport/senders.h"
#include "vinet.h"

namespace {

constexpr vinet::plat::SOCKET kSocket = 0x7ffff0b0;

void VINET_CALL Ignore(VINET_SOCKET, int32_t, int32_t, void*, int32_t, void*) {}

std::string Frame(int type, const std::string& body) {
  char header[vinet::kHeaderSize];
  vinet::BuildHeader(type, static_cast<std::uint32_t>(body.size()), header);
  return std::string(header, sizeof header) + body + vinet::FooterTagTable[type];
}

void Feed(vinet::Connection& c, const char* bytes, std::size_t n) {
  vinet::ReserveReceiveSpace(c, static_cast<std::uint32_t>(n));
  std::memcpy(c.recvBuffer + c.recvCount, bytes, n);
  c.recvCount += static_cast<std::int32_t>(n);
  vinet::ParseReceived(c, static_cast<std::int32_t>(n), INET_SUCCESS);
}

// state.range(0) frames of 64 bytes in one pass.
void SmallFramesInOnePass(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < state.range(0); ++i) stream += Frame(INET_TYPE_USER1, std::string(64, 'x'));
  auto c = vinet::CreateConnection(kSocket, Ignore, nullptr);
  for (auto _ : state) Feed(*c, stream.data(), stream.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  c.reset();
  vinet::DestroyConnection(kSocket);
}
BENCHMARK(SmallFramesInOnePass)->Arg(1000)->Arg(10000)->Arg(100000);

std::string RandomBytes(std::size_t n) {
  std::mt19937_64 random(12345);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(&s[i], &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// One body of state.range(0) bytes arriving in 64 KiB passes; state.range(1): 1 for a
// pseudo-random body, 0 for a repetitive one.
void LargeBodyInManyPasses(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string frame =
      Frame(INET_TYPE_MMDATA, state.range(1) ? RandomBytes(size) : std::string(size, 'y'));
  constexpr std::size_t kPass = 64 * 1024;
  auto c = vinet::CreateConnection(kSocket, Ignore, nullptr);
  for (auto _ : state)
    for (std::size_t at = 0; at < frame.size(); at += kPass)
      Feed(*c, frame.data() + at, std::min(kPass, frame.size() - at));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  c.reset();
  vinet::DestroyConnection(kSocket);
}
BENCHMARK(LargeBodyInManyPasses)
    ->ArgsProduct({{64 << 10, 1 << 20, 16 << 20, 64 << 20}, {0, 1}})
    ->ArgNames({"bytes", "random"})
    ->Unit(benchmark::kMillisecond);

// The search alone: a frame with a pseudo-random body of state.range(0) bytes already
// held, parsed in one pass (delivery leaves the bytes in place for the next round).
void BodySearchInPlace(benchmark::State& state) {
  const std::string frame = Frame(INET_TYPE_MMDATA, RandomBytes(static_cast<std::size_t>(state.range(0))));
  auto c = vinet::CreateConnection(kSocket, Ignore, nullptr);
  vinet::ReserveReceiveSpace(*c, static_cast<std::uint32_t>(frame.size()));
  std::memcpy(c->recvBuffer, frame.data(), frame.size());
  for (auto _ : state) {
    c->recvCount = static_cast<std::int32_t>(frame.size());
    vinet::ParseReceived(*c, c->recvCount, INET_SUCCESS);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  c.reset();
  vinet::DestroyConnection(kSocket);
}
BENCHMARK(BodySearchInPlace)->Arg(65536)->Arg(262144)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
