// The book's file as a person outside the program finds it, through abhost running 4D
// methods: why a save failed (with ADDRESS_BOOK_DEBUG), what the file alone holds once the
// program has ended, and a save counter that cannot go on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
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
  {
    std::FILE* f = std::fopen(foreign.c_str(), "w");
    std::fputs("not a book\n", f);
    std::fclose(f);
  }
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
       "address book: opening " + foreign +
           ": file is not a database; it is never written\n"
           "address book: couldn't save " +
           foreign +
           ": the file is not an address book; it is never written\n"
           "Alert: Error: couldn't save\n"},
      {newer, "yes",
       "address book: opening " + newer +
           ": the file is an address book of a newer version; it is never written\n"
           "address book: couldn't save " +
           newer +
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

// The number of persons of `book` as a new abhost finds them, or its alerts.
std::string PersonsIn(const std::string& book) {
  abtest::Outcome run =
      abtest::RunAbhost({"--book", book},
                        "$ab:=KOV_AB_GetABRef\n"
                        "$r:=KOV_AB_Search($ab;0;\"Saved\";0)\n"
                        "LOG EVENT(Into system standard outputs;String(KOV_AB_GetRowCount($r)))\n");
  return run.err.empty() && run.status == 0 ? run.out : run.err;
}

// What copying the main file alone (no -wal, no -shm) gives: its record rows as SQLite
// reads them, and its persons as a new abhost finds them.
struct Copied {
  int rows = -1;
  std::string persons;
};

Copied CopyMainFileAlone(const std::string& book, const std::string& folder) {
  const std::string copy = folder + "/copy.sqlite";
  fs::remove(copy);
  fs::remove(copy + "-wal");
  fs::remove(copy + "-shm");
  fs::copy_file(book, copy);
  Copied copied;
  sqlite3* db = nullptr;
  sqlite3_stmt* count = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &count, nullptr) == SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    copied.rows = sqlite3_column_int(count, 0);
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
  copied.persons = PersonsIn(copy);
  return copied;
}

