// Process-wide failure points (fault.h), shared by both backends.
#include <atomic>
#include <mutex>

#include "platform/fault.h"

namespace vinet::plat::fault {

// Counts the points a process passes and picks the one to fail. ArmPoints resets the counts and
// raises the flag, after which ReachPoint calls ReachArmedPoint, which counts under g_mutex. The
// results stay readable after DisarmPoints, until the next ArmPoints.
std::atomic<bool> g_pointsArmed{false};

namespace {

std::mutex g_mutex;
long g_target = 0;
long g_passed = 0;
bool g_fired = false;
PointMode g_mode = PointMode::kFail;
std::vector<PointKind> g_kinds;

}  // namespace

void ArmPoints(long n, PointMode mode) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_target = n;
  g_passed = 0;
  g_fired = false;
  g_mode = mode;
  g_kinds.clear();
  g_pointsArmed.store(true, std::memory_order_release);
}

void DisarmPoints() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_pointsArmed.store(false, std::memory_order_release);
}

long PointsPassed() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_passed;
}

bool PointFired() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fired;
}

const std::vector<PointKind>& PointKinds() { return g_kinds; }

PointMode ArmedMode() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_mode;
}

bool ReachArmedPoint(PointKind kind) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Checked again under the lock, since DisarmPoints may have run after the caller's unlocked
  // check.
  if (!g_pointsArmed.load(std::memory_order_relaxed)) return false;
  ++g_passed;
  if (g_target == 0) {
    g_kinds.push_back(kind);
    return false;
  }
  // With a target of 3, calls 1, 2 and 4 onwards pass but still count.
  if (g_passed != g_target) return false;
  // The target is used up without firing, so PointFired stays false.
  if (g_mode == PointMode::kShort && kind != PointKind::kSend) return false;
  g_fired = true;
  return true;
}

}  // namespace vinet::plat::fault
