// A one-line progress bar on stderr, redrawn in place; drawn only on a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace vinet::tool {

class ProgressBar {
 public:
  // `enabled` false (not a terminal, -q): every call does nothing.
  ProgressBar(std::string label, std::uint64_t total, bool enabled);
  ~ProgressBar();
  void Update(std::uint64_t done);
  // Clears the line so the log goes on below a clean prompt.
  void Finish();

  // Whether stderr is a terminal.
  static bool Available();
  // Clears the bar being drawn, if any, before a log line; it is drawn again at its next
  // update.
  static void ClearForLog();

 private:
  std::string label_;
  std::uint64_t total_;
  bool enabled_;
  int lastPercent_ = -1;
};

}  // namespace vinet::tool
