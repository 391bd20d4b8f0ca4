// peer_bench: runs vinet beside raw TCP, ZeroMQ and nng on loopback, in rounds. Within a
// round every system runs each case once, back to back, and the order is reversed every
// other round so that neither side of a comparison always runs first. A ratio is taken
// within each round, between two runs next to each other in time, and reported as the
// median over rounds with its interquartile range: speed drifts over seconds on a shared
// machine, and both runs of a pair see the same drift. It prints one line of medians per
// (system, case), one line per ratio, then tables of ratios, each beside the goal it is
// held against. Ratios mean something only within one run.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <tuple>

#include "peers.h"

using namespace peers;

namespace {

// Measures each system on the chosen workloads and turns the runs into medians and paired ratios.
// main expands the options into Cases, Groups puts together those to be compared, and each group
// runs in rounds, with a Slot per case and system collecting the Results. Finished slots become
// Summaries in a map under the string from Key, which PrintTables reads through Table once all
// groups are done. Per-round values must stay aligned by round number, since Paired and Beyond
// match them by index. Started with --peer, the same program instead serves one job in RunPeer and
// exits.
struct Case {
  std::string workload;
  std::size_t size;
  bool random;
  int conns;
};

// When a slot failed, ran and not_run both stay false and the figures mean nothing. Table::Get
// therefore hands out only entries with ran set.
struct Summary {
  bool ran = false, not_run = false;
  double value = 0;   // MiB/s (oneway), p50 us (rtt, cmd), CPU us per message (notify)
  double msg_s = 0, spread = 0, iqr = 0, reads_per_msg = 0;
  std::vector<double> rounds;  // the main value of each round, NaN where it did not run
};

// Needs a non-empty vector in ascending order. For {1, 2, 3, 10} and p = 0.25, h = 0.75 lies
// between the first two values and gives 1.75; p = 0.5 gives 2.5. With no element after lo, as for
// a single value or p = 1, the last one is the answer.
double Quantile(const std::vector<double>& sorted, double p) {  // linear interpolation
  const double h = (sorted.size() - 1) * p;
  const std::size_t lo = std::size_t(h);
  if (lo + 1 >= sorted.size()) return sorted.back();
  return sorted[lo] + (h - double(lo)) * (sorted[lo + 1] - sorted[lo]);
}

// Takes a copy, so the caller's order survives the sort.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Quantile(v, 0.5);
}

// A ratio a/b taken round by round: both runs of a round ran next to each other, so
// they saw the same state of the machine. Every round where both ran counts.
struct Ratio {
  // How many rounds had a value from both sides. At 0 the statistics below are all NaN, which the
  // tables show as a dash and Note leaves out.
  std::size_t rounds = 0;
  double median = NAN, q1 = NAN, q3 = NAN, min = NAN, max = NAN;
  double of_medians = NAN;  // median(a) / median(b), for comparison
};

// The same statistics of any per-round value, here a/b or a-b.
template <class F>
Ratio PairedBy(const Summary* a, const Summary* b, F value) {
  // A missing side, or no round that both completed, returns this empty Ratio. Rounds are matched
  // by index: a = {90, NaN, 110} and b = {100, 100, 100} leave {0.9, 1.1} for a/b, so rounds is 2
  // and the median 1.0.
  Ratio r;
  if (!a || !b) return r;
  std::vector<double> v;
  for (std::size_t i = 0; i < a->rounds.size() && i < b->rounds.size(); ++i)
    if (std::isfinite(a->rounds[i]) && std::isfinite(b->rounds[i]) && b->rounds[i] > 0)
      v.push_back(value(a->rounds[i], b->rounds[i]));
  if (v.empty()) return r;
  std::sort(v.begin(), v.end());
  r.rounds = v.size();
  r.median = Quantile(v, 0.5);
  r.q1 = Quantile(v, 0.25);
  r.q3 = Quantile(v, 0.75);
  r.min = v.front();
  r.max = v.back();
  if (b->value > 0) r.of_medians = a->value / b->value;
  return r;
}

Ratio Paired(const Summary* a, const Summary* b) {
  return PairedBy(a, b, [](double x, double y) { return x / y; });
}

