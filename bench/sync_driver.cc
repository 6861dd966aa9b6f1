// The sync benchmark's driver: one `abtool sync` of a book, as abtool runs it.
//   ab_sync_driver BOOK SYNC-ARGUMENTS...
#include <iostream>
#include <string>
#include <vector>

#include "tools/abtool/sync/sync.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ab_sync_driver BOOK --url URL ...\n";
    return absync::kSyncUsage;
  }
  absync::SyncOptions options;
  bool help = false;
  std::string error;
  if (!absync::ParseSyncArgs(std::vector<std::string>(argv + 2, argv + argc), &options, &help,
                             &error)) {
    std::cerr << error << "\n";
    return absync::kSyncUsage;
  }
  options.book_path = argv[1];
  options.progress_bar = false;
  return absync::RunSync(options, std::cout, std::cerr);
}
