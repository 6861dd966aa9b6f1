#include "tools/abtool/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace abtool {

std::string ProgressLine(const std::string& label, uint64_t done, double fraction, int columns) {
  constexpr int kWidest = 30;
  fraction = std::clamp(fraction, 0.0, 1.0);
  char tail[64];
  std::snprintf(tail, sizeof tail, "%3d%% %llu cards", static_cast<int>(fraction * 100),
                static_cast<unsigned long long>(done));
  const int room = std::max(columns, 1) - 1;  // the last column would wrap the line
  const int fixed = static_cast<int>(label.size() + 4 + std::strlen(tail));  // " [" "] "
  int width = std::min(kWidest, room - fixed);
  std::string line;
  if (width >= 5) {
    int filled = static_cast<int>(fraction * width);
    line = label + " [" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(width - filled), '.') + "] " + tail;
  } else {
    line = label + " " + tail;
  }
  if (static_cast<int>(line.size()) > room) line.resize(static_cast<size_t>(room));
  return line;
}

int TerminalColumns(int fd) {
  struct winsize size {};
  return ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

Progress::Progress(std::string label, uint64_t threshold)
    : label_(std::move(label)), threshold_(threshold), enabled_(isatty(STDERR_FILENO) != 0) {}

Progress::~Progress() { Clear(); }

void Progress::Update(uint64_t done, double fraction) {
  if (!enabled_ || done <= threshold_) return;
  auto now = std::chrono::steady_clock::now();
  if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  shown_ = true;
  // The width is asked each time: the terminal may have been resized. The rest of the line
  // is cleared, so that a shorter line leaves nothing of a longer one.
  std::string line = ProgressLine(label_, done, fraction, TerminalColumns(STDERR_FILENO));
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
}

void Progress::Clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace abtool
