// The book: adding, removing, finding, listing, the own person and pending changes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "store/cf/cf_types.h"
#include "tests/store/engine/book_testutil.h"

namespace store_test {
namespace {

// Adds what the tests on moved files need: taking the files away under an open book, and listing
// first names in the book's order.
class BookEngineTest : public BookTest {
 protected:
  // Moves the book's file and the two SQLite keeps beside it (an empty `to`: deletes them).
  void MoveBookFiles(const std::string& to) {
    // The suffix goes on both names, since SQLite looks for the WAL under the name of its main
    // file. Results are ignored because the two side files need not exist. Renaming or unlinking
    // does not disturb a connection that has the files open, and the tests below depend on that.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::string from = BookPath() + suffix;
      if (to.empty()) {
        unlink(from.c_str());
      } else {
        std::rename(from.c_str(), (to + suffix).c_str());
      }
    }
  }
  std::vector<std::string> People(ABAddressBookRef book) {
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book));
    return FirstNames(people.get());
  }
};

// A record belongs to at most one book. NewPerson adds to the book it is given and otherwise
// leaves the person in none, which provides a member and a stray for the refusals.
TEST_F(BookEngineTest, AddAndRemoveRefusals) {
  Holder<ABAddressBookRef> book = OpenBook();
  Holder<ABAddressBookRef> other = OpenBook(Path("other.sqlite"));
  Holder<ABPersonRef> ann = NewPerson("Ann", "Lee", book.get());
  Holder<ABPersonRef> stray = NewPerson("Stray", "");

  EXPECT_FALSE(ABAddRecord(book.get(), ann.get())) << "already in this book";
  EXPECT_FALSE(ABAddRecord(other.get(), ann.get())) << "already in another book";
  EXPECT_FALSE(ABAddRecord(nullptr, stray.get()));
  EXPECT_FALSE(ABAddRecord(book.get(), nullptr));
  EXPECT_FALSE(ABRemoveRecord(book.get(), stray.get())) << "in no book";
  EXPECT_FALSE(ABRemoveRecord(other.get(), ann.get())) << "in another book";
  // Books and records are passed as untyped references, so the compiler accepts this and the
  // function has to check the kind at run time.
  EXPECT_FALSE(ABRemoveRecord(book.get(), book.get())) << "not a record";

  EXPECT_TRUE(ABRemoveRecord(book.get(), ann.get()));
  EXPECT_FALSE(ABRemoveRecord(book.get(), ann.get())) << "removed already";
  EXPECT_EQ(ValueText(ann.get(), kABFirstNameProperty), "Ann") << "the object stays valid";
  // Works now but was refused above: removal ended the tie to the first book, and that tie was the
  // reason for the refusal.
  EXPECT_TRUE(ABAddRecord(other.get(), ann.get())) << "a removed record may join a book again";
}

TEST_F(BookEngineTest, RecordForUniqueIdIsTheSameObject) {
  Holder<ABAddressBookRef> book = OpenBook();
  Holder<ABPersonRef> ann = NewPerson("Ann", "Lee", book.get());
  Holder<CFStringRef> id(ABRecordCopyUniqueId(ann.get()));
  // Both lookups must give the address of the object already in use, not a second object for the
  // same row; with two, a change made through one would be missing in the other. Each result has
  // its own reference, hence a holder for each.
  Holder<ABRecordRef> first(ABCopyRecordForUniqueId(book.get(), id.get()));
  Holder<ABRecordRef> second(ABCopyRecordForUniqueId(book.get(), id.get()));
  EXPECT_EQ(first.get(), ann.get());
  EXPECT_EQ(second.get(), ann.get());
  // The identifier as Mac OS Roman bytes, as a command makes it.
  std::string text = TextOf(id.get());
  // The lookup must go by the characters of the identifier, whichever encoding the string was made
  // from.
  Holder<CFStringRef> roman(
      CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingMacRoman));
  Holder<ABRecordRef> third(ABCopyRecordForUniqueId(book.get(), roman.get()));
  EXPECT_EQ(third.get(), ann.get());
  EXPECT_EQ(ABCopyRecordForUniqueId(book.get(), Text("nobody:ABPerson").get()), nullptr);
  EXPECT_EQ(ABCopyRecordForUniqueId(book.get(), nullptr), nullptr);
  ABRemoveRecord(book.get(), ann.get());
  // The person is still alive in its holder, so this shows that the lookup follows membership of
  // the book and not the life of the object.
  EXPECT_EQ(ABCopyRecordForUniqueId(book.get(), id.get()), nullptr);
}