// What a costs beyond b, round by round (of_medians stays the ratio of medians).
Ratio Beyond(const Summary* a, const Summary* b) {
  return PairedBy(a, b, [](double x, double y) { return x - y; });
}

// Has to tell every case and system apart, as the results are stored under it. 64-byte repeated
// bodies sent one way over one connection by tcp give "oneway/64/p/1/tcp".
std::string Key(const Case& c, const std::string& system) {
  return c.workload + "/" + std::to_string(c.size) + "/" + (c.random ? "r" : "p") + "/" +
         std::to_string(c.conns) + "/" + system;
}

// An empty string gives an empty list and a trailing comma adds no item, but "a,,b" yields an
// empty item in the middle.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Returns the system's function for a workload; a null one means the system has no such run, and
// main then makes no slot for it. An unknown name falls through to notify, so names must be
// checked beforehand, as main does when it builds the cases.
Result (*Runner(const System& s, const std::string& workload))(const Job&, const Limits&) {
  if (workload == "oneway") return s.oneway;
  if (workload == "rtt") return s.rtt;
  if (workload == "cmd") return s.cmd;
  return s.notify;
}

const char* BodyName(bool random) { return random ? "random" : "repeated"; }

std::string SizeName(std::size_t size) {
  // A larger unit is used only when it is exact: 65536 becomes "64 KiB", while 1536 stays "1536
  // B".
  if (size >= (1 << 20) && size % (1 << 20) == 0) return std::to_string(size >> 20) + " MiB";
  if (size >= 1024 && size % 1024 == 0) return std::to_string(size >> 10) + " KiB";
  return std::to_string(size) + " B";
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: peer_bench [--runs N] [--secs S] [--mib M] [--rate R] [--cpus A,B] [--each]\n"
               "                  [--systems tcp,zmq,nng,vinet,vinet-coalesced]\n"
               "                  [--workloads oneway,rtt,cmd,notify] [--sizes 64,4096,...]\n"
               "                  [--bodies repeated,random] [--conns 1,10,100,1000,10000]\n"
               "  N rounds (default 3); in each, every system runs each case once, back to\n"
               "  back, the order reversed every other round. Ratios are taken within a\n"
               "  round and reported as their median over rounds, with the interquartile\n"
               "  range. One-way runs stop after S seconds of sending or M MiB, whichever\n"
               "  first; round-trip runs time S seconds; notification runs pace R messages/s.\n"
               "  --cpus A,B pins the driving process to CPU A and every peer process to B\n"
               "  (all threads of each; A may equal B), alike for every system. --each\n"
               "  prints a line per run (round, place in the round, main value).\n"
               "  Many short rounds give steadier ratios on a noisy machine: --runs 21\n"
               "  --secs 0.3. Both processes on one core (--cpus N,N) gave the steadiest\n"
               "  ratios on a 15-core VM, but they then measure CPU spent per message, not\n"
               "  latency across cores; separate cores were no steadier than no pinning.\n");
  std::exit(2);
}

// Appends printf-style text to a string.
void Append(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* fmt, ...) {
  // A piece longer than 511 bytes is cut off here, so long text has to be appended in several
  // calls.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  out += buf;
}

class Table {
 public:
  explicit Table(std::map<std::string, Summary>& results) : results_(results) {}

