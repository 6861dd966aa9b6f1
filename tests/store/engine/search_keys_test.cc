// The search keys kept in the book's file: a new book on the file answers from them what the
// book in memory answers, after this build's saves, after saves of a build that knows
// nothing of them, and on a book made before them.
#include <sqlite3.h>

#include "store/cf/cf_types.h"
#include "store/engine/book.h"
#include "store/engine/codec.h"
#include "store/engine/search.h"
#include "tests/store/engine/book_testutil.h"

namespace store_test {
namespace {

using Strings = std::vector<std::string>;

ABGroupRef AsGroup(ABRecordRef record) {
  return static_cast<ABGroupRef>(const_cast<void*>(record));
}

struct Element {
  CFStringRef property;
  CFStringRef label;
  CFStringRef key;
  std::string value;
  ABSearchComparison comparison;
};

class SearchKeysTest : public BookTest {
 protected:
  // Runs `sql` on the book's file with a connection of its own, as another program would.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(BookPath().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }
  int64_t SqlInt(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(BookPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    int64_t value = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
  }

  static std::string UidOf(ABRecordRef record) {
    Holder<CFStringRef> id(ABRecordCopyUniqueId(record));
    return TextOf(id.get());
  }

  // The persons of the fixture, saved: names of several scripts, labelled e-mails, addresses.
  void MakeBook() {
    Holder<ABAddressBookRef> book = OpenBook();
    const char* const lasts[] = {"Zoë",      "ZOË",    "Straße", "STRASSE",  "Ζωή",
                                 "Дмитриев", "Łukasz", "",       "Smithson", "smith"};
    int n = 0;
    for (const char* last : lasts) {
      Holder<ABPersonRef> person = NewPerson("p" + std::to_string(++n), last, book.get());
      ABRecordSetValue(person.get(), kABEmailProperty,
                       MultiString({{n % 2 ? kABEmailHomeLabel : kABEmailWorkLabel,
                                     std::string(last) + "@home.example"},
                                    {nullptr, "nolabel@example"}})
                           .get());
      std::vector<Str> fields;
      Holder<ABMutableMultiValueRef> addresses(ABMultiValueCreateMutable());
      ABMultiValueAdd(addresses.get(), Address("Rue " + std::to_string(n), "Genève", &fields).get(),
                      n % 3 ? kABAddressWorkLabel : kABAddressHomeLabel, nullptr);
      ABRecordSetValue(person.get(), kABAddressProperty, addresses.get());
      if (n % 4 == 0) ABRecordSetValue(person.get(), kABOrganizationProperty, Text("ACME").get());
    }
    NewPerson("z1", std::string("ab\0cd", 5), book.get());
    NewGroup("Zoë's friends", book.get());
    ASSERT_TRUE(ABSave(book.get()));
  }

  // The identifiers that the book's search finds for the element, in its order.
  static Strings InMemory(ABAddressBookRef book, const Element& e, ABSearchComparison c) {
    Holder<ABSearchElementRef> element(
        ABPersonCreateSearchElement(e.property, e.label, e.key, Text(e.value).get(), c));
    Holder<CFArrayRef> found(ABCopyArrayOfMatchingRecords(book, element.get()));
    Strings uids;
    for (CFIndex i = 0; i < CFArrayGetCount(found.get()); ++i) {
      uids.push_back(UidOf(CFArrayGetValueAtIndex(found.get(), i)));
    }
    return uids;
  }

  // What the file's keys answer for the element (nullopt: they cannot answer).
  static std::optional<Strings> InFile(ABAddressBookRef book, const Element& e) {
    Holder<ABSearchElementRef> element(
        ABPersonCreateSearchElement(e.property, e.label, e.key, Text(e.value).get(), e.comparison));
    Strings uids;
    if (!store::BookOf(book)->MatchesInFile(*store::As<ABSearchElementObject>(element.get()),
                                            &uids)) {
      return std::nullopt;
    }
    return uids;
  }

  // Each element that the keys answer gives, from a new book on the file, what a book that
  // read the whole file gives for it (the positive comparison of a negated one).
  void ExpectFileAgrees(const std::string& when) {
    static const Element kElements[] = {
        {kABLastNameProperty, nullptr, nullptr, "zoë", kABEqualCaseInsensitive},
        {kABLastNameProperty, nullptr, nullptr, "strasse", kABEqualCaseInsensitive},
        {kABLastNameProperty, nullptr, nullptr, "ΖΩΉ", kABEqualCaseInsensitive},
        {kABLastNameProperty, nullptr, nullptr, "SMITH", kABPrefixMatchCaseInsensitive},
        {kABLastNameProperty, nullptr, nullptr, "дмитр", kABPrefixMatchCaseInsensitive},
        {kABLastNameProperty, nullptr, nullptr, "ab", kABPrefixMatchCaseInsensitive},
        {kABLastNameProperty, nullptr, nullptr, "ss", kABContainsSubStringCaseInsensitive},
        {kABLastNameProperty, nullptr, nullptr, "Ë", kABContainsSubStringCaseInsensitive},
        {kABLastNameProperty, nullptr, nullptr, "ithso", kABContainsSubStringCaseInsensitive},
        {kABLastNameProperty, nullptr, nullptr, "cd", kABContainsSubStringCaseInsensitive},
        {kABLastNameProperty, nullptr, nullptr, "zoë", kABNotEqualCaseInsensitive},
        {kABLastNameProperty, nullptr, nullptr, "nobody", kABEqualCaseInsensitive},
        {kABFirstNameProperty, nullptr, nullptr, "P1", kABPrefixMatchCaseInsensitive},
        {kABOrganizationProperty, nullptr, nullptr, "acme", kABPrefixMatchCaseInsensitive},
        // A label does not narrow a search of a property of one value.
        {kABLastNameProperty, kABEmailHomeLabel, nullptr, "zoë", kABEqualCaseInsensitive},
    };
    Holder<ABAddressBookRef> fresh = OpenBook();
    for (const Element& e : kElements) {
      std::optional<Strings> file = InFile(fresh.get(), e);
      ASSERT_TRUE(file.has_value()) << when << ": " << e.value;
      ABSearchComparison positive =
          e.comparison == kABNotEqualCaseInsensitive ? kABEqualCaseInsensitive : e.comparison;
      EXPECT_EQ(*file, InMemory(fresh.get(), e, positive))
          << when << ": " << e.value << " comparison " << e.comparison;
    }
    // What the keys do not hold is not answered from them.
    const Element unanswered[] = {
        {kABLastNameProperty, nullptr, nullptr, "zoë", kABEqual},
        {kABLastNameProperty, nullptr, nullptr, "", kABContainsSubStringCaseInsensitive},
        {kABLastNameProperty, nullptr, nullptr, "a", kABSuffixMatchCaseInsensitive},
        {kABUIDProperty, nullptr, nullptr, "x", kABPrefixMatchCaseInsensitive},
        {kABEmailProperty, kABEmailHomeLabel, nullptr, "zoë@", kABPrefixMatchCaseInsensitive},
        {kABAddressProperty, nullptr, kABAddressCityKey, "genève", kABEqualCaseInsensitive},
        {kABLastNameProperty, nullptr, kABAddressCityKey, "zoë", kABEqualCaseInsensitive},
    };
    for (const Element& e : unanswered) {
      EXPECT_FALSE(InFile(fresh.get(), e).has_value()) << when << ": " << e.comparison;
    }
  }
};

TEST_F(SearchKeysTest, TheFileAnswersAsTheBookAfterItsSaves) {
  MakeBook();
  ExpectFileAgrees("made");
  {
    Holder<ABAddressBookRef> book = OpenBook();
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
    ABRecordSetValue(CFArrayGetValueAtIndex(people.get(), 0), kABLastNameProperty,
                     Text("Smithers").get());
    ABRecordRemoveValue(CFArrayGetValueAtIndex(people.get(), 8), kABLastNameProperty);
    ABRemoveRecord(book.get(), CFArrayGetValueAtIndex(people.get(), 2));
    NewPerson("p99", "ZOË", book.get());
    ASSERT_TRUE(ABSave(book.get()));
  }
  ExpectFileAgrees("after a save");
}

TEST_F(SearchKeysTest, WritesOfABuildWithoutKeysAreCaughtUpOnOpening) {
  MakeBook();
  const int64_t seq = SqlInt("SELECT value FROM meta WHERE key = 'seq'");
  ASSERT_EQ(SqlInt("SELECT value FROM meta WHERE key = 'keys_seq'"), seq);
  // One save of another build, as its store writes one: a row's properties changed, two
  // records deleted (tombstone, memberships, image), the last one and one before it, and a
  // record added (taking the last one's id, which the keys still name), every row stamped,
  // then the counter.
  const std::string next = std::to_string(seq + 1);
  const std::string added = "00000000-0000-4000-8000-0000000000AB:ABPerson";
  Sql("BEGIN IMMEDIATE;"
      "UPDATE records SET props = (SELECT props FROM records WHERE id = 2), seq = " +
      next +
      " WHERE id = 1;"
      "INSERT OR REPLACE INTO tombstones(uid, seq) SELECT uid, " +
      next +
      " FROM records WHERE id = (SELECT max(id) FROM records);"
      "DELETE FROM memberships WHERE member_uid IN (SELECT uid FROM records WHERE id = "
      "(SELECT max(id) FROM records));"
      "DELETE FROM images WHERE uid IN (SELECT uid FROM records WHERE id = "
      "(SELECT max(id) FROM records));"
      "DELETE FROM records WHERE id = (SELECT max(id) FROM records);"
      "INSERT OR REPLACE INTO tombstones(uid, seq) SELECT uid, " +
      next +
      " FROM records WHERE id = 3;"
      "DELETE FROM records WHERE id = 3;"
      "INSERT INTO records(uid, kind, created, modified, props, seq) SELECT '" +
      added + "', kind, created, modified, props, " + next +
      " FROM records WHERE id = 4;"
      "UPDATE meta SET value = " +
      next +
      " WHERE key = 'seq';"
      "COMMIT");
  {
    // A book that may not write the file cannot bring the keys up: it does not answer.
    store::Status why;
    Holder<ABAddressBookRef> reader(ABAddressBookObject::OpenForReading(BookPath(), &why));
    ASSERT_TRUE(why.ok()) << why.message();
    Element e{kABLastNameProperty, nullptr, nullptr, "zoë", kABEqualCaseInsensitive};
    EXPECT_FALSE(InFile(reader.get(), e).has_value());
  }
  ExpectFileAgrees("after another build's save");
  EXPECT_EQ(SqlInt("SELECT value FROM meta WHERE key = 'keys_seq'"), seq + 1);
  EXPECT_EQ(SqlInt("SELECT count(*) FROM folded_keys WHERE record_id NOT IN "
                   "(SELECT id FROM records)"),
            0);
}

// A file whose keys are behind while another program holds its write lock: the book does
// not wait to catch them up, and searches as it did before the keys.
TEST_F(SearchKeysTest, KeysBehindABusyFileAreLeftAndTheBookSearchesInMemory) {
  MakeBook();
  Sql("UPDATE records SET seq = seq + 1 WHERE id = 1; UPDATE meta SET value = value + 1 WHERE "
      "key = 'seq'");
  const int64_t keys_seq = SqlInt("SELECT value FROM meta WHERE key = 'keys_seq'");
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(BookPath().c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    Holder<ABAddressBookRef> book = OpenBook();
    Element e{kABLastNameProperty, nullptr, nullptr, "zoë", kABEqualCaseInsensitive};
    EXPECT_FALSE(InFile(book.get(), e).has_value());
    Holder<ABSearchElementRef> element(ABPersonCreateSearchElement(
        e.property, nullptr, nullptr, Text(e.value).get(), e.comparison));
    Holder<CFArrayRef> found(ABCopyArrayOfMatchingRecords(book.get(), element.get()));
    EXPECT_EQ(FirstNames(found.get()), (Strings{"p1", "p2"}));
  }
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
  EXPECT_EQ(SqlInt("SELECT value FROM meta WHERE key = 'keys_seq'"), keys_seq);
  ExpectFileAgrees("once the lock is gone");
}

// A book that could not catch the keys up writes none in any of its saves, the second as
// the first (whose counter it knows): a later opening catches them all up.
TEST_F(SearchKeysTest, SavesOfABookWhoseKeysAreBehindLeaveThemToALaterOpening) {
  MakeBook();
  // Another build gave the first person the second one's properties (and first name).
  Sql("UPDATE records SET props = (SELECT props FROM records WHERE id = 2), seq = "
      "(SELECT value FROM meta WHERE key = 'seq') + 1 WHERE id = 1; "
      "UPDATE meta SET value = value + 1 WHERE key = 'seq'");
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(BookPath().c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Holder<ABAddressBookRef> book = OpenBook();
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
  for (const char* note : {"one", "two"}) {
    ABRecordSetValue(CFArrayGetValueAtIndex(people.get(), 4), kABNoteProperty, Text(note).get());
    ASSERT_TRUE(ABSave(book.get()));
  }
  EXPECT_LT(SqlInt("SELECT value FROM meta WHERE key = 'keys_seq'"),
            SqlInt("SELECT value FROM meta WHERE key = 'seq'"));
  ExpectFileAgrees("after the saves of a book whose keys were behind");
}

TEST_F(SearchKeysTest, ABookMadeBeforeTheKeysGetsThemOnItsFirstWritableOpening) {
  MakeBook();
  Sql("DROP TABLE folded_keys; DELETE FROM meta WHERE key = 'keys_seq'");
  {
    store::Status why;
    Holder<ABAddressBookRef> reader(ABAddressBookObject::OpenForReading(BookPath(), &why));
    ASSERT_TRUE(why.ok()) << why.message();
    Element e{kABLastNameProperty, nullptr, nullptr, "zoë", kABEqualCaseInsensitive};
    EXPECT_FALSE(InFile(reader.get(), e).has_value());
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(reader.get()));
    EXPECT_EQ(CFArrayGetCount(people.get()), 11);
  }
  ExpectFileAgrees("a book made before the keys");
}

// A save that adds more records than the file holds writes their keys with the index of
// values made after them: the index is there once it commits, and answers as before.
TEST_F(SearchKeysTest, ASaveAddingManyRecordsLeavesTheIndexWhole) {
  MakeBook();
  {
    Holder<ABAddressBookRef> book = OpenBook();
    const char* const lasts[] = {"Zoë", "Smithy", "STRASSE", "Дмитрий", "Abcd"};
    for (int i = 0; i < 6000; ++i) {
      NewPerson("b" + std::to_string(i), std::string(lasts[i % 5]) + std::to_string(i % 7),
                book.get());
    }
    ASSERT_TRUE(ABSave(book.get()));
  }
  EXPECT_EQ(SqlInt("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                   "name = 'folded_keys_value'"),
            1);
  // Every key in the index, and only those.
  EXPECT_EQ(SqlInt("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
  EXPECT_GE(SqlInt("SELECT count(*) FROM folded_keys"), 12000);
  ExpectFileAgrees("after a save of many new records");
}

// Another program may leave a value of another type under a string property: the keys do
// not answer for that property then, and the book compares its records as it always did.
TEST_F(SearchKeysTest, AStringPropertyHoldingAnotherTypeIsNotAnsweredFromTheKeys) {
  MakeBook();
  std::optional<store::ResolvedProperty> last =
      store::ResolveProperty(kABLastNameProperty, store::RecordKind::kPerson);
  std::optional<store::ResolvedProperty> email =
      store::ResolveProperty(kABEmailProperty, store::RecordKind::kPerson);
  ASSERT_TRUE(last && email);
  std::string props;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(BookPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* select = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT props FROM records WHERE id = 1", -1, &select, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
    props.assign(static_cast<const char*>(sqlite3_column_blob(select, 0)),
                 static_cast<size_t>(sqlite3_column_bytes(select, 0)));
    sqlite3_finalize(select);
    // The e-mails' multi-value as the last name.
    std::string_view emails;
    ASSERT_TRUE(store::FindField(props, email->key, &emails));
    std::string multi(emails);
    const std::string_view value(multi);
    store::SetField(&props, last->key, &value);
    sqlite3_stmt* update = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE records SET props = ?1, seq = seq + 1000 WHERE id = 1",
                                 -1, &update, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(update, 1, props.data(), static_cast<int>(props.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(update), SQLITE_DONE);
    sqlite3_finalize(update);
    sqlite3_close(db);
  }
  Sql("UPDATE meta SET value = (SELECT max(seq) FROM records) WHERE key = 'seq'");
  Holder<ABAddressBookRef> fresh = OpenBook();
  Element e{kABLastNameProperty, nullptr, nullptr, "zoë@home.example", kABEqualCaseInsensitive};
  EXPECT_FALSE(InFile(fresh.get(), e).has_value());
  // The other properties still are.
  Element first{kABFirstNameProperty, nullptr, nullptr, "p1", kABEqualCaseInsensitive};
  EXPECT_EQ(InFile(fresh.get(), first), InMemory(fresh.get(), first, first.comparison));
}

// A new book's first search reads from the file only the records it finds; the book read
// whole afterwards holds those very objects, in their places, with their groups, image and
// own person, as a book read whole first would.
TEST_F(SearchKeysTest, ANewBooksFirstSearchHandsOutTheRecordsTheWholeBookHolds) {
  MakeBook();
  {
    Holder<ABAddressBookRef> book = OpenBook();
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
    Holder<CFArrayRef> groups(ABCopyArrayOfAllGroups(book.get()));
    ABRecordRef p2 = CFArrayGetValueAtIndex(people.get(), 1);
    ASSERT_TRUE(ABGroupAddMember(AsGroup(CFArrayGetValueAtIndex(groups.get(), 0)), AsPerson(p2)));
    const UInt8 bytes[] = {1, 2, 3};
    Holder<CFDataRef> image(CFDataCreate(nullptr, bytes, 3));
    ASSERT_TRUE(ABPersonSetImageData(AsPerson(p2), image.get()));
    ABSetMe(book.get(), AsPerson(p2));
    ASSERT_TRUE(ABSave(book.get()));
  }
  Strings order;
  {
    Holder<ABAddressBookRef> whole = OpenBook();
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(whole.get()));
    order = FirstNames(people.get());
  }
  Holder<ABAddressBookRef> book = OpenBook();
  Holder<ABSearchElementRef> element(ABPersonCreateSearchElement(
      kABLastNameProperty, nullptr, nullptr, Text("zoë").get(), kABEqualCaseInsensitive));
  Holder<CFArrayRef> found(ABCopyArrayOfMatchingRecords(book.get(), element.get()));
  ASSERT_EQ(FirstNames(found.get()), (Strings{"p1", "p2"}));
  ABRecordRef p2 = CFArrayGetValueAtIndex(found.get(), 1);
  EXPECT_EQ(ValueText(p2, kABLastNameProperty), "ZOË");
  Holder<CFDataRef> image(ABPersonCopyImageData(AsPerson(p2)));
  ASSERT_NE(image.get(), nullptr);
  EXPECT_EQ(CFDataGetLength(image.get()), 3);
  // Its groups are the whole book's.
  Holder<CFArrayRef> parents(ABGroupCopyParentGroups(AsGroup(p2)));
  ASSERT_EQ(CFArrayGetCount(parents.get()), 1);
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
  EXPECT_EQ(FirstNames(people.get()), order);
  EXPECT_EQ(CFArrayGetValueAtIndex(people.get(), 0), CFArrayGetValueAtIndex(found.get(), 0));
  EXPECT_EQ(CFArrayGetValueAtIndex(people.get(), 1), p2);
  EXPECT_EQ(ABGetMe(book.get()), p2);
  Holder<ABRecordRef> by_uid(ABCopyRecordForUniqueId(book.get(), Text(UidOf(p2)).get()));
  EXPECT_EQ(by_uid.get(), p2);
  Holder<CFArrayRef> members(ABGroupCopyArrayOfAllMembers(AsGroup(
      CFArrayGetValueAtIndex(Holder<CFArrayRef>(ABCopyArrayOfAllGroups(book.get())).get(), 0))));
  ASSERT_EQ(CFArrayGetCount(members.get()), 1);
  EXPECT_EQ(CFArrayGetValueAtIndex(members.get(), 0), p2);
}

// Records a first search handed out, then changed here while another process saved: the
// book read whole then takes the other process's saves in, with this process's change on
// top, as it does for a book read whole from the start.
TEST_F(SearchKeysTest, ChangesToRecordsAFirstSearchReadMergeWithOthersSaves) {
  MakeBook();
  Holder<ABAddressBookRef> book = OpenBook();
  Holder<ABSearchElementRef> element(ABPersonCreateSearchElement(
      kABLastNameProperty, nullptr, nullptr, Text("ZOË").get(), kABEqualCaseInsensitive));
  Holder<CFArrayRef> found(ABCopyArrayOfMatchingRecords(book.get(), element.get()));
  ASSERT_EQ(FirstNames(found.get()), (Strings{"p1", "p2"}));
  ABRecordRef p1 = CFArrayGetValueAtIndex(found.get(), 0);
  ABRecordRef p2 = CFArrayGetValueAtIndex(found.get(), 1);
  const std::string p2_uid = UidOf(p2);
  {
    // Another program: p1's first name changed, p2 deleted, p3's job title set.
    Holder<ABAddressBookRef> other = OpenBook();
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(other.get()));
    ASSERT_TRUE(ABRecordSetValue(CFArrayGetValueAtIndex(people.get(), 0), kABFirstNameProperty,
                                 Text("P1b").get()));
    ASSERT_TRUE(ABRemoveRecord(other.get(), CFArrayGetValueAtIndex(people.get(), 1)));
    ASSERT_TRUE(ABSave(other.get()));
  }
  // Changed here: p1's last name (merged with the other save), p2's note (deleted there:
  // this save brings it back whole).
  ASSERT_TRUE(ABRecordSetValue(p1, kABLastNameProperty, Text("Changed").get()));
  ASSERT_TRUE(ABRecordSetValue(p2, kABNoteProperty, Text("kept").get()));
  // Until the book reads the other save in (its next listing or save), p1 is as it read it.
  EXPECT_EQ(ValueText(p1, kABFirstNameProperty), "p1");
  ASSERT_TRUE(ABSave(book.get()));
  EXPECT_EQ(ValueText(p1, kABFirstNameProperty), "P1b");
  EXPECT_EQ(ValueText(p1, kABLastNameProperty), "Changed");

  Holder<ABAddressBookRef> reread = OpenBook(Path("book.sqlite"));
  Holder<CFArrayRef> all(ABCopyArrayOfAllPeople(reread.get()));
  Holder<ABRecordRef> p1_again(ABCopyRecordForUniqueId(reread.get(), Text(UidOf(p1)).get()));
  ASSERT_NE(p1_again.get(), nullptr);
  EXPECT_EQ(ValueText(p1_again.get(), kABFirstNameProperty), "P1b");
  EXPECT_EQ(ValueText(p1_again.get(), kABLastNameProperty), "Changed");
  Holder<ABRecordRef> p2_again(ABCopyRecordForUniqueId(reread.get(), Text(p2_uid).get()));
  ASSERT_NE(p2_again.get(), nullptr);
  EXPECT_EQ(ValueText(p2_again.get(), kABNoteProperty), "kept");
  EXPECT_EQ(ValueText(p2_again.get(), kABLastNameProperty), "ZOË");

  // A record a first search read, deleted by another program before anything else was
  // asked: it leaves the book.
  Holder<ABAddressBookRef> late = OpenBook();
  Holder<CFArrayRef> smiths(ABCopyArrayOfMatchingRecords(
      late.get(), Holder<ABSearchElementRef>(
                      ABPersonCreateSearchElement(kABLastNameProperty, nullptr, nullptr,
                                                  Text("smith").get(), kABEqualCaseInsensitive))
                      .get()));
  ASSERT_EQ(CFArrayGetCount(smiths.get()), 1);
  ABRecordRef smith = CFArrayGetValueAtIndex(smiths.get(), 0);
  {
    Holder<ABAddressBookRef> other = OpenBook();
    Holder<ABRecordRef> there(ABCopyRecordForUniqueId(other.get(), Text(UidOf(smith)).get()));
    ASSERT_TRUE(ABRemoveRecord(other.get(), there.get()));
    ASSERT_TRUE(ABSave(other.get()));
  }
  Holder<ABRecordRef> gone(ABCopyRecordForUniqueId(late.get(), Text(UidOf(smith)).get()));
  EXPECT_EQ(gone.get(), nullptr);
  EXPECT_EQ(ValueText(smith, kABLastNameProperty), "smith");
  EXPECT_FALSE(ABHasUnsavedChanges(late.get()));
}

// A catch-up that fails after it made the tables (a full disk, here a trigger refusing the
// keys' counter) takes them back with its transaction: this process's later saves, a
// deletion among them, do not write to tables the file does not have, and the next opening
// catches the keys up.
TEST_F(SearchKeysTest, AFailedCatchUpLeavesLaterSavesWorking) {
  MakeBook();
  Sql("DROP TABLE folded_keys; DELETE FROM meta WHERE key = 'keys_seq';"
      "CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.key = 'keys_seq' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  Holder<ABAddressBookRef> book = OpenBook();
  ASSERT_EQ(SqlInt("SELECT count(*) FROM sqlite_master WHERE name = 'folded_keys'"), 0);
  Sql("DROP TRIGGER refuse");
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
  ASSERT_TRUE(ABRemoveRecord(book.get(), CFArrayGetValueAtIndex(people.get(), 2)));
  ABRecordSetValue(CFArrayGetValueAtIndex(people.get(), 0), kABLastNameProperty,
                   Text("Smithy").get());
  EXPECT_TRUE(ABSave(book.get())) << store::BookOf(book.get())->last_save_status().message();
  EXPECT_EQ(SqlInt("SELECT count(*) FROM records"), 11);
  ExpectFileAgrees("after a failed catch-up and a save");
}

// The catch-up looks for keys of deleted records only when a deletion was stamped after
// the keys' counter: an older build's change of one row does not make it go through every
// key of the file (a key row naming no record, planted here, shows it was not visited),
// while its deletion does.
TEST_F(SearchKeysTest, OnlyADeletionMakesTheCatchUpLookForKeysOfDeletedRecords) {
  MakeBook();
  const std::string orphan =
      "INSERT INTO folded_keys(record_id, property, kind, folded) VALUES(9999, x'01', 0, 'zz')";
  const std::string orphans = "SELECT count(*) FROM folded_keys WHERE record_id = 9999";
  struct Case {
    const char* what;
    std::string older_save;
    int64_t orphans_left;
  };
  const Case cases[] = {
      {"a row changed", "UPDATE records SET seq = SEQ WHERE id = 1;", 1},
      {"a record deleted",
       "INSERT OR REPLACE INTO tombstones(uid, seq) SELECT uid, SEQ FROM records WHERE id = 2;"
       "DELETE FROM records WHERE id = 2;",
       0},
  };
  for (const Case& c : cases) {
    Sql(orphan);
    const std::string next = std::to_string(SqlInt("SELECT value FROM meta WHERE key = 'seq'") + 1);
    std::string save = c.older_save;
    for (size_t at; (at = save.find("SEQ")) != std::string::npos;) save.replace(at, 3, next);
    Sql("BEGIN IMMEDIATE;" + save + "UPDATE meta SET value = " + next +
        " WHERE key = 'seq'; COMMIT");
    ExpectFileAgrees(c.what);
    EXPECT_EQ(SqlInt("SELECT value FROM meta WHERE key = 'keys_seq'"), std::stoll(next)) << c.what;
    EXPECT_EQ(SqlInt(orphans), c.orphans_left) << c.what;
    Sql("DELETE FROM folded_keys WHERE record_id = 9999");
  }
}

// Records a first search handed out, one removed and added again by another process before
// the book is read whole, one deleted there: the first keeps its place and the second
// leaves, as in a book that was read whole at the time of the search.
TEST_F(SearchKeysTest, AFirstSearchsRecordRemovedAndAddedAgainElsewhereKeepsItsPlace) {
  MakeBook();
  Holder<ABAddressBookRef> whole = OpenBook();
  Holder<CFArrayRef> before(ABCopyArrayOfAllPeople(whole.get()));
  Holder<ABAddressBookRef> book = OpenBook();
  Holder<ABSearchElementRef> element(ABPersonCreateSearchElement(
      kABFirstNameProperty, nullptr, nullptr, Text("p").get(), kABPrefixMatchCaseInsensitive));
  Holder<CFArrayRef> found(ABCopyArrayOfMatchingRecords(book.get(), element.get()));
  ASSERT_EQ(CFArrayGetCount(found.get()), 10);
  {
    Holder<ABAddressBookRef> other = OpenBook();
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(other.get()));
    Holder<ABRecordRef> first(CFArrayGetValueAtIndex(people.get(), 0));
    CFRetain(first.get());
    ASSERT_TRUE(ABRemoveRecord(other.get(), first.get()));
    ASSERT_TRUE(ABAddRecord(other.get(), first.get()));
    ASSERT_TRUE(ABRemoveRecord(other.get(), CFArrayGetValueAtIndex(people.get(), 3)));
    ASSERT_TRUE(ABSave(other.get()));
  }
  Holder<CFArrayRef> read_whole(ABCopyArrayOfAllPeople(whole.get()));
  ASSERT_EQ(FirstNames(read_whole.get()),
            (Strings{"p1", "p2", "p3", "p5", "p6", "p7", "p8", "p9", "p10", "z1"}));
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
  EXPECT_EQ(FirstNames(people.get()), FirstNames(read_whole.get()));
  EXPECT_EQ(CFArrayGetValueAtIndex(people.get(), 0), CFArrayGetValueAtIndex(found.get(), 0));
  EXPECT_EQ(CFArrayGetValueAtIndex(people.get(), 3), CFArrayGetValueAtIndex(found.get(), 4));
}

// An older build deleted a record and added its identifier again (a new id) before the keys
// were caught up: the keys of the old id stay. When this build later gives that id to a new
// record (every record after it removed), the new record must not answer for the old keys.
TEST_F(SearchKeysTest, KeysLeftAtAnIdGoWhenANewRecordTakesIt) {
  MakeBook();
  const std::string next = std::to_string(SqlInt("SELECT value FROM meta WHERE key = 'seq'") + 1);
  // The older build's save: row 3 deleted and its identifier added again.
  Sql("BEGIN IMMEDIATE;"
      "CREATE TEMP TABLE again AS SELECT * FROM records WHERE id = 3;"
      "INSERT OR REPLACE INTO tombstones(uid, seq) SELECT uid, " +
      next +
      " FROM again;"
      "DELETE FROM records WHERE id = 3;"
      "INSERT INTO records(uid, kind, created, modified, props, seq) SELECT uid, kind, created, "
      "modified, props, " +
      next +
      " FROM again;"
      "DELETE FROM tombstones WHERE uid IN (SELECT uid FROM again);"
      "UPDATE meta SET value = " +
      next +
      " WHERE key = 'seq';"
      "COMMIT");
  std::vector<std::string> after_two;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(BookPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT uid FROM records WHERE id > 2", -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) {
      after_two.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  {
    Holder<ABAddressBookRef> book = OpenBook();  // catches the keys up
    for (const std::string& uid : after_two) {
      ABRecordRef record = ABCopyRecordForUniqueId(book.get(), Text(uid).get());
      ASSERT_NE(record, nullptr) << uid;
      ABRemoveRecord(book.get(), record);
      CFRelease(record);
    }
    ASSERT_TRUE(ABSave(book.get()));
    Holder<ABPersonRef> taker = NewPerson("q", "Q", book.get());
    ABRecordRemoveValue(taker.get(), kABLastNameProperty);
    ASSERT_TRUE(ABSave(book.get()));
  }
  ASSERT_EQ(SqlInt("SELECT max(id) FROM records"), 3);  // the id of the keys left
  ExpectFileAgrees("a new record at an id that stale keys named");
}

// A save after this connection's own trusts the keys' counter only when no other connection
// committed since: an older build's save between the two leaves the keys behind, to be caught
// up, never marked current.
TEST_F(SearchKeysTest, AnOlderBuildsSaveBetweenTwoSavesOfOneConnectionLeavesTheKeysBehind) {
  MakeBook();
  Holder<ABAddressBookRef> book = OpenBook();
  NewPerson("a1", "Alpha", book.get());
  ASSERT_TRUE(ABSave(book.get()));
  const std::string next = std::to_string(SqlInt("SELECT value FROM meta WHERE key = 'seq'") + 1);
  Sql("BEGIN IMMEDIATE; UPDATE records SET props = (SELECT props FROM records WHERE id = 2), "
      "seq = " +
      next + " WHERE id = 1; UPDATE meta SET value = " + next + " WHERE key = 'seq'; COMMIT");
  NewPerson("a2", "Beta", book.get());
  ASSERT_TRUE(ABSave(book.get()));
  EXPECT_LT(SqlInt("SELECT value FROM meta WHERE key = 'keys_seq'"),
            SqlInt("SELECT value FROM meta WHERE key = 'seq'"));
  book.reset();
  ExpectFileAgrees("an older build's save between two of ours");
}

}  // namespace
}  // namespace store_test
