// Saves whose file system fails under them: a write (torn), a sync or a lock that fails
// at the Nth call for every N of a save, and a disk that fills up from the Nth write on.
// A save that fails says so, leaves the file as it was and its changes pending; the next
// save writes them all.
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "store/book_tools.h"
#include "store/cf/cf_types.h"
#include "tests/store/engine/book_dump_testutil.h"
#include "tests/store/engine/book_testutil.h"
#include "tests/store/file/fault_vfs_testutil.h"

namespace store_test {
namespace {

// The save counter of the file, read by a connection of its own; -1 when it cannot be read.
int64_t SaveCounter(const std::string& path) {
  sqlite3* db = nullptr;
  int64_t seq = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'seq'", -1, &select, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(select) == SQLITE_ROW) {
      seq = sqlite3_column_int64(select, 0);
    }
    sqlite3_finalize(select);
  }
  sqlite3_close_v2(db);
  return seq;
}

// The dump without the block of the record `uid`.
std::string WithoutRecord(const std::string& dump, const std::string& uid) {
  std::string out;
  bool skipping = false;
  size_t start = 0;
  while (start < dump.size()) {
    size_t end = dump.find('\n', start) + 1;
    std::string line = dump.substr(start, end - start);
    if (line[0] != ' ') skipping = line.find("\"" + uid + "\"") != std::string::npos;
    if (!skipping) out += line;
    start = end;
  }
  return out;
}

class FaultInjectionTest : public BookTest {
 protected:
  void SetUp() override {
    InMemoryTempFolders in_memory;
    BookTest::SetUp();
    FaultVfs::Install();
  }
  void TearDown() override {
    FaultVfs::Disarm();
    FaultVfs::TrackDurability(false);
    BookTest::TearDown();
  }

  std::string FileDump(const std::string& path) {
    Holder<ABAddressBookRef> fresh = OpenBook(path);
    return DumpBook(fresh.get());
  }

  // A book on `path` with saved records, and pending changes of every kind: a new person,
  // changed and added properties, a removed person with an image, members, a subgroup, the
  // own person, an image. With `other`, another book on the file then saves a change to a
  // record this one leaves alone; its uid goes to `other_uid`.
  struct Scenario {
    Holder<ABAddressBookRef> book;
    std::string saved;    // the file before the save under test
    std::string pending;  // the book with its changes
    std::string other_uid;
  };
  Scenario Prepare(const std::string& path, bool other) {
    Scenario s;
    s.book = OpenBook(path);
    ABAddressBookRef book = s.book.get();
    Holder<ABPersonRef> ann = NewPerson("Ann", "Lee", book);
    Holder<ABPersonRef> bob = NewPerson("Bob", "Ray", book);
    Holder<ABPersonRef> cy = NewPerson("Cy", "Orr", book);
    ABRecordSetValue(
        ann.get(), kABPhoneProperty,
        MultiString({{kABPhoneWorkLabel, "+47 1"}, {kABPhoneMobileLabel, "+47 2"}}).get());
    std::vector<UInt8> photo(6000);
    for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<UInt8>(i * 7);
    Holder<CFDataRef> image(
        CFDataCreate(nullptr, photo.data(), static_cast<CFIndex>(photo.size())));
    ABPersonSetImageData(bob.get(), image.get());
    Holder<ABGroupRef> friends = NewGroup("Friends", book);
    ABGroupAddMember(friends.get(), ann.get());
    ABGroupAddMember(friends.get(), bob.get());
    ABSetMe(book, ann.get());
    EXPECT_TRUE(ABSave(book));

    Holder<ABPersonRef> dee = NewPerson("Dee", "Fox", book);
    ABRecordSetValue(dee.get(), kABNoteProperty, Text(std::string(200, 'n')).get());
    ABRecordSetValue(ann.get(), kABLastNameProperty, Text("Lee-Smith").get());
    ABRecordSetValue(ann.get(), kABEmailProperty,
                     MultiString({{kABEmailHomeLabel, "ann@example.org"}}).get());
    ABRemoveRecord(book, bob.get());
    ABGroupAddMember(friends.get(), dee.get());
    Holder<ABGroupRef> inner = NewGroup("Inner", book);
    ABGroupAddGroup(friends.get(), inner.get());
    ABSetMe(book, dee.get());
    photo.assign(9000, 0x5a);
    Holder<CFDataRef> other_image(
        CFDataCreate(nullptr, photo.data(), static_cast<CFIndex>(photo.size())));
    ABPersonSetImageData(ann.get(), other_image.get());
    s.pending = DumpBook(book);

    if (other) {
      Holder<CFStringRef> uid(ABRecordCopyUniqueId(cy.get()));
      s.other_uid = TextOf(uid.get());
      Holder<ABAddressBookRef> there = OpenBook(path);
      Holder<ABRecordRef> cy_there(ABCopyRecordForUniqueId(there.get(), uid.get()));
      ABRecordSetValue(cy_there.get(), kABNoteProperty, Text("from another process").get());
      EXPECT_TRUE(ABSave(there.get()));
    }
    s.saved = FileDump(path);
    return s;
  }
};