TEST_F(BookEngineTest, ArraysListRecordsInTheOrderOfAdding) {
  Holder<ABAddressBookRef> book = OpenBook();
  Holder<ABPersonRef> c = NewPerson("C", "", book.get());
  Holder<ABGroupRef> g = NewGroup("G", book.get());
  Holder<ABPersonRef> a = NewPerson("A", "", book.get());
  Holder<ABPersonRef> b = NewPerson("B", "", book.get());
  Holder<ABPersonRef> outside = NewPerson("Out", "");
  // Added as C, A, B, then A is taken out and added again. It returns at the end and not in its
  // old place, giving C, B, A. The group added in between and the person outside do not appear.
  ABRemoveRecord(book.get(), a.get());
  ABAddRecord(book.get(), a.get());
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
  EXPECT_EQ(FirstNames(people.get()), (std::vector<std::string>{"C", "B", "A"}));
  Holder<CFArrayRef> groups(ABCopyArrayOfAllGroups(book.get()));
  ASSERT_EQ(CFArrayGetCount(groups.get()), 1);
  EXPECT_EQ(CFArrayGetValueAtIndex(groups.get(), 0), g.get());
  Holder<CFArrayRef> again(ABCopyArrayOfAllPeople(book.get()));
  EXPECT_NE(again.get(), people.get()) << "every call makes a new array";
}

TEST_F(BookEngineTest, MeIsAPersonOfTheBook) {
  Holder<ABAddressBookRef> book = OpenBook();
  Holder<ABPersonRef> ann = NewPerson("Ann", "", book.get());
  Holder<ABPersonRef> stray = NewPerson("Stray", "");
  Holder<ABGroupRef> group = NewGroup("G", book.get());
  EXPECT_EQ(ABGetMe(book.get()), nullptr);
  // The setter is not checked for a result, so a refusal shows just in what ABGetMe gives
  // afterwards.
  ABSetMe(book.get(), stray.get());
  EXPECT_EQ(ABGetMe(book.get()), nullptr) << "not in the book";
  // The group is in the book, so its kind is the sole reason for the refusal here.
  ABSetMe(book.get(), group.get());
  EXPECT_EQ(ABGetMe(book.get()), nullptr) << "a group is no person";
  ABSetMe(book.get(), ann.get());
  EXPECT_EQ(ABGetMe(book.get()), ann.get());
  ABSetMe(book.get(), nullptr);
  EXPECT_EQ(ABGetMe(book.get()), nullptr);
  ABSetMe(book.get(), ann.get());
  // Set again first, since the step before cleared it; otherwise the removal would have nothing to
  // clear.
  ABRemoveRecord(book.get(), ann.get());
  EXPECT_EQ(ABGetMe(book.get()), nullptr) << "removing the own person clears it";
  EXPECT_EQ(ABGetMe(nullptr), nullptr);
}

