// The examples of setting, searching and reading, run by abhost against the real bundle and
// a fresh book: what a newcomer sees when running them.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/tools/abhost_testutil.h"

namespace abtest {
namespace {

Outcome RunExample(const std::string& name) {
  // A folder of its own, and a fresh book: TempDir() is shared by every test of this binary.
  std::string dir = TempDir() + "/example_" + name;
  std::filesystem::create_directories(dir);
  Outcome run =
      RunAbhost({"--book", dir + "/AddressBook.sqlite", SourceDir() + "/examples/" + name});
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return run;
}

TEST(ReadingExamplesTest, EachGivesItsValuesWithoutAnAlert) {
  const struct {
    const char* example;
    const char* out;  // a regular expression for the whole output
  } cases[] = {
      {"search_and_read.4dm",
       "Last name equal to example, ignoring case: 2 rows\n"
       "  row 0: Ann Example \\(Acme\\)\n"
       "  row 1: Bob EXAMPLE \\(Widgets\\)\n"
       "Exactly Example: 1 rows\n"
       "Beginning with examp: 3 rows\n"
       "Criteria 99 gives 0\n"
       "By identifier: 1 row, Cy\n"
       "All people: 3; the row after the last reads as ''\n"},
      {"text_setters.4dm",
       "code 0: M\xC3\xBCller\n"
       "code 1: Zo\xC3\xAB\n"
       "code 2: Acme\n"
       "code 3: Engineer\n"
       "code 4: http://acme.example/zoe\n"
       "code 5: First line\rSecond line\n"
       "job title now: Manager\n"
       "created: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
       "modified: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"},
      {"phones_and_addresses.4dm",
       "Work phone: 555-0100\n"
       "Home phone: 555-0101\n"
       "Main phone: 555-0103\n"
       "Home phone now: 555-0199\n"
       "Home: 1 Main Street, Springfield, IL\n"
       "Work city: Shelbyville\n"
       "Home e-mail: ann@home.example\n"
       "Work e-mail: \\[\\]\n"
       "Jabber: ann@jabber.example\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.example);
    Outcome run = RunExample(c.example);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << run.out;
  }
}

}  // namespace
}  // namespace abtest
