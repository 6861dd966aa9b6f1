// abtool sync: the book and one CardDAV address book kept in step (tools/abtool/sync).
#include <iostream>
#include <string>
#include <vector>

#include "tools/abtool/command.h"
#include "tools/abtool/sync/sync.h"

namespace abtool {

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
  return absync::RunSync(options, std::cout, std::cerr);
}

}  // namespace abtool
