// The progress bar (see progress.h).
#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "log.h"

namespace vinet::tool {
namespace {
// Set by Update and reset by ClearForLog, so a log line can clear the bar without knowing which
// object drew it.
ProgressBar* g_drawn = nullptr;  // the bar now on the screen
}  // namespace

// A total of 0 disables the bar, which keeps Update from dividing by zero.
ProgressBar::ProgressBar(std::string label, std::uint64_t total, bool enabled)
    : label_(std::move(label)), total_(total), enabled_(enabled && total > 0) {}

ProgressBar::~ProgressBar() { Finish(); }

bool ProgressBar::Available() { return ::isatty(STDERR_FILENO) == 1; }

void ProgressBar::Update(std::uint64_t done) {
  if (!enabled_) return;
  // Holds the percentage to 100, so the count of dots below cannot go negative. At 50 percent, 15
  // of the 30 cells are filled.
  if (done > total_) done = total_;
  const int percent = static_cast<int>(done * 100 / total_);
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  std::fprintf(stderr, "\r%s [%s] %3d%% %s of %s ", label_.c_str(), bar.c_str(), percent,
               Size(done).c_str(), Size(total_).c_str());
  std::fflush(stderr);
  g_drawn = this;
}

void ProgressBar::ClearForLog() {
  if (!g_drawn) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  // No percentage equals -1, so this bar's next Update draws it even if the percentage has not
  // moved.
  g_drawn->lastPercent_ = -1;
  g_drawn = nullptr;
}

void ProgressBar::Finish() {
  if (g_drawn == this) ClearForLog();
}

}  // namespace vinet::tool
