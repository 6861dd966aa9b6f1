/*
 * Settles the source tree's root on the first call; later calls return copies of it, whatever the
 * environment then holds.
 */
#include "tests/testutil/source_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace testutil {

std::string SourceDir() {
  static const std::string dir = [] {
    const char* set = std::getenv("AB_SOURCE_DIR");
    // A variable set but empty counts as unset.
    std::string root = set != nullptr && *set != '\0' ? set : AB_DEFAULT_SOURCE_DIR;
    std::error_code error;
    // Passing `error` makes a path that can't be examined give false, not an exception, so it too
    // reaches the message.
    if (!std::filesystem::is_directory(root + "/tests/data", error)) {
      std::fprintf(stderr,
                   "%s/tests/data is no folder: set AB_SOURCE_DIR to the project's source tree "
                   "(the folder holding tests/data)\n",
                   root.c_str());
      std::exit(2);
    }
    return root;
  }();
  return dir;
}

}  // namespace testutil
