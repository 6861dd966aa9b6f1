// The book's file: what a save writes, what a reopened book reads, and the files the store
// must never write.
#include "store/file/persistence.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "store/base/env.h"
#include "store/cf/cf_types.h"
#include "tests/store/engine/book_testutil.h"
#include "tests/store/file/test_env.h"

namespace store_test {
namespace {

using Strings = std::vector<std::string>;

// Fixture for tests that look at the book's file from outside the store: raw bytes, file modes, or
// a plain SQLite connection. Most tests close one book at the end of an inner scope and open
// another, so what the second one shows must have come from the file and not from objects still in
// memory.
class PersistenceTest : public BookTest {
 protected:
  // A file that can't be opened reads as an empty string, the same as an empty file, so a test
  // that compares two reads must first check that there was something to read.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
  // are on file before the next line opens it.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // An SQLite file of our kind, but of a schema newer than this store knows.
  void MakeNewerSchemaFile(const std::string& path) {
    sqlite3* db = nullptr;
    // A failed ASSERT returns from this helper but not from the test that called it. The caller's
    // check that the file isn't empty covers that, since SQLite leaves a new file at zero bytes
    // until something is written.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA application_id=1094871857; PRAGMA user_version=99;"
                           "CREATE TABLE records(id INTEGER PRIMARY KEY, uid TEXT, kind, created, "
                           "modified, props, seq, colour);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // Masks off the file type bits, leaving the permissions. A missing file gives 0, so a check for
  // 0600 also proves that the file exists.
  static unsigned Mode(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
  }
};

TEST_F(PersistenceTest, SavedValuesComeBackAndUnsavedOnesDoNot) {
  std::string ann_id, bob_id;
  // The zero in the middle matters: a picture handled as a C string would come back as 3 bytes,
  // not the 5 checked below.
  std::vector<uint8_t> photo{1, 2, 3, 0, 4};
  {
    Holder<ABAddressBookRef> book = OpenBook();
    Holder<ABPersonRef> ann = NewPerson("Ann", "Lee", book.get());
    Holder<ABPersonRef> bob = NewPerson("Bob", "Ray", book.get());
    Holder<ABGroupRef> friends = NewGroup("Friends", book.get());
    std::vector<Str> fields;
    Holder<CFMutableDictionaryRef> home = Address("Main St", "Oslo", &fields);
    Holder<ABMutableMultiValueRef> addresses(ABMultiValueCreateMutable());
    ABMultiValueAdd(addresses.get(), home.get(), kABAddressHomeLabel, nullptr);
    ASSERT_TRUE(ABRecordSetValue(ann.get(), kABAddressProperty, addresses.get()));
    // The second phone has a null label, which must come back as null and not as an empty string.
    ASSERT_TRUE(
        ABRecordSetValue(ann.get(), kABPhoneProperty,
                         MultiString({{kABPhoneWorkLabel, "+47 1"}, {nullptr, "x"}}).get()));
    // The negative value is a moment before Core Foundation's reference date of 1 January 2001,
    // here 30 December 2000. The fraction .25 is exact in binary, so the reopened value can be
    // compared with plain equality.
    Holder<CFDateRef> birthday(CFDateCreate(nullptr, -123456.25));
    ASSERT_TRUE(ABRecordSetValue(ann.get(), kABBirthdayProperty, birthday.get()));
    int company = 1;
    Holder<CFNumberRef> flags(CFNumberCreate(nullptr, kCFNumberIntType, &company));
    ASSERT_TRUE(ABRecordSetValue(ann.get(), kABPersonFlags, flags.get()));
    Holder<CFDataRef> data(CFDataCreate(nullptr, photo.data(), static_cast<CFIndex>(photo.size())));
    ASSERT_TRUE(ABPersonSetImageData(ann.get(), data.get()));
    // Bob joins before Ann, the reverse of the order in which they were made. The last check
    // expects Bob, Ann, so it tells the saved member order from the order of the people.
    ASSERT_TRUE(ABGroupAddMember(friends.get(), bob.get()));
    ASSERT_TRUE(ABGroupAddMember(friends.get(), ann.get()));
    ABSetMe(book.get(), bob.get());
    ASSERT_TRUE(ABSave(book.get()));
    // The ids are copied out as text because the records go away with this scope; they are how Ann
    // is found again in the reopened book.
    Holder<CFStringRef> a(ABRecordCopyUniqueId(ann.get())), b(ABRecordCopyUniqueId(bob.get()));
    ann_id = TextOf(a.get());
    bob_id = TextOf(b.get());
    // Not saved: gone with the book.
    ABRecordSetValue(ann.get(), kABFirstNameProperty, Text("Anna").get());
    NewPerson("Unsaved", "", book.get());
  }
  Holder<ABAddressBookRef> book = OpenBook();
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
  EXPECT_EQ(FirstNames(people.get()), (std::vector<std::string>{"Ann", "Bob"}));
  Holder<ABRecordRef> ann(ABCopyRecordForUniqueId(book.get(), Text(ann_id).get()));
  ASSERT_TRUE(ann);
  EXPECT_EQ(ValueText(ann.get(), kABLastNameProperty), "Lee");
  Holder<ABMultiValueRef> addresses(
      static_cast<ABMultiValueRef>(ABRecordCopyValue(ann.get(), kABAddressProperty)));
  Holder<CFDictionaryRef> home(
      static_cast<CFDictionaryRef>(ABMultiValueCopyValueAtIndex(addresses.get(), 0)));
  // The city is borrowed from the dictionary under Core Foundation's Get rule, so it needs no
  // Holder, while the results of the Copy calls around it do.
  EXPECT_EQ(TextOf(CFDictionaryGetValue(home.get(), kABAddressCityKey)), "Oslo");
  Holder<ABMultiValueRef> phones(
      static_cast<ABMultiValueRef>(ABRecordCopyValue(ann.get(), kABPhoneProperty)));
  ASSERT_EQ(ABMultiValueCount(phones.get()), 2u);
  EXPECT_EQ(ABMultiValueCopyLabelAtIndex(phones.get(), 1), nullptr);
  Holder<CFDateRef> birthday(
      static_cast<CFDateRef>(ABRecordCopyValue(ann.get(), kABBirthdayProperty)));
  EXPECT_EQ(CFDateGetAbsoluteTime(birthday.get()), -123456.25);
  Holder<CFNumberRef> flags(static_cast<CFNumberRef>(ABRecordCopyValue(ann.get(), kABPersonFlags)));
  // Starts at -1 so that a failed number conversion can't pass for the expected 1.
  SInt32 flag_value = -1;
  CFNumberGetValue(flags.get(), kCFNumberSInt32Type, &flag_value);
  EXPECT_EQ(flag_value, 1);
  Holder<CFDataRef> image(ABPersonCopyImageData(AsPerson(ann.get())));
  ASSERT_TRUE(image);
  EXPECT_EQ(CFDataGetLength(image.get()), 5);
  ASSERT_NE(ABGetMe(book.get()), nullptr);
  EXPECT_EQ(ValueText(ABGetMe(book.get()), kABFirstNameProperty), "Bob");
  Holder<CFArrayRef> groups(ABCopyArrayOfAllGroups(book.get()));
  ASSERT_EQ(CFArrayGetCount(groups.get()), 1);
  // The array hands out const pointers that it still owns, hence the const_cast, and `groups` has
  // to stay alive while its element is in use.
  Holder<CFArrayRef> members(ABGroupCopyArrayOfAllMembers(
      static_cast<ABGroupRef>(const_cast<void*>(CFArrayGetValueAtIndex(groups.get(), 0)))));
  EXPECT_EQ(FirstNames(members.get()), (std::vector<std::string>{"Bob", "Ann"}));
}

// Compares the doubles with exact equality, so a file format that rounded dates, say to whole
// seconds or milliseconds, would fail here.
TEST_F(PersistenceTest, DatesSurviveWithFractions) {
  double created = 0, modified = 0;
  std::string id;
  {
    Holder<ABAddressBookRef> book = OpenBook();
    Holder<ABPersonRef> ann = NewPerson("Ann", "", book.get());
    ASSERT_TRUE(ABSave(book.get()));
    Holder<CFDateRef> c(
        static_cast<CFDateRef>(ABRecordCopyValue(ann.get(), kABCreationDateProperty)));
    Holder<CFDateRef> m(
        static_cast<CFDateRef>(ABRecordCopyValue(ann.get(), kABModificationDateProperty)));
    created = CFDateGetAbsoluteTime(c.get());
    modified = CFDateGetAbsoluteTime(m.get());
    Holder<CFStringRef> uid(ABRecordCopyUniqueId(ann.get()));
    id = TextOf(uid.get());
  }
  Holder<ABAddressBookRef> book = OpenBook();
  Holder<ABRecordRef> ann(ABCopyRecordForUniqueId(book.get(), Text(id).get()));
  Holder<CFDateRef> c(
      static_cast<CFDateRef>(ABRecordCopyValue(ann.get(), kABCreationDateProperty)));
  Holder<CFDateRef> m(
      static_cast<CFDateRef>(ABRecordCopyValue(ann.get(), kABModificationDateProperty)));
  EXPECT_EQ(CFDateGetAbsoluteTime(c.get()), created);
  EXPECT_EQ(CFDateGetAbsoluteTime(m.get()), modified);
}

// Ann is saved first and removed in a second save, so the second save has to delete what is
// already in the file. She is a person, a group member and the own person at once, and the
// reopened book must show none of the three.
TEST_F(PersistenceTest, RemovalsAreSaved) {
  {
    Holder<ABAddressBookRef> book = OpenBook();
    Holder<ABPersonRef> ann = NewPerson("Ann", "", book.get());
    Holder<ABPersonRef> bob = NewPerson("Bob", "", book.get());
    Holder<ABGroupRef> group = NewGroup("G", book.get());
    ABGroupAddMember(group.get(), ann.get());
    ABGroupAddMember(group.get(), bob.get());
    ABSetMe(book.get(), ann.get());
    ASSERT_TRUE(ABSave(book.get()));
    ASSERT_TRUE(ABRemoveRecord(book.get(), ann.get()));
    ASSERT_TRUE(ABSave(book.get()));
  }
  Holder<ABAddressBookRef> book = OpenBook();
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
  EXPECT_EQ(FirstNames(people.get()), (std::vector<std::string>{"Bob"}));
  EXPECT_EQ(ABGetMe(book.get()), nullptr);
  Holder<CFArrayRef> groups(ABCopyArrayOfAllGroups(book.get()));
  Holder<CFArrayRef> members(ABGroupCopyArrayOfAllMembers(
      static_cast<ABGroupRef>(const_cast<void*>(CFArrayGetValueAtIndex(groups.get(), 0)))));
  EXPECT_EQ(FirstNames(members.get()), (std::vector<std::string>{"Bob"}));
}

// A save that fails keeps its changes pending, and a later save writes them all.
TEST_F(PersistenceTest, FailedSaveKeepsItsChanges) {
  // Cuts the wait for a locked database to 50 ms, so the save that is meant to fail does so
  // quickly.
  struct ShortWait : store::Env {
    int SqliteBusyTimeoutMs() override { return 50; }
  } env;
  store::SetEnvForTesting(&env);
  Holder<ABAddressBookRef> book = OpenBook();
  Holder<ABPersonRef> ann = NewPerson("Ann", "", book.get());
  ASSERT_TRUE(ABSave(book.get()));
  // Two kinds of change are pending when the save fails: a new value on a record already in the
  // file, and a record the file has never held.
  ABRecordSetValue(ann.get(), kABLastNameProperty, Text("Lee").get());
  Holder<ABPersonRef> bob = NewPerson("Bob", "", book.get());

  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(BookPath().c_str(), &locker), SQLITE_OK);
  // IMMEDIATE takes SQLite's write lock at once. A plain BEGIN would take no lock until its first
  // statement, and the save would go through.
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(ABSave(book.get())) << "another process holds the write lock";
  EXPECT_TRUE(ABHasUnsavedChanges(book.get()));
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);

