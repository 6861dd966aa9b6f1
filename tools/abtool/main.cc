// abtool: the address book outside 4D. Another program on the book's file, through the
// store, as any process saving the same file: what it saves 4D and abhost see at their next
// listing, and it never undoes what they saved.
//
//   abtool [--book PATH] COMMAND [ARGS...]
//   abtool --help | --version | COMMAND --help
//
// Exit status: 0 when the command did all it was asked, 1 when something was not done (a
// card skipped, a failed save, a damaged book), 2 for a bad command line.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "store/book_tools.h"
#include "tools/abtool/command.h"

namespace abtool {
namespace {

// Every command, in the order --help lists them. A new command is one more row.
const Command kCommands[] = {
    {"import", "[FILE.vcf | -]...", "add or update the records of vCard files",
     "Reads every card of every file in order ('-' is standard input). A card whose UID\n"
     "names a record of the book updates it, property by property; any other card makes\n"
     "a new person, or a new group for a group card (KIND:group with MEMBER, or\n"
     "X-ADDRESSBOOKSERVER-KIND:group with X-ADDRESSBOOKSERVER-MEMBER). Members are\n"
     "resolved once all cards are read. One save at the end: when it fails, nothing is\n"
     "imported. Prints 'imported N, updated N, groups N, skipped N' and a line for each\n"
     "card skipped. Exit 1 when a card was skipped or the save failed.\n",
     RunImport},
    {"export", "[--salvage] [FILE.vcf | -]", "write the whole book as vCard 3.0",
     "Writes every person of the book as vCard 3.0, in the order they were added, then\n"
     "every group as a group card whose members are the UIDs of its persons and\n"
     "subgroups, to FILE (made 0600, replaced only once complete) or standard output.\n"
     "Importing the export into an empty book gives the same book. The book is only\n"
     "read: a missing one is an error, and a damaged one too (its faults are named as\n"
     "check names them) unless --salvage is given, which writes what can still be read,\n"
     "counts it, and exits 1.\n",
     RunExport},
    {"backup", "[--force] FILE", "copy the book into one SQLite file",
     "Copies the book as its last save left it (what the WAL holds included) into FILE,\n"
     "one self-contained SQLite file of mode 0600, while other programs go on using the\n"
     "book. An existing FILE is replaced only with --force. The copy is a book file: to\n"
     "restore it, copy it in place while no program uses the book, or point\n"
     "ADDRESS_BOOK_FILE at it.\n",
     RunBackup},
    {"check", "", "look for damage in the book's file",
     "Runs SQLite's integrity check and the store's own: properties that do not decode,\n"
     "unknown kinds, empty or malformed identifiers, memberships naming missing records\n"
     "or forming a cycle, a save counter below a row's stamp, a newer schema. Prints one\n"
     "line for each fault, a file cut short included. Writes nothing, and leaves nothing\n"
     "beside the book. Exit 0 when healthy, 1 when damaged.\n",
     RunCheck},
    {"sync", "--url URL [OPTIONS]", "sync the book both ways with a CardDAV address book", nullptr,
     RunSyncCommand},
    {"history", "[ID]", "list what imports, syncs and undos changed",
     "Lists the entries of the book's journal, newest first: its ID, when, what made it\n"
     "(the import and its files, the sync and its address book, an undo) and how many\n"
     "records it changed, deleted and made. With an ID, the records of that entry. The\n"
     "journal is the file beside the book named as it with .journal added (mode 0600); it\n"
     "keeps 30 days of entries, and drops the oldest while they hold more than 64 MB.\n",
     RunHistory},
    {"undo", "ID", "put back what one entry of the history changed",
     "Puts the records of entry ID back as they were before it: deleted ones made again\n"
     "with their identifiers and groups, changed ones set back, made ones removed. The\n"
     "undo is a new change of the book, saved as one (the next sync sends it), with an\n"
     "entry of its own in the history, so that it can be undone too. Prints 'undo ID: set\n"
     "back N, made again N, removed N'. Exit 1 for an unknown ID or a failed save.\n",
     RunUndo},
};

// PrintHelp and MainUsage both print this line, so the help and the error text can't drift apart;
// UsageError builds its own line from a command's row.
constexpr const char* kUsageLine = "usage: abtool [--book PATH] COMMAND [ARGS...]";

// Goes to standard output, since help was asked for; the two usage errors below go to standard
// error. The command list is built from kCommands, so a new row there shows up here by itself.
void PrintHelp() {
  std::cout << kUsageLine << "\n\n"
            << "The address book outside 4D. The book is the file PATH, else the one\n"
            << "ADDRESS_BOOK_FILE names, else $XDG_DATA_HOME/addressbook/AddressBook.sqlite.\n\n"
            << "Commands:\n";
  for (const Command& command : kCommands) {
    std::string head = std::string("  ") + command.name;
    // Pads name and indent to 12 characters so the summaries line up: "  import" is 8 long and
    // gets 4 spaces. As resize also cuts, a name must stay under 10 letters to keep a gap before
    // its summary.
    head.resize(12, ' ');
    std::cout << head << command.summary << "\n";
  }
  std::cout << "\n'abtool COMMAND --help' tells more; 'abtool --version' gives the version.\n";
}

// For a bad command line found before a command is chosen. Returns kUsage so that main can report
// and leave in one statement; an empty `problem` prints the usage alone.
int MainUsage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "abtool: " << problem << "\n";
  std::cerr << kUsageLine << "\n(abtool --help lists the commands)\n";
  return kUsage;
}

}  // namespace