TEST_F(BookEngineTest, PendingChangesAreOnlyThoseOfTheBooksRecords) {
  Holder<ABAddressBookRef> book = OpenBook();
  EXPECT_FALSE(ABHasUnsavedChanges(book.get()));
  EXPECT_TRUE(ABSave(book.get())) << "nothing pending";
  Holder<ABPersonRef> ann = NewPerson("Ann", "");
  // The change is made before the person joins. It does not count for the book until ABAddRecord,
  // after which the whole record is pending.
  ABRecordSetValue(ann.get(), kABNoteProperty, Text("outside").get());
  EXPECT_FALSE(ABHasUnsavedChanges(book.get())) << "a record of no book";
  ABAddRecord(book.get(), ann.get());
  EXPECT_TRUE(ABHasUnsavedChanges(book.get()));
  EXPECT_TRUE(ABSave(book.get()));
  EXPECT_FALSE(ABHasUnsavedChanges(book.get()));

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  // Added and saved before the table runs, so that the group is in the file and the later changes
  // start from a book with nothing pending.
  Holder<ABGroupRef> group = NewGroup("G", book.get());
  ASSERT_TRUE(ABSave(book.get()));
  std::vector<uint8_t> png{0x89, 'P', 'N', 'G'};
  // The order matters: removing the note needs the one set at the start, and the group is removed
  // last because the member change uses it. The functions capture by reference and run while these
  // locals exist.
  const Change changes[] = {
      {"set value", [&] { ABRecordSetValue(ann.get(), kABLastNameProperty, Text("Lee").get()); }},
      {"remove value", [&] { ABRecordRemoveValue(ann.get(), kABNoteProperty); }},
      {"me", [&] { ABSetMe(book.get(), ann.get()); }},
      {"member", [&] { ABGroupAddMember(group.get(), ann.get()); }},
      {"image",
       [&] {
         Holder<CFDataRef> data(
             CFDataCreate(nullptr, png.data(), static_cast<CFIndex>(png.size())));
         ABPersonSetImageData(ann.get(), data.get());
       }},
      {"remove", [&] { ABRemoveRecord(book.get(), group.get()); }},
  };
  // Each round ends with a save that clears the pending state, so the next check can succeed only
  // through its own change.
  for (const Change& change : changes) {
    change.make();
    EXPECT_TRUE(ABHasUnsavedChanges(book.get())) << change.what;
    EXPECT_TRUE(ABSave(book.get())) << change.what;
    EXPECT_FALSE(ABHasUnsavedChanges(book.get())) << change.what;
  }
  EXPECT_FALSE(ABHasUnsavedChanges(nullptr));
  // False for no book, whereas saving a book with nothing to save is a success.
  EXPECT_FALSE(ABSave(nullptr));
}

TEST_F(BookEngineTest, ImagesStoreAnyBytes) {
  Holder<ABAddressBookRef> book = OpenBook();
  Holder<ABPersonRef> ann = NewPerson("Ann", "", book.get());
  Holder<ABGroupRef> group = NewGroup("G", book.get());
  EXPECT_EQ(ABPersonCopyImageData(ann.get()), nullptr);
  // Has a zero byte at each end and FF near the front, so code that treated the image as text
  // would cut or refuse it. The explicit length of 17 keeps the zeros.
  std::string bytes("\0\xff not an image \0", 17);
  Holder<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), 17));
  EXPECT_TRUE(ABPersonSetImageData(ann.get(), data.get()));
  EXPECT_FALSE(ABPersonSetImageData(group.get(), data.get())) << "a group has no image";
  EXPECT_EQ(ABPersonCopyImageData(group.get()), nullptr);
  Holder<CFDataRef> back(ABPersonCopyImageData(ann.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(back.get())), 17), bytes);
  ASSERT_TRUE(ABSave(book.get()));
  Holder<CFDataRef> saved(ABPersonCopyImageData(ann.get()));
  ASSERT_TRUE(saved) << "read back from the file";
  // The comparison after saving covers the way through the file, while the one before covers the
  // value held in memory.
  EXPECT_TRUE(CFEqual(saved.get(), data.get()));

  // The record holds immutable data as it is, and a copy of mutable data: what its owner
  // appends later is not the image.
  Holder<CFMutableDataRef> grow(CFDataCreateMutable(nullptr, 0));
  CFDataAppendBytes(grow.get(), reinterpret_cast<const UInt8*>("abc"), 3);
  EXPECT_TRUE(ABPersonSetImageData(ann.get(), grow.get()));
  CFDataAppendBytes(grow.get(), reinterpret_cast<const UInt8*>("d"), 1);
  // The cast gets past the type, but the object itself knows that it is immutable and ignores the
  // call; the length checked next stays 17.
  CFDataAppendBytes(const_cast<CFMutableDataRef>(data.get()), reinterpret_cast<const UInt8*>("d"),
                    1);
  EXPECT_EQ(CFDataGetLength(data.get()), 17) << "immutable data never grows";
  Holder<CFDataRef> held(ABPersonCopyImageData(ann.get()));
  // Three bytes, "abc": the "d" went to the owner's object after the record had made its copy.
  EXPECT_EQ(CFDataGetLength(held.get()), 3);

  Holder<CFDataRef> empty(CFDataCreate(nullptr, nullptr, 0));
  // Empty data counts as no image: the call succeeds and takes away the three bytes set before, so
  // a later read gives null and not data of length 0.
  EXPECT_TRUE(ABPersonSetImageData(ann.get(), empty.get()));
  EXPECT_EQ(ABPersonCopyImageData(ann.get()), nullptr);
  EXPECT_TRUE(ABPersonSetImageData(ann.get(), nullptr));
  EXPECT_TRUE(ABSave(book.get()));
  EXPECT_EQ(ABPersonCopyImageData(ann.get()), nullptr);
}

