// Writing by property code: KOV_AB_SetValue and KOV_AB_ReplaceValue.
#include <string>
#include <vector>

#include "store/address_book.h"
#include "tests/4DPlugin/writing_testutil.h"

namespace abtest {
namespace {

using ::testing::IsEmpty;

// Indexed by property code, so the order matters: code 0 is the last name, 1 the first name and 5
// the note.
const CFStringRef kSingles[] = {kABLastNameProperty, kABFirstNameProperty, kABOrganizationProperty,
                                kABJobTitleProperty, kABHomePageProperty,  kABNoteProperty};

// The text with every ASCII letter in upper case.
std::string Upper(std::string text) {
  // Works on ASCII letters only and leaves other bytes alone; the tests use it to make labels that
  // differ from a tag only in case.
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

using CodedWriteTest = WritingTest;

TEST_F(CodedWriteTest, CodesZeroToFiveSetTheSameSingleValueInBothCommands) {
  for (const char* command : {"KOV_AB_SetValue", "KOV_AB_ReplaceValue"}) {
    for (int16_t code = 0; code <= 5; ++code) {
      SCOPED_TRACE(std::string(command) + " code " + std::to_string(code));
      int32_t person = NewPerson();
      // The byte 0x8E is é in Mac OS Roman. The command reads it back unchanged, while the stored
      // text, read as UTF-8 below, has C3 A9 in its place.
      EXPECT_THAT(WriteByCode(command, person, code, "Value \x8e").alerts, IsEmpty());
      EXPECT_EQ(ValueOf(person, code), "Value \x8e");
      CFTypeRef value = ABRecordCopyValue(Record(person), kSingles[code]);
      EXPECT_EQ(Utf8(value), "Value \xc3\xa9");
      // ABRecordCopyValue hands over a reference that must be released, but CFRelease must not be
      // given null.
      if (value != nullptr) CFRelease(value);
      // The empty string is written as the empty text, never as a removal.
      WriteByCode(command, person, code, "");
      value = ABRecordCopyValue(Record(person), kSingles[code]);
      EXPECT_EQ(Utf8(value), "");
      if (value != nullptr) CFRelease(value);
    }
  }
}

TEST_F(CodedWriteTest, CodesOutsideTheRangeChangeNothing) {
  struct Row {
    const char* command;
    std::vector<int16_t> codes;
  };
  // SetValue works on codes 0 to 5 and ReplaceValue on 0 to 34, so 6 and 35 are the first codes
  // past each range. Codes 41 and 42 mean whole addresses when removing, but nothing here. The
  // extremes of 16 bits and the negative codes guard against indexing a table out of range.
  const Row rows[] = {
      {"KOV_AB_SetValue", {6, 18, 25, 34, 35, 40, 41, -1, -32768, 32767}},
      {"KOV_AB_ReplaceValue", {35, 36, 38, 40, 41, 42, 100, -1, -6, -32768}},
  };
  for (const Row& row : rows) {
    for (int16_t code : row.codes) {
      SCOPED_TRACE(std::string(row.command) + " code " + std::to_string(code));
      int32_t person = PersonWithEverything();
      std::string before = Snapshot(person);
      EXPECT_THAT(WriteByCode(row.command, person, code, "new value").alerts, IsEmpty());
      EXPECT_EQ(Snapshot(person), before);
    }
  }
}

// Of several entries with the code's tag the last is replaced; its label stays, and a
// label that differs only in case is the tag.
TEST_F(CodedWriteTest, ReplaceTakesTheLastEntryWithTheTagIgnoringCase) {
  for (const EntryCode& c : EntryCodes()) {
    for (bool upper : {false, true}) {
      SCOPED_TRACE("code " + std::to_string(c.code) + (upper ? " upper-case label" : ""));
      std::string label = upper ? Upper(c.tag) : c.tag;
      int32_t person = NewPerson();
      // The entry before the last has the same label, so replacing the first match instead of the
      // last would show. The expected label is the one given here, so writing the tag's own
      // spelling over it would fail too.
      GiveEntries(person, c.property,
                  {{OtherThan(c.tag), "first"}, {label, "second"}, {label, "third"}});
      EXPECT_THAT(WriteByCode("KOV_AB_ReplaceValue", person, c.code, "new").alerts, IsEmpty());
      EXPECT_EQ(EntriesOf(person, c.property),
                (Entries{{OtherThan(c.tag), "first"}, {label, "second"}, {label, "new"}}));
    }
  }
}

TEST_F(CodedWriteTest, ReplaceNeverAddsAnEntry) {
  for (const EntryCode& c : EntryCodes()) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    int32_t bare = NewPerson();
    WriteByCode("KOV_AB_ReplaceValue", bare, c.code, "new");
    // A person without the property must not get one, not even an empty one.
    EXPECT_FALSE(HasValue(bare, c.property));

    int32_t other = NewPerson();
    // Here the property exists but no label matches the tag, which is a separate path from the
    // missing property above.
    GiveEntries(other, c.property, {{OtherThan(c.tag), "kept"}, {kOther, "kept too"}});
    WriteByCode("KOV_AB_ReplaceValue", other, c.code, "new");
    EXPECT_EQ(EntriesOf(other, c.property),
              (Entries{{OtherThan(c.tag), "kept"}, {kOther, "kept too"}}));
  }
}

TEST_F(CodedWriteTest, SetValueLeavesEntriesAlone) {
  int32_t person = PersonWithEverything();
  std::string before = Snapshot(person);
  WriteByCode("KOV_AB_SetValue", person, 6, "new");
  EXPECT_EQ(Snapshot(person), before);
  // The same code does work in the other command, which shows that the unchanged snapshot above
  // comes from SetValue and not from a code without effect.
  WriteByCode("KOV_AB_ReplaceValue", person, 6, "new");
  EXPECT_EQ(ValueOf(person, 6), "new");
}

// Replacing takes 18 as the home phone; reading takes 19 as the home phone.
TEST_F(CodedWriteTest, HomePhoneReplacedWithEighteenReadsBackWithNineteen) {
  int32_t person = NewPerson();
  // Sets 555-0001 as the work phone and 555-0002 as the home phone.
  SetPhones(person, Variable::StringArray({"555-0001", "555-0002"}));
  WriteByCode("KOV_AB_ReplaceValue", person, 18, "555-0102");
  EXPECT_EQ(ValueOf(person, 19), "555-0102");
  EXPECT_EQ(ValueOf(person, 18), "555-0001");
  // The two codes are swapped between the commands: replacing with 19 changes the work phone,
  // which reading gives under 18.
  WriteByCode("KOV_AB_ReplaceValue", person, 19, "555-0101");
  EXPECT_EQ(ValueOf(person, 18), "555-0101");
}

TEST_F(CodedWriteTest, ReplaceSetsOneFieldOfTheLastAddressWithTheTag) {
  const CFStringRef keys[] = {kABAddressStreetKey, kABAddressCityKey, kABAddressStateKey,
                              kABAddressZIPKey, kABAddressCountryKey};
  for (int16_t code = 25; code <= 34; ++code) {
    SCOPED_TRACE("code " + std::to_string(code));
    bool home = code < 30;
    // Codes 25 to 29 are the home fields and 30 to 34 the work fields, both in the order of keys.
    // Code 32 gives (32 - 25) % 5 = 2, the state, and being 30 or more it means the work address.
    CFStringRef key = keys[(code - 25) % 5];
    int32_t person = NewPerson();
    // The home address has no state; the other addresses must not change.
    GiveAddresses(person, {{kHome, {{kABAddressStreetKey, "old home"}}},
                           {kWork,
                            {{kABAddressStreetKey, "w st"},
                             {kABAddressCityKey, "w city"},
                             {kABAddressStateKey, "w state"},
                             {kABAddressZIPKey, "w zip"},
                             {kABAddressCountryKey, "w country"}}},
                           {Upper(kHome),
                            {{kABAddressStreetKey, "h st"},
                             {kABAddressCityKey, "h city"},
                             {kABAddressZIPKey, "h zip"},
                             {kABAddressCountryKey, "h country"}}},
                           {kOther, {{kABAddressCityKey, "other city"}}}});
    Addresses expected = AddressesOf(person);
    // Index 2 is the second home address, whose label is in upper case, and index 1 is the only
    // work address. For code 27 that home address has no state, so the assignment adds the field
    // to the expected map, just as the command must add it to the record.
    expected[home ? 2 : 1].second[Key(key)] = "new";

    EXPECT_THAT(WriteByCode("KOV_AB_ReplaceValue", person, code, "new").alerts, IsEmpty());
    EXPECT_EQ(AddressesOf(person), expected);
  }
}

TEST_F(CodedWriteTest, StateAddedToAHomeAddressThatHadNone) {
  int32_t person = NewPerson();
  SetAddresses(person, Variable::StringArray({"1 Main St", "Springfield"}),
               Variable::StringArray({"2 Work Rd", "Shelbyville", "KY"}));
  // Code 27 is the home state and 32 the work state. The work address already has "KY", so a write
  // to the wrong address would show.
  WriteByCode("KOV_AB_ReplaceValue", person, 27, "IL");
  EXPECT_EQ(ValueOf(person, 27), "IL");
  EXPECT_EQ(ValueOf(person, 25), "1 Main St");
  EXPECT_EQ(ValueOf(person, 26), "Springfield");
  EXPECT_EQ(ValueOf(person, 32), "KY");
}

TEST_F(CodedWriteTest, AddressFieldOfAPersonWithoutAddressesAddsNothing) {
  int32_t person = NewPerson();
  WriteByCode("KOV_AB_ReplaceValue", person, 26, "Springfield");
  EXPECT_FALSE(HasValue(person, kABAddressProperty));
  // Now the property exists, but only with a work address. Code 26 means the home city, so it must
  // neither change "Shelbyville" nor add a home address.
  GiveAddresses(person, {{kWork, {{kABAddressCityKey, "Shelbyville"}}}});
  WriteByCode("KOV_AB_ReplaceValue", person, 26, "Springfield");
  EXPECT_EQ(AddressesOf(person), (Addresses{{kWork, {{Key(kABAddressCityKey), "Shelbyville"}}}}));
}

// A value that is not text in the application's encoding writes nothing.
TEST_F(CodedWriteTest, BytesTheApplicationEncodingRejectsWriteNothing) {
  // In UTF-8 the bytes FF and FE can never occur, so the value below can't be turned into text. In
  // Mac OS Roman every byte is a character, and nothing would be rejected.
  UseApplicationEncoding("UTF-8");
  for (const char* command : {"KOV_AB_SetValue", "KOV_AB_ReplaceValue"}) {
    for (int16_t code : {0, 5, 6, 18, 27}) {
      SCOPED_TRACE(std::string(command) + " code " + std::to_string(code));
      int32_t person = PersonWithEverything();
      std::string before = Snapshot(person);
      ExpectNoLeak([&] { WriteByCode(command, person, code, "bad \xff\xfe"); });
      EXPECT_EQ(Snapshot(person), before);
    }
  }
  int32_t person = NewPerson();
  // Valid UTF-8 is still accepted under the same setting, so the refusals above are due to the
  // bytes. The two bytes C3 A9 come back as the single byte 8E, because reading gives Mac OS
  // Roman.
  WriteByCode("KOV_AB_SetValue", person, 1, "Ren\xc3\xa9");
  EXPECT_EQ(ValueOf(person, 1), "Ren\x8e");
}

TEST_F(CodedWriteTest, BadReferencesNeverCrash) {
  for (const char* command : {"KOV_AB_SetValue", "KOV_AB_ReplaceValue"}) {
    // The book's reference exists but is no person, so it gets past a check that only asks whether
    // the reference is known.
    for (int32_t ref : {0, 99999, Book()}) {
      for (int16_t code : {0, 6, 18, 27, 34}) {
        EXPECT_THAT(WriteByCode(command, ref, code, "value").alerts, IsEmpty());
      }
    }
  }
}

TEST_F(CodedWriteTest, LeaveNoObjectBehind) {
  int32_t person = PersonWithEverything();
  for (const char* command : {"KOV_AB_SetValue", "KOV_AB_ReplaceValue"}) {
    // The codes sit on both sides of each change of kind: 5 and 6 from single values to entries,
    // 24 and 25 from entries to addresses, 29 and 30 from home to work, 34 and 35 at the end of
    // the range.
    for (int16_t code : {0, 5, 6, 17, 18, 24, 25, 29, 30, 34, 35, -1}) {
      SCOPED_TRACE(std::string(command) + " code " + std::to_string(code));
      ExpectNoLeak([&] { WriteByCode(command, person, code, "value"); });
    }
  }
  int32_t bare = NewPerson();
  // One code each for email, phone and address on a person who has none of them, so that giving up
  // early is also checked for objects left behind.
  for (int16_t code : {6, 20, 26}) {
    ExpectNoLeak([&] { WriteByCode("KOV_AB_ReplaceValue", bare, code, "value"); });
  }
  ExpectNoLeak([&] { WriteByCode("KOV_AB_ReplaceValue", 0, 6, "value"); });
}

}  // namespace
}  // namespace abtest
