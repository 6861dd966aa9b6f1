// The address book and person commands, through FourDPack.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "4DPlugin/frame/references.h"
#include "store/address_book.h"
#include "store/store_testing.h"
#include "tests/4DPlugin/plugin_testutil.h"

namespace abtest {
namespace {

// The helpers take two routes: UniqueIdOf, SetFlags and Flags go straight to the store through
// ResolveRecord, while FindByUniqueId and PersonAndCompany run plugin commands. A test can
// therefore write by one route and check by the other.
class AddressBookCommandsTest : public PluginTest {
 protected:
  // The Copy call hands over ownership, so the string is released here. A null identifier leaves
  // the buffer as initialised and gives an empty string.
  std::string UniqueIdOf(int32_t record) {
    CFStringRef uid = ABRecordCopyUniqueId(ResolveRecord(record));
    char buffer[256] = "";
    if (uid != nullptr) {
      CFStringGetCString(uid, buffer, sizeof buffer, kCFStringEncodingMacRoman);
      CFRelease(uid);
    }
    return buffer;
  }

  // Expects no alert whatever the identifier, so an unknown one must be refused silently. A
  // missing result becomes -1, which keeps it apart from the 0 that means not found.
  int32_t FindByUniqueId(const std::string& uid) {
    Variable book = Variable::Longint(Book());
    Variable id = Variable::String(uid);
    host::CallOutcome outcome = Run("KOV_AB_GetRecRefFromUID", {&book, &id});
    EXPECT_TRUE(outcome.alerts.empty());
    return outcome.result.value_or(-1);
  }

  // Puts in values directly, such as 5, to see how the commands treat them. A failed ASSERT leaves
  // only this helper; the calling test records the failure and runs on.
  void SetFlags(int32_t record, int value) {
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &value);
    ASSERT_TRUE(ABRecordSetValue(ResolveRecord(record), kABPersonFlags, number));
    CFRelease(number);
  }

  int Flags(int32_t record) {
    CFNumberRef number =
        static_cast<CFNumberRef>(ABRecordCopyValue(ResolveRecord(record), kABPersonFlags));
    // Stays -1 when the record has no flags value, so that case cannot pass for a stored 0.
    int value = -1;
    if (number != nullptr) {
      CFNumberGetValue(number, kCFNumberIntType, &value);
      CFRelease(number);
    }
    return value;
  }

