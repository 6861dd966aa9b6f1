// The multi-valued setters: addresses, phones, e-mails and the messaging handles.
#include <string>
#include <vector>

#include "store/address_book.h"
#include "tests/4DPlugin/writing_testutil.h"

namespace abtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- pair setters ----------------------------------------------------------------------

struct PairCase {
  const char* command;
  CFStringRef property;
  // Codes run in home/work pairs: for the e-mails 6 reads the home entry and 7 the work entry,
  // which is why the tests pass homeCode + 1.
  int16_t homeCode;  // the reading code of the home entry; the work entry is the next one
  // The order in which the setter leaves the two entries. It is home then work for the e-mails,
  // and work then home for the five messaging setters.
  bool homeFirst;
  const char* alert;
};

// The vector is built on each call, so the property constants are read while a test runs and not
// during static initialisation.
std::vector<PairCase> PairCases() {
  return {
      {"KOV_AB_SetEmails", kABEmailProperty, 6, true, "Error: couldn't set emails"},
      {"KOV_AB_SetAIM", kABAIMInstantProperty, 8, false, "Error: couldn't set value"},
      {"KOV_AB_SetMSN", kABMSNInstantProperty, 10, false, "Error: couldn't set value"},
      {"KOV_AB_SetYAHOO", kABYahooInstantProperty, 12, false, "Error: couldn't set value"},
      {"KOV_AB_SetICQ", kABICQInstantProperty, 14, false, "Error: couldn't set value"},
      {"KOV_AB_SetJABBER", kABJabberInstantProperty, 16, false, "Error: couldn't set value"},
  };
}

class PairSetterTest : public WritingTest {};

// The expected list holds two entries although three were there before, so a setter that merged
// into the old property or kept its order would fail here.
TEST_F(PairSetterTest, ReplacesTheWholePropertyInTheMembersOrder) {
  for (const PairCase& c : PairCases()) {
    SCOPED_TRACE(c.command);
    int32_t person = NewPerson();
    // The kOther entry carries a label the pair setters do not write, so it can only vanish if the
    // whole property is replaced.
    GiveEntries(person, c.property, {{kOther, "old-other"}, {kHome, "old-home"}, {kWork, "w"}});

    host::CallOutcome outcome = SetPair(c.command, person, "home-value", "work-value");

    EXPECT_THAT(outcome.alerts, IsEmpty());
    // The comparison includes the order. KOV_AB_SetAIM, for example, must give work-value before
    // home-value although home is its first argument.
    Entries expected = c.homeFirst ? Entries{{kHome, "home-value"}, {kWork, "work-value"}}
                                   : Entries{{kWork, "work-value"}, {kHome, "home-value"}};
    EXPECT_EQ(EntriesOf(person, c.property), expected);
    // Reading by code goes by label, so it gives the same answer whichever entry was added first.
    EXPECT_EQ(ValueOf(person, c.homeCode), "home-value");
    EXPECT_EQ(ValueOf(person, c.homeCode + 1), "work-value");
  }
}

// The limit lies between one and two characters: "a" is dropped and "wk" is stored. A dropped
// value does not keep the old entry, and it does not stop the other value from being set.
TEST_F(PairSetterTest, ValuesOfFewerThanTwoCharactersAddNoEntry) {
  struct Row {
    const char* home;
    const char* work;
    Entries emails;  // what KOV_AB_SetEmails leaves (home first)
  };
  const Row rows[] = {
      {"", "", {}},
      {"a", "b", {}},
      {"a", "wk", {{kWork, "wk"}}},
      {"hm", "", {{kHome, "hm"}}},
  };
  for (const PairCase& c : PairCases()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(c.command) + " home='" + row.home + "' work='" + row.work + "'");
      int32_t person = NewPerson();
      // The earlier home entry shows that a short value clears. For home "a" and work "wk" only
      // the work entry is left, and for two short values nothing is.
      GiveEntries(person, c.property, {{kHome, "earlier"}});
      host::CallOutcome outcome = SetPair(c.command, person, row.home, row.work);
      EXPECT_THAT(outcome.alerts, IsEmpty());
      // With at most one entry the order of the adds does not show.
      EXPECT_EQ(EntriesOf(person, c.property), row.emails);
    }
  }
}