  // A further change after the failure. The next save must write it together with the two kept
  // from before: Lee for Ann, and Bob with the name Ray.
  ABRecordSetValue(bob.get(), kABLastNameProperty, Text("Ray").get());
  EXPECT_TRUE(ABSave(book.get()));
  EXPECT_FALSE(ABHasUnsavedChanges(book.get()));
  // `env` is a local, so the store must stop pointing to it before the test returns.
  store::SetEnvForTesting(nullptr);

  Holder<ABAddressBookRef> reopened = OpenBook();
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(reopened.get()));
  ASSERT_EQ(CFArrayGetCount(people.get()), 2);
  EXPECT_EQ(ValueText(CFArrayGetValueAtIndex(people.get(), 0), kABLastNameProperty), "Lee");
  EXPECT_EQ(ValueText(CFArrayGetValueAtIndex(people.get(), 1), kABLastNameProperty), "Ray");
}

// Each foreign file must open as an empty book that refuses to save a change, and its bytes must
// be the same afterwards.
TEST_F(PersistenceTest, FilesThatAreNotOursAreNeverWritten) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  // Three ways of not being ours: no SQLite file at all, an SQLite file with someone else's
  // tables, and a file of our kind with too high a schema version.
  const Case cases[] = {
      {"text file",
       [](const std::string& p) { WriteFile(p, "BEGIN:VCARD\r\nthis is no book\r\n"); }},
      {"other SQLite file",
       [](const std::string& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('keep');", nullptr,
                      nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"newer schema", [this](const std::string& p) { MakeNewerSchemaFile(p); }},
  };
  for (const Case& c : cases) {
    std::string path = Path(std::string("foreign-") + c.what);
    c.make(path);
    std::string before = ReadFile(path);
    // Guards the comparison at the end: if making the file had failed, two empty reads would match
    // and prove nothing.
    ASSERT_FALSE(before.empty()) << c.what;
    {
      Holder<ABAddressBookRef> book = OpenBook(path);
      ASSERT_TRUE(book) << c.what;
      Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
      EXPECT_EQ(CFArrayGetCount(people.get()), 0) << c.what;
      // With nothing to write, a save succeeds even on a file that may not be written; the refusal
      // comes with the first real change.
      EXPECT_TRUE(ABSave(book.get())) << c.what << ": nothing pending";
      // The returned Holder is dropped at once, but the new person stays in the book as an unsaved
      // change.
      NewPerson("Ann", "", book.get());
      EXPECT_FALSE(ABSave(book.get())) << c.what;
      EXPECT_TRUE(ABHasUnsavedChanges(book.get())) << c.what;
    }
    // Read after the scope has closed the book, so a write made while closing would show up too.
    EXPECT_EQ(ReadFile(path), before) << c.what << ": changed";
  }
}

