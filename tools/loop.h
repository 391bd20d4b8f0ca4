// The program's event loop: the library's messages are dispatched on the thread that
// loaded it (the main thread), waiting on the library's descriptor with poll(2), which
// also wakes for SIGINT and SIGTERM.
#pragma once

#include <functional>

namespace vinet::tool {

enum class Wait { kDone, kTimedOut, kStopped };

// From now on SIGINT and SIGTERM make RunUntil return kStopped instead of ending the
// process, so connections are closed in order.
void CatchStopSignals();
bool StopRequested();

// Dispatches the library's events until `done()` holds (checked after every batch),
// `timeoutMs` passes (negative: no limit) or a stop signal comes. `tick`, if given,
// runs about every 100 ms while waiting (a progress bar).
Wait RunUntil(const std::function<bool()>& done, int timeoutMs,
              const std::function<void()>& tick = nullptr);

}  // namespace vinet::tool