  // The order is person, then company, with -1 for a command that set no result. Both answers are
  // needed because a record can be neither, which shows as (0, 0).
  std::pair<int32_t, int32_t> PersonAndCompany(int32_t record) {
    return {RunWithLongs("KOV_AB_IsAPerson", {record}).result.value_or(-1),
            RunWithLongs("KOV_AB_IsACompany", {record}).result.value_or(-1)};
  }
};

// Covers the default without flags, both set commands, and then a value that neither of them
// writes.
TEST_F(AddressBookCommandsTest, ShowAsFlagsAreWrittenAndComparedWhole) {
  int32_t p = NewPerson();
  EXPECT_EQ(PersonAndCompany(p), std::make_pair(1, 0)) << "a person without flags";

  EXPECT_TRUE(RunWithLongs("KOV_AB_SetViewAsCompany", {p}).alerts.empty());
  EXPECT_EQ(PersonAndCompany(p), std::make_pair(0, 1));
  RunWithLongs("KOV_AB_SetViewAsPerson", {p});
  EXPECT_EQ(PersonAndCompany(p), std::make_pair(1, 0));

  // 5 is binary 101, so its lowest bit is set, yet the record is no company: the value is compared
  // whole, not masked. Writing the person view afterwards must give 0, not 4.
  SetFlags(p, 5);
  EXPECT_EQ(PersonAndCompany(p), std::make_pair(0, 0)) << "flags other than 0 and 1 are neither";
  RunWithLongs("KOV_AB_SetViewAsPerson", {p});
  EXPECT_EQ(Flags(p), 0) << "writing replaces every bit";
}

TEST_F(AddressBookCommandsTest, SetViewOnAGroupIsRefusedWithTheAlert) {
  int32_t group = RunForResult("KOV_AB_CreateGroup");
  // A reference of 0 means no group was made, so the test is skipped instead of failing on a
  // missing feature.
  if (group == 0) GTEST_SKIP() << "groups are not built";
  host::CallOutcome outcome = RunWithLongs("KOV_AB_SetViewAsCompany", {group});
  ASSERT_EQ(outcome.alerts.size(), 1u);
  EXPECT_EQ(outcome.alerts[0], "Error: couldn't set value");
  EXPECT_FALSE(outcome.result.has_value());
}

// The same person is added twice and then removed twice; the first call of each pair must succeed
// and the second be refused. Success sets no result either, so the alert is what tells the two
// apart.
TEST_F(AddressBookCommandsTest, AddAndRemoveAlertOnlyWhenTheStoreRefuses) {
  int32_t book = Book();
  int32_t p = NewPerson();
  host::CallOutcome added = RunWithLongs("KOV_AB_AddPerson", {book, p});
  EXPECT_TRUE(added.alerts.empty());
  EXPECT_FALSE(added.result.has_value());

  host::CallOutcome again = RunWithLongs("KOV_AB_AddPerson", {book, p});
  ASSERT_EQ(again.alerts.size(), 1u);
  EXPECT_EQ(again.alerts[0], "Couldn't add person");

  host::CallOutcome removed = RunWithLongs("KOV_AB_RemoveRecord", {book, p});
  EXPECT_TRUE(removed.alerts.empty());
  EXPECT_FALSE(removed.result.has_value());

  host::CallOutcome twice = RunWithLongs("KOV_AB_RemoveRecord", {book, p});
  ASSERT_EQ(twice.alerts.size(), 1u);
  EXPECT_EQ(twice.alerts[0], "Couldn't remove this record.");
}

TEST_F(AddressBookCommandsTest, UnsavedChangesFollowAddAndSave) {
  int32_t book = Book();
  // The result is an optional compared with a plain number, so a command that set no result fails
  // here as well; it does not count as 0.
  EXPECT_EQ(RunWithLongs("KOV_AB_HasUnsavedChanges", {book}).result, 0);
  // The person is made before it is added so that the two steps can be checked separately.
  int32_t p = NewPerson();
  EXPECT_EQ(RunWithLongs("KOV_AB_HasUnsavedChanges", {book}).result, 0)
      << "a person in no book is no change of the book";
  RunWithLongs("KOV_AB_AddPerson", {book, p});
  EXPECT_EQ(RunWithLongs("KOV_AB_HasUnsavedChanges", {book}).result, 1);
  Save();
  EXPECT_EQ(RunWithLongs("KOV_AB_HasUnsavedChanges", {book}).result, 0);
}

TEST_F(AddressBookCommandsTest, UniqueIdFindsTheSameReferenceAndUnknownGivesZero) {
  int32_t p = AddedPerson("Grace", "Hopper");
  std::string uid = UniqueIdOf(p);
  EXPECT_NE(uid.find(":ABPerson"), std::string::npos) << uid;
  // Compares reference numbers, not just identifiers: looking up a record that already has a
  // reference must return that one, not a second.
  EXPECT_EQ(FindByUniqueId(uid), p) << "the same record gives the same reference";
  EXPECT_EQ(FindByUniqueId("no-such-id:ABPerson"), 0);
  EXPECT_EQ(FindByUniqueId(""), 0);
}

// Save stands between the two additions, so the first person reaches the file and the second
// exists only in the open book. Both identifiers are read before reopening, while their references
// still belong to that book.
TEST_F(AddressBookCommandsTest, SavedPersonIsFoundByItsIdentifierAfterReopening) {
  int32_t saved = AddedPerson("Saved", "Person");
  std::string savedId = UniqueIdOf(saved);
  Save();
  int32_t unsaved = AddedPerson("Unsaved", "Person");
  std::string unsavedId = UniqueIdOf(unsaved);

  ReopenBook();
  int32_t found = FindByUniqueId(savedId);
  // Stops here on 0, because the reference is resolved and read just below.
  ASSERT_NE(found, 0);
  EXPECT_NE(found, saved) << "a new book gives new record objects";
  CFStringRef last =
      static_cast<CFStringRef>(ABRecordCopyValue(ResolveRecord(found), kABLastNameProperty));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(CFStringCompare(last, CFSTR("Person"), 0), kCFCompareEqualTo);
  CFRelease(last);
  EXPECT_EQ(FindByUniqueId(unsavedId), 0) << "what was not saved is gone";
}

// Follows the own person from unset (0) through setting, saving and reopening to its removal.
TEST_F(AddressBookCommandsTest, TheOwnPersonIsSetReadAndSaved) {
  int32_t book = Book();
  EXPECT_EQ(RunWithLongs("KOV_AB_GetMe", {book}).result, 0);
  int32_t me = AddedPerson("My", "Self");
  host::CallOutcome set = RunWithLongs("KOV_AB_SetMe", {book, me});
  EXPECT_TRUE(set.alerts.empty());
  EXPECT_FALSE(set.result.has_value());
  EXPECT_EQ(RunWithLongs("KOV_AB_GetMe", {book}).result, me);
  std::string uid = UniqueIdOf(me);
  Save();

  ReopenBook();
  int32_t again = RunWithLongs("KOV_AB_GetMe", {Book()}).result.value_or(0);
  ASSERT_NE(again, 0);
  // Reopening gives new references, so the person is recognised by its identifier rather than by
  // comparing with me.
  EXPECT_EQ(UniqueIdOf(again), uid);

  // There is no Save after this: the own person must be cleared in the open book at once.
  RunWithLongs("KOV_AB_RemoveRecord", {Book(), again});
  EXPECT_EQ(RunWithLongs("KOV_AB_GetMe", {Book()}).result, 0)
      << "removing the own person clears it";
}

// Removal takes the person out of the book, but the reference keeps the object alive. It can still
// be changed, read and added to the book again.
TEST_F(AddressBookCommandsTest, ARemovedPersonStaysUsable) {
  int32_t book = Book();
  int32_t p = AddedPerson("Kept", "Alive");
  RunWithLongs("KOV_AB_RemoveRecord", {book, p});
  RunWithLongs("KOV_AB_SetViewAsCompany", {p});
  EXPECT_EQ(PersonAndCompany(p), std::make_pair(0, 1));
  EXPECT_TRUE(RunWithLongs("KOV_AB_AddPerson", {book, p}).alerts.empty())
      << "it can be added again";
}

// Opening such a file still gives a usable book; the refusal comes only with the save. Three
// things must then hold: one alert, changes still marked as unsaved, and the file's bytes as they
// were.
TEST_F(AddressBookCommandsTest, SaveOfAFileThatIsNotAnAddressBookAlertsAndLeavesItAlone) {
  const std::string foreign = "this is not an address book, but somebody's file\n";
  {
    // The block closes the stream, so the text is on disk before the book is reopened. Binary mode
    // keeps the line end unaltered for the exact comparison below.
    std::ofstream out(book_path_, std::ios::binary);
    out << foreign;
  }
  ReopenBook();
  int32_t book = Book();
  ASSERT_NE(book, 0);
  int32_t p = NewPerson();
  RunWithLongs("KOV_AB_AddPerson", {book, p});
  host::CallOutcome outcome = RunWithLongs("KOV_AB_Save", {book});
  ASSERT_EQ(outcome.alerts.size(), 1u);
  EXPECT_EQ(outcome.alerts[0], "Error: couldn't save");
  EXPECT_EQ(RunWithLongs("KOV_AB_HasUnsavedChanges", {book}).result, 1)
      << "a failed save keeps its changes";
  std::ifstream in(book_path_, std::ios::binary);
  std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, foreign);
}

