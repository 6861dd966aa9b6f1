// abtool check: SQLite's integrity check and the store's own, writing nothing.
#include <iostream>
#include <string>

#include "store/book_tools.h"
#include "tools/abtool/command.h"

namespace abtool {

// Prints each problem as CheckBookFile reports it and counts them for the last line. Faults found
// and a check that could not be completed both give kFailed; they differ in that the latter's
// message goes to standard error and no total is printed.
int RunCheck(const std::vector<std::string>& args) {
  const Command& command = *FindCommand("check");
  if (!args.empty()) return UsageError(command, "takes no arguments");
  std::string book = store::tools::SharedBookFilePath();
  uint64_t problems = 0;
  std::string error;
  bool read = store::tools::CheckBookFile(
      book,
      [&](const store::tools::Problem& problem) {
        ++problems;
        std::cout << book << ": " << problem.what << "\n";
      },
      &error);
  if (!read) {
    std::cerr << "abtool check: " << error << "\n";
    return kFailed;
  }
  if (problems == 0) {
    std::cout << book << ": healthy\n";
    return kOk;
  }
  std::cout << book << ": " << problems << (problems == 1 ? " fault" : " faults") << "\n";
  return kFailed;
}

}  // namespace abtool
