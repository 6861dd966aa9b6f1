// abtool sync: the book and one CardDAV address book kept in step (tools/abtool/sync).
#include <iostream>
#include <string>
#include <vector>

#include "store/book_tools.h"
#include "tools/abtool/command.h"
#include "tools/abtool/journal.h"
#include "tools/abtool/sync/change_observer.h"
#include "tools/abtool/sync/sync.h"

namespace abtool {
namespace {

// Each round's changes and deletions here, in the book's journal: one entry a round.
class JournalOfRounds : public absync::ChangeObserver {
 public:
  JournalOfRounds(const std::string& book_path, const std::string& url)
      : recorder_(book_path, "sync " + url) {}
  void RoundBegins() override { recorder_.NewEntry(); }
  void BeforeChange(ABRecordRef record, bool deleting) override {
    recorder_.BeforeChange(record, deleting);
  }
  bool BeforeSave(std::string* error) override { return recorder_.BeforeSave(error); }
  void AfterSave(bool saved) override { recorder_.AfterSave(saved); }

 private:
  ChangeRecorder recorder_;
};

}  // namespace

int RunSyncCommand(const std::vector<std::string>& args) {
  absync::SyncOptions options;
  bool help = false;
  std::string error;
  if (!absync::ParseSyncArgs(args, &options, &help, &error)) {
    std::cerr << "abtool sync: " << error << "\n" << absync::SyncUsage();
    return kUsage;
  }
  if (help) {
    std::cout << absync::SyncUsage();
    return kOk;
  }
  // The book is the shared one: --book has set ADDRESS_BOOK_FILE.
  JournalOfRounds journal(
      options.book_path.empty() ? store::tools::SharedBookFilePath() : options.book_path,
      options.url);
  options.changes = &journal;
  return absync::RunSync(options, std::cout, std::cerr);
}

}  // namespace abtool