// A reference that names nothing, or an object of another kind, gives each command its
// usual refusal: the alert of its store call, or 0 / the answer for a record without flags.
TEST_F(AddressBookCommandsTest, BadReferencesGiveTheUsualAlertOrEmptyAnswer) {
  int32_t book = Book();
  int32_t person = AddedPerson("Still", "Here");
  // Setting the own person and saving gives a known state without unsaved changes, against which
  // the checks after the loop can show that no refused call altered the book.
  RunWithLongs("KOV_AB_SetMe", {book, person});
  Save();
  // A live reference of the wrong kind, as opposed to kUnknown and 0, which name nothing.
  int32_t array = RunWithLongs("KOV_AB_SelectAllPeople", {book}).result.value_or(0);
  ASSERT_NE(array, 0);
  const int32_t kUnknown = 987654;

  struct Case {
    const char* command;
    std::vector<int32_t> args;
    const char* alert;              // nullptr: no alert
    std::optional<int32_t> result;  // nullopt: no result set
  };
  // Where one argument is bad, the others are mostly valid, so the refusal can be traced to it.
  // NewPerson() runs while the table is built, and a person in no book leaves the book unchanged.
  // IsAPerson answers 1 even for an unknown reference, since a record without flags counts as a
  // person; IsACompany answers 0 for the same reason.
  const Case cases[] = {
      {"KOV_AB_Save", {0}, "Error: couldn't save", std::nullopt},
      {"KOV_AB_Save", {person}, "Error: couldn't save", std::nullopt},
      {"KOV_AB_HasUnsavedChanges", {kUnknown}, nullptr, 0},
      {"KOV_AB_AddPerson", {book, 0}, "Couldn't add person", std::nullopt},
      {"KOV_AB_AddPerson", {book, array}, "Couldn't add person", std::nullopt},
      {"KOV_AB_AddPerson", {array, NewPerson()}, "Couldn't add person", std::nullopt},
      {"KOV_AB_RemoveRecord", {book, kUnknown}, "Couldn't remove this record.", std::nullopt},
      {"KOV_AB_RemoveRecord", {person, person}, "Couldn't remove this record.", std::nullopt},
      {"KOV_AB_GetMe", {0}, nullptr, 0},
      {"KOV_AB_GetMe", {person}, nullptr, 0},
      {"KOV_AB_SetMe", {kUnknown, person}, nullptr, std::nullopt},
      {"KOV_AB_SetViewAsPerson", {0}, "Error: couldn't set value", std::nullopt},
      {"KOV_AB_SetViewAsCompany", {array}, "Error: couldn't set value", std::nullopt},
      {"KOV_AB_SetViewAsCompany", {book}, "Error: couldn't set value", std::nullopt},
      {"KOV_AB_IsAPerson", {kUnknown}, nullptr, 1},
      {"KOV_AB_IsACompany", {array}, nullptr, 0},
      {"KOV_AB_IsACompany", {-1}, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    host::CallOutcome outcome = RunWithLongs(c.command, c.args);
    if (c.alert == nullptr) {
      // The message is built only when the expectation fails, that is when there is an alert, so
      // front() has an element to return.
      EXPECT_TRUE(outcome.alerts.empty()) << outcome.alerts.front();
    } else {
      // A wrong count ends the whole test, not just this case, so alerts[0] is not read from an
      // empty list.
      ASSERT_EQ(outcome.alerts.size(), 1u);
      EXPECT_EQ(outcome.alerts[0], c.alert);
    }
    // Both sides are optionals: nullopt matches only nullopt, so setting no result and answering 0
    // stay different outcomes.
    EXPECT_EQ(outcome.result, c.result);
  }
  // Kept out of the table because this command takes a string, while the table's arguments are all
  // longs.
  Variable bad = Variable::Longint(person);
  Variable uid = Variable::String(UniqueIdOf(person));
  EXPECT_EQ(Run("KOV_AB_GetRecRefFromUID", {&bad, &uid}).result, 0) << "a record is no book";

  // None of these touched the book: the person is still in it, still the own person, and
  // still shown as a person.
  EXPECT_EQ(RunWithLongs("KOV_AB_HasUnsavedChanges", {book}).result, 0);
  EXPECT_EQ(RunWithLongs("KOV_AB_GetMe", {book}).result, person);
  EXPECT_EQ(PersonAndCompany(person), std::make_pair(1, 0));
}

// An own person is set first, so that an ignored SetMe has something to leave in place. The group
// is added to the book beforehand, which means it is refused for its kind and not for being
// absent; the last case is the reverse, a person who was not added.
TEST_F(AddressBookCommandsTest, AGroupIsNeverTheOwnPerson) {
  int32_t book = Book();
  int32_t group = RunForResult("KOV_AB_CreateGroup");
  if (group == 0) GTEST_SKIP() << "groups are not built";
  RunWithLongs("KOV_AB_AddGroup", {book, group});
  int32_t me = AddedPerson("Only", "Me");
  RunWithLongs("KOV_AB_SetMe", {book, me});
  RunWithLongs("KOV_AB_SetMe", {book, group});
  EXPECT_EQ(RunWithLongs("KOV_AB_GetMe", {book}).result, me);
  int32_t elsewhere = NewPerson();
  RunWithLongs("KOV_AB_SetMe", {book, elsewhere});
  EXPECT_EQ(RunWithLongs("KOV_AB_GetMe", {book}).result, me) << "a person in no book";
}

// Each command releases what it made; what references name is kept, and nothing more.
TEST_F(AddressBookCommandsTest, CommandsNeitherLeakNorOverRelease) {
  int32_t book = Book();
  int32_t p = AddedPerson("Count", "Me");
  Save();
  std::string uid = UniqueIdOf(p);
  // The baseline is taken after the person is made and saved and its identifier read, so only the
  // commands below can move the count.
  int64_t before = store::LiveObjectCount();
  RunWithLongs("KOV_AB_SetViewAsCompany", {p});
  RunWithLongs("KOV_AB_IsAPerson", {p});
  RunWithLongs("KOV_AB_IsACompany", {p});
  RunWithLongs("KOV_AB_HasUnsavedChanges", {book});
  RunWithLongs("KOV_AB_SetMe", {book, p});
  RunWithLongs("KOV_AB_GetMe", {book});
  EXPECT_EQ(FindByUniqueId(uid), p);
  EXPECT_EQ(FindByUniqueId("nobody"), 0);
  Save();
  // The match must be exact: a higher count would mean an object left behind, a lower one an
  // object released too often. The second Save comes first, so saving is covered too.
  EXPECT_EQ(store::LiveObjectCount(), before);
}

// What references name stays alive, held once: finding the same record again, or the own
// person again, adds nothing; a new result array is kept with its rows.
TEST_F(AddressBookCommandsTest, ReferencesHoldTheirObjectsOnce) {
  int32_t p = AddedPerson("Held", "Once");
  RunWithLongs("KOV_AB_SetMe", {Book(), p});
  Save();
  std::string uid = UniqueIdOf(p);
  ReopenBook();
  int32_t book = Book();

  int32_t found = FindByUniqueId(uid);
  ASSERT_NE(found, 0);
  // Counted after the first lookup, which may create the reference and load what it names. The
  // repeated lookups and both GetMe calls must then add nothing.
  int64_t held = store::LiveObjectCount();
  EXPECT_EQ(FindByUniqueId(uid), found);
  EXPECT_EQ(RunWithLongs("KOV_AB_GetMe", {book}).result, found);
  EXPECT_EQ(RunWithLongs("KOV_AB_GetMe", {book}).result, found);
  EXPECT_EQ(store::LiveObjectCount(), held);

  int32_t all = RunWithLongs("KOV_AB_SelectAllPeople", {book}).result.value_or(0);
  ASSERT_NE(all, 0);
  // The book holds one person, whose record is already alive through found, so only the array
  // itself is new.
  EXPECT_EQ(store::LiveObjectCount(), held + 1) << "the array, holding the record it lists";
  // Removing the person and saving must not shrink the array: it is a fixed result that holds its
  // own row, not a live view of the book.
  RunWithLongs("KOV_AB_RemoveRecord", {book, found});
  Save();
  EXPECT_EQ(RunWithLongs("KOV_AB_GetRowCount", {all}).result, 1) << "the array keeps its row";
  EXPECT_EQ(PersonAndCompany(found), std::make_pair(1, 0)) << "the removed record stays usable";
}

}  // namespace
}  // namespace abtest
