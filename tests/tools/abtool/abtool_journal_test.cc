// abtool history and undo as a user runs them: the built program on book files of a
// temporary folder, and the journal beside each book.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/abtool/abtool_testutil.h"

namespace {

namespace fs = std::filesystem;
using abtest::Outcome;
using abtest::Sql;

class AbtoolJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        abtest::TempDir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Book() const { return Path("book.sqlite"); }
  std::string JournalFile() const { return Book() + ".journal"; }

  Outcome Abtool(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--book", Book()});
    return abtest::RunProgram(abtest::AbtoolPath(), args, input);
  }
  // Imports `cards` from a file of that name; the outcome.
  Outcome Import(const std::string& name, const std::string& cards) {
    std::ofstream(Path(name), std::ios::binary) << cards;
    return Abtool({"import", Path(name)});
  }
  std::string Export() { return Abtool({"export"}).out; }
  // The records of the book that its file also notes as deleted (-1: not read).
  int DeletedButPresent() {
    sqlite3* db = nullptr;
    int count = -1;
    sqlite3_stmt* select = nullptr;
    if (sqlite3_open_v2(Book().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "SELECT count(*) FROM tombstones WHERE uid IN (SELECT uid FROM records)",
                           -1, &select, nullptr) == SQLITE_OK &&
        sqlite3_step(select) == SQLITE_ROW) {
      count = sqlite3_column_int(select, 0);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return count;
  }

  std::string dir_;
};

std::string Card(const std::string& uid, const std::string& name, const std::string& more) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:" + name + ";;;;\r\nFN:" + name +
         "\r\n" + more + "END:VCARD\r\n";
}
std::string GroupCard(const std::string& name, const std::vector<std::string>& members) {
  std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nX-ADDRESSBOOKSERVER-KIND:group\r\nN:" + name +
                     ";;;;\r\n" + "UID:11111111-2222-4333-8444-555555555555\r\n";
  for (const std::string& member : members) {
    card += "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:" + member + "\r\n";
  }
  return card + "END:VCARD\r\n";
}

// The first column of each line of `abtool history` (the IDs, newest first).
std::vector<std::string> Ids(const std::string& history) {
  std::vector<std::string> ids;
  size_t start = 0;
  while (start < history.size()) {
    size_t end = history.find('\n', start);
    if (end == std::string::npos) end = history.size();
    std::string line = history.substr(start, end - start);
    if (!line.empty() && line[0] != ' ') ids.push_back(line.substr(0, line.find(' ')));
    start = end + 1;
  }
  return ids;
}

