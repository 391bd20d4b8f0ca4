// The program's log (see log.h).
#include "log.h"

#include <chrono>
#include <cstdio>

#include "progress.h"
#include "vinet.h"

namespace vinet::tool {
namespace {

// Formats what the program prints and turns numeric codes into text. A Log takes its start time
// from a steady clock, so stamps do not jump when the system time is changed. Line and Detail
// check the level and then share Write, while Always and Fail print by themselves. Each of these
// printing paths clears the progress bar first, so text does not land on a half-drawn bar.
// EventName, ResultText and Size only build strings and print nothing.
std::int64_t NowNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Log::Log(Verbosity verbosity) : verbosity_(verbosity), startNs_(NowNs()) {}

double Log::ElapsedMs() const { return static_cast<double>(NowNs() - startNs_) / 1e6; }

// Consumes `args`, so the caller owns the va_start and va_end around this call and must not read
// the list again afterwards.
void Log::Write(const char* who, const char* format, va_list args) {
  ProgressBar::ClearForLog();
  std::printf("[%8.1f ms] %-7s ", ElapsedMs(), who);
  std::vprintf(format, args);
  std::putchar('\n');
  // Another process may be reading the log as it is written (the port line of serve).
  std::fflush(stdout);
}

void Log::Line(const char* who, const char* format, ...) {
  // Returning before va_start means a quiet log formats nothing and has no list to close.
  if (verbosity_ == Verbosity::kQuiet) return;
  va_list args;
  va_start(args, format);
  Write(who, format, args);
  va_end(args);
}

void Log::Detail(const char* who, const char* format, ...) {
  if (verbosity_ != Verbosity::kVerbose) return;
  va_list args;
  va_start(args, format);
  Write(who, format, args);
  va_end(args);
}

void Log::Always(const char* format, ...) {
  ProgressBar::ClearForLog();
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::putchar('\n');
  std::fflush(stdout);
}

int Fail(int exitCode, const char* format, ...) {
  ProgressBar::ClearForLog();
  // Pushes out pending stdout text first, so that the error follows earlier log lines when both
  // streams go to the same place.
  std::fflush(stdout);
  std::fputs("vinet: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return exitCode;
}

// The event number is the index into the table, so the order of the names matters: 4 gives
// "DATA_SENT". Negative numbers and those past the end, such as 17, give "EVENT 17".
std::string EventName(std::int32_t event) {
  static const char* const kNames[] = {
      "CONNECT",        "DATA_AVAILABLE", "CLOSE",  "CONNECT_REQUEST", "DATA_SENT",
      "DATA_QUEUED",    "RECEIVE_START",  "RECEIVE_PROGRESS", "IMAGE", "MMDATA",
      "SOUND",          "USER1",          "USER2",  "USER3",           "USER4",
      "COMMAND",        "RESPONSE"};
  if (event >= 0 && event < static_cast<std::int32_t>(sizeof kNames / sizeof kNames[0]))
    return kNames[event];
  return "EVENT " + std::to_string(event);
}

std::string ResultText(std::int32_t result) {
  struct FileCode {
    std::int32_t code;
    const char* name;
    const char* text;
  };
  static const FileCode kFileCodes[] = {
      {VINET_FILE_ERR_NOT_IMAGE, "VINET_FILE_ERR_NOT_IMAGE", "not a BMP file"},
      {VINET_FILE_ERR_UNSUPPORTED, "VINET_FILE_ERR_UNSUPPORTED", "a kind of BMP file that is not read"},
      {VINET_FILE_ERR_TRUNCATED, "VINET_FILE_ERR_TRUNCATED", "the image file is cut short"},
      {VINET_FILE_ERR_TOO_LARGE, "VINET_FILE_ERR_TOO_LARGE", "the image is too large"},
      {VINET_FILE_ERR_NO_MEMORY, "VINET_FILE_ERR_NO_MEMORY", "the image file library ran out of memory"},
      {VINET_FILE_ERR_INVALID_PARAMETER, "VINET_FILE_ERR_INVALID_PARAMETER", "the image file library refused an argument"},
      {VINET_FILE_ERR_NO_IMAGE, "VINET_FILE_ERR_NO_IMAGE", "the bitmap holds no image"},
  };
  // The file codes are searched first, and only a code not found here goes to the library's own
  // names.
  for (const FileCode& f : kFileCodes)
    if (f.code == result) return std::string(f.text) + " (" + f.name + ")";
  const char* name = V_InetResultName(result);
  // A null name marks a code the library does not know, so it is shown as a bare number.
  if (!name) return "result " + std::to_string(result);
  return std::string(V_InetResultText(result)) + " (" + name + ")";
}

std::string Size(std::uint64_t bytes) {
  char text[32];
  // Units are decimal, and the exact count stops at 9999: 10000 gives "10.0 kB".
  if (bytes < 10000)
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  else if (bytes < 1000000)
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  else if (bytes < 1000000000)
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  else
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  return text;
}

}  // namespace vinet::tool
