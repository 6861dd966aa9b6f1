// abtool's progress bar fits the terminal: a line as wide as the terminal would wrap, and
// each redraw would then leave the wrapped part behind as a stale line.
#include "tools/abtool/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace abtool {
namespace {

TEST(ProgressLineTest, FitsEveryTerminalWidthWithoutReachingTheLastColumn) {
  struct Case {
    int columns;
    const char* line;  // the whole line expected
  } cases[] = {
      {200, "import [###############...............]  50% 123456 cards"},
      {80, "import [###############...............]  50% 123456 cards"},
      {40, "import [######......]  50% 123456 cards"},
      {30, "import  50% 123456 cards"},
      {12, "import  50%"},
      {1, ""},
      {0, ""},
  };
  for (const Case& c : cases) {
    std::string line = ProgressLine("import", 123456, 0.5, c.columns);
    EXPECT_EQ(line, c.line) << c.columns << " columns";
    EXPECT_LT(static_cast<int>(line.size()), std::max(c.columns, 1)) << c.columns << " columns";
  }
  // A fraction out of range is drawn as its bound.
  EXPECT_EQ(ProgressLine("export", 7, 1.5, 80),
            "export [##############################] 100% 7 cards");
  EXPECT_EQ(ProgressLine("export", 7, -1, 80),
            "export [..............................]   0% 7 cards");
}

}  // namespace
}  // namespace abtool