// A book that closes while another book (another connection) keeps the file open copies
// its saves into the main file: the file alone is the whole book. One that closes while the
// other reads leaves them in the WAL, and the reader's own close copies them in.
TEST_F(PersistenceTest, ClosingCopiesTheSavesIntoTheMainFile) {
  // Copies the main file without its WAL and counts the records in the copy, so the result is what
  // has reached the main file so far. It is -1 if a step fails. The callers give a new name each
  // time, so nothing left beside an earlier copy can be picked up.
  auto rows_of_copy = [&](const char* name) {
    std::string copy = Path(name);
    WriteFile(copy, ReadFile(BookPath()));
    sqlite3* db = nullptr;
    sqlite3_stmt* count = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
      rows = sqlite3_column_int(count, 0);
    }
    sqlite3_finalize(count);
    sqlite3_close(db);
    return rows;
  };
  // Stays open so that the next book to close isn't the last connection. SQLite itself copies the
  // WAL in at the last close, which would hide whether the store does it.
  Holder<ABAddressBookRef> stays = OpenBook();
  {
    Holder<ABAddressBookRef> book = OpenBook();
    Holder<ABPersonRef> ann = NewPerson("Ann", "Lee", book.get());
    ASSERT_TRUE(ABSave(book.get()));
  }
  EXPECT_EQ(rows_of_copy("idle.sqlite"), 1);

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(BookPath().c_str(), &reader), SQLITE_OK);
  // A read in progress from before the save: the checkpoint may not copy the save in.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM records", nullptr, nullptr, nullptr),
            SQLITE_OK);
  {
    Holder<ABAddressBookRef> book = OpenBook();
    Holder<ABPersonRef> bob = NewPerson("Bob", "Ray", book.get());
    ASSERT_TRUE(ABSave(book.get()));
  }
  // Still 1: Ann is in the main file, while Bob's row is in the WAL alone.
  EXPECT_EQ(rows_of_copy("read.sqlite"), 1);
  // The read has to end first, for as long as its snapshot lasts no close can copy Bob's row in.
  // The reader then closes last, after `stays`, and the count becomes 2.
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  stays.reset();
  sqlite3_close(reader);
  EXPECT_EQ(rows_of_copy("after.sqlite"), 2);
}