// Fault: every save stayed in the -wal after the program ended, so that a copy of "the
// address book file" was an SQLite file with nothing in it, opened as a new, empty book.
TEST(BookFileTest, MainFileAloneHoldsEverySaveOnceTheProgramEnded) {
  const char kFiftySaves[] =
      "$ab:=KOV_AB_GetABRef\n"
      "For($i;1;50)\n"
      "$p:=KOV_AB_CreatePerson\n"
      "KOV_AB_SetLastName($p;\"Saved\")\n"
      "KOV_AB_SetFirstName($p;String($i))\n"
      "KOV_AB_AddPerson($ab;$p)\n"
      "KOV_AB_Save($ab)\n"
      "End for\n";
  struct Case {
    const char* name;
    bool other_reader;   // another program has the file open, idle, while this one ends
    const char* ending;  // the method's last line
    int status;
  } cases[] = {
      {"alone", false, "", 0},
      {"beside another program", true, "", 0},
      {"ended by a method error", false, "$x:=1/0\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Folder(std::string("copy-") + c.name);
    const std::string book = folder + "/book.sqlite";
    sqlite3* other = nullptr;
    if (c.other_reader) {
      ASSERT_EQ(PersonsIn(book), "0\n");
      ASSERT_EQ(sqlite3_open(book.c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM records", nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    abtest::Outcome run = abtest::RunAbhost({"--book", book}, std::string(kFiftySaves) + c.ending);
    EXPECT_EQ(run.status, c.status) << run.err;
    Copied copied = CopyMainFileAlone(book, folder);
    EXPECT_EQ(copied.rows, 50);
    EXPECT_EQ(copied.persons, "50\n");
    sqlite3_close(other);
  }
}

// A save after which the WAL has grown past its bound (a large image) copies it into the
// main file at once, while the program goes on.
TEST(BookFileTest, LargeSaveReachesTheMainFileWhileTheProgramRuns) {
  const std::string folder = Folder("large");
  const std::string book = folder + "/book.sqlite";
  abtest::Child host({"--book", book});
  for (const char* line :
       {"$ab:=KOV_AB_GetABRef", "$p:=KOV_AB_CreatePerson", "KOV_AB_SetLastName($p;\"Saved\")",
        "KOV_AB_AddPerson($ab;$p)", "C_BLOB($b)", "SET BLOB SIZE($b;6000000;65)",
        "$err:=KOV_AB_SetContactImage($p;$b)", "KOV_AB_Save($ab)"}) {
    host.Send(line);
  }
  host.Send("LOG EVENT(Into system standard outputs;String(KOV_AB_HasUnsavedChanges($ab)))");
  ASSERT_EQ(host.ReadLine(), "0");
  const std::string copy = folder + "/copy.sqlite";
  fs::copy_file(book, copy);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* size = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT length(data) FROM images", -1, &size, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(size), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(size, 0), 6000000);
  sqlite3_finalize(size);
  sqlite3_close(db);
  abtest::Outcome end = host.Finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
}

// Runs `sql` on `book` through SQLite directly, as another program editing the file would.
void EditFile(const std::string& book, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(book.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// One number that `sql` selects from `book` (or -1).
int64_t FileNumber(const std::string& book, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(book.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &select, nullptr) == SQLITE_OK &&
      sqlite3_step(select) == SQLITE_ROW) {
    value = sqlite3_column_int64(select, 0);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return value;
}

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
const char kCounter[] = "SELECT value FROM meta WHERE key = 'seq'";
const char kHighestStamp[] =
    "SELECT max((SELECT max(seq) FROM records), (SELECT coalesce(max(seq), 0) FROM tombstones))";

// Fault: a counter at the largest 64-bit value wrapped to the most negative on the next save
// (signed overflow), and a negative one stamped the save below zero: the save reported
// success, and a new opening did not see what it saved. A counter that cannot grow now
// refuses saves with the alert; one that is negative or below a row's stamp is raised on
// opening, and the save goes in above every stamp.
TEST(BookFileTest, SaveCounterThatCannotGoOnNeverHidesASave) {
  struct Case {
    const char* name;
    std::string edit;  // made to a book of one saved person
    bool saves;
  } cases[] = {
      {"at the largest value", "UPDATE meta SET value = 9223372036854775807 WHERE key = 'seq'",
       false},
      {"a row at the largest stamp", "UPDATE records SET seq = 9223372036854775807", false},
      {"negative", "UPDATE meta SET value = -7 WHERE key = 'seq'", true},
      {"wrapped by an earlier save",
       "UPDATE meta SET value = -9223372036854775807 - 1 WHERE key = 'seq'; "
       "UPDATE records SET seq = -9223372036854775807 - 1",
       true},
      {"below a row's stamp", "UPDATE records SET seq = 40; UPDATE meta SET value = 3", true},
      {"below a deletion's stamp",
       "INSERT INTO tombstones(uid, seq) VALUES('gone', 12); UPDATE meta SET value = 2", true},
      {"not a number", "UPDATE meta SET value = 'many' WHERE key = 'seq'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string book = Folder("counter") + "/book.sqlite";
    ASSERT_EQ(abtest::RunAbhost({"--book", book}, kAddAndSave).out, "0\n");
    EditFile(book, c.edit);
    abtest::Outcome run = abtest::RunAbhost({"--book", book}, kAddAndSave);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.saves ? "0\n" : "1\n");
    EXPECT_EQ(run.err, c.saves ? "" : "Alert: Error: couldn't save\n");
    // A new opening sees every save that reported success, and nothing else.
    EXPECT_EQ(PersonsIn(book), c.saves ? "2\n" : "1\n");
    if (c.saves) {
      EXPECT_GT(FileNumber(book, kCounter), 0);
      EXPECT_EQ(FileNumber(book, kCounter), FileNumber(book, kHighestStamp));
    } else {
      EXPECT_EQ(FileNumber(book, kCounter), kLargest);  // raised to the stamp, not past it
    }
    EXPECT_EQ(FileNumber(book, "SELECT count(*) FROM records WHERE seq <= 0"),
              c.name == std::string("wrapped by an earlier save") ? 1 : 0);
  }
}

// A program that read the book while its counter stood at 40 finds a save made after
// another program lowered the counter to 3: the save is stamped above what it read.
TEST(BookFileTest, SaveAfterTheCounterWasLoweredReachesOpenPrograms) {
  const std::string book = Folder("lowered") + "/book.sqlite";
  ASSERT_EQ(abtest::RunAbhost({"--book", book}, kAddAndSave).out, "0\n");
  EditFile(book, "UPDATE records SET seq = 40; UPDATE meta SET value = 40");
  abtest::Child reader({"--book", book});
  reader.Send("$ab:=KOV_AB_GetABRef");
  reader.Send("$r:=KOV_AB_Search($ab;0;\"Saved\";0)");
  reader.Send("LOG EVENT(Into system standard outputs;String(KOV_AB_GetRowCount($r)))");
  ASSERT_EQ(reader.ReadLine(), "1");
  EditFile(book, "UPDATE meta SET value = 3");
  ASSERT_EQ(abtest::RunAbhost({"--book", book}, kAddAndSave).out, "0\n");
  EXPECT_EQ(FileNumber(book, kCounter), 41);
  reader.Send("$r:=KOV_AB_Search($ab;0;\"Saved\";0)");
  reader.Send("LOG EVENT(Into system standard outputs;String(KOV_AB_GetRowCount($r)))");
  EXPECT_EQ(reader.ReadLine(), "2");
  abtest::Outcome end = reader.Finish();
  EXPECT_EQ(end.err, "");
}

// With ADDRESS_BOOK_DEBUG, the opening says what it found and the refused save why.
TEST(BookFileTest, CounterFindingsAreNamedWhenAsked) {
  const std::string book = Folder("counter-debug") + "/book.sqlite";
  ASSERT_EQ(abtest::RunAbhost({"--book", book}, kAddAndSave).out, "0\n");
  EditFile(book, "UPDATE meta SET value = -7 WHERE key = 'seq'");
  ScopedVariable debug("ADDRESS_BOOK_DEBUG", "1");
  abtest::Outcome run = abtest::RunAbhost({"--book", book}, kAddAndSave);
  EXPECT_EQ(run.err, "address book: opening " + book +
                         ": the save counter was -7, below the rows' stamps or negative: now 1\n");
  EditFile(book, "UPDATE meta SET value = 9223372036854775807 WHERE key = 'seq'");
  run = abtest::RunAbhost({"--book", book}, kAddAndSave);
  const std::string spent =
      "the save counter is at its largest value and cannot grow; saves are refused";
  EXPECT_EQ(run.err, "address book: opening " + book + ": " + spent +
                         "\naddress book: couldn't save " + book + ": " + spent +
                         "\nAlert: Error: couldn't save\n");
}

}  // namespace