// An import that updates persons and a group's members, and makes a person, is undone
// whole: the book's export is the same bytes as before it; the undo, undone, gives the
// import's book again.
TEST_F(AbtoolJournalTest, UndoOfAnImportGivesTheBookBeforeItAndCanBeUndone) {
  ASSERT_EQ(Import("first.vcf", Card("ann-1", "Ann",
                                     "TEL;TYPE=CELL:+1 555 0100\r\n"
                                     "NOTE:first note\r\n") +
                                    Card("cy-1", "Cy", "EMAIL:cy@example.com\r\n") +
                                    GroupCard("Friends", {"ann-1", "cy-1"}))
                .status,
            0);
  std::string before = Export();
  // The same file again changes nothing: no entry for it.
  ASSERT_EQ(Abtool({"import", Path("first.vcf")}).status, 0);

  Outcome second =
      Import("second.vcf", Card("ann-1", "Ann", "TEL;TYPE=CELL:+1 555 0199\r\n") +
                               Card("bo-1", "Bo", "") + GroupCard("Friends", {"cy-1", "bo-1"}));
  ASSERT_EQ(second.status, 0) << second.err;
  std::string after = Export();
  ASSERT_NE(after, before);

  Outcome history = Abtool({"history"});
  ASSERT_EQ(history.status, 0) << history.err;
  ASSERT_EQ(Ids(history.out), (std::vector<std::string>{"2", "1"})) << history.out;
  EXPECT_NE(history.out.find("2  "), std::string::npos);
  EXPECT_NE(history.out.find("import " + Path("second.vcf") + "  changed 2, deleted 0, made 1\n"),
            std::string::npos)
      << history.out;
  EXPECT_NE(history.out.find("  changed 0, deleted 0, made 3\n"), std::string::npos) << history.out;
  Outcome entry = Abtool({"history", "2"});
  ASSERT_EQ(entry.status, 0) << entry.err;
  EXPECT_NE(entry.out.find("  changed  person  "), std::string::npos) << entry.out;
  EXPECT_NE(entry.out.find(":ABPerson  Ann\n"), std::string::npos) << entry.out;
  EXPECT_NE(entry.out.find("  changed  group  "), std::string::npos) << entry.out;
  EXPECT_NE(entry.out.find("  made  person  "), std::string::npos) << entry.out;

  Outcome undo = Abtool({"undo", "2"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(undo.out, "undo 2: set back 2, made again 0, removed 1\n");
  EXPECT_EQ(Export(), before);

  Outcome again = Abtool({"history"});
  ASSERT_EQ(Ids(again.out), (std::vector<std::string>{"3", "2", "1"})) << again.out;
  EXPECT_NE(again.out.find("undo 2  changed 2, deleted 1, made 0\n"), std::string::npos)
      << again.out;
  Outcome redo = Abtool({"undo", "3"});
  ASSERT_EQ(redo.status, 0) << redo.err;
  EXPECT_EQ(redo.out, "undo 3: set back 2, made again 1, removed 0\n");
  EXPECT_EQ(Export(), after);
  // The person made again is no longer noted as deleted: another program that reads the
  // file's changes keeps her.
  EXPECT_EQ(DeletedButPresent(), 0);
}

// An import of many cards, each person's card twice and a changed one's twice, keeps each
// record once in its entry, as made or as it was before: the counts say so, and the undo
// gives the book before it.
TEST_F(AbtoolJournalTest, EachRecordOfALargeImportIsKeptOnce) {
  ASSERT_EQ(Import("ann.vcf", Card("ann-1", "Ann", "NOTE:first\r\n")).status, 0);
  std::string before = Export();
  constexpr int kPersons = 300;
  std::string cards = Card("ann-1", "Ann", "NOTE:second\r\n");
  for (const char* note : {"one", "two"}) {
    for (int i = 0; i < kPersons; ++i) {
      cards += Card("p-" + std::to_string(i), "P" + std::to_string(i),
                    std::string("NOTE:") + note + "\r\n");
    }
  }
  cards += Card("ann-1", "Ann", "NOTE:third\r\n");
  Outcome import = Import("many.vcf", cards);
  ASSERT_EQ(import.status, 0) << import.err;
  Outcome history = Abtool({"history"});
  EXPECT_NE(history.out.find("changed 1, deleted 0, made " + std::to_string(kPersons) + "\n"),
            std::string::npos)
      << history.out;
  Outcome undo = Abtool({"undo", "2"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(undo.out,
            "undo 2: set back 1, made again 0, removed " + std::to_string(kPersons) + "\n");
  EXPECT_EQ(Export(), before);
}

// An import whose save fails leaves no entry: the history says only what happened.
TEST_F(AbtoolJournalTest, FailedSaveLeavesNoEntry) {
  ASSERT_EQ(Import("ann.vcf", Card("ann-1", "Ann", "NOTE:first\r\n")).status, 0);
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(Book().c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Outcome failed = Import("change.vcf", Card("ann-1", "Ann", "NOTE:second\r\n"));
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  ASSERT_EQ(failed.status, 1) << failed.out;
  Outcome history = Abtool({"history"});
  EXPECT_EQ(Ids(history.out), (std::vector<std::string>{"1"})) << history.out;
  EXPECT_EQ(history.out.find("not confirmed"), std::string::npos) << history.out;
}

// The journal is its user's alone, keeps 30 days and at most 64 MB, and a journal of a newer
// version is refused and left as it is, by every command that would use it.
TEST_F(AbtoolJournalTest, JournalIsPrivateAndBoundedAndRefusesANewerVersion) {
  ASSERT_EQ(Import("a.vcf", Card("ann-1", "Ann", "NOTE:one\r\n")).status, 0);
  ASSERT_EQ(Import("b.vcf", Card("ann-1", "Ann", "NOTE:two\r\n")).status, 0);
  EXPECT_EQ(fs::status(JournalFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Entry 1 is 31 days old, entry 2 is 29: the next entry written drops the first only.
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  Sql(JournalFile(), "UPDATE entry SET at = " + std::to_string(now - 31 * 86400) + " WHERE id = 1");
  Sql(JournalFile(), "UPDATE entry SET at = " + std::to_string(now - 29 * 86400) + " WHERE id = 2");
  ASSERT_EQ(Import("c.vcf", Card("ann-1", "Ann", "NOTE:three\r\n")).status, 0);
  Outcome history = Abtool({"history"});
  EXPECT_EQ(Ids(history.out), (std::vector<std::string>{"3", "2"})) << history.out;
  Outcome gone = Abtool({"undo", "1"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("no entry 1 in the journal"), std::string::npos) << gone.err;
  // Entry 2 counted as 64 MB (the size the journal keeps of each entry): with the next one
  // the whole is over the bound, and the oldest goes.
  Sql(JournalFile(), "UPDATE entry SET bytes = 67108864 WHERE id = 2");
  ASSERT_EQ(Import("d.vcf", Card("ann-1", "Ann", "NOTE:four\r\n")).status, 0);
  history = Abtool({"history"});
  EXPECT_EQ(Ids(history.out), (std::vector<std::string>{"4", "3"})) << history.out;

  Sql(JournalFile(), "PRAGMA user_version = 7");
  std::string book = Export();
  const std::vector<std::vector<std::string>> refused = {
      {"history"}, {"history", "4"}, {"undo", "4"}, {"import", Path("a.vcf")}};
  for (const std::vector<std::string>& args : refused) {
    Outcome run = Abtool(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_NE(run.err.find("newer version (7)"), std::string::npos) << args[0] << ": " << run.err;
  }
  EXPECT_EQ(Export(), book) << "a command changed the book without its journal";
}

TEST_F(AbtoolJournalTest, BadIdsAndCommandLinesSayWhy) {
  ASSERT_EQ(Import("a.vcf", Card("ann-1", "Ann", "")).status, 0);
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;  // in standard error
  } cases[] = {
      {{"undo"}, 2, "takes one entry ID"},
      {{"undo", "1", "2"}, 2, "takes one entry ID"},
      {{"undo", "x1"}, 2, "no entry ID: x1"},
      {{"undo", "-1"}, 2, "no entry ID: -1"},
      {{"undo", "0"}, 2, "no entry ID: 0"},
      {{"history", "1", "2"}, 2, "at most one"},
      {{"undo", "42"}, 1, "no entry 42 in the journal"},
      {{"history", "42"}, 1, "no entry 42 in the journal"},
  };
  for (const auto& c : cases) {
    Outcome run = Abtool(c.args);
    EXPECT_EQ(run.status, c.status) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // A book without a journal has no history, and gets no journal from asking.
  fs::remove(JournalFile());
  Outcome empty = Abtool({"history"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(Abtool({"undo", "1"}).status, 1);
  EXPECT_FALSE(fs::exists(JournalFile()));
}

}  // namespace