// Matches the whole name, case included: neither "Import" nor "imp" finds import. The pointer is
// into the static table, so it stays good for the whole run and nobody frees it; null means no
// such command.
const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// The counterpart of MainUsage once the command is known: the usage line comes from the command's
// own row, as in "usage: abtool [--book PATH] undo ID".
int UsageError(const Command& command, const std::string& message) {
  std::cerr << "abtool " << command.name << ": " << message << "\n"
            << "usage: abtool [--book PATH] " << command.name << " " << command.synopsis << "\n";
  return kUsage;
}

}  // namespace abtool

// Options count as abtool's own only before the command's name; all that follows goes to the
// command. With `--book b.sqlite export out.vcf`, the loop takes the first two words, stops at
// "export" with i at 2, and `rest` holds only "out.vcf".
int main(int argc, char** argv) {
  using abtool::MainUsage;
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--book") {
      // The bound is tested first, so a trailing --book never reads past the end of `args`.
      if (i + 1 >= args.size() || args[i + 1].empty()) return MainUsage("--book needs a path");
      // The path travels through the environment, so this has to happen before the command runs.
      // The final 1 overwrites an inherited value, which makes --book win over it, and the last of
      // several --book options win. The increment steps over the path, or the loop would take it
      // for the command.
      setenv("ADDRESS_BOOK_FILE", args[++i].c_str(), 1);
    } else if (arg == "-h" || arg == "--help") {
      abtool::PrintHelp();
      return abtool::kOk;
    } else if (arg == "--version") {
      std::cout << "abtool " << AB_VERSION << "\n";
      return abtool::kOk;
    } else if (!arg.empty() && arg[0] == '-') {
      // A lone "-" ends here too, as it means standard input only after a command. An empty
      // argument doesn't: it goes on as a command name and is reported as unknown.
      return MainUsage("unknown option " + arg);
    } else {
      break;
    }
  }
  // Reached with no arguments at all, or with options alone, as in `abtool --book b.sqlite`.
  if (i == args.size()) return MainUsage("no command given");
  const abtool::Command* command = abtool::FindCommand(args[i]);
  if (command == nullptr) return MainUsage("unknown command " + args[i]);
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  // Help is looked for among all the arguments before any work starts, so `abtool import a.vcf
  // --help` prints the text and imports nothing.
  for (const std::string& arg : rest) {
    // A row with null help, as sync has, gets its --help passed on in `rest` like any other
    // argument.
    if ((arg == "-h" || arg == "--help") && command->help != nullptr) {
      std::cout << "usage: abtool [--book PATH] " << command->name << " " << command->synopsis
                << "\n\n"
                << command->help;
      return abtool::kOk;
    }
    // Words after "--" are no options: in `import -- --help` the last word reaches the command.
    // The "--" itself stays in `rest`, so the command sees it too.
    if (arg == "--") break;
  }
  // The status is held in a variable because the book is closed between the command's end and the
  // return.
  int status = command->run(rest);
  // The book's file alone stays: its WAL and index go with the last program that has it open.
  store::tools::CloseSharedBookAtExit();
  return status;
}