TEST_F(PairSetterTest, BadReferencesGiveTheStoresRefusalAsTheAlert) {
  for (const PairCase& c : PairCases()) {
    // Three ways to miss a person: zero, a number that stands for no reference, and a live
    // reference that names the book instead of a record.
    for (int32_t ref : {0, 99999, Book()}) {
      SCOPED_TRACE(std::string(c.command) + " ref " + std::to_string(ref));
      host::CallOutcome outcome = SetPair(c.command, ref, "home-value", "work-value");
      // ElementsAre asks for exactly one alert, so a setter that reported each of the two values
      // separately would fail.
      EXPECT_THAT(outcome.alerts, ElementsAre(c.alert));
    }
  }
}

TEST_F(PairSetterTest, LeaveNoObjectBehind) {
  for (const PairCase& c : PairCases()) {
    SCOPED_TRACE(c.command);
    int32_t person = NewPerson();
    // The person is created outside the measured call, so the objects that belong to it are not
    // counted as left behind by the setter.
    ExpectNoLeak([&] { SetPair(c.command, person, "home-value", "work-value"); });
    // Both values are too short here, which takes the path where the multi-value is built but gets
    // no entry.
    ExpectNoLeak([&] { SetPair(c.command, person, "x", ""); });
    // With reference 0 the store refuses the value, so the objects already made for the call must
    // be released on the failure path too.
    ExpectNoLeak([&] { SetPair(c.command, 0, "home-value", "work-value"); });
  }
}

// Pair values are text in the application's encoding; a value that is not text in it adds
// no entry and costs no alert, and the other value is still set.
TEST_F(PairSetterTest, ConvertWithTheApplicationEncoding) {
  int32_t person = NewPerson();
  // No encoding has been chosen yet and the bytes are taken as Mac OS Roman: 0x8e is e acute
  // there, stored as the UTF-8 bytes c3 a9. The empty work value adds nothing.
  EXPECT_THAT(SetPair("KOV_AB_SetEmails", person, "jos\x8e@example.com", "").alerts, IsEmpty());
  EXPECT_THAT(EntriesOf(person, kABEmailProperty),
              ElementsAre(Entry{kHome, "jos\xc3\xa9@example.com"}));

  UseApplicationEncoding("UTF-8");
  // The bytes ff and fe cannot occur in UTF-8, so the work value fails to convert while the home
  // value, already valid UTF-8, is stored unchanged.
  EXPECT_THAT(SetPair("KOV_AB_SetAIM", person, "ren\xc3\xa9", "\xff\xfe-bad").alerts, IsEmpty());
  EXPECT_THAT(EntriesOf(person, kABAIMInstantProperty), ElementsAre(Entry{kHome, "ren\xc3\xa9"}));
  // The same failure on the home side. This call also does the setting that the next check reads:
  // the home entry from the previous call is gone and only the work entry is left.
  ExpectNoLeak([&] { SetPair("KOV_AB_SetAIM", person, "\xff\xfe-bad", "\xc3\xa9t\xc3\xa9"); });
  EXPECT_THAT(EntriesOf(person, kABAIMInstantProperty),
              ElementsAre(Entry{kWork, "\xc3\xa9t\xc3\xa9"}));
}

// --- phones ----------------------------------------------------------------------------

class SetPhonesTest : public WritingTest {};

// The position in the array picks the label: first work, then home, mobile, main, home fax, work
// fax and pager. Elements under two characters are skipped without closing the gap, so in the
// third row 555-0003 stays the mobile number although the second element is dropped.
TEST_F(SetPhonesTest, TakesPositionsAsLabels) {
  struct Row {
    const char* name;
    std::vector<std::string> numbers;
    Entries expected;
  };
  const Row rows[] = {
      {"seven",
       {"555-0001", "555-0002", "555-0003", "555-0004", "555-0005", "555-0006", "555-0007"},
       {{kWork, "555-0001"},
        {kHome, "555-0002"},
        {kMobile, "555-0003"},
        {kMain, "555-0004"},
        {kHomeFax, "555-0005"},
        {kWorkFax, "555-0006"},
        {kPager, "555-0007"}}},
      {"beyond the seventh ignored",
       {"w1", "h2", "m3", "n4", "hf", "wf", "p7", "e8", "e9"},
       {{kWork, "w1"},
        {kHome, "h2"},
        {kMobile, "m3"},
        {kMain, "n4"},
        {kHomeFax, "hf"},
        {kWorkFax, "wf"},
        {kPager, "p7"}}},
      // A skipped element leaves its label unused; the later ones keep their own.
      {"one character moves nothing",
       {"555-0001", "7", "555-0003", "", "555-0005"},
       {{kWork, "555-0001"}, {kMobile, "555-0003"}, {kHomeFax, "555-0005"}}},
      {"empty", {}, {}},
      {"only short elements", {"", "1", ""}, {}},
      {"long number whole", {std::string(255, '9')}, {{kWork, std::string(255, '9')}}},
  };
  for (const Row& row : rows) {
    // Each row runs with both array kinds, since string and text arrays must give the same
    // entries.
    for (bool text : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (text ? " (text array)" : " (string array)"));
      int32_t person = NewPerson();
      // The old numbers must go in each row, so an empty array, or one with only short elements,
      // clears the phones.
      GiveEntries(person, kABPhoneProperty, {{kOther, "555-9999"}, {kWork, "555-8888"}});
      Variable phones =
          text ? Variable::TextArray(row.numbers) : Variable::StringArray(row.numbers);
      EXPECT_THAT(SetPhones(person, phones).alerts, IsEmpty());
      EXPECT_EQ(EntriesOf(person, kABPhoneProperty), row.expected);
    }
  }
}

