// The program's log: one line per event, stamped with the milliseconds since start,
// at three levels of detail (-q, default, -v). Errors always go to stderr as one line.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// GCC checks MinGW's printf family as Microsoft's (no %zu) unless told it is the C99
// one that libstdc++ selects there.
#if defined(__MINGW32__)
#define VINET_TOOL_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define VINET_TOOL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

namespace vinet::tool {

enum class Verbosity { kQuiet, kNormal, kVerbose };

class Log {
 public:
  explicit Log(Verbosity verbosity = Verbosity::kNormal);

  Verbosity verbosity() const { return verbosity_; }
  double ElapsedMs() const;

  // "[  12.3 ms] who     text", unless quiet.
  void Line(const char* who, const char* format, ...) VINET_TOOL_PRINTF(3, 4);
  // The same, only with -v.
  void Detail(const char* who, const char* format, ...) VINET_TOOL_PRINTF(3, 4);
  // Printed whatever the level, without a stamp (summaries, results asked for).
  void Always(const char* format, ...) VINET_TOOL_PRINTF(2, 3);

 private:
  void Write(const char* who, const char* format, va_list args);
  Verbosity verbosity_;
  std::int64_t startNs_;
};

// "vinet: <text>" on stderr; returns `exitCode` so callers can `return Fail(...)`.
int Fail(int exitCode, const char* format, ...) VINET_TOOL_PRINTF(2, 3);

// Exit codes of the program.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // something did not work: network, files, data
constexpr int kExitUsage = 2;   // bad arguments

// "CONNECT", "DATA_SENT", ... or "EVENT 99".
std::string EventName(std::int32_t event);
// A result code as a phrase: "the connection was refused (INET_ERR_CONNECTION_REFUSED)";
// the image file library's own codes included.
std::string ResultText(std::int32_t result);
// 1234567 -> "1.2 MB", up to GB; below 10 kB the exact count in bytes.
std::string Size(std::uint64_t bytes);

}  // namespace vinet::tool
