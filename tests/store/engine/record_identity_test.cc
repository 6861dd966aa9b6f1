// Records as the book holds them: found by identifiers of every form through additions and
// removals, and keeping their values when they outlive the book they were read into.
#include <sqlite3.h>

#include <cctype>
#include <set>

#include "store/cf/cf_types.h"
#include "tests/store/engine/book_testutil.h"

namespace store_test {
namespace {

// Checks how a book finds its records by identifier and what becomes of records once they leave
// it. Most tests fill a book, save it, let an inner scope close it and open the file again, so
// that the second part works on records read from disk. Where a test needs an identifier that the
// engine would not make itself, it edits the file through a separate SQLite connection and then
// opens a new book to read the result. Two tests carry records on into a second book file.
class RecordIdentityTest : public BookTest {
 protected:
  // Runs `sql` on the book's file with a connection of its own.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(BookPath().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    // The message was allocated by SQLite and must be freed by it; after a success it is still
    // null, which sqlite3_free accepts.
    sqlite3_free(message);
    sqlite3_close(db);
  }

  static std::string UidOf(ABRecordRef record) {
    Holder<CFStringRef> id(ABRecordCopyUniqueId(record));
    return TextOf(id.get());
  }

  // The caller gets a pointer it does not own: null when the book has no such record, otherwise
  // good for as long as the book or another holder keeps the record.
  static ABRecordRef Found(ABAddressBookRef book, const std::string& uid) {
    Holder<ABRecordRef> record(ABCopyRecordForUniqueId(book, Text(uid).get()));
    return record.get();  // the book keeps it alive
  }
};

TEST_F(RecordIdentityTest, EveryRecordIsFoundThroughAdditionsAndRemovals) {
  Holder<ABAddressBookRef> book = OpenBook();
  std::vector<Holder<ABRecordRef>> records;
  std::vector<std::string> uids;
  for (int i = 0; i < 400; ++i) {
    // Every seventh record, from 0 on, is a group, so both kinds share the lookup under test.
    if (i % 7 == 0) {
      // release() hands the reference over to the holder of the general record type, so it is
      // neither counted twice nor dropped.
      records.emplace_back(NewGroup("G" + std::to_string(i), book.get()).release());
    } else {
      records.emplace_back(NewPerson("P" + std::to_string(i), "", book.get()).release());
    }
    uids.push_back(UidOf(records.back().get()));
  }
  // Removing from a table where identifiers collide must not lose the others.
  std::set<size_t> removed;
  // The step depends on the index: 0, 1, 3, 4, 6, 7 and so on are removed, which leaves every
  // third record, 2, 5, 8, to be found among the holes.
  for (size_t i = 0; i < records.size(); i += (i % 3) + 1) {
    ASSERT_TRUE(ABRemoveRecord(book.get(), records[i].get()));
    removed.insert(i);
  }
  for (size_t i = 0; i < records.size(); ++i) {
    // The vector still holds the removed records, so a null here means that the book has let go of
    // the identifier, not that the object has died.
    EXPECT_EQ(Found(book.get(), uids[i]), removed.count(i) ? nullptr : records[i].get()) << i;
  }
  // The same objects return with the identifiers they had, so the texts noted at the start must
  // find them again.
  for (size_t i : removed) ASSERT_TRUE(ABAddRecord(book.get(), records[i].get()));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(Found(book.get(), uids[i]), records[i].get()) << i;
  }

  // Only the identifier's exact text finds it.
  const std::string& person = uids[1];
  std::string lower = person;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The first 36 characters are the hexadecimal digits with their dashes, and the kind follows
  // them. Record 1 is a person, so with a group's ending the text names nothing in this book.
  std::string as_group = person.substr(0, 36) + ":ABGroup";
  for (const std::string& wrong : {lower, as_group, person.substr(0, 36), person + " "}) {
    EXPECT_EQ(Found(book.get(), wrong), nullptr) << wrong;
  }
}

