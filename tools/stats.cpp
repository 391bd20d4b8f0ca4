// Statistics as log lines (see stats.h).
#include "stats.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "log.h"

namespace vinet::tool {
namespace {

// Turns a connection's counters into log text in two independent steps: ReadStatistics fills a
// VINET_STATISTICS from the library, and DescribeStatistics formats one without touching the
// socket. A caller can therefore keep a copy and print it after the connection has gone. The
// per-type arrays are indexed by frame type, 0 to 8, and these names stand in that same order, so
// the two must change together.
const char* const kTypeNames[9] = {"IMAGE", "MMDATA", "SOUND", "USER1", "USER2",
                                   "USER3", "USER4", "COMMAND", "RESPONSE"};

// "IMAGE 2 (9.5 MB), USER1 1 (13 bytes)", or "none".
std::string ByType(const std::uint64_t* frames, const std::uint64_t* bytes) {
  std::string out;
  for (int t = 0; t < 9; ++t) {
    // Types without frames are left out; if that leaves nothing, the caller gets "none".
    if (frames[t] == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::string(kTypeNames[t]) + " " + std::to_string(frames[t]) + " (" + Size(bytes[t]) + ")";
  }
  return out.empty() ? "none" : out;
}

std::uint64_t Sum(const std::uint64_t* values) {
  std::uint64_t n = 0;
  for (int t = 0; t < 9; ++t) n += values[t];
  return n;
}

}  // namespace

bool ReadStatistics(VINET_SOCKET socket, VINET_STATISTICS* stats) {
  *stats = VINET_STATISTICS{};
  // Set after the zeroing, which would wipe it, and before the call, which receives the struct
  // with its size filled in.
  stats->size = sizeof *stats;
  return V_InetGetStatistics(socket, stats) == INET_SUCCESS;
}

std::vector<std::string> DescribeStatistics(const VINET_STATISTICS& s) {
  using namespace std::chrono;
  const std::int64_t nowMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::time_t opened = static_cast<std::time_t>(s.openedAtMs / 1000);
  std::tm utc{};
#if defined(_WIN32)
  // The two platform calls take the same arguments in opposite order.
  gmtime_s(&utc, &opened);
#else
  gmtime_r(&opened, &utc);
#endif
  char when[64];
  // tm_year counts from 1900 and tm_mon from 0. For example, openedAtMs 1700000000123 splits into
  // 1700000000 s and 123 ms and prints as 2023-11-14 22:13:20.123 UTC.
  std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(s.openedAtMs % 1000));
  std::vector<std::string> lines;
  char line[256];
  std::snprintf(line, sizeof line, "opened %s, %.1f s ago; bytes sent %s, received %s", when,
                static_cast<double>(nowMs - s.openedAtMs) / 1000.0, Size(s.bytesSent).c_str(),
                Size(s.bytesReceived).c_str());
  lines.push_back(line);
  lines.push_back("frames sent " + std::to_string(Sum(s.framesSent)) + ": " + ByType(s.framesSent, s.bodyBytesSent) +
                  "; unframed " + Size(s.rawBytesSent));
  lines.push_back("frames received " + std::to_string(Sum(s.framesReceived)) + ": " +
                  ByType(s.framesReceived, s.bodyBytesReceived) + "; unframed " +
                  Size(s.unframedBytesReceived));
  lines.push_back("queued now " + Size(s.queuedBytes) + ", at most " + Size(s.queuedBytesMax) + "; frames abandoned " +
                  std::to_string(s.framesAbandoned) + ", malformed " + std::to_string(s.framesMalformed) +
                  "; last socket error: " + (s.lastSocketError == 0 ? "none" : ResultText(s.lastSocketError)));
  return lines;
}

}  // namespace vinet::tool
