// The group_tree example, run by abhost against the real bundle and a fresh book: what a
// newcomer sees when running it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/tools/abhost_testutil.h"

namespace abtest {
namespace {

TEST(GroupTreeExampleTest, BuildsTheTreeAndWalksItBack) {
  // A folder of its own: TempDir() is shared by every test of this binary.
  std::string dir = TempDir() + "/group_tree";
  std::filesystem::create_directories(dir);
  Outcome run =
      RunAbhost({"--book", dir + "/AddressBook.sqlite", SourceDir() + "/examples/group_tree.4dm"});
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Everyone holds:\n"
            "  Family\n"
            "  Friends\n"
            "Friends has Ann\n"
            "Friends has Bob\n"
            "Chess club is in Friends\n"
            "Named friends, ignoring case: 1\n"
            "With an i in the name: 2\n"
            "Comparison 7 gives 0\n"
            "Chess club holds 0 groups\n");
  // The one alert: the group that would hold its own grandparent.
  EXPECT_NE(run.err.find("Can't add this subgroup"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace abtest