  // Looks up without inserting, so asking for a case that never ran leaves the map unchanged. Null
  // stands for "not measured", which Num and PairedBy both accept.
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
  // The median of the paired ratios, then their interquartile range.
  static std::string Cell(const Ratio& r) {
    if (r.rounds == 0 || !std::isfinite(r.median)) return "—";
    char buf[64];
    // A single round has no range to show.
    if (r.rounds == 1) std::snprintf(buf, sizeof buf, "%.2f", r.median);
    else std::snprintf(buf, sizeof buf, "%.2f (%.2f–%.2f)", r.median, r.q1, r.q3);
    return buf;
  }
  // "yes"/"NO" when every ratio needed was measured, else "—".
  static std::string Holds(std::initializer_list<std::pair<double, bool>> checks) {
    bool all = true;
    for (const auto& c : checks) {
      // Comparisons with NaN are false, so without this test a missing measurement would read as a
      // missed goal.
      if (!std::isfinite(c.first)) return "—";
      all = all && c.second;
    }
    return all ? "yes" : "NO";
  }
  // One machine-readable line per ratio measured; `goal` is empty or like ">= 0.95".
  void Note(const char* name, const Case& c, const Ratio& r, const std::string& goal = "",
            bool meets = false, const char* extra = "") {
    // Skips unmeasured ratios, so no verdict is printed for them. extra goes straight in front of
    // "rounds=" and must bring its own trailing space.
    if (r.rounds == 0) return;
    Append(notes, "ratio=%s workload=%s size=%zu body=%s conns=%d %srounds=%zu median=%.3f "
                  "q1=%.3f q3=%.3f min=%.3f max=%.3f of_medians=%.3f",
           name, c.workload.c_str(), c.size, BodyName(c.random), c.conns, extra, r.rounds,
           r.median, r.q1, r.q3, r.min, r.max, r.of_medians);
    if (!goal.empty()) Append(notes, " goal=\"%s\" meets=%s", goal.c_str(), meets ? "yes" : "NO");
    notes += "\n";
  }
  std::string notes;

 private:
  std::map<std::string, Summary>& results_;
};