TEST_F(SetPhonesTest, ReadingCodesTakeWorkThenHome) {
  int32_t person = NewPerson();
  // The three positions become work, home and mobile, which the codes 18, 19 and 20 then read in
  // that same order.
  SetPhones(person, Variable::StringArray({"555-0001", "555-0002", "555-0003"}));
  EXPECT_EQ(ValueOf(person, 18), "555-0001");  // reading takes 18 as the work phone
  EXPECT_EQ(ValueOf(person, 19), "555-0002");
  EXPECT_EQ(ValueOf(person, 20), "555-0003");
}

// A value that is not a string or text array counts as an empty array: there is no alert, but the
// phones are still replaced by none. Even a plain string that holds a good number is not taken as
// one.
TEST_F(SetPhonesTest, ArraysOfOtherKindsAndNonArraysGiveNoPhones) {
  Variable others[] = {Variable::LongintArray({5550001, 5550002}), Variable::Longint(5550001),
                       Variable::String("555-0001")};
  for (Variable& phones : others) {
    // The kind is cast to a number so that the trace can print it.
    SCOPED_TRACE(static_cast<int>(phones.kind()));
    int32_t person = NewPerson();
    GiveEntries(person, kABPhoneProperty, {{kWork, "555-8888"}});
    EXPECT_THAT(SetPhones(person, phones).alerts, IsEmpty());
    EXPECT_THAT(EntriesOf(person, kABPhoneProperty), IsEmpty());
  }
}

// Mac OS Roman whatever the application's encoding.
TEST_F(SetPhonesTest, ConvertsFromMacRoman) {
  // The encoding is set to one that would reject the input: a lone a5 byte is not valid UTF-8,
  // while in Mac OS Roman it is a bullet, stored as e2 80 a2.
  UseApplicationEncoding("UTF-8");
  int32_t person = NewPerson();
  SetPhones(person, Variable::StringArray({"\xa5 555-0001"}));
  EXPECT_THAT(EntriesOf(person, kABPhoneProperty),
              ElementsAre(Entry{kWork, "\xe2\x80\xa2 555-0001"}));
}

// Unlike the pair setters, this command raises no alert when the reference names no person.
TEST_F(SetPhonesTest, BadReferencesAndLeaks) {
  for (int32_t ref : {0, 99999, Book()}) {
    EXPECT_THAT(SetPhones(ref, Variable::StringArray({"555-0001"})).alerts, IsEmpty());
  }
  int32_t person = NewPerson();
  // There are eight elements, one more than there are labels, so the leak checks also pass over an
  // ignored element.
  std::vector<std::string> seven = {"w1", "h2", "m3", "n4", "hf", "wf", "p7", "e8"};
  ExpectNoLeak([&] { SetPhones(person, Variable::StringArray(seven)); });
  ExpectNoLeak([&] { SetPhones(person, Variable::TextArray({"w1", "x", "m3"})); });
  ExpectNoLeak([&] { SetPhones(person, Variable::LongintArray({1, 2})); });
  ExpectNoLeak([&] { SetPhones(0, Variable::StringArray(seven)); });
}

// --- addresses -------------------------------------------------------------------------

