// A progress bar on standard error, for long imports and exports; nothing at all when
// standard error is no terminal.
#ifndef TOOLS_ABTOOL_PROGRESS_H_
#define TOOLS_ABTOOL_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace abtool {

// The bar's line for a terminal `columns` wide: "label [####......]  42% 1234 cards", its bar
// narrowed (or left out, then the line cut) so that the line takes at most columns - 1
// characters and the terminal never wraps it.
std::string ProgressLine(const std::string& label, uint64_t done, double fraction, int columns);

// The width of the terminal on `fd` (TIOCGWINSZ); 80 when it says none.
int TerminalColumns(int fd);

class Progress {
 public:
  // `label` names the work ("import"); the bar appears once more than `threshold` items
  // were done.
  explicit Progress(std::string label, uint64_t threshold = 2000);
  ~Progress();  // clears the bar

  // `done` items so far, `fraction` (0 to 1) of the whole. Cheap when called often.
  void Update(uint64_t done, double fraction);
  void Clear();

 private:
  std::string label_;
  uint64_t threshold_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace abtool

#endif  // TOOLS_ABTOOL_PROGRESS_H_