// A new book's file is made with large pages; a file made with SQLite's 4 KiB pages, as
// older builds made every book, opens, reads and saves as it is and keeps its pages.
TEST_F(PersistenceTest, NewFilesTakeLargePagesAndOlderFilesKeepTheirs) {
  // Opens read-only so that looking can't alter the file, and gives -1 if any step fails.
  auto page_size = [](const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_stmt* query = nullptr;
    int size = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      size = sqlite3_column_int(query, 0);
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return size;
  };
  {
    Holder<ABAddressBookRef> book = OpenBook();
    Holder<ABPersonRef> ann = NewPerson("Ann", "Lee", book.get());
    ASSERT_TRUE(ABSave(book.get()));
  }
  EXPECT_EQ(page_size(BookPath()), 16384);

  // The same book as an older build keeps it: 4 KiB pages, in WAL mode.
  std::string older = Path("older.sqlite");
  // The book was closed by the scope above, so its main file is complete and can be copied without
  // a WAL.
  WriteFile(older, ReadFile(BookPath()));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(older.c_str(), &db), SQLITE_OK);
  // The order matters. SQLite can't change the page size in WAL mode, so the file leaves WAL
  // first; the new size takes effect when VACUUM rebuilds the file; then WAL is turned on again.
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=DELETE; PRAGMA page_size=4096; VACUUM; "
                         "PRAGMA journal_mode=WAL",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Without this check, a conversion that quietly did nothing would leave the rest testing a file
  // with large pages.
  ASSERT_EQ(page_size(older), 4096);
  {
    Holder<ABAddressBookRef> book = OpenBook(older);
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
    ASSERT_EQ(CFArrayGetCount(people.get()), 1);
    ABRecordRef ann = CFArrayGetValueAtIndex(people.get(), 0);
    EXPECT_EQ(ValueText(ann, kABFirstNameProperty), "Ann");
    ASSERT_TRUE(
        ABRecordSetValue(const_cast<ABRecordRef>(ann), kABNoteProperty, Text("kept").get()));
    Holder<ABPersonRef> bob = NewPerson("Bob", "Ray", book.get());
    ASSERT_TRUE(ABSave(book.get()));
  }
  EXPECT_EQ(page_size(older), 4096);
  Holder<ABAddressBookRef> reopened = OpenBook(older);
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(reopened.get()));
  ASSERT_EQ(CFArrayGetCount(people.get()), 2);
  EXPECT_EQ(ValueText(CFArrayGetValueAtIndex(people.get(), 0), kABNoteProperty), "kept");
  EXPECT_EQ(ValueText(CFArrayGetValueAtIndex(people.get(), 1), kABFirstNameProperty), "Bob");
}