class SetAddressesTest : public WritingTest {
 protected:
  // Builds the expected fields for the first three array positions. An empty argument still gives
  // a field with an empty string, because the setter keeps empty elements.
  Fields Street(const std::string& street, const std::string& city, const std::string& state) {
    return {{Key(kABAddressStreetKey), street},
            {Key(kABAddressCityKey), city},
            {Key(kABAddressStateKey), state}};
  }
};

// Positions one to five are street, city, state, ZIP and country, and later elements are ignored.
// Length does not matter here, unlike with phones: an empty element gives an empty field, while a
// position past the end of the array gives no field at all.
TEST_F(SetAddressesTest, PositionsNameFieldsAndBothEntriesAreAlwaysAdded) {
  const std::vector<std::string> three = {"1 Main St", "Springfield", "IL"};
  const std::vector<std::string> seven = {"2 Work Rd", "Shelbyville", "KY",     "40065",
                                          "USA",       "sixth",       "seventh"};
  // What the seven work elements come to: "sixth" and "seventh" have no field and must not appear.
  Fields five = {{Key(kABAddressStreetKey), "2 Work Rd"},
                 {Key(kABAddressCityKey), "Shelbyville"},
                 {Key(kABAddressStateKey), "KY"},
                 {Key(kABAddressZIPKey), "40065"},
                 {Key(kABAddressCountryKey), "USA"}};
  struct Row {
    const char* name;
    std::vector<std::string> home;
    std::vector<std::string> work;
    Addresses expected;
  };
  // The row with two empty arrays still expects a home and a work entry, each without fields, so
  // these entries cannot be used to tell whether an address was given.
  const Row rows[] = {
      {"3 and 7", three, seven, {{kHome, Street("1 Main St", "Springfield", "IL")}, {kWork, five}}},
      {"0 and 0", {}, {}, {{kHome, {}}, {kWork, {}}}},
      {"empty elements",
       {"", "Springfield"},
       {"", "", ""},
       {{kHome, {{Key(kABAddressStreetKey), ""}, {Key(kABAddressCityKey), "Springfield"}}},
        {kWork, Street("", "", "")}}},
  };
  for (const Row& row : rows) {
    for (bool text : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (text ? " (text arrays)" : " (string arrays)"));
      int32_t person = NewPerson();
      // Both old entries must disappear. The old home street in particular must not show through
      // where the new home array is empty.
      GiveAddresses(person, {{kOther, {{kABAddressCityKey, "Elsewhere"}}},
                             {kHome, {{kABAddressStreetKey, "Old St"}}}});
      auto array = [&](const std::vector<std::string>& e) {
        return text ? Variable::TextArray(e) : Variable::StringArray(e);
      };
      EXPECT_THAT(SetAddresses(person, array(row.home), array(row.work)).alerts, IsEmpty());
      EXPECT_EQ(AddressesOf(person), row.expected);
    }
  }
}

// The field strings are released by the command: what the record holds must be its own.
TEST_F(SetAddressesTest, ReadsBackAfterTheCommandReleasedItsStrings) {
  int32_t person = NewPerson();
  SetAddresses(person, Variable::StringArray({"1 Main St", "Springfield"}),
               Variable::StringArray({"2 Work Rd", "Shelbyville", "KY", "40065", "USA"}));
  EXPECT_EQ(ValueOf(person, 25), "1 Main St");
  EXPECT_EQ(ValueOf(person, 26), "Springfield");
  // The home array stops at the city, so there is no state. ValueOf starts from "unchanged", so an
  // empty result shows that the command did write to its output.
  EXPECT_EQ(ValueOf(person, 27), "");
  EXPECT_EQ(ValueOf(person, 30), "2 Work Rd");
  EXPECT_EQ(ValueOf(person, 34), "USA");
}

// An argument of the wrong kind empties only its own entry, and the other address is set as usual.
TEST_F(SetAddressesTest, ArraysOfOtherKindsGiveEmptyAddresses) {
  int32_t person = NewPerson();
  SetAddresses(person, Variable::LongintArray({1, 2, 3}), Variable::StringArray({"2 Work Rd"}));
  EXPECT_EQ(AddressesOf(person),
            (Addresses{{kHome, {}}, {kWork, {{Key(kABAddressStreetKey), "2 Work Rd"}}}}));
  // The second call swaps the roles and replaces the result of the first, so "2 Work Rd" must be
  // gone from the work entry.
  SetAddresses(person, Variable::TextArray({"1 Main St"}), Variable::Longint(7));
  EXPECT_EQ(AddressesOf(person),
            (Addresses{{kHome, {{Key(kABAddressStreetKey), "1 Main St"}}}, {kWork, {}}}));
}

