// Two abhost processes on one book, side by side, through the plug-in's commands: each reads
// in what the other saved, their changes to different properties of one person both
// survive, and a save that meets another process's lock alerts and keeps its changes.
#include <gtest/gtest.h>
#include <sqlite3.h>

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

}  // namespace