TEST_F(PersistenceTest, NewFilesAreTheUsersAlone) {
  // Gives the folder that exists beforehand a known mode, so the last check can tell whether the
  // store touched it.
  chmod(dir_.c_str(), 0755);
  std::string folder = Path("made/by/store");
  std::string path = folder + "/book.sqlite";
  // Under a umask of 077 even a file asked for with 0666 would come out as 0600. With 0 nothing is
  // masked off, so the narrow modes below must come from the store.
  mode_t umask_before = umask(0);  // whatever the process's umask, as narrow
  {
    Holder<ABAddressBookRef> book = OpenBook(path);
    NewPerson("Ann", "", book.get());
    ASSERT_TRUE(ABSave(book.get()));
    // SQLite's files beside the book, while it is open, as well.
    EXPECT_EQ(Mode(path + "-wal"), 0600u);
    EXPECT_EQ(Mode(path + "-shm"), 0600u);
  }
  // The umask belongs to the whole process, so it is put back for the tests that follow.
  umask(umask_before);
  EXPECT_EQ(Mode(path), 0600u);
  // Checks both the deepest and the topmost folder made, since a recursive create could give the
  // narrow mode to the last one alone.
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(Path("made")), 0700u);
  EXPECT_EQ(Mode(dir_), 0755u) << "a folder the store did not make keeps its mode";
}

TEST_F(PersistenceTest, ReadOnlyFileReadsButDoesNotSave) {
  {
    Holder<ABAddressBookRef> book = OpenBook();
    NewPerson("Ann", "", book.get());
    ASSERT_TRUE(ABSave(book.get()));
  }
  // Makes the store believe the file is read-only while its real mode still allows writing. The
  // test therefore works for root too, and unchanged bytes show that the store itself held back.
  struct ReadOnly : store::Env {
    bool IsWritable(const std::string&) override { return false; }
  } env;
  store::SetEnvForTesting(&env);
  std::string before = ReadFile(BookPath());
  {
    Holder<ABAddressBookRef> book = OpenBook();
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
    EXPECT_EQ(FirstNames(people.get()), (std::vector<std::string>{"Ann"}));
    NewPerson("Bob", "", book.get());
    EXPECT_FALSE(ABSave(book.get()));
  }
  store::SetEnvForTesting(nullptr);
  EXPECT_EQ(ReadFile(BookPath()), before);
}