// A book read from its file sizes its table of identifiers at once: removals (which move
// entries back over the hole) and additions past that size still find every record.
TEST_F(RecordIdentityTest, EveryRecordReadFromTheFileIsFoundThroughRemovalsAndAdditions) {
  std::vector<std::string> uids;
  {
    Holder<ABAddressBookRef> book = OpenBook();
    for (int i = 0; i < 300; ++i) {
      const std::string name = std::to_string(i);
      // The temporary holder lives until the end of the whole expression, long enough to read the
      // identifier; after that the book keeps the record.
      uids.push_back(i % 5 == 0 ? UidOf(NewGroup("G" + name, book.get()).get())
                                : UidOf(NewPerson("P" + name, "", book.get()).get()));
    }
    ASSERT_TRUE(ABSave(book.get()));
  }
  Holder<ABAddressBookRef> book = OpenBook();
  std::set<size_t> removed;
  // The steps run 0, 1, 3, 7, 11 and on by fours, so most records stay and have to be found around
  // the holes.
  for (size_t i = 0; i < uids.size(); i += (i % 4) + 1) {
    ABRecordRef record = Found(book.get(), uids[i]);
    ASSERT_NE(record, nullptr) << i;
    ASSERT_TRUE(ABRemoveRecord(book.get(), record));
    removed.insert(i);
  }
  for (size_t i = 0; i < uids.size(); ++i) {
    ABRecordRef record = Found(book.get(), uids[i]);
    EXPECT_EQ(record == nullptr, removed.count(i) == 1) << i;
    if (record != nullptr) {
      EXPECT_EQ(UidOf(record), uids[i]);
    }
  }
  // Twice as many again: the table grows past the size it was given.
  for (int i = 0; i < 600; ++i) uids.push_back(UidOf(NewPerson("N", "", book.get()).get()));
  // The new identifiers stand at 300 to 899 in the list; the ones before them include those of
  // removed records.
  for (size_t i = 300; i < uids.size(); ++i) EXPECT_NE(Found(book.get(), uids[i]), nullptr) << i;
}

TEST_F(RecordIdentityTest, IdentifiersOfUnusualFormsFromTheFile) {
  std::string first_uid;
  {
    Holder<ABAddressBookRef> book = OpenBook();
    for (const char* name :
         {"Lower", "Bare", "Crossed", "Empty", "Nonhex", "Dashes", "Digits", "Usual"}) {
      NewPerson(name, "", book.get());
    }
    Holder<ABGroupRef> group = NewGroup("Team", book.get());
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
    for (CFIndex i = 0; i < CFArrayGetCount(people.get()); ++i) {
      // Each person becomes a member, so that the file holds a membership row for every identifier
      // changed below.
      ABGroupAddMember(group.get(), AsPerson(CFArrayGetValueAtIndex(people.get(), i)));
    }
    ASSERT_TRUE(ABSave(book.get()));
  }
  // Another program wrote these forms; memberships follow the identifiers.
  const std::pair<const char*, const char*> renames[] = {
      {"Lower", "abcdef01-2345-6789-abcd-ef0123456789:ABPerson"},
      {"Bare", "ABCDEF01-2345-6789-ABCD-EF0123456789"},
      {"Crossed", "ABCDEF01-2345-6789-ABCD-EF0123456789:ABGroup"},
      {"Empty", ""},
      {"Nonhex", "ABCDEF01-2345-6789-ABCD-EF012345678G:ABPerson"},
      {"Dashes", "ABCDEF0123-45-6789-ABCD-EF0123456789:ABPerson"},
      // The usual form, held as its bytes and written back: every digit in its place.
      {"Digits", "01234567-89AB-CDEF-FEDC-BA9876543210:ABPerson"},
  };
  for (const auto& [first, uid] : renames) {
    Holder<ABAddressBookRef> reader = OpenBook();
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(reader.get()));
    for (CFIndex i = 0; i < CFArrayGetCount(people.get()); ++i) {
      ABRecordRef person = CFArrayGetValueAtIndex(people.get(), i);
      // The person is picked by first name, since the identifier is what is about to be replaced.
      // The book is opened anew for each name and so reads the file as the last change left it.
      if (ValueText(person, kABFirstNameProperty) != first) continue;
      std::string old = UidOf(person);
      // A membership names its member by identifier text. Changing the record's row alone would
      // leave the membership pointing at nobody, and the group would come back with fewer than
      // eight members.
      Sql("UPDATE records SET uid = '" + std::string(uid) + "' WHERE uid = '" + old +
          "'; UPDATE memberships SET member_uid = '" + uid + "' WHERE member_uid = '" + old + "'");
    }
  }

  Holder<ABAddressBookRef> book = OpenBook();
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
  // Seven people were given another identifier and "Usual" kept its own; none may be dropped on
  // reading.
  ASSERT_EQ(CFArrayGetCount(people.get()), 8);
  Holder<CFArrayRef> groups(ABCopyArrayOfAllGroups(book.get()));
  ASSERT_EQ(CFArrayGetCount(groups.get()), 1);
  Holder<CFArrayRef> members(ABGroupCopyArrayOfAllMembers(
      static_cast<ABGroupRef>(const_cast<void*>(CFArrayGetValueAtIndex(groups.get(), 0)))));
  EXPECT_EQ(CFArrayGetCount(members.get()), 8);
  for (const auto& [first, uid] : renames) {
    // Lower, Bare, Crossed and Dashes share the same 32 digits and differ only in case, ending or
    // the place of a dash. A lookup that compared digits alone would return the wrong person for
    // some of them.
    ABRecordRef person = Found(book.get(), uid);
    ASSERT_NE(person, nullptr) << uid;
    EXPECT_EQ(ValueText(person, kABFirstNameProperty), first);
    EXPECT_EQ(UidOf(person), uid);
    EXPECT_EQ(ValueText(person, kABUIDProperty), uid);
    // The change makes the save below write each of these records, which must reach the row under
    // its unusual identifier. The reopened book then shows whether it did.
    ABRecordSetValue(person, kABLastNameProperty, Text(std::string(first) + "son").get());
  }
  ASSERT_TRUE(ABSave(book.get()));

  Holder<ABAddressBookRef> again = OpenBook();
  for (const auto& [first, uid] : renames) {
    ABRecordRef person = Found(again.get(), uid);
    ASSERT_NE(person, nullptr) << uid;
    EXPECT_EQ(ValueText(person, kABLastNameProperty), std::string(first) + "son");
  }
}

