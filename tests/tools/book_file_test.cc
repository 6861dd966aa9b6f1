// The book's file as a person outside the program finds it, through abhost running 4D
// methods: why a save failed (with ADDRESS_BOOK_DEBUG), what the file alone holds once the
// program has ended, and a save counter that cannot go on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/abhost_testutil.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable (null: unsets it) for the children started while it lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    had_ = std::getenv(name) != nullptr;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (had_) {
      setenv(name_, before_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string before_;
  bool had_ = false;
};

// A fresh folder of this test binary's temporary directory.
std::string Folder(const std::string& name) {
  fs::path folder = fs::path(abtest::TempDir()) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder.string();
}

const char kAddAndSave[] =
    "$ab:=KOV_AB_GetABRef\n"
    "$p:=KOV_AB_CreatePerson\n"
    "KOV_AB_SetLastName($p;\"Saved\")\n"
    "KOV_AB_AddPerson($ab;$p)\n"
    "KOV_AB_Save($ab)\n"
    "LOG EVENT(Into system standard outputs;String(KOV_AB_HasUnsavedChanges($ab)))\n";

// A save that fails says why on standard error when ADDRESS_BOOK_DEBUG asks for it, and
// only the plug-in's alert otherwise.
TEST(BookFileTest, FailedSaveNamesItsCauseWhenAsked) {
  const std::string folder = Folder("debug");
  const std::string foreign = folder + "/notes.txt";
  { std::FILE* f = std::fopen(foreign.c_str(), "w"); std::fputs("not a book\n", f); std::fclose(f); }
  const std::string newer = folder + "/newer.sqlite";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA application_id=1094871857; PRAGMA user_version=2; "
                           "CREATE TABLE future(x)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  struct Case {
    std::string book;
    const char* debug;  // ADDRESS_BOOK_DEBUG, null: unset
    std::string err;
  } cases[] = {
      {foreign, nullptr, "Alert: Error: couldn't save\n"},
      {foreign, "0", "Alert: Error: couldn't save\n"},
      {foreign, "", "Alert: Error: couldn't save\n"},
      {foreign, "1",
       "address book: opening " + foreign + ": file is not a database; it is never written\n"
       "address book: couldn't save " + foreign +
           ": the file is not an address book; it is never written\n"
           "Alert: Error: couldn't save\n"},
      {newer, "yes",
       "address book: opening " + newer +
           ": the file is an address book of a newer version; it is never written\n"
           "address book: couldn't save " + newer +
           ": the file is an address book of a newer version; it is never written\n"
           "Alert: Error: couldn't save\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.book + " with ADDRESS_BOOK_DEBUG=" + (c.debug ? c.debug : "(unset)"));
    ScopedVariable debug("ADDRESS_BOOK_DEBUG", c.debug);
    abtest::Outcome run = abtest::RunAbhost({"--book", c.book}, kAddAndSave);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "1\n");
    EXPECT_EQ(run.err, c.err);
  }

  // A save that waited for another program's lock past the wait names the lock.
  const std::string book = folder + "/locked.sqlite";
  ASSERT_EQ(abtest::RunAbhost({"--book", book}, kAddAndSave).out, "0\n");
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(book.c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ScopedVariable debug("ADDRESS_BOOK_DEBUG", "1");
  abtest::Outcome run = abtest::RunAbhost({"--book", book}, kAddAndSave);
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  EXPECT_EQ(run.out, "1\n");
  EXPECT_EQ(run.err, "address book: couldn't save " + book +
                         ": BEGIN IMMEDIATE: database is locked\nAlert: Error: couldn't save\n");
}

}  // namespace