TEST_F(SetAddressesTest, ConvertsFromMacRoman) {
  UseApplicationEncoding("UTF-8");
  int32_t person = NewPerson();
  // In Mac OS Roman a7 is sharp s and 9a is o umlaut. The first literal is split because the "e"
  // that follows would otherwise be read as a further hex digit of the escape.
  SetAddresses(person,
               Variable::StringArray({"Stra\xa7"
                                      "e 1",
                                      "K\x9aln"}),
               Variable::StringArray({}));
  EXPECT_EQ(AddressesOf(person).at(0).second, (Fields{{Key(kABAddressStreetKey),
                                                       "Stra\xc3\x9f"
                                                       "e 1"},
                                                      {Key(kABAddressCityKey), "K\xc3\xb6ln"}}));
  // Reading goes back to Mac OS Roman even with UTF-8 as the application's encoding, so the same
  // 9a byte returns.
  EXPECT_EQ(ValueOf(person, 26), "K\x9aln");
}

TEST_F(SetAddressesTest, BadReferencesAndLeaks) {
  for (int32_t ref : {0, 99999, Book()}) {
    EXPECT_THAT(SetAddresses(ref, Variable::StringArray({"a"}), Variable::StringArray({})).alerts,
                IsEmpty());
  }
  int32_t person = NewPerson();
  std::vector<std::string> seven = {"2 Work Rd", "Shelbyville", "KY", "40065", "USA", "6", "7"};
  // This call mixes both array kinds, an empty element and elements beyond the fifth.
  ExpectNoLeak([&] {
    SetAddresses(person, Variable::StringArray({"1 Main St", "", "IL"}),
                 Variable::TextArray(seven));
  });
  // Neither side yields a field here, so the two entries are added with empty dictionaries.
  ExpectNoLeak([&] { SetAddresses(person, Variable::StringArray({}), Variable::Longint(3)); });
  ExpectNoLeak(
      [&] { SetAddresses(0, Variable::StringArray(seven), Variable::StringArray(seven)); });
}

// What the multi-valued setters and the coded writers leave on a person, the empty phone
// multi-value that removing the only phone writes back included, is pending until the book is
// saved and comes back whole from the file; a change made after the save is not.
class MultiValuesOnDiskTest : public WritingTest {};

TEST_F(MultiValuesOnDiskTest, SavedValuesComeBackAfterReopeningAndUnsavedOnesDoNot) {
  int32_t person = AddedPerson("On", "Disk");
  SetAddresses(person, Variable::StringArray({"1 Main St", "", "IL"}), Variable::StringArray({}));
  SetPhones(person, Variable::StringArray({"555-0100"}));
  SetPair("KOV_AB_SetEmails", person, "h@x.example", "w@x.example");
  SetPair("KOV_AB_SetICQ", person, "123", "456");
  // The empty work array above left a work entry without fields, and this puts the state into it.
  WriteByCode("KOV_AB_ReplaceValue", person, 32, "KY");  // a state added to the work address
  // A lone first element gets the work label. Removal finds it under 19, although ValueOf reads
  // the work phone under 18.
  RemoveByCode(person, 19);                              // the only phone: none left
  // The UID is taken before reopening because it is what finds the person again in the new book;
  // the number in person belongs to the old one.
  std::string uid = ValueOf(person, 35);
  std::string saved = Snapshot(person);
  Save();
  WriteByCode("KOV_AB_ReplaceValue", person, 6, "unsaved@x.example");

  ReopenBook();
  Variable book = Variable::Longint(Book());
  Variable uidVar = Variable::String(uid);
  int32_t again = RunForResult("KOV_AB_GetRecRefFromUID", {&book, &uidVar});
  // A fatal check, since the ones below would mean nothing with reference 0.
  ASSERT_NE(again, 0);
  EXPECT_EQ(Snapshot(again), saved);
  EXPECT_TRUE(HasValue(again, kABPhoneProperty)) << "the empty multi-value is kept";
  EXPECT_EQ(ValueOf(again, 6), "h@x.example");
  EXPECT_EQ(ValueOf(again, 32), "KY");
}

}  // namespace
}  // namespace abtest