// As root, file modes do not stop a write: only a user can see this one.
TEST_F(PersistenceTest, ReadOnlyModesStopSaves) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  {
    Holder<ABAddressBookRef> book = OpenBook();
    NewPerson("Ann", "", book.get());
    ASSERT_TRUE(ABSave(book.get()));
  }
  // Leaves the owner read permission alone. The mode is changed after the first book has closed,
  // so the next one meets it on opening.
  chmod(BookPath().c_str(), 0400);
  Holder<ABAddressBookRef> book = OpenBook();
  NewPerson("Bob", "", book.get());
  EXPECT_FALSE(ABSave(book.get()));
}

TEST_F(PersistenceTest, UnwritableFolderFailsTheSave) {
  // Stands for a folder that can't be made. Opening must still give a book, and the failure shows
  // when there is something to save.
  struct NoFolder : store::Env {
    store::Status CreateDirectories(const std::string&, unsigned) override {
      return store::Status::Error("no");
    }
  } env;
  store::SetEnvForTesting(&env);
  Holder<ABAddressBookRef> book = OpenBook(Path("missing/book.sqlite"));
  ASSERT_TRUE(book);
  NewPerson("Ann", "", book.get());
  EXPECT_FALSE(ABSave(book.get()));
  store::SetEnvForTesting(nullptr);
  // The same book tries again with Ann still pending, so an earlier failure to make the folder
  // must not be remembered.
  EXPECT_TRUE(ABSave(book.get())) << "the folder can be made now";
  Holder<ABAddressBookRef> reopened = OpenBook(Path("missing/book.sqlite"));
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(reopened.get()));
  EXPECT_EQ(CFArrayGetCount(people.get()), 1);
}

// Two processes on one file: different properties of one record, and different members of
// one group, all survive.
TEST_F(PersistenceTest, ConcurrentSavesMergeByProperty) {
  std::string id;
  {
    Holder<ABAddressBookRef> book = OpenBook();
    Holder<ABPersonRef> ann = NewPerson("Ann", "Lee", book.get());
    NewGroup("G", book.get());
    NewPerson("Bob", "", book.get());
    NewPerson("Cy", "", book.get());
    ASSERT_TRUE(ABSave(book.get()));
    Holder<CFStringRef> uid(ABRecordCopyUniqueId(ann.get()));
    id = TextOf(uid.get());
  }
  // Two books in one process play the two processes. Both look Ann up before either saves, so the
  // second save starts from values that the first has since changed.
  Holder<ABAddressBookRef> one = OpenBook();
  Holder<ABAddressBookRef> two = OpenBook();
  Holder<ABRecordRef> ann1(ABCopyRecordForUniqueId(one.get(), Text(id).get()));
  Holder<ABRecordRef> ann2(ABCopyRecordForUniqueId(two.get(), Text(id).get()));
  // The note is set by one, the job title by two, and the last name by both. After the first save
  // the row holds "from one" and "Lee-1"; the second adds "from two", replaces the name with
  // "Lee-2" and must leave the note alone.
  ABRecordSetValue(ann1.get(), kABNoteProperty, Text("from one").get());
  ABRecordSetValue(ann1.get(), kABLastNameProperty, Text("Lee-1").get());
  ABRecordSetValue(ann2.get(), kABJobTitleProperty, Text("from two").get());
  ABRecordSetValue(ann2.get(), kABLastNameProperty, Text("Lee-2").get());
  // The array is released on return, so the pointer is good for as long as the book itself keeps
  // the group.
  auto group_of = [](ABAddressBookRef book) {
    Holder<CFArrayRef> groups(ABCopyArrayOfAllGroups(book));
    return static_cast<ABGroupRef>(const_cast<void*>(CFArrayGetValueAtIndex(groups.get(), 0)));
  };
  // Gives the first person with that first name, or null. The cast on the null makes both returns
  // the same type, which a lambda with a deduced return type needs.
  auto person_named = [](ABAddressBookRef book, const char* name) {
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book));
    for (CFIndex i = 0; i < CFArrayGetCount(people.get()); ++i) {
      auto person =
          static_cast<ABPersonRef>(const_cast<void*>(CFArrayGetValueAtIndex(people.get(), i)));
      if (ValueText(person, kABFirstNameProperty) == name) return person;
    }
    return static_cast<ABPersonRef>(nullptr);
  };
  // Group and member are looked up in the same book, since each book has objects of its own for
  // the same record.
  ASSERT_TRUE(ABGroupAddMember(group_of(one.get()), person_named(one.get(), "Bob")));
  ASSERT_TRUE(ABGroupAddMember(group_of(two.get()), person_named(two.get(), "Cy")));
  ASSERT_TRUE(ABSave(one.get()));
  ASSERT_TRUE(ABSave(two.get()));
  EXPECT_EQ(ValueText(ann2.get(), kABNoteProperty), "from one") << "the save read the row back";

  Holder<ABAddressBookRef> three = OpenBook();
  Holder<ABRecordRef> ann3(ABCopyRecordForUniqueId(three.get(), Text(id).get()));
  EXPECT_EQ(ValueText(ann3.get(), kABNoteProperty), "from one");
  EXPECT_EQ(ValueText(ann3.get(), kABJobTitleProperty), "from two");
  EXPECT_EQ(ValueText(ann3.get(), kABLastNameProperty), "Lee-2") << "the later save wins";
  Holder<CFArrayRef> members(ABGroupCopyArrayOfAllMembers(group_of(three.get())));
  EXPECT_EQ(FirstNames(members.get()), (std::vector<std::string>{"Bob", "Cy"}));
}