// Every N of every kind of fault, once or from then on, alone and with another process's
// save to read in first.
TEST_F(FaultInjectionTest, FailedSavesLoseNothingAndWriteNothing) {
  struct Case {
    Fault fault;
    bool from_then_on;
  };
  const Case cases[] = {
      {Fault::kRead, false}, {Fault::kRead, true},  {Fault::kWrite, false},
      {Fault::kWrite, true}, {Fault::kSync, false}, {Fault::kSync, true},
      {Fault::kLock, false}, {Fault::kLock, true},  {Fault::kDiskFull, true},
  };
  int injected = 0, failed = 0, recovered = 0, number = 0;
  for (bool other : {false, true}) {
    for (const Case& c : cases) {
      for (int n = 1;; ++n) {
        std::string what = std::string(FaultName(c.fault)) + " #" + std::to_string(n) +
                           (c.from_then_on ? " and on" : "") +
                           (other ? ", after another process saved" : "");
        SCOPED_TRACE(what);
        std::string path = Path("book-" + std::to_string(++number) + ".sqlite");
        Scenario s = Prepare(path, other);
        ABAddressBookRef book = s.book.get();
        const int64_t counter = SaveCounter(path);
        FaultVfs::Arm(c.fault, n, c.from_then_on);
        bool saved = ABSave(book);
        bool struck = FaultVfs::Struck();
        FaultVfs::Disarm();
        if (struck) ++injected;
        if (!saved) {
          ++failed;
          EXPECT_TRUE(struck) << "a save failed with no fault";
          EXPECT_TRUE(ABHasUnsavedChanges(book));
          // A full disk says so; every other fault is an I/O error.
          EXPECT_EQ(store::tools::LastSaveStatus(book).code(), c.fault == Fault::kDiskFull
                                                                   ? store::Status::Code::kFull
                                                                   : store::Status::Code::kIOError)
              << store::tools::LastSaveError(book);
          EXPECT_EQ(IntegrityCheck(path, false), "ok");
          EXPECT_EQ(FileDump(path), s.saved) << "a failed save left something in the file";
          std::string now = DumpBook(book);
          if (other) {
            EXPECT_EQ(WithoutRecord(now, s.other_uid), WithoutRecord(s.pending, s.other_uid));
          } else {
            EXPECT_EQ(now, s.pending) << "a failed save changed the book";
          }
          ASSERT_TRUE(ABSave(book)) << "the save after the fault";
        } else if (struck) {
          ++recovered;  // it struck a read-in before the save, read again
        }
        EXPECT_FALSE(ABHasUnsavedChanges(book));
        EXPECT_EQ(IntegrityCheck(path, false), "ok");
        EXPECT_EQ(SaveCounter(path), counter + 1) << "one save went in";
        std::string file = FileDump(path);
        EXPECT_EQ(DumpBook(book), file) << "the book and its file differ";
        if (other) {
          EXPECT_EQ(WithoutRecord(file, s.other_uid), WithoutRecord(s.pending, s.other_uid));
          EXPECT_NE(file.find("from another process"), std::string::npos);
        } else {
          EXPECT_EQ(file, s.pending);
        }
        if (!struck || HasFatalFailure() || n > 400) {
          EXPECT_LT(n, 400) << "the fault never stopped striking";
          break;
        }
      }
    }
  }
  std::printf("faults injected: %d; saves that failed: %d; saves that went through anyway: %d\n",
              injected, failed, recovered);
  EXPECT_GT(failed, 0);
}

