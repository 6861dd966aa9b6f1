// The kill test's child: one `abtool sync` in a process of its own, killed at a random
// moment. Arguments: the book's path, then the words of the sync command.
#include <iostream>
#include <string>
#include <vector>

#include "tools/abtool/sync/sync.h"

int main(int argc, char** argv) {
  if (argc < 2) return absync::kSyncUsage;
  std::vector<std::string> args(argv + 2, argv + argc);
  absync::SyncOptions options;
  bool help = false;
  std::string error;
  if (!absync::ParseSyncArgs(args, &options, &help, &error)) {
    std::cerr << error << "\n";
    return absync::kSyncUsage;
  }
  options.book_path = argv[1];
  options.stall_timeout_s = 10;
  options.total_timeout_s = 60;
  return absync::RunSync(options, std::cout, std::cerr);
}
