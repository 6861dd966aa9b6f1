// abtool check: SQLite's integrity check and the store's own, writing nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "store/book_tools.h"
#include "tools/abtool/command.h"

namespace abtool {

// A file that stat cannot reach keeps zeros in its stamp, so a book that vanishes or appears
// between two calls compares as changed. The inode catches a book replaced by another file of the
// same size and time.
UnseenChanges::Stamp UnseenChanges::Take(const std::string& book) {
  Stamp stamp;
  struct stat info {};
  if (stat(book.c_str(), &info) == 0) {
    stamp = {
        info.st_dev,         info.st_ino,          static_cast<unsigned long long>(info.st_size),
        info.st_mtim.tv_sec, info.st_mtim.tv_nsec, false};
  }
  stamp.wal = access((book + "-wal").c_str(), F_OK) == 0;
  return stamp;
}

UnseenChanges::UnseenChanges(const std::string& book) : book_(book) {
  size_t slash = book.rfind('/');
  // "/book" gives "/", "a/book" gives "a", and a bare "book" gives ".".
  std::string folder =
      slash == std::string::npos ? std::string(".") : std::string(book, 0, slash == 0 ? 1 : slash);
  before_ = Take(book);
  // As the store opens it: writable means through SQLite's locks.
  watched_ = !before_.wal && (access(book.c_str(), W_OK) != 0 || access(folder.c_str(), W_OK) != 0);
}

// The stamp includes the -wal flag, so a -wal file that appears during the reading counts as a
// change even if the book's own file is untouched.
bool UnseenChanges::Happened() const { return watched_ && !(Take(book_) == before_); }

int RunCheck(const std::vector<std::string>& args) {
  const Command& command = *FindCommand("check");
  if (!args.empty()) return UsageError(command, "takes no arguments");
  std::string book = store::tools::SharedBookFilePath();
  UnseenChanges unseen(book);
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
  // Comes before the verdict: faults found, or none found, mean little if the book changed during
  // the reading, so neither "healthy" nor a count is printed.
  if (unseen.Happened()) {
    std::cerr << "abtool check: " << book
              << " was saved by another program while it was read; check it again\n";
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
