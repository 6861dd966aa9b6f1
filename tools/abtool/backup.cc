// abtool backup: the book in one self-contained SQLite file.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "store/book_tools.h"
#include "tools/abtool/command.h"

namespace abtool {

// Takes the book's stamp, has the store write the copy, then compares stamps before reporting
// success. A bad command line returns kUsage before the book is looked at.
int RunBackup(const std::vector<std::string>& args) {
  const Command& command = *FindCommand("backup");
  std::string target;
  bool force = false, options = true;
  for (const std::string& arg : args) {
    if (options && arg == "--force") {
      force = true;
    } else if (options && arg == "--") {
      // From here a leading dash is part of a name: "-- -x" writes to the file "-x". A lone "-" is
      // a name even without this.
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
  // Must come before the copying, since the constructor takes the stamp that Happened() compares
  // with.
  UnseenChanges unseen(book);
  std::string error;
  if (!store::tools::BackupBookFile(book, target, force, &error)) {
    std::cerr << "abtool backup: " << error << "\n";
    return kFailed;
  }
  // The target has been written by now and is not removed here; only the message and the status
  // tell that it is doubtful.
  if (unseen.Happened()) {
    std::cerr << "abtool backup: " << book
              << " was saved by another program while it was read; the copy may not be one "
                 "state of it: back it up again\n";
    return kFailed;
  }
  // The backup may have gone to standard output itself (/dev/stdout): the line goes aside.
  struct stat written {
  }, out{};
  bool to_stdout = stat(target.c_str(), &written) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
                   written.st_dev == out.st_dev && written.st_ino == out.st_ino;
  (to_stdout ? std::cerr : std::cout) << "backed up " << book << " to " << target << "\n";
  return kOk;
}

}  // namespace abtool