// A save written in parts goes in whole at its end or not at all: nobody reads a part before
// the end; a record changed or removed after its part is saved as it ends; and when the end
// fails, the file is as before and every part's record is pending again for the next save.
TEST_F(FaultInjectionTest, ASaveInPartsGoesInWholeOrNotAtAll) {
  for (bool fail_at_the_end : {false, true}) {
    SCOPED_TRACE(fail_at_the_end ? "the end fails" : "no fault");
    std::string path = Path(fail_at_the_end ? "parts-failed.sqlite" : "parts.sqlite");
    Scenario s = Prepare(path, false);
    ABAddressBookRef book = s.book.get();
    const int64_t counter = SaveCounter(path);
    ASSERT_TRUE(store::tools::BeginSaveInParts(book));
    Holder<ABPersonRef> eve = NewPerson("Eve", "Part", book);
    Holder<ABPersonRef> fay = NewPerson("Fay", "Part", book);
    ASSERT_TRUE(store::tools::SavePart(book));
    EXPECT_TRUE(ABHasUnsavedChanges(book));
    Holder<ABPersonRef> gil = NewPerson("Gil", "Part", book);
    ABRecordSetValue(eve.get(), kABNoteProperty, Text("changed after its part").get());
    ASSERT_TRUE(store::tools::SavePart(book));
    ABRemoveRecord(book, fay.get());
    EXPECT_EQ(FileDump(path), s.saved) << "a part was read before the save ended";
    const std::string whole = DumpBook(book);
    if (fail_at_the_end) FaultVfs::Arm(Fault::kSync, 1, true);
    bool saved = ABSave(book);
    FaultVfs::Disarm();
    EXPECT_EQ(IntegrityCheck(path, false), "ok");
    if (fail_at_the_end) {
      EXPECT_FALSE(saved);
      EXPECT_TRUE(ABHasUnsavedChanges(book));
      EXPECT_EQ(FileDump(path), s.saved) << "a failed save in parts left something in the file";
      EXPECT_EQ(DumpBook(book), whole);
      ASSERT_TRUE(ABSave(book)) << "the save after the fault";
    } else {
      EXPECT_TRUE(saved);
    }
    EXPECT_FALSE(ABHasUnsavedChanges(book));
    EXPECT_EQ(SaveCounter(path), counter + 1) << "one save went in";
    std::string file = FileDump(path);
    EXPECT_EQ(file, whole);
    EXPECT_NE(file.find("changed after its part"), std::string::npos);
    EXPECT_EQ(file.find("Fay"), std::string::npos);
  }
}

// A book that closes copies the WAL into the file (a checkpoint): a fault there loses no
// save, since the WAL stays until a checkpoint went through.
TEST_F(FaultInjectionTest, FaultsWhileABookClosesLoseNoSave) {
  int injected = 0;
  for (Fault fault : {Fault::kRead, Fault::kWrite, Fault::kSync, Fault::kLock, Fault::kDiskFull}) {
    for (int n = 1; n < 400; ++n) {
      SCOPED_TRACE(std::string(FaultName(fault)) + " #" + std::to_string(n));
      std::string path = Path("closing-" + std::to_string(static_cast<int>(fault)) + "-" +
                              std::to_string(n) + ".sqlite");
      Scenario s = Prepare(path, false);
      ASSERT_TRUE(ABSave(s.book.get()));
      FaultVfs::Arm(fault, n);
      s.book.reset();
      bool struck = FaultVfs::Struck();
      FaultVfs::Disarm();
      EXPECT_EQ(IntegrityCheck(path, false), "ok");
      EXPECT_EQ(FileDump(path), s.pending);
      if (!struck || HasFailure()) break;
      ++injected;
    }
  }
  std::printf("faults injected while closing: %d\n", injected);
  EXPECT_GT(injected, 0);
}