// Closing a book that followed its path leaves the new book's -wal and -shm, which hold
// every save not yet copied into its main file (SQLite skips the closing checkpoint, and
// the deletion of those files by name, for a file that moved).
TEST_F(BookEngineTest, ClosingABookWhoseFileMovedLeavesTheNewBookWhole) {
  Holder<ABAddressBookRef> old_book = OpenBook();
  // The returned holder is dropped at once; the book keeps its own reference to the person until
  // it is saved and beyond.
  NewPerson("Ann", "Old", old_book.get());
  ASSERT_TRUE(ABSave(old_book.get()));
  // The old book stays open while its files get another name, so the path is free and the next
  // OpenBook creates a new database there.
  MoveBookFiles(Path("away.sqlite"));
  Holder<ABAddressBookRef> new_book = OpenBook();
  NewPerson("Bea", "New", new_book.get());
  ASSERT_TRUE(ABSave(new_book.get()));

  // The moment under test: the old book closes while the new one is open at the path it once used.
  old_book.reset();
  // The temporary book lives until the end of the full expression, long enough for People to read
  // it. Opening afresh shows what is in the files, not what the open book remembers.
  EXPECT_EQ(People(OpenBook().get()), std::vector<std::string>{"Bea"});
  EXPECT_EQ(People(OpenBook(Path("away.sqlite")).get()), std::vector<std::string>{"Ann"});
}

// A book whose file was deleted kept reading the deleted file, never the new book made at
// the path. (It looks at least once a second, whatever the WAL index it had shows.)
TEST_F(BookEngineTest, ListingFollowsThePathToTheBookMadeThere) {
  Holder<ABAddressBookRef> book = OpenBook();
  // Both people are saved, but only Ann is changed later; Cid is there to show what happens to a
  // record without a pending change.
  Holder<ABPersonRef> changed = NewPerson("Ann", "Old", book.get());
  NewPerson("Cid", "Old", book.get());
  ASSERT_TRUE(ABSave(book.get()));
  MoveBookFiles("");
  {
    // The inner scope closes the second book before the first one looks at the path again, so the
    // new content has to come from the file.
    Holder<ABAddressBookRef> other = OpenBook();
    NewPerson("Bea", "New", other.get());
    ASSERT_TRUE(ABSave(other.get()));
  }
  // A change not yet saved stays, on top of the new book.
  ASSERT_TRUE(ABRecordSetValue(changed.get(), kABOrganizationProperty, Text("Org").get()));
  // A little over the one-second interval, so that the next listing is sure to look at the path
  // again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Cid was in the deleted file and had nothing pending, so he is gone. Ann stays because of her
  // unsaved organisation, and Bea comes from the new file.
  EXPECT_EQ(People(book.get()), (std::vector<std::string>{"Ann", "Bea"}));
  EXPECT_TRUE(ABHasUnsavedChanges(book.get()));
  ASSERT_TRUE(ABSave(book.get()));
  Holder<ABAddressBookRef> fresh = OpenBook();
  // The file has Bea first, because Ann was written to it later, by the save above. The open book
  // had listed Ann first, as she was in it before Bea was read.
  EXPECT_EQ(People(fresh.get()), (std::vector<std::string>{"Bea", "Ann"}));
}

}  // namespace
}  // namespace store_test
