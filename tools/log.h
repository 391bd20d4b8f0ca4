// The program's log: one line per event, stamped with the milliseconds since start,
// at three levels of detail (-q, default, -v). Errors always go to stderr as one line.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace vinet::tool {

enum class Verbosity { kQuiet, kNormal, kVerbose };

class Log {
 public:
  explicit Log(Verbosity verbosity = Verbosity::kNormal);

  Verbosity verbosity() const { return verbosity_; }
  double ElapsedMs() const;

  // "[  12.3 ms] who     text", unless quiet.
  void Line(const char* who, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The same, only with -v.
  void Detail(const char* who, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Printed whatever the level, without a stamp (summaries, results asked for).
  void Always(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  void Write(const char* who, const char* format, va_list args);
  Verbosity verbosity_;
  std::int64_t startNs_;
};

// "vinet: <text>" on stderr; returns `exitCode` so callers can `return Fail(...)`.
int Fail(int exitCode, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Exit codes of the program.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // something did not work: network, files, data
constexpr int kExitUsage = 2;   // bad arguments

// "CONNECT", "DATA_SENT", ... or "EVENT 99".
std::string EventName(std::int32_t event);
// A result code as a phrase: "the connection was refused (INET_ERR_CONNECTION_REFUSED)";
// the image file library's own codes included.
std::string ResultText(std::int32_t result);
// 1234567 -> "1.2 MB"; below 10 kB the exact count in bytes.
std::string Size(std::uint64_t bytes);

}  // namespace vinet::tool
