// Two abhost processes on one book, side by side, through the plug-in's commands: each reads
// in what the other saved, their changes to different properties of one person both
// survive, and a save that meets another process's lock alerts and keeps its changes. The
// book's file deleted or replaced under a running host: the host follows the path.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/tools/abhost_testutil.h"

namespace {

using abtest::Child;

const char kLog[] = "LOG EVENT(Into system standard outputs;";

// Sends `lines`, then a line that logs `expression`, and returns what it logged.
std::string Ask(Child& host, const std::vector<std::string>& lines, const std::string& expression) {
  for (const std::string& line : lines) host.Send(line);
  host.Send(kLog + expression + ")");
  return host.ReadLine();
}

TEST(SharedBookTest, TwoHostsReadInAndMergeEachOthersSaves) {
  std::string book = abtest::TempDir() + "/shared.sqlite";
  Child a({"--book", book});
  Child b({"--book", book});
  ASSERT_EQ(Ask(a, {"$ab:=KOV_AB_GetABRef"}, "\"a ready\""), "a ready");
  ASSERT_EQ(Ask(b, {"$ab:=KOV_AB_GetABRef", "$r:=KOV_AB_Search($ab;0;\"Side\";0)"},
                "String(KOV_AB_GetRowCount($r))"),
            "0");

  EXPECT_EQ(Ask(a,
                {"$p:=KOV_AB_CreatePerson", "KOV_AB_SetFirstName($p;\"Ann\")",
                 "KOV_AB_SetLastName($p;\"Side\")", "KOV_AB_AddPerson($ab;$p)", "KOV_AB_Save($ab)"},
                "String(KOV_AB_HasUnsavedChanges($ab))"),
            "0");
  // B opened the book before A saved, and has nothing to save: its next search sees Ann.
  EXPECT_EQ(Ask(b, {"$r:=KOV_AB_Search($ab;0;\"Side\";0)"}, "String(KOV_AB_GetRowCount($r))"), "1");

  // Each sets another property of Ann; both saves survive.
  Ask(b,
      {"$uid:=\"\"", "KOV_AB_GetValue($r;0;35;$uid)", "$q:=KOV_AB_GetRecRefFromUID($ab;$uid)",
       "KOV_AB_SetJobTitle($q;\"from b\")"},
      "\"b set\"");
  Ask(a, {"KOV_AB_SetOrganization($p;\"from a\")", "KOV_AB_Save($ab)"}, "\"a saved\"");
  Ask(b, {"KOV_AB_Save($ab)"}, "\"b saved\"");
  EXPECT_EQ(Ask(a,
                {"$r:=KOV_AB_Search($ab;0;\"Side\";0)", "$org:=\"\"", "$job:=\"\"",
                 "KOV_AB_GetValue($r;0;2;$org)", "KOV_AB_GetValue($r;0;3;$job)"},
                "$org+\", \"+$job"),
            "from a, from b");

  // A save that meets a lock held by another process waits, then fails with the alert and
  // keeps its changes, which a later save writes.
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(book.c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(Ask(a, {"KOV_AB_SetLastName($p;\"Locked\")", "KOV_AB_Save($ab)"},
                "String(KOV_AB_HasUnsavedChanges($ab))"),
            "1");
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  EXPECT_EQ(Ask(a, {"KOV_AB_Save($ab)"}, "String(KOV_AB_HasUnsavedChanges($ab))"), "0");
  EXPECT_EQ(Ask(b, {"$r:=KOV_AB_Search($ab;0;\"Locked\";0)"}, "String(KOV_AB_GetRowCount($r))"),
            "1");

  abtest::Outcome one = a.Finish(), two = b.Finish();
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err, "Alert: Error: couldn't save\n");
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.err, "");
}

// The number of persons of the last name `last` that `host` finds.
std::string Count(Child& host, const std::string& last) {
  return Ask(host, {"$r:=KOV_AB_Search($ab;0;\"" + last + "\";0)"},
             "String(KOV_AB_GetRowCount($r))");
}

// Makes a person of that last name in `host`'s book and saves; returns the unsaved flag.
std::string AddAndSave(Child& host, const std::string& last) {
  return Ask(host,
             {"$p:=KOV_AB_CreatePerson", "KOV_AB_SetLastName($p;\"" + last + "\")",
              "KOV_AB_AddPerson($ab;$p)", "KOV_AB_Save($ab)"},
             "String(KOV_AB_HasUnsavedChanges($ab))");
}

// A book's file and the two SQLite keeps beside it.
void MoveBook(const std::string& from, const std::string& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::rename((from + suffix).c_str(), (to + suffix).c_str());
  }
}

