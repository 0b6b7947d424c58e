/*
 * Draws a progress bar or a seconds counter on standard error, rewriting one line with a carriage
 * return each time. Both update methods go through due(), which holds drawing back for the first
 * second and then allows at most one redraw per 100 ms. finish() blanks the line only if something
 * was drawn.
 */
#include "cli/r38/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cli/r38/common.h"

namespace r38::cli {
namespace {

constexpr auto DELAY = std::chrono::seconds(1);
constexpr auto REDRAW = std::chrono::milliseconds(100);
constexpr int BAR_WIDTH = 40;

}  // namespace

Progress::Progress(std::string label, bool quiet)
    : label_(std::move(label)), active_(!quiet && isatty(STDERR_FILENO)), start_(Clock::now()) {}

bool Progress::due() {
  if (!active_) return false;
  const auto now = Clock::now();
  if (now - start_ < DELAY || (drawn_ && now - last_draw_ < REDRAW)) return false;
  last_draw_ = now;
  drawn_ = true;
  return true;
}

void Progress::update_seconds(double seconds) {
  if (!due()) return;
  std::fprintf(stderr, "\r%s %s read", label_.c_str(), clock_time(seconds).c_str());
  std::fflush(stderr);
}

void Progress::update(double share) {
  if (!due()) return;
  share = std::clamp(share, 0.0, 1.0);
  // At share 0.5, filled is 20: the first twenty '#' of the 40-character literal, then 20 spaces
  // of padding.
  const int filled = static_cast<int>(share * BAR_WIDTH);
  std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), filled,
               "########################################", BAR_WIDTH - filled, "",
               static_cast<int>(share * 100));
  std::fflush(stderr);
}

void Progress::finish() {
  if (!drawn_) return;
  // Reset first, so a second finish(), as from the destructor, does nothing.
  drawn_ = false;
  // Blank the line so that what follows starts clean.
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size()) + BAR_WIDTH + 8, "");
  std::fflush(stderr);
}

}  // namespace r38::cli