void PrintTables(std::map<std::string, Summary>& results, const std::vector<Case>& cases) {
  Table t(results);
  std::string out;
  // Keeps the heading of a table out of the output when no case belongs to it.
  auto any = [&](std::initializer_list<const char*> workloads) {
    for (const Case& c : cases)
      for (const char* w : workloads)
        if (c.workload == w) return true;
    return false;
  };
  if (any({"oneway"})) {
    Append(out, "\n## One way, MiB/s of payload (higher is better)\n\n");
    Append(out, "| size | body | vinet | tcp | zmq | nng | vinet/tcp | vinet/zmq | goal | holds |\n");
    Append(out, "|---|---|---|---|---|---|---|---|---|---|\n");
  }
  for (const Case& c : cases) {
    if (c.workload != "oneway") continue;
    const Summary *v = t.Get(c, "vinet"), *tcp = t.Get(c, "tcp"), *zmq = t.Get(c, "zmq"),
                  *nng = t.Get(c, "nng");
    const Ratio rt = Paired(v, tcp), rz = Paired(v, zmq);
    std::string goal = "—", holds = "—";
    // Large random bodies are held against both raw TCP and ZeroMQ, 64-byte messages against raw
    // TCP alone, and the rest are reported without a goal. A 64 KiB random case at 0.97 of tcp and
    // 0.98 of zmq shows NO, since both conditions must hold.
    if (c.random && c.size >= 65536) {
      goal = "P1: ≥ 0.95 tcp, ≥ 1.0 zmq";
      holds = Table::Holds({{rt.median, rt.median >= 0.95}, {rz.median, rz.median >= 1.0}});
      t.Note("vinet/tcp", c, rt, ">= 0.95", rt.median >= 0.95);
      t.Note("vinet/zmq", c, rz, ">= 1.0", rz.median >= 1.0);
    } else if (c.size == 64) {
      goal = "P2: ≥ 1.0 tcp";
      holds = Table::Holds({{rt.median, rt.median >= 1.0}});
      t.Note("vinet/tcp", c, rt, ">= 1.0", rt.median >= 1.0);
      t.Note("vinet/zmq", c, rz);
    } else {
      t.Note("vinet/tcp", c, rt);
      t.Note("vinet/zmq", c, rz);
    }
    t.Note("vinet/nng", c, Paired(v, nng));
    Append(out, "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", SizeName(c.size).c_str(),
           BodyName(c.random), Table::Num(v).c_str(), Table::Num(tcp).c_str(),
           Table::Num(zmq).c_str(), Table::Num(nng).c_str(), Table::Cell(rt).c_str(),
           Table::Cell(rz).c_str(), goal.c_str(), holds.c_str());
    const Summary* vc = t.Get(c, "vinet-coalesced");
    // At 64 bytes the row appears even without a measurement, because a goal is set for it; at
    // other sizes only when the mode ran.
    if (c.size == 64 || vc) {
      // The opt-in coalescing mode's row; it runs once the library has the mode.
      auto it = results.find(Key(c, "vinet-coalesced"));
      const Ratio ct = Paired(vc, tcp), cz = Paired(vc, zmq);
      std::string value = Table::Num(vc);
      // Get returns null for failed and unavailable systems alike, so the stored entry itself
      // tells "not run" from a plain dash.
      if (it != results.end() && it->second.not_run) value = "not run";
      t.Note("vinet-coalesced/tcp", c, ct);
      if (c.size == 64) t.Note("vinet-coalesced/zmq", c, cz, ">= 2.0", cz.median >= 2.0);
      else t.Note("vinet-coalesced/zmq", c, cz);
      Append(out, "| %s | %s | %s (coalescing mode) | %s | %s | %s | %s | %s | %s | %s |\n",
             SizeName(c.size).c_str(), BodyName(c.random), value.c_str(),
             Table::Num(tcp).c_str(), Table::Num(zmq).c_str(), Table::Num(nng).c_str(),
             Table::Cell(ct).c_str(), Table::Cell(cz).c_str(),
             c.size == 64 ? "P2 opt-in: ≥ 2.0 zmq" : "—",
             c.size == 64 ? Table::Holds({{cz.median, cz.median >= 2.0}}).c_str() : "—");
    }
  }

  if (any({"rtt", "cmd"})) {
    Append(out, "\n## Round trips, p50 in µs (lower is better)\n\n");
    Append(out, "| round trip | size | vinet | tcp | zmq | nng | vinet/tcp | vinet/zmq | goal | holds |\n");
    Append(out, "|---|---|---|---|---|---|---|---|---|---|\n");
  }
  for (const Case& c : cases) {
    if (c.workload != "rtt" && c.workload != "cmd") continue;
    // The command round trip is held against the peers' echo of the same size.
    Case data = c;
    // Only the workload changes, so the key finds the echo of the same size. For a command this is
    // the 64-byte echo that Groups placed in the same rounds, which is what makes pairing by index
    // meaningful.
    data.workload = "rtt";
    const Summary *v = t.Get(c, "vinet"), *tcp = t.Get(data, "tcp"), *zmq = t.Get(data, "zmq"),
                  *nng = t.Get(data, "nng");
    const Ratio rt = Paired(v, tcp), rz = Paired(v, zmq);
    const bool cmd = c.workload == "cmd";
    if (cmd) t.Note("vinet/tcp", c, rt, "<= 1.3", rt.median <= 1.3);
    else t.Note("vinet/tcp", c, rt);
    t.Note("vinet/zmq", c, rz);
    t.Note("vinet/nng", c, Paired(v, nng));
    Append(out, "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
           cmd ? "command → response" : "data echo", SizeName(c.size).c_str(),
           Table::Num(v).c_str(), Table::Num(tcp).c_str(), Table::Num(zmq).c_str(),
           Table::Num(nng).c_str(), Table::Cell(rt).c_str(), Table::Cell(rz).c_str(),
           cmd ? "P3: ≤ 1.3 tcp" : "—", cmd ? Table::Holds({{rt.median, rt.median <= 1.3}}).c_str() : "—");
  }

  if (any({"notify"})) {
    Append(out, "\n## Receive-side CPU per notification, µs (lower is better)\n\n");
    Append(out, "| connections | vinet | tcp | vinet/tcp | vinet / vinet at 1 | vinet − tcp | "
                "vinet − tcp / at 1 | goal | holds |\n");
    Append(out, "|---|---|---|---|---|---|---|---|---|\n");
  }
  const Summary* first = nullptr;
  double first_beyond = NAN;
  int first_conns = 0;
  for (const Case& c : cases) {
    if (c.workload != "notify") continue;
    const Summary *v = t.Get(c, "vinet"), *tcp = t.Get(c, "tcp");
    // The kernel's own cost per notification changes with the number of connections
    // (raw TCP's too); what vinet adds beyond raw TCP's loop is the library's share.
    const Ratio beyond = Beyond(v, tcp);
    // The first case with a vinet result becomes the base for the others; while there is none,
    // first stays null and the next case is tried. The base follows the order of --conns and need
    // not be one connection, so the notes carry its count as base_conns.
    if (!first) {
      first = v;
      first_conns = c.conns;
      first_beyond = beyond.median;
    }
    const Ratio rt = Paired(v, tcp), flat = Paired(v, first);
    // How much the library's own share grows: 2 µs beyond raw TCP at the base and 3 µs here give
    // 1.50. A missing value on either side makes this NaN, and the cell keeps its dash.
    const double beyond_flat = beyond.median / first_beyond;
    if (beyond.rounds > 0)
      Append(t.notes, "beyond=vinet-tcp workload=notify conns=%d rounds=%zu median_us=%.3f "
                      "q1_us=%.3f q3_us=%.3f of_first=%.3f base_conns=%d\n",
             c.conns, beyond.rounds, beyond.median, beyond.q1, beyond.q3, beyond_flat, first_conns);
    t.Note("vinet/tcp", c, rt, "<= 1.3", rt.median <= 1.3);
    char base[32];
    std::snprintf(base, sizeof base, "base_conns=%d ", first_conns);
    // The base compared with itself would be 1 by definition, so it gets no line.
    if (v != first)
      t.Note("vinet/vinet", c, flat, "0.8-1.2", flat.median >= 0.8 && flat.median <= 1.2, base);
    char beyond_flat_cell[16] = "—";
    if (std::isfinite(beyond_flat)) std::snprintf(beyond_flat_cell, sizeof beyond_flat_cell, "%.2f", beyond_flat);
    Append(out, "| %d | %s | %s | %s | %s | %s | %s | P5: ≤ 1.3 tcp, 0.8–1.2 of 1 connection | %s |\n",
           c.conns, Table::Num(v, "%.2f").c_str(), Table::Num(tcp, "%.2f").c_str(),
           Table::Cell(rt).c_str(), Table::Cell(flat).c_str(), Table::Cell(beyond).c_str(), beyond_flat_cell,
           Table::Holds({{rt.median, rt.median <= 1.3},
                         {flat.median, flat.median >= 0.8 && flat.median <= 1.2}})
               .c_str());
  }
  // Notes and tables are gathered in the same pass but printed apart, so the key=value lines stay
  // together ahead of the tables.
  std::fputs(t.notes.c_str(), stdout);
  std::fputs(out.c_str(), stdout);
}

