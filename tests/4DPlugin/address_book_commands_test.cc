// The address book and person commands, through FourDPack.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "4DPlugin/frame/references.h"
#include "store/address_book.h"
#include "store/store_testing.h"
#include "tests/4DPlugin/plugin_testutil.h"

namespace abtest {
namespace {

class AddressBookCommandsTest : public PluginTest {
 protected:
  std::string UniqueIdOf(int32_t record) {
    CFStringRef uid = ABRecordCopyUniqueId(ResolveRecord(record));
    char buffer[256] = "";
    if (uid != nullptr) {
      CFStringGetCString(uid, buffer, sizeof buffer, kCFStringEncodingMacRoman);
      CFRelease(uid);
    }
    return buffer;
  }

  int32_t FindByUniqueId(const std::string& uid) {
    Variable book = Variable::Longint(Book());
    Variable id = Variable::String(uid);
    host::CallOutcome outcome = Run("KOV_AB_GetRecRefFromUID", {&book, &id});
    EXPECT_TRUE(outcome.alerts.empty());
    return outcome.result.value_or(-1);
  }

  void SetFlags(int32_t record, int value) {
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &value);
    ASSERT_TRUE(ABRecordSetValue(ResolveRecord(record), kABPersonFlags, number));
    CFRelease(number);
  }

  int Flags(int32_t record) {
    CFNumberRef number =
        static_cast<CFNumberRef>(ABRecordCopyValue(ResolveRecord(record), kABPersonFlags));
    int value = -1;
    if (number != nullptr) {
      CFNumberGetValue(number, kCFNumberIntType, &value);
      CFRelease(number);
    }
    return value;
  }

  std::pair<int32_t, int32_t> PersonAndCompany(int32_t record) {
    return {RunWithLongs("KOV_AB_IsAPerson", {record}).result.value_or(-1),
            RunWithLongs("KOV_AB_IsACompany", {record}).result.value_or(-1)};
  }
};

TEST_F(AddressBookCommandsTest, ShowAsFlagsAreWrittenAndComparedWhole) {
  int32_t p = NewPerson();
  EXPECT_EQ(PersonAndCompany(p), std::make_pair(1, 0)) << "a person without flags";

  EXPECT_TRUE(RunWithLongs("KOV_AB_SetViewAsCompany", {p}).alerts.empty());
  EXPECT_EQ(PersonAndCompany(p), std::make_pair(0, 1));
  RunWithLongs("KOV_AB_SetViewAsPerson", {p});
  EXPECT_EQ(PersonAndCompany(p), std::make_pair(1, 0));

  SetFlags(p, 5);
  EXPECT_EQ(PersonAndCompany(p), std::make_pair(0, 0)) << "flags other than 0 and 1 are neither";
  RunWithLongs("KOV_AB_SetViewAsPerson", {p});
  EXPECT_EQ(Flags(p), 0) << "writing replaces every bit";
}

TEST_F(AddressBookCommandsTest, SetViewOnAGroupIsRefusedWithTheAlert) {
  int32_t group = RunForResult("KOV_AB_CreateGroup");
  if (group == 0) GTEST_SKIP() << "groups are not built";
  host::CallOutcome outcome = RunWithLongs("KOV_AB_SetViewAsCompany", {group});
  ASSERT_EQ(outcome.alerts.size(), 1u);
  EXPECT_EQ(outcome.alerts[0], "Error: couldn't set value");
  EXPECT_FALSE(outcome.result.has_value());
}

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
  EXPECT_EQ(RunWithLongs("KOV_AB_HasUnsavedChanges", {book}).result, 0);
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
  EXPECT_EQ(FindByUniqueId(uid), p) << "the same record gives the same reference";
  EXPECT_EQ(FindByUniqueId("no-such-id:ABPerson"), 0);
  EXPECT_EQ(FindByUniqueId(""), 0);
}

TEST_F(AddressBookCommandsTest, SavedPersonIsFoundByItsIdentifierAfterReopening) {
  int32_t saved = AddedPerson("Saved", "Person");
  std::string savedId = UniqueIdOf(saved);
  Save();
  int32_t unsaved = AddedPerson("Unsaved", "Person");
  std::string unsavedId = UniqueIdOf(unsaved);

  ReopenBook();
  int32_t found = FindByUniqueId(savedId);
  ASSERT_NE(found, 0);
  EXPECT_NE(found, saved) << "a new book gives new record objects";
  CFStringRef last =
      static_cast<CFStringRef>(ABRecordCopyValue(ResolveRecord(found), kABLastNameProperty));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(CFStringCompare(last, CFSTR("Person"), 0), kCFCompareEqualTo);
  CFRelease(last);
  EXPECT_EQ(FindByUniqueId(unsavedId), 0) << "what was not saved is gone";
}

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
  EXPECT_EQ(UniqueIdOf(again), uid);

  RunWithLongs("KOV_AB_RemoveRecord", {Book(), again});
  EXPECT_EQ(RunWithLongs("KOV_AB_GetMe", {Book()}).result, 0)
      << "removing the own person clears it";
}

TEST_F(AddressBookCommandsTest, ARemovedPersonStaysUsable) {
  int32_t book = Book();
  int32_t p = AddedPerson("Kept", "Alive");
  RunWithLongs("KOV_AB_RemoveRecord", {book, p});
  RunWithLongs("KOV_AB_SetViewAsCompany", {p});
  EXPECT_EQ(PersonAndCompany(p), std::make_pair(0, 1));
  EXPECT_TRUE(RunWithLongs("KOV_AB_AddPerson", {book, p}).alerts.empty())
      << "it can be added again";
}

TEST_F(AddressBookCommandsTest, SaveOfAFileThatIsNotAnAddressBookAlertsAndLeavesItAlone) {
  const std::string foreign = "this is not an address book, but somebody's file\n";
  {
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

// Each command releases what it made; what references name is kept, and nothing more.
TEST_F(AddressBookCommandsTest, CommandsNeitherLeakNorOverRelease) {
  int32_t book = Book();
  int32_t p = AddedPerson("Count", "Me");
  Save();
  std::string uid = UniqueIdOf(p);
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
  EXPECT_EQ(store::LiveObjectCount(), before);
}

}  // namespace
}  // namespace abtest
