// Books for the sync's tests: a book file opened afresh for each step, as another program
// would, with helpers named after what they make or read.
#ifndef TESTS_TOOLS_ABTOOL_SYNC_SYNC_TESTUTIL_H_
#define TESTS_TOOLS_ABTOOL_SYNC_SYNC_TESTUTIL_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "store/address_book.h"
#include "store/book_tools.h"

namespace abtest {

// A scratch folder of the test's own, ::testing::TempDir()/PREFIX-XXXXXX, removed after.
class ScratchFolderTest : public ::testing::Test {
 protected:
  explicit ScratchFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override;
  void TearDown() override;
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;

 private:
  std::string prefix_;
};

// Writes junk over a page in the middle of the rows of the table `cards` of the SQLite file at
// `path` (of a sync state), as a damaged disk leaves it.
void DamageMiddlePage(const std::string& path);

// The bytes of the vCard file `relative` of tests/data/vcards in $AB_SOURCE_DIR (or ".").
std::string ReadData(const std::string& relative);

// A book file, opened for each call and closed after it (each save a separate program's).
class BookFile {
 public:
  explicit BookFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // A new person with these names (and a work e-mail when not empty); its identifier.
  std::string AddPerson(const std::string& first, const std::string& last,
                        const std::string& email = "");
  // Sets a string property of the record `uid` and saves; false when there is no such record.
  // A new person read from the first card of `card` (as the plug-in's vCard import makes
  // one); its identifier, or empty.
  std::string ImportCard(const std::string& card);
  // `count` new persons ("<prefix> N"), one save; their identifiers.
  std::vector<std::string> AddPersons(int count, const std::string& prefix);
  bool SetText(const std::string& uid, CFStringRef property, const std::string& value);
  // Sets the image of the person `uid` and saves.
  bool SetImage(const std::string& uid, const std::string& bytes);
  bool Remove(const std::string& uid);
  // A string property of the record `uid`, empty when absent.
  std::string Text(const std::string& uid, CFStringRef property);
  std::string Image(const std::string& uid);
  // The identifiers of the persons, sorted.
  std::vector<std::string> PersonUids();
  // Every person's card (the store's vCard, X-ABUID and PRODID lines left out), by identifier.
  std::map<std::string, std::string> Cards();
  // A new group named `name` holding the records `members` (persons or groups); its
  // identifier.
  std::string AddGroup(const std::string& name, const std::vector<std::string>& members);
  // Puts the record `member` into the group `group` (or takes it out) and saves.
  bool SetMembership(const std::string& group, const std::string& member, bool in);
  // The identifiers of the group's persons and subgroups, sorted.
  std::vector<std::string> Members(const std::string& group);
  // The identifiers of the groups, sorted.
  std::vector<std::string> GroupUids();
  // Makes the person `uid` the own person and saves.
  bool SetMe(const std::string& uid);

 private:
  std::string path_;
};

using store::tools::Utf8Of;
inline CFStringRef NewText(const std::string& utf8) {
  return store::tools::CreateStringFromUtf8(utf8);
}

}  // namespace abtest

#endif  // TESTS_TOOLS_ABTOOL_SYNC_SYNC_TESTUTIL_H_
