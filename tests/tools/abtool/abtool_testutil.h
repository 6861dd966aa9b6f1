// Fixtures the tests of the built abtool share: a folder of the test's own with a book in
// it, and abtool run on that book.
#ifndef TESTS_TOOLS_ABTOOL_ABTOOL_TESTUTIL_H_
#define TESTS_TOOLS_ABTOOL_ABTOOL_TESTUTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/testutil/child_process.h"
#include "tests/tools/abhost_testutil.h"
#include "tests/tools/abtool/sync/carddav_server_testutil.h"

namespace abtest {

// The bytes of the file at `path` (empty when there is none).
std::string Read(const std::string& path);

// Runs `sql` on `file` directly, as another program, damage or time gone by would.
void Sql(const std::string& file, const std::string& sql);

// A fresh folder for each test, TempDir()/PREFIX_TESTNAME (left for a look after a
// failure), with the book "book.sqlite" in it; the import and export of that book.
class BookFolderTest : public ::testing::Test {
 protected:
  explicit BookFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override;
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes `text` to a file of the folder and imports it.
  Outcome ImportText(const std::string& name, const std::string& text);
  // abtool on the folder's book, with no standard input.
  Outcome Abtool(std::vector<std::string> args);
  // The book's export (empty when it fails).
  std::string Exported();

  std::string dir_;

 private:
  std::string prefix_;
};

// A folder of mkdtemp's under the system's temporary folder, named PREFIX.XXXXXX, removed
// after the test, with the book book_ in it; abtool run on that book as a child process.
class AbtoolBookTest : public ::testing::Test {
 protected:
  // Makes dir_ and names book_ (not made); call it first thing in SetUp, under
  // ASSERT_NO_FATAL_FAILURE.
  void MakeFolder(const std::string& prefix);
  void TearDown() override;

  // abtool --book book_ ARGS, run as `user` (and its group) unless -1.
  testutil::ChildResult Abtool(std::vector<std::string> args, int user = -1);

  std::string dir_;
  std::string book_;
};

// Books of machines, each in a folder of its own under TempDir()/TESTNAME (removed after),
// and one real CardDAV server (Radicale, basic login) on a loopback port.
class MachinesSyncTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // abtool on the book of one machine (a folder not made yet: the first sync makes it).
  Outcome Abtool(const std::string& machine, std::vector<std::string> args,
                 const std::string& input = "");

  std::string dir_;
  std::unique_ptr<CardDavServer> server_;
};

}  // namespace abtest

#endif  // TESTS_TOOLS_ABTOOL_ABTOOL_TESTUTIL_H_