void DeleteBook(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A save used to go into the deleted file, reported as done: a fresh reader saw nothing.
TEST(SharedBookTest, SaveAfterTheFileWasDeletedMakesANewBookAtThePath) {
  std::string book = abtest::TempDir() + "/deleted.sqlite";
  DeleteBook(book);
  Child a({"--book", book});
  ASSERT_EQ(Ask(a, {"$ab:=KOV_AB_GetABRef"}, "\"ready\""), "ready");
  ASSERT_EQ(AddAndSave(a, "Before"), "0");
  DeleteBook(book);

  EXPECT_EQ(AddAndSave(a, "After"), "0");
  // The book is the one at the path now: what the deleted file held went with it.
  EXPECT_EQ(Count(a, "Before"), "0");
  EXPECT_EQ(Count(a, "After"), "1");
  Child fresh({"--book", book});
  ASSERT_EQ(Ask(fresh, {"$ab:=KOV_AB_GetABRef"}, "\"ready\""), "ready");
  EXPECT_EQ(Count(fresh, "After"), "1");
  EXPECT_EQ(Count(fresh, "Before"), "0");

  abtest::Outcome one = a.Finish();
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err, "");
  fresh.Finish();
}

// Two hosts used to write two files (the renamed one and the new one), neither seeing the
// other's saves.
TEST(SharedBookTest, SaveAfterTheFileWasReplacedMergesIntoTheNewBook) {
  std::string book = abtest::TempDir() + "/replaced.sqlite";
  std::string away = abtest::TempDir() + "/replaced-away.sqlite";
  DeleteBook(book);
  DeleteBook(away);
  Child a({"--book", book});
  ASSERT_EQ(Ask(a, {"$ab:=KOV_AB_GetABRef"}, "\"ready\""), "ready");
  ASSERT_EQ(AddAndSave(a, "Untouched"), "0");
  ASSERT_EQ(AddAndSave(a, "Kept"), "0");  // $p: changed again below
  MoveBook(book, away);

  // Another program makes a new book at the path.
  Child b({"--book", book});
  ASSERT_EQ(Ask(b, {"$ab:=KOV_AB_GetABRef"}, "\"ready\""), "ready");
  ASSERT_EQ(AddAndSave(b, "Other"), "0");

  // A changes a person it had and adds one: both go into the new book, with B's person.
  EXPECT_EQ(Ask(a, {"KOV_AB_SetOrganization($p;\"changed\")"}, "\"changed\""), "changed");
  EXPECT_EQ(AddAndSave(a, "New"), "0");
  EXPECT_EQ(Count(a, "Other"), "1");
  EXPECT_EQ(Count(a, "Untouched"), "0") << "the renamed file's person, not changed here";
  EXPECT_EQ(Count(b, "New"), "1");
  EXPECT_EQ(Count(b, "Kept"), "1") << "changed here: it comes back whole";
  EXPECT_EQ(
      Ask(b, {"$r:=KOV_AB_Search($ab;0;\"Kept\";0)", "$org:=\"\"", "KOV_AB_GetValue($r;0;2;$org)"},
          "$org"),
      "changed");

  // B's saves reach A too, and the renamed file got nothing after the rename.
  ASSERT_EQ(AddAndSave(b, "Later"), "0");
  EXPECT_EQ(Count(a, "Later"), "1");
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open_v2(away.c_str(), &old, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(old, "SELECT count(*) FROM records", -1, &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 2);
  sqlite3_finalize(count);
  sqlite3_close(old);

  abtest::Outcome one = a.Finish(), two = b.Finish();
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(two.err, "");
}

// With no book at the path that can be opened, the save used to report success.
TEST(SharedBookTest, SaveFailsWhileThePathHoldsNoBook) {
  std::string book = abtest::TempDir() + "/unopenable.sqlite";
  DeleteBook(book);
  Child a({"--book", book});
  ASSERT_EQ(Ask(a, {"$ab:=KOV_AB_GetABRef"}, "\"ready\""), "ready");
  ASSERT_EQ(AddAndSave(a, "Mine"), "0");
  DeleteBook(book);
  const std::string foreign = "not an address book\n";
  std::ofstream(book, std::ios::binary) << foreign;

  EXPECT_EQ(Ask(a, {"KOV_AB_SetOrganization($p;\"pending\")", "KOV_AB_Save($ab)"},
                "String(KOV_AB_HasUnsavedChanges($ab))"),
            "1");
  EXPECT_EQ(Contents(book), foreign) << "a file that is no book is never written";

  // Once the path is free, the next save makes a book there and writes the change.
  unlink(book.c_str());
  EXPECT_EQ(Ask(a, {"KOV_AB_Save($ab)"}, "String(KOV_AB_HasUnsavedChanges($ab))"), "0");
  Child fresh({"--book", book});
  ASSERT_EQ(Ask(fresh, {"$ab:=KOV_AB_GetABRef"}, "\"ready\""), "ready");
  EXPECT_EQ(Count(fresh, "Mine"), "1");

  abtest::Outcome one = a.Finish();
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err, "Alert: Error: couldn't save\n");
  fresh.Finish();
}

}  // namespace
