// The program's event loop (see loop.h).
#include "loop.h"

#include <chrono>
#include <csignal>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include "vinet.h"

namespace vinet::tool {
namespace {

volatile std::sig_atomic_t g_stop = 0;

#if !defined(_WIN32)
int g_wakePipe[2] = {-1, -1};

void OnStopSignal(int) {
  g_stop = 1;
  const char byte = 1;
  ssize_t r = ::write(g_wakePipe[1], &byte, 1);  // full pipe: a wake is pending anyway
  (void)r;
}
#else
void OnStopSignal(int) { g_stop = 1; }
#endif

// How often the tick runs while waiting.
constexpr int kTickMs = 100;
// Without the wake pipe a stop signal is only seen when a wait ends.
#if defined(_WIN32)
constexpr bool kSignalsNeedTicks = true;
#else
constexpr bool kSignalsNeedTicks = false;
#endif

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits up to `ms` for the library's messages (or a stop signal), then dispatches them.
void WaitAndDispatch(int ms) {
#if !defined(_WIN32)
  pollfd fds[2] = {{V_InetGetEventDescriptor(), POLLIN, 0}, {g_wakePipe[0], POLLIN, 0}};
  const nfds_t count = g_wakePipe[0] >= 0 ? 2 : 1;
  if (::poll(fds, count, ms) > 0 && (fds[0].revents & POLLIN)) V_InetProcessEvents(0);
#else
  V_InetProcessEvents(ms);
#endif
}

}  // namespace

void CatchStopSignals() {
#if !defined(_WIN32)
  if (g_wakePipe[0] < 0 && ::pipe(g_wakePipe) == 0) {
    for (int fd : g_wakePipe) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  struct sigaction action{};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
#else
  std::signal(SIGINT, &OnStopSignal);
  std::signal(SIGTERM, &OnStopSignal);
#endif
}

bool StopRequested() { return g_stop != 0; }

Wait RunUntil(const std::function<bool()>& done, int timeoutMs, const std::function<void()>& tick) {
  const std::int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  std::int64_t nextTick = NowMs() + kTickMs;
  for (;;) {
    // What is already pending goes first: a burst of messages is dispatched in full,
    // with the tick kept up meanwhile.
    bool more = true;
    while (more && !done() && !g_stop) {
      more = V_InetProcessEvents(0) > 0;
      const std::int64_t now = NowMs();
      if (now >= nextTick) {
        if (tick) tick();
        nextTick = now + kTickMs;
      }
      if (deadline >= 0 && now >= deadline) break;
    }
    if (done()) return Wait::kDone;
    if (g_stop) return Wait::kStopped;
    const std::int64_t now = NowMs();
    if (deadline >= 0 && now >= deadline) return Wait::kTimedOut;
    if (now >= nextTick) {
      if (tick) tick();
      nextTick = now + kTickMs;
    }
    // Without a tick nothing needs waking before the deadline (-1: none).
    std::int64_t wait = tick || kSignalsNeedTicks ? nextTick - now : -1;
    if (deadline >= 0 && (wait < 0 || deadline - now < wait)) wait = deadline - now;
    WaitAndDispatch(static_cast<int>(wait));
  }
}

}  // namespace vinet::tool