// A book reads in what another process saved: new, changed and deleted records, members
// and the own person, keeping its own unsaved changes on top.
TEST_F(PersistenceTest, BooksReadWhatOthersSaved) {
  // Opened before anything is saved, so all that the reader shows later must have been read in
  // afterwards. There is no reload call: asking for the people is enough.
  Holder<ABAddressBookRef> reader = OpenBook();
  Holder<ABAddressBookRef> writer = OpenBook();
  Holder<ABPersonRef> ann = NewPerson("Ann", "Lee", writer.get());
  Holder<ABGroupRef> group = NewGroup("G", writer.get());
  ASSERT_TRUE(ABGroupAddMember(group.get(), ann.get()));
  ABSetMe(writer.get(), ann.get());
  ASSERT_TRUE(ABSave(writer.get()));

  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(reader.get()));
  ASSERT_EQ(FirstNames(people.get()), Strings{"Ann"});
  ABPersonRef ann_there = AsPerson(CFArrayGetValueAtIndex(people.get(), 0));
  EXPECT_EQ(ABGetMe(reader.get()), ann_there);
  Holder<CFArrayRef> groups(ABCopyArrayOfAllGroups(reader.get()));
  ASSERT_EQ(CFArrayGetCount(groups.get()), 1);
  Holder<CFArrayRef> members(
      ABGroupCopyArrayOfAllMembers(AsPerson(CFArrayGetValueAtIndex(groups.get(), 0))));
  EXPECT_EQ(FirstNames(members.get()), Strings{"Ann"});

  ABRecordSetValue(ann_there, kABNoteProperty, Text("reader's note").get());  // not saved
  ABRecordSetValue(ann.get(), kABLastNameProperty, Text("Lee-Smith").get());
  Holder<ABPersonRef> bob = NewPerson("Bob", "", writer.get());
  ASSERT_TRUE(ABSave(writer.get()));
  Holder<CFArrayRef> after(ABCopyArrayOfAllPeople(reader.get()));
  EXPECT_EQ(FirstNames(after.get()), (Strings{"Ann", "Bob"}));
  // Callers may hold on to a record, so reading in changes must update the object in place. Ann
  // now has the writer's last name and still the reader's unsaved note.
  EXPECT_EQ(CFArrayGetValueAtIndex(after.get(), 0), ann_there) << "the same object, updated";
  EXPECT_EQ(ValueText(ann_there, kABLastNameProperty), "Lee-Smith");
  EXPECT_EQ(ValueText(ann_there, kABNoteProperty), "reader's note");

  ASSERT_TRUE(ABRemoveRecord(writer.get(), bob.get()));
  ASSERT_TRUE(ABSave(writer.get()));
  Holder<CFArrayRef> last(ABCopyArrayOfAllPeople(reader.get()));
  EXPECT_EQ(FirstNames(last.get()), Strings{"Ann"});
  // The reader changed nothing but the note. The third book shows that this save neither put the
  // old last name back over "Lee-Smith" nor revived Bob.
  ASSERT_TRUE(ABSave(reader.get()));
  Holder<ABAddressBookRef> third = OpenBook();
  Holder<CFArrayRef> final_people(ABCopyArrayOfAllPeople(third.get()));
  ASSERT_EQ(FirstNames(final_people.get()), Strings{"Ann"});
  EXPECT_EQ(ValueText(CFArrayGetValueAtIndex(final_people.get(), 0), kABNoteProperty),
            "reader's note");
  EXPECT_EQ(ValueText(CFArrayGetValueAtIndex(final_people.get(), 0), kABLastNameProperty),
            "Lee-Smith");
}

