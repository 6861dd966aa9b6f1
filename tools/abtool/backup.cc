// abtool backup: the book in one self-contained SQLite file.
#include <iostream>
#include <string>

#include "store/book_tools.h"
#include "tools/abtool/command.h"

namespace abtool {

// Checks the whole command line before touching the book. The overwrite decision is left to
// BackupBookFile, which gets `force` and fills `error` when it fails.
int RunBackup(const std::vector<std::string>& args) {
  const Command& command = *FindCommand("backup");
  std::string target;
  bool force = false, options = true;
  for (const std::string& arg : args) {
    if (options && arg == "--force") {
      force = true;
    } else if (options && arg == "--") {
      // From here on each argument is a file name, so a target called "--force" can be given after
      // "--". A lone "-" is a file name as well, not standard output.
      options = false;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return UsageError(command, "unknown option " + arg);
    } else if (!target.empty()) {
      return UsageError(command, "only one backup file can be written");
    } else {
      target = arg;
    }
  }
  if (target.empty()) return UsageError(command, "no backup file named");
  std::string book = store::tools::SharedBookFilePath();
  std::string error;
  if (!store::tools::BackupBookFile(book, target, force, &error)) {
    std::cerr << "abtool backup: " << error << "\n";
    return kFailed;
  }
  std::cout << "backed up " << book << " to " << target << "\n";
  return kOk;
}

}  // namespace abtool
