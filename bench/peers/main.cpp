// peer_bench: runs vinet beside raw TCP, ZeroMQ and nng on loopback, in rounds that
// interleave the systems so that noise on a shared machine hits them alike, and prints
// one line of medians per (system, case), then a table of ratios, each beside the goal
// it is held against. Ratios mean something only within one run.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "peers.h"

using namespace peers;

namespace {

struct Case {
  std::string workload;
  std::size_t size;
  bool random;
  int conns;
};

struct Summary {
  bool ran = false, not_run = false;
  std::string error;
  double value = 0;   // MiB/s (oneway), p50 us (rtt, cmd), CPU us per message (notify)
  double p99 = 0, msg_s = 0, spread = 0, reads_per_msg = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Key(const Case& c, const std::string& system) {
  return c.workload + "/" + std::to_string(c.size) + "/" + (c.random ? "r" : "p") + "/" +
         std::to_string(c.conns) + "/" + system;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

Result (*Runner(const System& s, const std::string& workload))(const Job&, const Limits&) {
  if (workload == "oneway") return s.oneway;
  if (workload == "rtt") return s.rtt;
  if (workload == "cmd") return s.cmd;
  return s.notify;
}

const char* BodyName(bool random) { return random ? "random" : "repeated"; }

std::string SizeName(std::size_t size) {
  if (size >= (1 << 20) && size % (1 << 20) == 0) return std::to_string(size >> 20) + " MiB";
  if (size >= 1024 && size % 1024 == 0) return std::to_string(size >> 10) + " KiB";
  return std::to_string(size) + " B";
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: peer_bench [--runs N] [--secs S] [--mib M] [--rate R]\n"
               "                  [--systems tcp,zmq,nng,vinet,vinet-coalesced]\n"
               "                  [--workloads oneway,rtt,cmd,notify] [--sizes 64,4096,...]\n"
               "                  [--bodies repeated,random] [--conns 1,10,100,1000,10000]\n"
               "  one-way runs stop after S seconds of sending or M MiB, whichever first;\n"
               "  round-trip runs time S seconds; notification runs pace R messages/s\n");
  std::exit(2);
}

class Table {
 public:
  explicit Table(std::map<std::string, Summary>& results) : results_(results) {}

  const Summary* Get(const Case& c, const std::string& system) const {
    auto it = results_.find(Key(c, system));
    return it == results_.end() || !it->second.ran ? nullptr : &it->second;
  }
  static std::string Num(const Summary* s, const char* fmt = "%.1f") {
    if (!s) return "—";
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, s->value);
    return buf;
  }
  static std::string Ratio(double r) {
    if (!std::isfinite(r) || r <= 0) return "—";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", r);
    return buf;
  }
  static double Div(const Summary* a, const Summary* b) {
    return a && b && b->value > 0 ? a->value / b->value : NAN;
  }
  // "yes"/"NO" when every ratio needed was measured, else "—".
  static std::string Holds(std::initializer_list<std::pair<double, bool>> checks) {
    bool all = true;
    for (const auto& c : checks) {
      if (!std::isfinite(c.first)) return "—";
      all = all && c.second;
    }
    return all ? "yes" : "NO";
  }

