// Removing by property code: KOV_AB_RemoveValue.
#include <string>
#include <vector>

#include "store/address_book.h"
#include "tests/4DPlugin/writing_testutil.h"

namespace abtest {
namespace {

using ::testing::IsEmpty;

// Changes only the bytes A to Z, whatever the locale, so Mac OS Roman letters above 0x7F stay as
// they are.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

using CodedRemovalTest = WritingTest;

TEST_F(CodedRemovalTest, CodesZeroToFiveRemoveTheWholeProperty) {
  for (int16_t code = 0; code <= 5; ++code) {
    SCOPED_TRACE("code " + std::to_string(code));
    int32_t person = PersonWithEverything();
    std::string others = Snapshot(person);
    EXPECT_THAT(RemoveByCode(person, code).alerts, IsEmpty());
    EXPECT_EQ(ValueOf(person, code), "");
    // Puts back the value this code had at the start, such as "single-3" for code 3. The snapshots
    // then match only if the removal touched nothing else.
    WriteByCode("KOV_AB_SetValue", person, code, "single-" + std::to_string(code));
    EXPECT_EQ(Snapshot(person), others) << "only the property of the code may go";
  }
}

// Entries labelled other, tag, tag (the last in another letter case): the last goes first.
TEST_F(CodedRemovalTest, RemovesTheLastEntryWithTheTagIgnoringCase) {
  for (const EntryCode& c : EntryCodes()) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    int32_t person = NewPerson();
    std::string cased = Lower(c.tag);
    GiveEntries(person, c.property,
                {{OtherThan(c.tag), "first"}, {c.tag, "second"}, {cased, "third"}});
    EXPECT_THAT(RemoveByCode(person, c.code).alerts, IsEmpty());
    EXPECT_EQ(EntriesOf(person, c.property),
              (Entries{{OtherThan(c.tag), "first"}, {c.tag, "second"}}));
    // The first removal took "third" by its lower-case label, and this one takes "second". The
    // next finds only the other label and must leave it, so a removal without a match never falls
    // back to another entry.
    RemoveByCode(person, c.code);
    EXPECT_EQ(EntriesOf(person, c.property), (Entries{{OtherThan(c.tag), "first"}}));
    RemoveByCode(person, c.code);
    EXPECT_EQ(EntriesOf(person, c.property), (Entries{{OtherThan(c.tag), "first"}}));
  }
}

TEST_F(CodedRemovalTest, HomePhoneCodeEighteenKeepsWorkAndMobile) {
  int32_t person = NewPerson();
  // The numbers are given in the order work, home, mobile, so 555-0002 is the home phone that code
  // 18 removes.
  SetPhones(person, Variable::StringArray({"555-0001", "555-0002", "555-0003"}));
  RemoveByCode(person, 18);
  EXPECT_EQ(EntriesOf(person, kABPhoneProperty),
            (Entries{{kWork, "555-0001"}, {kMobile, "555-0003"}}));
}

// The multi-value is written back without entries; the property is not removed.
TEST_F(CodedRemovalTest, RemovingTheOnlyEntryLeavesAnEmptyMultiValue) {
  int32_t person = NewPerson();
  // The empty first text makes no work entry, which leaves the home phone as the only one.
  SetPhones(person, Variable::StringArray({"", "555-0002"}));
  RemoveByCode(person, 18);
  EXPECT_TRUE(HasValue(person, kABPhoneProperty));
  EXPECT_THAT(EntriesOf(person, kABPhoneProperty), IsEmpty());
  // Reading uses 19 for the home phone where removing uses 18, so this is the entry just removed.
  EXPECT_EQ(ValueOf(person, 19), "");
}

TEST_F(CodedRemovalTest, WholeAddressesByFortyOneAndFortyTwo) {
  int32_t person = NewPerson();
  SetAddresses(person, Variable::StringArray({"1 Main St", "Springfield"}),
               Variable::StringArray({"2 Work Rd"}));
  Addresses both = AddressesOf(person);
  // Stops the test here if an address is missing, because both[1] is read below.
  ASSERT_EQ(both.size(), 2u);

  RemoveByCode(person, 25);  // a home street in replacing, nothing here
  EXPECT_EQ(AddressesOf(person), both);
  // Code 41 takes the whole home address and 42 the whole work address. After 41 the home street
  // (25) reads empty while the work street (30) is still there; after 42 the property stays, with
  // no entries.
  RemoveByCode(person, 41);
  EXPECT_EQ(AddressesOf(person), (Addresses{both[1]}));
  EXPECT_EQ(ValueOf(person, 25), "");
  EXPECT_EQ(ValueOf(person, 30), "2 Work Rd");
  RemoveByCode(person, 42);
  EXPECT_TRUE(HasValue(person, kABAddressProperty));
  EXPECT_THAT(AddressesOf(person), IsEmpty());
}

TEST_F(CodedRemovalTest, CodesWithoutARemovalChangeNothing) {
  // The code is a full 32-bit number here. 65536 + 6 has 6 in its low 16 bits, so a code cut to 16
  // bits would wrongly remove an email entry; -41 would do harm if the sign were dropped.
  for (int32_t code : {25, 29, 30, 34, 35, 36, 37, 38, 39, 40, 43, 100, 1000, -1, -41, INT32_MIN,
                       INT32_MAX, 65536 + 6}) {
    SCOPED_TRACE("code " + std::to_string(code));
    int32_t person = PersonWithEverything();
    std::string before = Snapshot(person);
    EXPECT_THAT(RemoveByCode(person, code).alerts, IsEmpty());
    EXPECT_EQ(Snapshot(person), before);
  }
}

TEST_F(CodedRemovalTest, MissingPropertyOrTagChangesNothing) {
  int32_t bare = NewPerson();
  // Removing from a person without the property must not create an empty one, which the HasValue
  // checks below would show.
  for (int32_t code : {6, 18, 20, 24, 41, 42}) {
    RemoveByCode(bare, code);
  }
  EXPECT_FALSE(HasValue(bare, kABPhoneProperty));
  EXPECT_FALSE(HasValue(bare, kABEmailProperty));
  EXPECT_FALSE(HasValue(bare, kABAddressProperty));

  int32_t person = NewPerson();
  GiveEntries(person, kABPhoneProperty, {{kWork, "555-0001"}, {kOther, "555-0002"}});
  // The person has phones, but none with the tag of code 20, so both entries must stay.
  RemoveByCode(person, 20);
  EXPECT_EQ(EntriesOf(person, kABPhoneProperty),
            (Entries{{kWork, "555-0001"}, {kOther, "555-0002"}}));
}

TEST_F(CodedRemovalTest, BadReferencesNeverCrash) {
  // The book's own reference is valid but names no person, so it tests another case than 0 or an
  // unknown number.
  for (int32_t ref : {0, 99999, Book()}) {
    for (int32_t code : {0, 6, 18, 41, 42}) {
      EXPECT_THAT(RemoveByCode(ref, code).alerts, IsEmpty());
    }
  }
}

TEST_F(CodedRemovalTest, LeavesNoObjectBehind) {
  int32_t person = NewPerson();
  for (int32_t code : {0, 5}) {
    ExpectNoLeak([&] {
      WriteByCode("KOV_AB_SetValue", person, static_cast<int16_t>(code), "value");
      RemoveByCode(person, code);
    });
  }
  for (int32_t code : {6, 17, 18, 24}) {
    SCOPED_TRACE("code " + std::to_string(code));
    ExpectNoLeak([&] {
      // The property must be the one the code belongs to: phones for 18 and 24, email for 6,
      // Jabber for 17. With another, the removal would find no entry and its releasing of objects
      // would go untested.
      GiveEntries(person,
                  code == 18 || code == 24 ? kABPhoneProperty
                  : code == 6              ? kABEmailProperty
                                           : kABJabberInstantProperty,
                  {{kWork, "w"}, {kHome, "h"}, {kPager, "p"}});
      RemoveByCode(person, code);
    });
  }
  ExpectNoLeak([&] {
    SetAddresses(person, Variable::StringArray({"1 Main St"}), Variable::StringArray({"2 Rd"}));
    RemoveByCode(person, 41);
    RemoveByCode(person, 42);
  });
  // These codes remove nothing, so the early ways out are checked for leaks as well.
  for (int32_t code : {20, 25, 43, -1}) {
    ExpectNoLeak([&] { RemoveByCode(person, code); });
  }
  ExpectNoLeak([&] { RemoveByCode(0, 18); });
}

}  // namespace
}  // namespace abtest