// A read that fails while a book opens (once, or from then on until the disk is back) hides
// nothing for good: once reads work again, the book shows the whole file and saves into it.
TEST_F(FaultInjectionTest, ReadFaultsWhileABookOpensHideNothing) {
  std::string path = Path("book.sqlite");
  {
    Scenario s = Prepare(path, false);
    ASSERT_TRUE(ABSave(s.book.get()));
  }
  const std::string file = FileDump(path);
  int injected = 0;
  for (bool from_then_on : {false, true}) {
    for (int n = 1; n < 400; ++n) {
      SCOPED_TRACE("read #" + std::to_string(n) + (from_then_on ? " and on" : ""));
      FaultVfs::Arm(Fault::kRead, n, from_then_on);
      Holder<ABAddressBookRef> book = OpenBook(path);
      bool struck = FaultVfs::Struck();
      FaultVfs::Disarm();
      if (!struck) break;
      ++injected;
      EXPECT_EQ(DumpBook(book.get()), file);
      Holder<ABPersonRef> added = NewPerson("Eve", "Ng", book.get());
      ASSERT_TRUE(ABSave(book.get()));
      EXPECT_EQ(DumpBook(book.get()), FileDump(path));
      ASSERT_TRUE(ABRemoveRecord(book.get(), added.get()));
      ASSERT_TRUE(ABSave(book.get()));
      if (HasFailure()) break;
    }
  }
  std::printf("read faults injected while opening: %d\n", injected);
  EXPECT_GT(injected, 0);
}

// A power cut leaves what was synced, and perhaps some of the writes since. Taken before
// each step of a save in turn, and once the save returned: a save that returned true is in
// the file, one cut short is there whole or not at all.
TEST_F(FaultInjectionTest, PowerCutsKeepEverySaveThatReturnedTrue) {
  FaultVfs::TrackDurability(true);
  int cuts = 0, whole = 0, number = 0;
  for (PowerCutKeeps keeps : {PowerCutKeeps::kNothingUnsynced, PowerCutKeeps::kHalfTheUnsynced}) {
    for (int n = 1; n < 400; ++n) {
      SCOPED_TRACE("power cut before step " + std::to_string(n) +
                   (keeps == PowerCutKeeps::kHalfTheUnsynced ? ", half the unsynced kept" : ""));
      std::string path = Path("cut-" + std::to_string(++number) + ".sqlite");
      std::string during = Path("cut-" + std::to_string(number) + "-during.sqlite");
      std::string after = Path("cut-" + std::to_string(number) + "-after.sqlite");
      Scenario s = Prepare(path, false);
      FaultVfs::PowerCutAt(n, path, during, keeps);
      ASSERT_TRUE(ABSave(s.book.get()));
      const bool taken = FaultVfs::PowerCutTaken();
      FaultVfs::PowerCutAt(0, "", "", keeps);
      FaultVfs::PowerCut(path, after, keeps);
      EXPECT_EQ(IntegrityCheck(after, false), "ok");
      EXPECT_EQ(FileDump(after), s.pending) << "a save that returned true did not survive";
      if (!taken || HasFailure()) break;
      ++cuts;
      EXPECT_EQ(IntegrityCheck(during, false), "ok");
      std::string cut = FileDump(during);
      EXPECT_TRUE(cut == s.saved || cut == s.pending) << cut;
      if (cut == s.pending) ++whole;
    }
  }
  std::printf("power cuts during a save: %d (%d after its commit reached the disk); nothing lost\n",
              cuts, whole);
  EXPECT_GT(cuts, 10);
}

}  // namespace
}  // namespace store_test
