// Reading values by property code, from a row of a result and from a record reference,
// and the conversion of values into Mac OS Roman text.
#include "4DPlugin/reading/get_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "store/store_testing.h"
#include "tests/4DPlugin/reading_testutil.h"

namespace abtest {
namespace {

// Most tests set values through commands or the store and read them back as text, with ValueOf for
// a record reference and RowValue for a row of a result. Since both routes return plain strings,
// one expectation covers the lookup by code and the conversion together.
class GetValueTest : public ReadingTest {
 protected:
  // The full person of AddedPersonWithEveryEntry, with its six texts set too, as the only
  // row of a result.
  int32_t FullPersonWithTexts() {
    int32_t person = AddedPersonWithEveryEntry();
    SetString("KOV_AB_SetOrganization", person, "Org");
    SetString("KOV_AB_SetJobTitle", person, "Job");
    SetString("KOV_AB_SetHomePage", person, "http://home.example");
    SetNote(person, "Note");
    return person;
  }

  // The date of `property` as "YYYY-MM-DD HH:MM:SS" in GMT, by the C library's calendar.
  std::string StoredDateText(int32_t record, CFStringRef property) {
    // A value from a Copy function belongs to the caller, so it is released here, but only after
    // its time has been taken out.
    CFTypeRef date = ABRecordCopyValue(RecordOf(record), property);
    if (date == nullptr) return "no date";
    double at = CFDateGetAbsoluteTime(static_cast<CFDateRef>(date));
    CFRelease(date);
    // Core Foundation counts seconds from 2001-01-01 GMT and time_t from 1970, hence the added
    // 978307200. floor drops the fraction towards the past, also for times before 2001: 0.75
    // becomes 0 and gives "2001-01-01 00:00:00", while -0.5 becomes -1, one second before it,
    // where a plain cast would give 0.
    time_t unixTime = static_cast<time_t>(std::floor(at)) + 978307200;
    struct tm fields;
    gmtime_r(&unixTime, &fields);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
  }
};

TEST_F(GetValueTest, EveryCodeReadsItsValue) {
  int32_t person = FullPersonWithTexts();
  struct Case {
    int16_t code;
    std::string value;
  };
  std::vector<Case> cases = {
      {0, "Person"}, {1, "Full"}, {2, "Org"}, {3, "Job"}, {4, "http://home.example"}, {5, "Note"}};
  for (const SearchTarget& target : kSearchTargets) {
    // Reading takes 18 as the work phone and 19 as the home phone.
    int16_t stored = target.code == 18 ? 19 : target.code == 19 ? 18 : target.code;
    // The entry is still looked up by the search code; only the code to read with is exchanged.
    // Target 18 thus gives the case {19, EntryValueFor(18)}. Using `stored` in both places would
    // cancel the exchange.
    cases.push_back({stored, EntryValueFor(target.code)});
  }
  // These codes give nothing for a person. 40 is among them because it reads a group's name, and
  // the last three try the edges of the 16-bit code.
  for (int16_t code : {38, 39, 40, 41, 42, 43, 255, 32767, -1, -32768}) cases.push_back({code, ""});
  for (const Case& c : cases) {
    EXPECT_EQ(ValueOf(person, c.code), c.value) << "code " << c.code;
  }
}

TEST_F(GetValueTest, IdentifierAndDatesReadAsText) {
  int32_t person = AddedPerson("Ann", "Lee");
  std::string uid = ValueOf(person, 35);
  // Only the kind marker is compared, since the rest of the identifier differs from record to
  // record.
  EXPECT_NE(uid.find(":ABPerson"), std::string::npos) << uid;
  EXPECT_EQ(ValueOf(person, 36), StoredDateText(person, kABCreationDateProperty));
  EXPECT_EQ(ValueOf(person, 37), StoredDateText(person, kABModificationDateProperty));
  EXPECT_EQ(ValueOf(person, 36).size(), 19u);  // YYYY-MM-DD HH:MM:SS
  // In this format text order is time order, because the fields have fixed widths and run from
  // year to second. The two dates may fall within the same second, so equal is allowed.
  EXPECT_LE(ValueOf(person, 36), ValueOf(person, 37));
}

// The group is added to show that it takes no row among the people. The loop starts below the
// first code and ends above the highest one with a value, so unknown codes must agree on both
// routes too.
TEST_F(GetValueTest, RowAndRecordGiveTheSameTextForEveryCode) {
  int32_t person = FullPersonWithTexts();
  AddedGroup("Friends");
  int32_t result = SelectAllPeople();
  ASSERT_EQ(RowCount(result), 1);
  for (int code = -2; code <= 45; ++code) {
    EXPECT_EQ(RowValue(result, 0, static_cast<int16_t>(code)),
              ValueOf(person, static_cast<int16_t>(code)))
        << "code " << code;
  }
}

TEST_F(GetValueTest, FirstEntryWithExactlyTheLabelWins) {
  int32_t person = AddedPerson("Ann", "Lee");
  SetEntries(person, kABEmailProperty,
             {{"_$!<Work>!$_", "work@example.com"},
              {"_$!<Home>!$_", "first@example.com"},
              {"_$!<Home>!$_", "last@example.com"}});
  EXPECT_EQ(ValueOf(person, 6), "first@example.com");
  EXPECT_EQ(ValueOf(person, 7), "work@example.com");
}

TEST_F(GetValueTest, LabelThatDiffersInCaseIsNotFound) {
  int32_t person = AddedPerson("Ann", "Lee");
  SetEntries(person, kABEmailProperty,
             {{"_$!<home>!$_", "lower@example.com"}, {"_$!<WORK>!$_", "upper@example.com"}});
  SetEntries(person, kABPhoneProperty, {{"_$!<mobile>!$_", "555"}});
  EXPECT_EQ(ValueOf(person, 6), "");
  EXPECT_EQ(ValueOf(person, 7), "");
  EXPECT_EQ(ValueOf(person, 20), "");
}

// Two different gaps must both read as empty: an address that exists but lacks the field, and no
// address with that label at all.
TEST_F(GetValueTest, MissingAddressOrFieldReadsAsEmpty) {
  int32_t withoutZip = AddedPerson("Ann", "Lee");
  AddAddress(withoutZip, kABAddressHomeLabel, {{kABAddressStreetKey, "1 Main St"}});
  EXPECT_EQ(ValueOf(withoutZip, 25), "1 Main St");
  EXPECT_EQ(ValueOf(withoutZip, 28), "");
  EXPECT_EQ(ValueOf(withoutZip, 30), "");  // no work address

  int32_t withoutAddress = AddedPerson("Bob", "Lee");
  for (int16_t code = 25; code <= 34; ++code) {
    EXPECT_EQ(ValueOf(withoutAddress, code), "") << "code " << code;
  }
}

TEST_F(GetValueTest, RowsCountFromZeroAndRowsOutsideReadAsEmpty) {
  AddedPerson("Ann", "Lee");
  AddedPerson("Bob", "Lee");
  AddedPerson("Cy", "Lee");
  int32_t result = Search(0, "Lee", 1);
  // With three rows the last valid row is 2, so row 3 below is the first one outside.
  ASSERT_EQ(RowCount(result), 3);
  EXPECT_EQ(RowValue(result, 0, 1), "Ann");
  EXPECT_EQ(RowValue(result, 2, 1), "Cy");
  for (int32_t row : {3, 4, -1, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(RowValue(result, row, 1), "") << "row " << row;
  }
}

TEST_F(GetValueTest, GroupNameIsReadOnlyFromGroups) {
  int32_t group = AddedGroup("Friends");
  int32_t person = AddedPerson("Ann", "Lee");
  EXPECT_EQ(ValueOf(group, 40), "Friends");
  EXPECT_EQ(ValueOf(group, 0), "");
  EXPECT_EQ(ValueOf(group, 6), "");
  EXPECT_EQ(ValueOf(group, 25), "");
  // The identifier is readable from both kinds of record, unlike the codes above, which belong to
  // persons.
  EXPECT_NE(ValueOf(group, 35).find(":ABGroup"), std::string::npos);
  EXPECT_EQ(ValueOf(person, 40), "");
}

TEST_F(GetValueTest, BadReferencesReadAsEmpty) {
  int32_t person = AddedPerson("Ann", "Lee");
  int32_t result = SelectAllPeople();
  // The book and the result are live references of another kind, so being known is not enough. The
  // second loop does the same with a person where a result belongs.
  for (int32_t ref : {0, -1, 987654, Book(), result}) {
    EXPECT_EQ(ValueOf(ref, 1), "") << "record reference " << ref;
  }
  for (int32_t ref : {0, -1, 987654, Book(), person}) {
    EXPECT_EQ(RowValue(ref, 0, 1), "") << "result reference " << ref;
  }
}

// A result keeps pointing at its records and holds no copied values: the row found before the
// change shows the new name without a new search, and goes on doing so after a save.
TEST_F(GetValueTest, ValuesAreReadAfreshOnEveryCall) {
  int32_t person = AddedPerson("Ann", "Lee");
  int32_t result = Search(0, "Lee", 1);
  EXPECT_EQ(RowValue(result, 0, 1), "Ann");
  SetString("KOV_AB_SetFirstName", person, "Anna");
  EXPECT_EQ(RowValue(result, 0, 1), "Anna");
  EXPECT_EQ(ValueOf(person, 1), "Anna");
  SetEntries(person, kABEmailProperty, {{"_$!<Home>!$_", "a@example.com"}});
  EXPECT_EQ(RowValue(result, 0, 6), "a@example.com");
  Save();
  SetEntries(person, kABEmailProperty, {{"_$!<Home>!$_", "b@example.com"}});
  EXPECT_EQ(RowValue(result, 0, 6), "b@example.com");
}

// How a value is held decides whether the plug-in copies its own bytes or converts it; the
// text must be the same either way: Mac OS Roman, at most 255 bytes, "?" for a character
// without a Mac OS Roman form.
struct LimitCase {
  std::u16string characters;
  std::string expected;  // Mac OS Roman
};

// Appends whole units and then trims, so the last unit may be partial: four characters repeated to
// 255 take 64 units, 256 characters, and lose the final e-acute. The unit must not be empty, or
// the loop would not end.
std::u16string Repeat(const std::u16string& unit, size_t count) {
  std::u16string out;
  while (out.size() < count) out += unit;
  out.resize(count);
  return out;
}

std::string RepeatBytes(const std::string& unit, size_t count) {
  std::string out;
  while (out.size() < count) out += unit;
  out.resize(count);
  return out;
}

std::vector<LimitCase> LimitCases() {
  const std::u16string accented = u"abc\u00e9";  // e-acute, 0x8E in Mac OS Roman
  // The hex escape has to end the literal, because any hex digit after it would be read as part of
  // it.
  const std::string accentedBytes = "abc\x8E";
  // The lengths sit around the limit: 255 characters fit whole and 256 lose one. A character
  // without a form counts as one byte, so after 254 x's its "?" is the last byte kept, while after
  // 255 x's it is cut off and leaves no trace.
  return {
      {u"", ""},
      {Repeat(accented, 255), RepeatBytes(accentedBytes, 255)},
      {Repeat(accented, 256), RepeatBytes(accentedBytes, 255)},
      {Repeat(accented, 1000), RepeatBytes(accentedBytes, 255)},
      {u"\u5c71\u7530 Taro", "?? Taro"},  // CJK
      {u"A\u00e9\u65e5", "A\x8E?"},
      {Repeat(u"x", 254) + u"\u65e5", std::string(254, 'x') + "?"},
      {Repeat(u"x", 255) + u"\u65e5", std::string(255, 'x')},
      {u"\u0418\u0432\u0430\u043d\u043e\u0432", "??????"},  // Cyrillic
  };
}

TEST_F(GetValueTest, ValuesAreCutAt255BytesWithQuestionMarksWhereMacRomanHasNoForm) {
  int32_t person = AddedPerson("Ann", "Lee");
  for (const LimitCase& c : LimitCases()) {
    SCOPED_TRACE("characters " + std::to_string(c.characters.size()));
    SetUtf16Value(person, kABNoteProperty, c.characters);
    EXPECT_EQ(ValueOf(person, 5), c.expected);
  }
}

TEST_F(GetValueTest, LongMacRomanNoteComesBackCutAt255Bytes) {
  int32_t person = AddedPerson("Ann", "Lee");
  // 300 bytes is 75 whole units, so the cut at 255 falls inside a unit, just before its e-acute.
  std::string note = RepeatBytes("abc\x8E", 300);
  SetNote(person, note);
  EXPECT_EQ(ValueOf(person, 5), note.substr(0, 255));
}

TEST_F(GetValueTest, CjkNameThroughUtf8ReadsAsQuestionMarks) {
  // The encoding must be set before the name is written, because it decides how the bytes are
  // read. The six bytes are three characters of one, two and three bytes, and they come back as
  // three Mac OS Roman bytes.
  SetApplicationEncoding("UTF-8");
  int32_t person = NewPerson();
  SetString("KOV_AB_SetLastName", person, "A\xC3\xA9\xE6\x97\xA5");  // A, e-acute, CJK
  EXPECT_EQ(ValueOf(person, 0), "A\x8E?");
}

// Both ways of holding a string give the same text, and neither writes past the 256 bytes
// of the caller's buffer (the buffer is exactly that size, for the address sanitizer).
TEST(ConvertCFSTR2CSTRTest, OwnBytesAndConversionGiveTheSameText) {
  for (const LimitCase& c : LimitCases()) {
    SCOPED_TRACE("characters " + std::to_string(c.characters.size()));
    CFStringRef converted = CFStringCreateWithCharacters(
        kCFAllocatorDefault, reinterpret_cast<const UniChar*>(c.characters.data()),
        static_cast<CFIndex>(c.characters.size()));
    // The filling contains no zero byte, so the string read below ends properly only if the
    // function wrote the terminator itself: at most 255 bytes of text plus one.
    std::vector<char> value(kValueBufferSize, 'X');
    ConvertCFSTR2CSTR(converted, value.data());
    EXPECT_EQ(std::string(value.data()), c.expected);

    // The same characters made from Mac OS Roman bytes, where they all have a form.
    if (c.expected.find('?') == std::string::npos) {
      // Mac OS Roman takes one byte per character, so this is always large enough. The text is not
      // cut here: the case of 1000 characters stays 1000 bytes, and the second conversion has to
      // shorten it too.
      std::string bytes(256 + c.characters.size(), '\0');
      CFIndex used = 0;
      CFStringGetBytes(converted, CFRangeMake(0, CFStringGetLength(converted)),
                       kCFStringEncodingMacRoman, 0, false, reinterpret_cast<UInt8*>(bytes.data()),
                       static_cast<CFIndex>(bytes.size()), &used);
      bytes.resize(static_cast<size_t>(used));
      CFStringRef own =
          CFStringCreateWithCString(kCFAllocatorDefault, bytes.c_str(), kCFStringEncodingMacRoman);
      // Makes sure this string really offers its bytes directly. Without that, both halves of the
      // test could go through the same conversion and prove nothing about the other.
      EXPECT_NE(CFStringGetCStringPtr(own, kCFStringEncodingMacRoman), nullptr);
      std::vector<char> ownValue(kValueBufferSize, 'X');
      ConvertCFSTR2CSTR(own, ownValue.data());
      EXPECT_EQ(std::string(ownValue.data()), c.expected);
      CFRelease(own);
    }
    CFRelease(converted);
  }
  std::vector<char> value(kValueBufferSize, 'X');
  // A null string must still give an empty, terminated text and not leave the filling in place.
  ConvertCFSTR2CSTR(nullptr, value.data());
  EXPECT_EQ(std::string(value.data()), "");
}

TEST_F(GetValueTest, OutputIsWrittenOnEveryCall) {
  int32_t person = AddedPerson("Ann", "Lee");
  // Three kinds of nothing: properties this person has no value for (5, 6, 28), a code that
  // belongs to groups (40), and codes without a property. Each must replace the old text with an
  // empty one.
  for (int16_t code : {5, 6, 28, 38, 40, 99, -1}) {
    Variable ref = Variable::Longint(person);
    Variable propertyCode = Variable::Integer(code);
    Variable out = Variable::String("previous text");
    Run("KOV_AB_GetValueFromRecord", {&ref, &propertyCode, &out});
    EXPECT_EQ(out.bytes(), "") << "code " << code;
  }
}

TEST_F(GetValueTest, ReadingReleasesEverythingItCopies) {
  int32_t person = FullPersonWithTexts();
  int32_t withoutZip = AddedPerson("Ann", "Lee");
  AddAddress(withoutZip, kABAddressHomeLabel, {{kABAddressStreetKey, "1 Main St"}});
  int32_t result = SelectAllPeople();
  // Loading creates objects that stay, so it has to happen before the first count or it would look
  // like a leak.
  ValueOf(person, 0);  // the book's records are loaded
  for (int16_t code : {0, 5, 6, 7, 18, 19, 24, 25, 28, 34, 35, 36, 37, 38, 40, 41, 99, -1}) {
    SCOPED_TRACE("code " + std::to_string(code));
    // Counted anew for each code, so that a leak is reported under the code that caused it.
    int64_t before = store::LiveObjectCount();
    ValueOf(person, code);
    ValueOf(withoutZip, code);
    RowValue(result, 0, code);
    RowValue(result, 1, code);
    // The result has two rows, so row 7 takes the path for a row outside, which must release what
    // it holds as well.
    RowValue(result, 7, code);
    EXPECT_EQ(store::LiveObjectCount(), before);
  }
}

}  // namespace
}  // namespace abtest
