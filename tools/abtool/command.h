// abtool's commands: each is a function of the arguments after its name, registered in
// the one table of main.cc.
#ifndef TOOLS_ABTOOL_COMMAND_H_
#define TOOLS_ABTOOL_COMMAND_H_

#include <string>
#include <vector>

namespace abtool {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;  // something was not done (a card skipped, a failed save)
inline constexpr int kUsage = 2;   // a bad command line

struct Command {
  const char* name;
  const char* synopsis;  // the arguments, for the usage line
  const char* summary;   // one line, for abtool --help
  const char* help;      // the rest of COMMAND --help; null: the command prints its own
  // Runs the command on its arguments (without its name); the book is the store's shared
  // book (ADDRESS_BOOK_FILE is set from --book before). Returns the exit status.
  int (*run)(const std::vector<std::string>& args);
};

// Prints "abtool COMMAND: message" and the command's usage line to standard error;
// returns kUsage.
int UsageError(const Command& command, const std::string& message);

int RunImport(const std::vector<std::string>& args);
int RunExport(const std::vector<std::string>& args);
int RunBackup(const std::vector<std::string>& args);
int RunCheck(const std::vector<std::string>& args);
int RunSyncCommand(const std::vector<std::string>& args);
int RunHistory(const std::vector<std::string>& args);
int RunUndo(const std::vector<std::string>& args);

// A book read as a file that nobody writes (the user may only read it, and no program had
// it open: no -wal beside it) is read without SQLite's locks, so that a program saving it
// meanwhile goes unseen. This notes the file before the reading; Happened() says whether it
// changed since (always false for a book read through SQLite's locks).
class UnseenChanges {
 public:
  explicit UnseenChanges(const std::string& book);
  bool Happened() const;

 private:
  std::string book_;
  bool watched_ = false;
  struct Stamp {
    unsigned long long device = 0, inode = 0, size = 0;
    long long seconds = 0, nanoseconds = 0;
    bool wal = false;
    bool operator==(const Stamp&) const = default;
  } before_;
  static Stamp Take(const std::string& book);
};

// The command of that name in the table, or null.
const Command* FindCommand(const std::string& name);

}  // namespace abtool

#endif  // TOOLS_ABTOOL_COMMAND_H_
