/*
 * Draws a bar on standard error that Update redraws in place and Clear, also called by the
 * destructor, wipes off the line.
 */
#include "tools/abtool/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace abtool {

Progress::Progress(std::string label, uint64_t threshold)
    : label_(std::move(label)), threshold_(threshold), enabled_(isatty(STDERR_FILENO) != 0) {}

Progress::~Progress() { Clear(); }

void Progress::Update(uint64_t done, double fraction) {
  if (!enabled_ || done <= threshold_) return;
  auto now = std::chrono::steady_clock::now();
  // The first bar past the threshold shows at once; later calls within 100 ms of the last drawing
  // are dropped.
  if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  shown_ = true;
  constexpr int kWidth = 30;
  // Keeps filled within 0 to 30, so the count of dots cannot go negative; 0.5 fills 15.
  fraction = std::clamp(fraction, 0.0, 1.0);
  int filled = static_cast<int>(fraction * kWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  std::fprintf(stderr, "\r%s [%s] %3d%% %llu cards", label_.c_str(), bar.c_str(),
               static_cast<int>(fraction * 100), static_cast<unsigned long long>(done));
  std::fflush(stderr);
}

void Progress::Clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace abtool