class SharedBookTest : public PersistenceTest {
 protected:
  // The shared book goes first, while its Env is still in place; then the store lets go of `env_`,
  // which is destroyed with the fixture after this method.
  void TearDown() override {
    store::ResetSharedBookForTesting();
    store::SetEnvForTesting(nullptr);
    PersistenceTest::TearDown();
  }
  TestEnv env_;
};

TEST_F(SharedBookTest, SharedBookFileFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;  // relative to the test folder
  };
  // Ordered by precedence. The first two cases also set the next variable down, so they show which
  // one wins: the named file over XDG_DATA_HOME, and that over HOME. The last has HOME alone and
  // falls back to .local/share beneath it.
  const Case cases[] = {
      {{{"ADDRESS_BOOK_FILE", dir_ + "/named.sqlite"}, {"XDG_DATA_HOME", dir_ + "/xdg"}},
       "named.sqlite"},
      {{{"XDG_DATA_HOME", dir_ + "/xdg"}, {"HOME", dir_ + "/home"}},
       "xdg/addressbook/AddressBook.sqlite"},
      {{{"HOME", dir_ + "/home"}}, "home/.local/share/addressbook/AddressBook.sqlite"},
  };
  store::SetEnvForTesting(&env_);
  for (const Case& c : cases) {
    // Without this, ADDRESS_BOOK_FILE from the first case would still win in the later ones.
    env_.Clear();
    for (const auto& [name, value] : c.vars) env_.SetVariable(name, value);
    // The shared book is kept for the process, so without the reset the next case would get the
    // book of the case before.
    store::ResetSharedBookForTesting();
    // Not in a Holder: the store keeps ownership of the shared book, and the caller must not
    // release it.
    ABAddressBookRef book = ABGetSharedAddressBook();
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(ABGetSharedAddressBook(), book) << "one book a process";
    NewPerson("Ann", "", book);
    EXPECT_TRUE(ABSave(book));
    // A missing file has mode 0 here, so this proves the book was written at the expected path as
    // well as its mode.
    EXPECT_EQ(Mode(dir_ + "/" + c.expected), 0600u) << c.expected;
  }
}

// The WAL re-check trusts an unchanged WAL index for a second of the Env's monotonic clock,
// then looks fully once whatever the index says.
TEST_F(PersistenceTest, UnchangedWalIndexIsTrustedForOneSecond) {
  {
    Holder<ABAddressBookRef> book = OpenBook();
    NewPerson("Ann", "", book.get());
    ASSERT_TRUE(ABSave(book.get()));
  }
  // Uses the database layer directly, with a clock set by hand, so the one-second limit is tested
  // without waiting. `env` and `state` are declared before `db` and so outlive it.
  TestEnv env;
  env.SetMonotonicSeconds(100);
  store::FileState state;
  std::unique_ptr<store::Database> db = store::Database::Open(BookPath(), &env, &state);
  ASSERT_TRUE(db);
  int64_t version = 0;
  ASSERT_TRUE(db->ReadVersion(&version, nullptr).ok());
  // Until ChangesSeen is called there is nothing to compare with, so the answer has to be that the
  // file may have changed.
  EXPECT_TRUE(db->MayHaveChanged()) << "nothing seen yet";
  db->ChangesSeen();
  // Nothing has been written and the clock hasn't moved, so a yes here means there is no index to
  // go by and the rest can't be tested.
  if (db->MayHaveChanged()) GTEST_SKIP() << "no WAL index to look at on this file system";
  // The clock stood at 100 when the changes were seen: 101 is exactly one second later and still
  // trusted, while 101.01 is past the limit.
  env.SetMonotonicSeconds(101);
  EXPECT_FALSE(db->MayHaveChanged()) << "a second is not yet more than a second";
  env.SetMonotonicSeconds(101.01);
  EXPECT_TRUE(db->MayHaveChanged());
  // Starts the second again from 101.01, although the index itself hasn't changed.
  db->ChangesSeen();
  EXPECT_FALSE(db->MayHaveChanged()) << "seen again: trusted for another second";
}

}  // namespace
}  // namespace store_test