TEST_F(RecordIdentityTest, AnIdentifiersTextIsOneRecordsWhateverItsKind) {
  // A person that another program gave a group's form of identifier, in the book's file.
  std::string crossed_uid;
  {
    Holder<ABAddressBookRef> book = OpenBook();
    crossed_uid = UidOf(NewPerson("Crossed", "", book.get()).get());
    NewPerson("Usual", "", book.get());
    ASSERT_TRUE(ABSave(book.get()));
  }
  // This group belongs to no book yet; it serves first to supply an identifier in the group form.
  Holder<ABGroupRef> group = NewGroup("Team");
  std::string text = UidOf(group.get());
  Sql("UPDATE records SET uid = '" + text + "' WHERE uid = '" + crossed_uid + "'");

  Holder<ABAddressBookRef> book = OpenBook();
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
  ASSERT_EQ(CFArrayGetCount(people.get()), 2);
  ABRecordRef crossed = CFArrayGetValueAtIndex(people.get(), 0);
  ASSERT_EQ(ValueText(crossed, kABFirstNameProperty), "Crossed");
  EXPECT_EQ(Found(book.get(), text), crossed);
  // A person already answers to this text, and a lookup by identifier can return one record only,
  // so the difference in kind does not help.
  EXPECT_FALSE(ABAddRecord(book.get(), group.get())) << "its identifier is taken";

  // And the other way round: the person cannot join a book that has the group.
  Holder<ABAddressBookRef> other = OpenBook(Path("other.sqlite"));
  ASSERT_TRUE(ABAddRecord(other.get(), group.get()));
  // Taken out of its first book, the person is free to join another, which leaves the identifier
  // as the reason for the refusal below. The array of people still keeps the object alive.
  ASSERT_TRUE(ABRemoveRecord(book.get(), crossed));
  EXPECT_FALSE(ABAddRecord(other.get(), crossed));
  EXPECT_EQ(Found(other.get(), text), group.get());
}