// Cases compared with each other run their rounds together: the command round trip
// with the 64 B echo it is held against, the notification runs with each other (each
// against the first).
std::vector<std::vector<Case>> Groups(const std::vector<Case>& cases) {
  std::vector<std::vector<Case>> groups;
  // Holds positions in groups rather than references, since adding a group may move the existing
  // ones.
  std::map<std::string, std::size_t> shared;
  for (const Case& c : cases) {
    std::string id;
    if ((c.workload == "rtt" && c.size == 64) || c.workload == "cmd") id = "pingpong";
    else if (c.workload == "notify") id = "notify";
    // A case without a name gets a group of its own; a named one opens its group when first met,
    // and later cases join it. rtt 64, rtt 4096, cmd, notify 1 and notify 10 become {rtt 64, cmd},
    // {rtt 4096} and {notify 1, notify 10}.
    if (id.empty() || !shared.count(id)) {
      if (!id.empty()) shared[id] = groups.size();
      groups.emplace_back();
      groups.back().push_back(c);
    } else {
      groups[shared[id]].push_back(c);
    }
  }
  return groups;
}

// Where a system runs within a round: each comparison's two sides next to each other
// (vinet beside raw TCP, the coalescing mode beside ZeroMQ).
int Rank(const std::string& system) {
  static const char* const order[] = {"nng", "zmq", "vinet-coalesced", "vinet", "tcp"};
  // The bound must equal the number of names above. A system not in the list ranks 5, after all of
  // them.
  for (int i = 0; i < 5; ++i)
    if (system == order[i]) return i;
  return 5;
}

