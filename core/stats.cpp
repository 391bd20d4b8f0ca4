// V_InetGetStatistics: a snapshot of a Connection's counters (see core/stats.h).
#include <cstddef>
#include <cstring>

#include "core/registry.h"
#include "vinet/stats.h"

// Fills a complete local record first and then copies out only as much as the caller's struct
// holds, so callers built with a shorter or longer layout both work. The counted reference keeps
// the Connection alive during the reads, even if another thread retires it meanwhile.
extern "C" VINET_API int32_t VINET_CALL V_InetGetStatistics(VINET_SOCKET socket, VINET_STATISTICS* stats) {
  // The oldest layout a caller may have: up to openedAtMs.
  constexpr std::size_t kSmallest = offsetof(VINET_STATISTICS, openedAtMs) + sizeof(int64_t);
  // The caller must set size before the call; on either failure return its struct is left
  // untouched.
  if (!stats || stats->size < kSmallest) return INET_ERR_INVALID_PARAMETER;
  vinet::ConnectionRef c = vinet::FindConnection(socket);
  if (!c) return INET_ERR_INVALID_PARAMETER;
  const vinet::ConnectionStats& s = c->stats;
  constexpr auto relaxed = std::memory_order_relaxed;
  VINET_STATISTICS out{};
  out.size = sizeof out;
  out.lastSocketError = s.lastSocketError.load(relaxed);
  out.openedAtMs = s.openedAtMs;
  out.bytesSent = s.bytesSent.load(relaxed);
  out.bytesReceived = s.bytesReceived.load(relaxed);
  for (int t = 0; t < vinet::kStatsFrameTypes; ++t) {
    out.framesSent[t] = s.sent[t].frames.load(relaxed);
    out.bodyBytesSent[t] = s.sent[t].bodyBytes.load(relaxed);
    out.framesReceived[t] = s.framesReceived[t].load(relaxed);
    out.bodyBytesReceived[t] = s.bodyBytesReceived[t].load(relaxed);
  }
  out.rawBytesSent = s.rawBytesSent.load(relaxed);
  out.unframedBytesReceived = s.unframedBytesReceived.load(relaxed);
  out.queuedBytes = s.queuedBytes.load(relaxed);
  out.queuedBytesMax = s.queuedBytesMax.load(relaxed);
  out.framesAbandoned = s.framesAbandoned.load(relaxed);
  out.framesMalformed = s.framesMalformed.load(relaxed);
  // The smaller of the two sizes: if sizeof out were 400, a caller's 320 would copy 320 bytes, and
  // 480 would copy 400 and leave its last 80 unwritten.
  const std::size_t size = stats->size < sizeof out ? stats->size : sizeof out;
  std::memcpy(stats, &out, size);
  // Must come after the memcpy, which overwrites this field with the full sizeof out; the caller
  // then learns how many bytes were filled.
  stats->size = static_cast<uint32_t>(size);
  return INET_SUCCESS;
}