TEST_F(RecordIdentityTest, RecordsOutliveTheBookTheyWereReadInto) {
  {
    Holder<ABAddressBookRef> book = OpenBook();
    for (int i = 0; i < 50; ++i) NewPerson("P" + std::to_string(i), "Lee", book.get());
    ASSERT_TRUE(ABSave(book.get()));
  }
  Holder<CFArrayRef> people;
  Holder<ABPersonRef> removed;
  {
    Holder<ABAddressBookRef> book = OpenBook();
    people.reset(ABCopyArrayOfAllPeople(book.get()));
    // The array's reference is not the test's own, so it is retained before the holder takes it.
    removed.reset(AsPerson(CFRetain(CFArrayGetValueAtIndex(people.get(), 7))));
    ASSERT_TRUE(ABRemoveRecord(book.get(), removed.get()));
    // This change is never saved: after the book closes it exists in the record alone, and it must
    // still be there.
    ABRecordSetValue(CFArrayGetValueAtIndex(people.get(), 3), kABLastNameProperty,
                     Text("Changed").get());
  }
  // The array was copied before the removal, so it still counts 50, with the removed record at 7.
  ASSERT_EQ(CFArrayGetCount(people.get()), 50);
  for (CFIndex i = 0; i < 50; ++i) {
    ABRecordRef person = CFArrayGetValueAtIndex(people.get(), i);
    EXPECT_EQ(ValueText(person, kABFirstNameProperty), "P" + std::to_string(i));
    EXPECT_EQ(ValueText(person, kABLastNameProperty), i == 3 ? "Changed" : "Lee");
  }
  EXPECT_EQ(ValueText(removed.get(), kABFirstNameProperty), "P7");
  // They may join another book, and are saved whole there.
  Holder<ABAddressBookRef> other = OpenBook(Path("other.sqlite"));
  ASSERT_TRUE(ABAddRecord(other.get(), removed.get()));
  ASSERT_TRUE(ABSave(other.get()));
  Holder<ABAddressBookRef> reread = OpenBook(Path("other.sqlite"));
  Holder<CFArrayRef> reread_people(ABCopyArrayOfAllPeople(reread.get()));
  ASSERT_EQ(CFArrayGetCount(reread_people.get()), 1);
  // The test never touched this last name after reading the record from the first file, so finding
  // it here shows that unchanged values are written to the second file too.
  EXPECT_EQ(ValueText(CFArrayGetValueAtIndex(reread_people.get(), 0), kABLastNameProperty), "Lee");
}

// A record with unsaved changes when its book closes is of no book: another book it joins
// saves it, as it saves any record added to it.
TEST_F(RecordIdentityTest, ARecordPendingWhenItsBookClosesIsSavedByTheNext) {
  // The two records are pending in different ways: Ann is added to the book but never written,
  // while Bob is in the file already and has a changed note.
  Holder<ABPersonRef> added = NewPerson("Ann", "Lee");
  Holder<ABPersonRef> changed;
  {
    Holder<ABAddressBookRef> book = OpenBook();
    NewPerson("Bob", "Ray", book.get());
    ASSERT_TRUE(ABSave(book.get()));
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
    changed.reset(AsPerson(CFRetain(CFArrayGetValueAtIndex(people.get(), 0))));
    ASSERT_TRUE(ABRecordSetValue(changed.get(), kABNoteProperty, Text("unsaved").get()));
    ASSERT_TRUE(ABAddRecord(book.get(), added.get()));
    ASSERT_TRUE(ABHasUnsavedChanges(book.get()));
  }
  Holder<ABAddressBookRef> other = OpenBook(Path("other.sqlite"));
  for (ABPersonRef person : {added.get(), changed.get()}) {
    ASSERT_TRUE(ABAddRecord(other.get(), person));
  }
  // Were the records still marked as pending for the closed book, the new one might take them as
  // already noted and have nothing to save.
  EXPECT_TRUE(ABHasUnsavedChanges(other.get()));
  ASSERT_TRUE(ABSave(other.get()));
  Holder<ABAddressBookRef> reread = OpenBook(Path("other.sqlite"));
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(reread.get()));
  EXPECT_EQ(FirstNames(people.get()), (std::vector<std::string>{"Ann", "Bob"}));
  // Bob keeps his identifier from one book to the next, so the one read from the old object finds
  // him in the new file.
  ABRecordRef bob = Found(reread.get(), UidOf(changed.get()));
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(ValueText(bob, kABNoteProperty), "unsaved");
}

}  // namespace
}  // namespace store_test
