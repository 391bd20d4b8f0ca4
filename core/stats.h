// Per-connection counters, always on (V_InetGetStatistics). Each counter has one writer
// at a time: the send side's are written under sendLock, the receive side's on the
// dispatch thread. An update is therefore a relaxed load and store, no locked
// instruction and no lock of its own; readers on other threads see every counter whole,
// though not all of them at the same instant.
#pragma once

#include <atomic>
#include <cstdint>

namespace vinet {

constexpr int kStatsFrameTypes = 9;

struct ConnectionStats {
  // Those a received frame counts, then those a sent one counts, each set together.
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::uint64_t> framesReceived[kStatsFrameTypes]{};
  std::atomic<std::uint64_t> bodyBytesReceived[kStatsFrameTypes]{};
  // A sent frame's two counters side by side, so that counting it writes one line.
  struct SentOfType {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bodyBytes{0};
  };
  SentOfType sent[kStatsFrameTypes];
  std::atomic<std::uint64_t> rawBytesSent{0};
  std::atomic<std::uint64_t> unframedBytesReceived{0};
  std::atomic<std::uint64_t> queuedBytes{0};
  std::atomic<std::uint64_t> queuedBytesMax{0};
  std::atomic<std::uint64_t> framesAbandoned{0};
  std::atomic<std::uint64_t> framesMalformed{0};
  std::atomic<std::int32_t> lastSocketError{0};
  std::int64_t openedAtMs = 0;  // set before the Connection is registered
  // Last: the Connection's send fields follow, which every send reads with it.
  std::atomic<std::uint64_t> bytesSent{0};
};

// For counters with a single writer (see above).
inline void StatAdd(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Bytes entering and leaving the send queue (the caller holds sendLock).
inline void StatQueued(ConnectionStats& s, std::uint64_t n) {
  const std::uint64_t now = s.queuedBytes.load(std::memory_order_relaxed) + n;
  s.queuedBytes.store(now, std::memory_order_relaxed);
  if (now > s.queuedBytesMax.load(std::memory_order_relaxed)) s.queuedBytesMax.store(now, std::memory_order_relaxed);
}
inline void StatDequeued(ConnectionStats& s, std::uint64_t n) {
  const std::uint64_t now = s.queuedBytes.load(std::memory_order_relaxed);
  s.queuedBytes.store(now > n ? now - n : 0, std::memory_order_relaxed);
}

// A socket error met by a send, a receive or a notification (a result code, not 1).
inline void StatSocketError(ConnectionStats& s, std::int32_t result) {
  s.lastSocketError.store(result, std::memory_order_relaxed);
}

}  // namespace vinet