 private:
  std::map<std::string, Summary>& results_;
};

void PrintTables(std::map<std::string, Summary>& results, const std::vector<Case>& cases) {
  Table t(results);
  auto any = [&](std::initializer_list<const char*> workloads) {
    for (const Case& c : cases)
      for (const char* w : workloads)
        if (c.workload == w) return true;
    return false;
  };
  if (any({"oneway"})) {
    std::printf("\n## One way, MiB/s of payload (higher is better)\n\n");
    std::printf("| size | body | vinet | tcp | zmq | nng | vinet/tcp | vinet/zmq | goal | holds |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  }
  for (const Case& c : cases) {
    if (c.workload != "oneway") continue;
    const Summary *v = t.Get(c, "vinet"), *tcp = t.Get(c, "tcp"), *zmq = t.Get(c, "zmq"),
                  *nng = t.Get(c, "nng");
    const double rt = Table::Div(v, tcp), rz = Table::Div(v, zmq);
    std::string goal = "—", holds = "—";
    if (c.random && c.size >= 65536) {
      goal = "P1: ≥ 0.95 tcp, ≥ 1.0 zmq";
      holds = Table::Holds({{rt, rt >= 0.95}, {rz, rz >= 1.0}});
    } else if (c.size == 64) {
      goal = "P2: ≥ 1.0 tcp";
      holds = Table::Holds({{rt, rt >= 1.0}});
    }
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", SizeName(c.size).c_str(),
                BodyName(c.random), Table::Num(v).c_str(), Table::Num(tcp).c_str(),
                Table::Num(zmq).c_str(), Table::Num(nng).c_str(), Table::Ratio(rt).c_str(),
                Table::Ratio(rz).c_str(), goal.c_str(), holds.c_str());
    const Summary* vc = t.Get(c, "vinet-coalesced");
    if (c.size == 64 || vc) {
      // The opt-in coalescing mode's row; it runs once the library has the mode.
      auto it = results.find(Key(c, "vinet-coalesced"));
      const double rc = Table::Div(vc, zmq);
      std::string value = Table::Num(vc);
      if (it != results.end() && it->second.not_run) value = "not run";
      std::printf("| %s | %s | %s (coalescing mode) | %s | %s | %s | %s | %s | %s | %s |\n",
                  SizeName(c.size).c_str(), BodyName(c.random), value.c_str(),
                  Table::Num(tcp).c_str(), Table::Num(zmq).c_str(), Table::Num(nng).c_str(),
                  Table::Ratio(Table::Div(vc, tcp)).c_str(), Table::Ratio(rc).c_str(),
                  c.size == 64 ? "P2 opt-in: ≥ 2.0 zmq" : "—",
                  c.size == 64 ? Table::Holds({{rc, rc >= 2.0}}).c_str() : "—");
    }
  }

  if (any({"rtt", "cmd"})) {
    std::printf("\n## Round trips, p50 in µs (lower is better)\n\n");
    std::printf("| round trip | size | vinet | tcp | zmq | nng | vinet/tcp | vinet/zmq | goal | holds |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  }
  for (const Case& c : cases) {
    if (c.workload != "rtt" && c.workload != "cmd") continue;
    Case data = c;
    data.workload = "rtt";
    const Summary *v = t.Get(c, "vinet"), *tcp = t.Get(data, "tcp"), *zmq = t.Get(data, "zmq"),
                  *nng = t.Get(data, "nng");
    const double rt = Table::Div(v, tcp), rz = Table::Div(v, zmq);
    const bool cmd = c.workload == "cmd";
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                cmd ? "command → response" : "data echo", SizeName(c.size).c_str(),
                Table::Num(v).c_str(), Table::Num(tcp).c_str(), Table::Num(zmq).c_str(),
                Table::Num(nng).c_str(), Table::Ratio(rt).c_str(), Table::Ratio(rz).c_str(),
                cmd ? "P3: ≤ 1.3 tcp" : "—",
                cmd ? Table::Holds({{rt, rt <= 1.3}}).c_str() : "—");
  }

  if (any({"notify"})) {
    std::printf("\n## Receive-side CPU per notification, µs (lower is better)\n\n");
    std::printf("| connections | vinet | tcp | vinet/tcp | vinet / vinet at 1 | goal | holds |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
  }
  const Summary* first = nullptr;
  for (const Case& c : cases) {
    if (c.workload != "notify") continue;
    const Summary *v = t.Get(c, "vinet"), *tcp = t.Get(c, "tcp");
    if (!first) first = v;
    const double rt = Table::Div(v, tcp), flat = Table::Div(v, first);
    std::printf("| %d | %s | %s | %s | %s | P5: ≤ 1.3 tcp, 0.8–1.2 of 1 connection | %s |\n",
                c.conns, Table::Num(v, "%.2f").c_str(), Table::Num(tcp, "%.2f").c_str(),
                Table::Ratio(rt).c_str(), Table::Ratio(flat).c_str(),
                Table::Holds({{rt, rt <= 1.3}, {flat, flat >= 0.8 && flat <= 1.2}}).c_str());
  }
}

int RunPeer(int argc, char** argv, const std::vector<System>& systems) {
  // peer_bench --peer SYSTEM WORKLOAD SIZE RANDOM CONNS WARM COUNT, control socket on 3.
  Control control(3);
  if (argc != 9) {
    control.Fail("bad peer arguments");
    return 2;
  }
  alarm(300);  // a peer never outlives a stalled driver for long
  Job job;
  job.workload = argv[3];
  job.size = std::strtoull(argv[4], nullptr, 10);
  job.random = std::atoi(argv[5]) != 0;
  job.conns = std::atoi(argv[6]);
  job.warm = std::strtoull(argv[7], nullptr, 10);
  job.count = std::strtoull(argv[8], nullptr, 10);
  for (const System& s : systems) {
    if (s.name != std::string(argv[2])) continue;
    try {
      s.serve(job, control);
      return 0;
    } catch (const std::exception& e) {
      control.Fail(e.what());
      return 1;
    }
  }
  control.Fail(std::string("no system ") + argv[2]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<System> systems = {TcpSystem(), ZmqSystem()};
#ifdef HAVE_NNG
  systems.push_back(NngSystem());
#endif
  systems.push_back(VinetSystem());
  systems.push_back(VinetCoalescedSystem());
  if (argc > 1 && std::string(argv[1]) == "--peer") return RunPeer(argc, argv, systems);

  Limits lim;
  int runs = 3;
  std::vector<std::string> workloads = {"oneway", "rtt", "cmd", "notify"};
  std::vector<std::size_t> sizes = {64, 4096, 65536, 1 << 20, 16 << 20};
  std::vector<bool> bodies = {false, true};
  std::vector<int> conns = {1, 10, 100, 1000, 10000};
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 == argc) Usage();
    const std::string val = argv[++i];
    if (opt == "--runs") {
      runs = std::atoi(val.c_str());
    } else if (opt == "--secs") {
      lim.secs = std::atof(val.c_str());
    } else if (opt == "--mib") {
      lim.bytes = std::strtoull(val.c_str(), nullptr, 10) << 20;
    } else if (opt == "--rate") {
      lim.rate = std::atoi(val.c_str());
    } else if (opt == "--systems") {
      const auto keep = Split(val);
      systems.erase(std::remove_if(systems.begin(), systems.end(),
                                   [&](const System& s) { return !Has(keep, s.name); }),
                    systems.end());
    } else if (opt == "--workloads") {
      workloads = Split(val);
    } else if (opt == "--sizes") {
      sizes.clear();
      for (const std::string& s : Split(val)) sizes.push_back(std::strtoull(s.c_str(), nullptr, 10));
    } else if (opt == "--bodies") {
      bodies.clear();
      for (const std::string& b : Split(val)) {
        if (b != "repeated" && b != "random") Usage();
        bodies.push_back(b == "random");
      }
    } else if (opt == "--conns") {
      conns.clear();
      for (const std::string& c : Split(val)) conns.push_back(std::atoi(c.c_str()));
    } else {
      Usage();
    }
  }
  if (runs < 1 || lim.secs <= 0 || lim.bytes == 0 || lim.rate <= 0 || systems.empty()) Usage();
  for (std::size_t s : sizes)
    if (s == 0) Usage();
  for (int c : conns)
    if (c < 1) Usage();

  std::vector<Case> cases;
  for (const std::string& w : workloads) {
    if (w == "oneway") {
      for (std::size_t s : sizes)
        for (bool b : bodies) cases.push_back({w, s, b, 1});
    } else if (w == "rtt") {
      for (std::size_t s : sizes)
        if (s <= 4096) cases.push_back({w, s, false, 1});
    } else if (w == "cmd") {
      // Held against raw TCP's 64 B ping-pong, which runs with it.
      if (!Has(workloads, "rtt") || !std::count(sizes.begin(), sizes.end(), std::size_t{64}))
        cases.push_back({"rtt", 64, false, 1});
      cases.push_back({w, 64, false, 1});
    } else if (w == "notify") {
      for (int c : conns) cases.push_back({w, 64, false, c});
    } else {
      Usage();
    }
  }

  std::printf("# peer_bench runs=%d secs=%g mib=%llu rate=%d cpus=%ld\n#", runs, lim.secs,
              (unsigned long long)(lim.bytes >> 20), lim.rate, sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<std::string> versions;
  for (const System& s : systems)
    if (!Has(versions, s.version())) versions.push_back(s.version());
  for (const std::string& v : versions) std::printf(" %s", v.c_str());
  std::printf(
      "\n# values are medians over runs; mib_s counts payload bytes only; spread_pct is "
      "(max-min)/median of the main value\n");
  std::fflush(stdout);

  std::map<std::string, Summary> results;
  bool failed = false;
  for (const Case& c : cases) {
    std::vector<std::vector<Result>> rs(systems.size());
    std::vector<std::string> errors(systems.size());
    std::vector<std::string> not_run(systems.size());
    for (int round = 0; round < runs; ++round) {
      for (std::size_t i = 0; i < systems.size(); ++i) {
        auto run = Runner(systems[i], c.workload);
        if (!run || !errors[i].empty() || !not_run[i].empty()) continue;
        Job job;
        job.workload = c.workload;
        job.size = c.size;
        job.random = c.random;
        job.conns = c.conns;
        if (c.workload == "notify") {
          // A first wave reaches every connection once before the window opens.
          job.count = std::max<std::uint64_t>(std::uint64_t(lim.rate * lim.secs), 100);
          job.warm = std::uint64_t(c.conns) + job.count / 10;
        }
        try {
          rs[i].push_back(run(job, lim));
        } catch (const NotAvailable& e) {
          not_run[i] = e.what();
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      }
    }
    for (std::size_t i = 0; i < systems.size(); ++i) {
      if (!Runner(systems[i], c.workload)) continue;
      const char* name = systems[i].name;
      Summary& s = results[Key(c, name)];
      std::printf("system=%s workload=%s size=%zu body=%s conns=%d ", name, c.workload.c_str(),
                  c.size, BodyName(c.random), c.conns);
      if (!not_run[i].empty()) {
        s.not_run = true;
        std::printf("not_run=\"%s\"\n", not_run[i].c_str());
        continue;
      }
      if (!errors[i].empty()) {
        std::printf("error=\"%s\"\n", errors[i].c_str());
        failed = true;
        continue;
      }
      std::vector<double> main, msg_s;
      for (const Result& r : rs[i]) {
        msg_s.push_back(r.secs > 0 ? r.msgs / r.secs : 0);
        if (c.workload == "oneway") main.push_back(r.msgs * double(c.size) / r.secs / (1 << 20));
        else if (c.workload == "notify") main.push_back(r.cpu_us);
        else main.push_back(r.p50_us);
      }
      s.ran = true;
      s.value = Median(main);
      s.msg_s = Median(msg_s);
      s.spread = (*std::max_element(main.begin(), main.end()) -
                  *std::min_element(main.begin(), main.end())) /
                 s.value * 100;
      std::printf("runs=%zu ", rs[i].size());
      if (c.workload == "oneway") {
        std::printf("mib_s=%.1f msg_s=%.0f ", s.value, s.msg_s);
      } else if (c.workload == "notify") {
        std::vector<double> reads;
        for (const Result& r : rs[i]) reads.push_back(r.reads_per_msg);
        s.reads_per_msg = Median(reads);
        std::printf("cpu_us_per_msg=%.2f ", s.value);
        if (s.reads_per_msg > 0) std::printf("reads_per_msg=%.2f ", s.reads_per_msg);
      } else {
        std::vector<double> p99;
        for (const Result& r : rs[i]) p99.push_back(r.p99_us);
        std::printf("rtt_us_p50=%.1f rtt_us_p99=%.1f msg_s=%.0f ", s.value, Median(p99), s.msg_s);
      }
      std::printf("spread_pct=%.0f\n", s.spread);
    }
    std::fflush(stdout);
  }
  PrintTables(results, cases);
  return failed ? 1 : 0;
}
