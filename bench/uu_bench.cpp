// UU encoding and decoding of a 64 MiB file of random bytes, and the system's
// uuencode/uudecode (package sharutils) on the same file for comparison. Rates are of
// the original bytes, in wall-clock time, since the work is mostly file I/O.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vinet/uu.h"

namespace fs = std::filesystem;

namespace {

// Times the library's UU encoder and decoder beside the system tools, with files in one temporary
// directory as the shared state. main has Prepare fill that directory with the input and an
// encoded copy before any benchmark runs, and removes it afterwards. Each benchmark reads one of
// the prepared files, or text it first has uuencode make, and overwrites its own output on every
// iteration. The input size serves both to create the file and to compute throughput.
constexpr std::size_t kBytes = std::size_t{64} << 20;

fs::path dir;

// Widens byte by byte without decoding, so the result matches the path only where its characters
// are ASCII.
std::basic_string<VINET_WCHAR> Wide(const fs::path& p) {
  std::string s = p.string();
  return std::basic_string<VINET_WCHAR>(s.begin(), s.end());
}

void Prepare() {
  // The process id keeps simultaneous runs out of each other's files.
  dir = fs::temp_directory_path() / ("vinet_uu_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The fixed seed gives the same input on every run, so results stay comparable.
  std::mt19937_64 gen(42);
  std::vector<std::uint64_t> data(kBytes / 8);
  for (auto& word : data) word = gen();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the encoder opens it.
  std::ofstream(dir / "input", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(kBytes));
  // Made here so that BM_Decode has its input even when a filter leaves BM_Encode out.
  V_InetUUencode(Wide(dir / "input").c_str(), Wide(dir / "input.uu16").c_str());
}

bool HaveTool(const char* name) {
  // The shell's exit status is 0 only if it finds the command; the redirections keep the lookup
  // silent.
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

void BM_Encode(benchmark::State& state) {
  // The output name differs from input.uu16, which BM_Decode still needs.
  auto in = Wide(dir / "input"), out = Wide(dir / "out.uu16");
  for (auto _ : state) {
    if (V_InetUUencode(in.c_str(), out.c_str()) != INET_SUCCESS) state.SkipWithError("encode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Decode(benchmark::State& state) {
  auto in = Wide(dir / "input.uu16"), out = Wide(dir / "out.bin");
  for (auto _ : state) {
    if (V_InetUUdecode(in.c_str(), out.c_str()) != INET_SUCCESS) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// Our decoder on the system encoder's 8-bit text.
void BM_DecodeClassic(benchmark::State& state) {
  if (!HaveTool("uuencode")) return state.SkipWithError("uuencode not installed");
  // Runs ahead of the loop, so producing the text is not timed. The quotes keep a directory name
  // with spaces in one piece.
  Shell("uuencode '" + (dir / "input").string() + "' input > '" + (dir / "input.uu8").string() + "'");
  auto in = Wide(dir / "input.uu8"), out = Wide(dir / "out.bin");
  for (auto _ : state) {
    if (V_InetUUdecode(in.c_str(), out.c_str()) != INET_SUCCESS) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_SystemUuencode(benchmark::State& state) {
  if (!HaveTool("uuencode")) return state.SkipWithError("uuencode not installed");
  std::string command = "uuencode '" + (dir / "input").string() + "' input > '" +
                        (dir / "sys.uu8").string() + "'";
  for (auto _ : state) {
    // Each iteration also pays for starting a shell and the tool, a cost the library's benchmarks
    // do not have.
    if (!Shell(command)) state.SkipWithError("uuencode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_SystemUudecode(benchmark::State& state) {
  if (!HaveTool("uudecode") || !HaveTool("uuencode"))
    return state.SkipWithError("uuencode/uudecode not installed");
  Shell("uuencode '" + (dir / "input").string() + "' input > '" + (dir / "input.uu8").string() + "'");
  // Without -o, uudecode would write to the name in the header, "input", in the current directory.
  std::string command = "uudecode -o '" + (dir / "sys.bin").string() + "' '" +
                        (dir / "input.uu8").string() + "'";
  for (auto _ : state) {
    if (!Shell(command)) state.SkipWithError("uudecode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeClassic)->Unit(benchmark::kMillisecond)->UseRealTime();
// The tools run in child processes, whose CPU time is not counted as this process's, so only
// elapsed time compares them fairly.
BENCHMARK(BM_SystemUuencode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SystemUudecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Comes after the argument check, so a mistyped option exits before any files are created.
  Prepare();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(dir);
  return 0;
}