// Throughput is better when higher, the other two when lower, so the goals compare in different
// directions. 1000 messages of 65536 bytes in 0.05 s come to 1250 MiB/s.
double MainValue(const Case& c, const Result& r) {
  if (c.workload == "oneway") return r.msgs * double(c.size) / r.secs / (1 << 20);
  if (c.workload == "notify") return r.cpu_us;
  return r.p50_us;
}

int RunPeer(int argc, char** argv, const std::vector<System>& systems) {
  // peer_bench --peer SYSTEM WORKLOAD SIZE RANDOM CONNS WARM COUNT, control socket on 3.
  Control control(3);
  // The count and order are those Peer's constructor passes. Control exists before this check, so
  // even this failure reaches the driver as an error line rather than a silent exit.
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
    // Without the handler an exception would end the process with no answer. Sent as an error
    // line, its text is thrown again in the driver by Peer.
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
  // Comes before the option loop, which would reject --peer, and while the list of systems is
  // still complete, so the name the driver passed can be found.
  if (argc > 1 && std::string(argv[1]) == "--peer") return RunPeer(argc, argv, systems);

  Limits lim;
  int runs = 3;
  int pin_cpus[2] = {-1, -1};
  bool each = false;
  std::string pin;
  std::vector<std::string> workloads = {"oneway", "rtt", "cmd", "notify"};
  std::vector<std::size_t> sizes = {64, 4096, 65536, 1 << 20, 16 << 20};
  std::vector<bool> bodies = {false, true};
  std::vector<int> conns = {1, 10, 100, 1000, 10000};
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--each") {
      each = true;
      continue;
    }
    // From here on an option needs a value, so one standing last is a usage error.
    if (i + 1 == argc) Usage();
    const std::string val = argv[++i];
    if (opt == "--runs") {
      // atoi turns text that is not a number into 0, which the range check after the loop rejects.
      runs = std::atoi(val.c_str());
    } else if (opt == "--secs") {
      lim.secs = std::atof(val.c_str());
    } else if (opt == "--mib") {
      lim.bytes = std::strtoull(val.c_str(), nullptr, 10) << 20;
    } else if (opt == "--rate") {
      lim.rate = std::atoi(val.c_str());
    } else if (opt == "--cpus") {
      const auto list = Split(val);
      if (list.size() != 2) Usage();
      for (int k = 0; k < 2; ++k) {
        char* end = nullptr;
        const long cpu = std::strtol(list[std::size_t(k)].c_str(), &end, 10);
        // Accepts only a whole number that fits a cpu_set_t: for an empty item end stays at the
        // start, and "3x" leaves end on the x.
        if (end == list[std::size_t(k)].c_str() || *end || cpu < 0 || cpu >= CPU_SETSIZE) Usage();
        pin_cpus[k] = int(cpu);
      }
      pin = val;
    } else if (opt == "--systems") {
      const auto keep = Split(val);
      // Names that match no system are ignored here; if none match, the list ends up empty and the
      // check below calls Usage.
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
  // Budget divides by the size it is given, so zero must not get through. Likewise PacedSend picks
  // a connection by remainder and needs at least one.
  for (std::size_t s : sizes)
    if (s == 0) Usage();
  for (int c : conns)
    if (c < 1) Usage();

  if (!pin.empty()) {
    cpu_set_t allowed;
    // The allowed set is read before the driver pins itself. Afterwards it would contain only the
    // first CPU, and a different second one would fail the test.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || !CPU_ISSET(pin_cpus[0], &allowed) ||
        !CPU_ISSET(pin_cpus[1], &allowed) || !PinToCpu(pin_cpus[0])) {
      std::fprintf(stderr, "peer_bench: cannot pin to CPUs %s: not among the CPUs it may use\n",
                   pin.c_str());
      return 2;
    }
    PinPeers(pin_cpus[1]);
  }

  std::vector<Case> cases;
  for (const std::string& w : workloads) {
    if (w == "oneway") {
      for (std::size_t s : sizes)
        for (bool b : bodies) cases.push_back({w, s, b, 1});
    } else if (w == "rtt") {
      // Round trips run only for sizes up to 4096 bytes, with the repeated body whatever --bodies
      // says.
      for (std::size_t s : sizes)
        if (s <= 4096) cases.push_back({w, s, false, 1});
    } else if (w == "cmd") {
      // Held against raw TCP's 64 B ping-pong, which runs with it.
      if (!Has(workloads, "rtt") || !std::count(sizes.begin(), sizes.end(), std::size_t{64}))
        cases.push_back({"rtt", 64, false, 1});
      cases.push_back({w, 64, false, 1});
    } else if (w == "notify") {
      // Only the number of connections varies here; --sizes and --bodies have no effect on
      // notifications.
      for (int c : conns) cases.push_back({w, 64, false, c});
    } else {
      Usage();
    }
  }

  std::printf("# peer_bench runs=%d secs=%g mib=%llu rate=%d cpus=%ld pin=%s\n#", runs,
              lim.secs, (unsigned long long)(lim.bytes >> 20), lim.rate,
              sysconf(_SC_NPROCESSORS_ONLN), pin.empty() ? "none" : pin.c_str());
  std::vector<std::string> versions;
  // Systems that report the same version text are listed once.
  for (const System& s : systems)
    if (!Has(versions, s.version())) versions.push_back(s.version());
  for (const std::string& v : versions) std::printf(" %s", v.c_str());
  std::printf(
      "\n# values are medians over runs; mib_s counts payload bytes only; spread_pct is "
      "(max-min)/median of the main value, iqr_pct its interquartile range/median\n"
      "# each round runs every system once per case, back to back, the order reversed "
      "every other round; a ratio is taken within each round (the command round trip "
      "against the peers' 64 B echo of the same round) and reported as the median over "
      "rounds, with q1-q3 in brackets; of_medians is median/median; every round that "
      "ran counts, none is dropped or trimmed\n");
  std::fflush(stdout);

  std::map<std::string, Summary> results;
  bool failed = false;
  for (const std::vector<Case>& group : Groups(cases)) {
    // One system on one case. c points into group, which lives as long as the slots do. rs holds
    // completed runs only, while rounds has a place for each round, preset to NaN, so a round
    // without a value keeps its position.
    struct Slot {
      const Case* c;
      std::size_t system;
      std::vector<Result> rs;
      std::vector<double> rounds;
      std::string error, not_run;
    };
    std::vector<Slot> slots;
    for (const Case& c : group)
      for (std::size_t i = 0; i < systems.size(); ++i)
        if (Runner(systems[i], c.workload))
          slots.push_back({&c, i, {}, std::vector<double>(std::size_t(runs), NAN), {}, {}});
    // The order within a round; the listing below keeps the order of the cases.
    std::vector<std::size_t> order(slots.size());
    // Sorting positions instead of the slots themselves leaves the slots in listing order for the
    // report.
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    // With vinet and tcp, the echo and the command sort as vinet rtt, vinet cmd, tcp rtt: the
    // command flag is last in the key, which puts the command right beside the raw TCP echo it is
    // compared with. The connection count is first, so the systems at one count stay together.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const Slot &x = slots[a], &y = slots[b];
      const auto key = [&](const Slot& s) {
        return std::make_tuple(s.c->conns, Rank(systems[s.system].name), s.c->workload == "cmd");
      };
      return key(x) < key(y);
    });
    for (int round = 0; round < runs; ++round) {
      for (std::size_t k = 0; k < order.size(); ++k) {
        // Odd rounds walk the order backwards: with four slots they take positions 3, 2, 1, 0.
        // Neighbours remain neighbours, and only which of them goes first changes.
        Slot& slot = slots[order[round % 2 ? order.size() - 1 - k : k]];
        // After one failure a slot sits out the remaining rounds, and it is reported as failed
        // even if earlier rounds completed.
        if (!slot.error.empty() || !slot.not_run.empty()) continue;
        const Case& c = *slot.c;
        Job job;
        job.workload = c.workload;
        job.size = c.size;
        job.random = c.random;
        job.conns = c.conns;
        if (c.workload == "notify") {
          // A first wave reaches every connection once before the window opens.
          job.count = std::max<std::uint64_t>(std::uint64_t(lim.rate * lim.secs), 100);
          // 100 connections and 1000 counted messages make 100 + 100 = 200 warm-up messages.
          // PacedSend uses the connections in turn, so the first 100 touch each of them once.
          job.warm = std::uint64_t(c.conns) + job.count / 10;
        }
        try {
          slot.rs.push_back(Runner(systems[slot.system], c.workload)(job, lim));
          slot.rounds[std::size_t(round)] = MainValue(c, slot.rs.back());
          if (each)
            std::printf("run round=%d place=%zu system=%s workload=%s size=%zu body=%s conns=%d "
                        "value=%.3f\n",
                        round, k, systems[slot.system].name, c.workload.c_str(), c.size,
                        BodyName(c.random), c.conns, slot.rounds[std::size_t(round)]);
        } catch (const NotAvailable& e) {
          // Kept apart from error, because an unavailable system must not turn the exit status
          // into a failure.
          slot.not_run = e.what();
        } catch (const std::exception& e) {
          slot.error = e.what();
        }
      }
    }
    for (Slot& slot : slots) {
      const Case& c = *slot.c;
      const char* name = systems[slot.system].name;
      // operator[] creates the entry even when the slot has no figures; PrintTables needs it there
      // to find not_run.
      Summary& s = results[Key(c, name)];
      std::printf("system=%s workload=%s size=%zu body=%s conns=%d ", name, c.workload.c_str(),
                  c.size, BodyName(c.random), c.conns);
      if (!slot.not_run.empty()) {
        s.not_run = true;
        std::printf("not_run=\"%s\"\n", slot.not_run.c_str());
        continue;
      }
      if (!slot.error.empty()) {
        std::printf("error=\"%s\"\n", slot.error.c_str());
        failed = true;
        continue;
      }
      std::vector<double> main, msg_s;
      for (const Result& r : slot.rs) {
        // A result that carries no duration gives 0 instead of a division by zero; PacedSend, for
        // one, does not set secs.
        msg_s.push_back(r.secs > 0 ? r.msgs / r.secs : 0);
        main.push_back(MainValue(c, r));
      }
      // Quantile needs sorted input, and the spread reads both ends. slot.rounds is left in round
      // order, which the paired ratios depend on.
      std::sort(main.begin(), main.end());
      s.ran = true;
      s.rounds = slot.rounds;
      s.value = Quantile(main, 0.5);
      s.msg_s = Median(msg_s);
      // Spread and interquartile range are percentages of the median: runs of 90, 100 and 110 give
      // (110 - 90) / 100 = 20% and (105 - 95) / 100 = 10%.
      s.spread = (main.back() - main.front()) / s.value * 100;
      s.iqr = (Quantile(main, 0.75) - Quantile(main, 0.25)) / s.value * 100;
      std::printf("runs=%zu ", slot.rs.size());
      if (c.workload == "oneway") {
        std::printf("mib_s=%.1f msg_s=%.0f ", s.value, s.msg_s);
      } else if (c.workload == "notify") {
        std::vector<double> reads;
        for (const Result& r : slot.rs) reads.push_back(r.reads_per_msg);
        s.reads_per_msg = Median(reads);
        std::printf("cpu_us_per_msg=%.2f ", s.value);
        // Zero stands for a peer that reported no reads, so the field is left out rather than
        // printed as a measurement.
        if (s.reads_per_msg > 0) std::printf("reads_per_msg=%.2f ", s.reads_per_msg);
      } else {
        std::vector<double> p99;
        for (const Result& r : slot.rs) p99.push_back(r.p99_us);
        // This is the median of the runs' own p99 values, not a p99 over all samples, so with
        // three or more runs a single bad one cannot set it.
        std::printf("rtt_us_p50=%.1f rtt_us_p99=%.1f msg_s=%.0f ", s.value, Median(p99), s.msg_s);
      }
      std::printf("spread_pct=%.0f iqr_pct=%.0f\n", s.spread, s.iqr);
    }
    // Makes each group's lines visible as soon as it is done, also when the output goes to a file
    // or a pipe.
    std::fflush(stdout);
  }
  PrintTables(results, cases);
  // Missed goals and unavailable systems leave the status at 0; a slot that ended in an error sets
  // it to 1.
  return failed ? 1 : 0;
}
