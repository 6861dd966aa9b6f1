// The six single-valued text setters: what each stores, in which encoding, with which
// alert, and that each releases what it makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store_testing.h"
#include "tests/4DPlugin/reading_testutil.h"

namespace abtest {
namespace {

// Runs the same checks over a table with a row for each setter, comparing two views of the
// outcome: the UTF-8 held in the store and the bytes that the reading command gives back. A row
// tells which encoding its setter uses, and so which expectation applies: byte 0x8E is e-acute in
// Mac OS Roman but a Cyrillic letter in MacCyrillic. Several tests make a new person for each row,
// so that a value left by one setter cannot pass for another's. The encoding is a setting of the
// environment, so a test sets it before the calls that depend on it.
struct Setter {
  const char* command;
  int16_t code;  // the reading code of its property
  // Holds the address of the constant and is followed only when a test runs, so the table does not
  // depend on the constant having its value while static objects are being initialized.
  const CFStringRef* property;
  bool applicationEncoding;  // else Mac OS Roman
  const char* conversionAlert;
};

// The codes do not follow the row order: the first row reads with code 1 and the second with 0.
// Take the code from the row, not from its index.
const Setter kSetters[] = {
    {"KOV_AB_SetFirstName", 1, &kABFirstNameProperty, false, "Error: firstName is NULL"},
    {"KOV_AB_SetLastName", 0, &kABLastNameProperty, true, "Error: lastName is NULL"},
    {"KOV_AB_SetOrganization", 2, &kABOrganizationProperty, true, "Error: organization is NULL"},
    {"KOV_AB_SetJobTitle", 3, &kABJobTitleProperty, true, "Error: jobTitle is NULL"},
    {"KOV_AB_SetHomePage", 4, &kABHomePageProperty, true, "Error: homePage is NULL"},
    {"KOV_AB_SetNote", 5, &kABNoteProperty, false, "Error: note is NULL"},
};

using Alerts = std::vector<std::string>;

class TextSettersTest : public ReadingTest {
 protected:
  Alerts Set(const Setter& setter, int32_t record, const std::string& bytes) {
    // The comparison goes through std::string because comparing two char pointers would compare
    // addresses. The note has a helper of its own, since it is passed as a text and not as a
    // string.
    if (std::string(setter.command) == "KOV_AB_SetNote") return SetNote(record, bytes);
    return SetString(setter.command, record, bytes);
  }
  std::optional<std::string> Stored(const Setter& setter, int32_t record) {
    return StoredText(record, *setter.property);
  }
};

TEST_F(TextSettersTest, EachSetsOnlyItsOwnPropertyAndTheLastValueWins) {
  for (const Setter& setter : kSetters) {
    SCOPED_TRACE(setter.command);
    int32_t person = NewPerson();
    EXPECT_EQ(Set(setter, person, "First"), Alerts{});
    EXPECT_EQ(Set(setter, person, "Ren\x8E"), Alerts{});  // Mac OS Roman e-acute
    EXPECT_EQ(Stored(setter, person), "Ren\xC3\xA9");
    EXPECT_EQ(ValueOf(person, setter.code), "Ren\x8E");
    for (const Setter& other : kSetters) {
      // Comparing addresses is enough to skip the setter under test, as both loops refer to
      // elements of the same array.
      if (&other == &setter) continue;
      EXPECT_EQ(Stored(other, person), std::nullopt) << other.command;
    }
  }
}

TEST_F(TextSettersTest, EmptyValueIsStoredAsEmptyNotRemoved) {
  for (const Setter& setter : kSetters) {
    SCOPED_TRACE(setter.command);
    int32_t person = NewPerson();
    Set(setter, person, "something");
    EXPECT_EQ(Set(setter, person, ""), Alerts{});
    // A removed property would give nullopt, which is not equal to an empty string, so this tells
    // the two apart.
    EXPECT_EQ(Stored(setter, person), "");
  }
}

TEST_F(TextSettersTest, ZeroByteEndsTheValue) {
  for (const Setter& setter : kSetters) {
    SCOPED_TRACE(setter.command);
    int32_t person = NewPerson();
    // The explicit length of 5 carries the zero byte and "cd" into the argument. Without it the
    // std::string would end at "ab" by itself and the setter would never meet the zero.
    EXPECT_EQ(Set(setter, person, std::string("ab\0cd", 5)), Alerts{});
    EXPECT_EQ(Stored(setter, person), "ab");
  }
}

// A first name longer than 99 characters was once received into 100 bytes: it must arrive
// whole, like every other string of up to 255 characters.
TEST_F(TextSettersTest, StringOf255CharactersIsStoredWhole) {
  std::string bytes;
  std::string utf8;
  // Each step adds one Mac OS Roman byte, but every fourth one (i = 3, 7, up to 251) adds two
  // bytes of UTF-8. The 255 bytes thus hold 63 accented letters and become 318 bytes of UTF-8.
  for (int i = 0; bytes.size() < 255; ++i) {
    if (i % 4 == 3) {
      bytes += '\x8E';
      utf8 += "\xC3\xA9";
    } else {
      bytes += static_cast<char>('a' + i % 26);
      utf8 += static_cast<char>('a' + i % 26);
    }
  }
  // The last index is 254, and 254 % 4 is 2, so both strings end in a plain letter and replacing
  // one byte cannot split an accented one. The capital occurs nowhere else, which makes a lost
  // last character show.
  bytes.back() = 'Z';
  utf8.back() = 'Z';
  for (const Setter& setter : kSetters) {
    SCOPED_TRACE(setter.command);
    int32_t person = NewPerson();
    EXPECT_EQ(Set(setter, person, bytes), Alerts{});
    EXPECT_EQ(Stored(setter, person), utf8);
    EXPECT_EQ(ValueOf(person, setter.code), bytes);
  }
}

TEST_F(TextSettersTest, NoteOf32000CharactersIsStoredWholeWithItsLineBreaks) {
  std::string note = "line one\rline two\r\nline three\n";
  while (note.size() < 31999) note += static_cast<char>('a' + note.size() % 26);
  note += '\x8E';  // the last character, right before where the terminator goes
  ASSERT_EQ(note.size(), 32000u);
  int32_t person = NewPerson();
  EXPECT_EQ(SetNote(person, note), Alerts{});
  std::optional<std::string> stored = StoredText(person, kABNoteProperty);
  ASSERT_TRUE(stored.has_value());
  // Only the last character grows in UTF-8, from one byte to two, so 32,001 bytes are expected.
  // The CR, CR LF and LF near the start must come back as they were, with none turned into
  // another.
  EXPECT_EQ(*stored, note.substr(0, 31999) + "\xC3\xA9");
}

// Bytes above 127 are Mac OS Roman for the first name and the note, whatever the
// application's encoding; the other four read them in the application's encoding.
TEST_F(TextSettersTest, EachReadsItsBytesInItsOwnEncoding) {
  SetApplicationEncoding("MacCyrillic");
  for (const Setter& setter : kSetters) {
    SCOPED_TRACE(setter.command);
    int32_t person = NewPerson();
    EXPECT_EQ(Set(setter, person, "Ren\x8E"), Alerts{});
    if (setter.applicationEncoding) {
      EXPECT_EQ(Stored(setter, person), "Ren\xD0\x9E");  // Cyrillic capital O
      EXPECT_EQ(ValueOf(person, setter.code), "Ren?");   // which Mac OS Roman lacks
    } else {
      EXPECT_EQ(Stored(setter, person), "Ren\xC3\xA9");
      EXPECT_EQ(ValueOf(person, setter.code), "Ren\x8E");
    }
  }
}

TEST_F(TextSettersTest, BytesTheApplicationEncodingRejectsGiveTheSettersAlert) {
  SetApplicationEncoding("Shift_JIS");
  const std::string truncated = "Tanaka\x82";  // a lead byte without its second byte
  for (const Setter& setter : kSetters) {
    SCOPED_TRACE(setter.command);
    int32_t person = NewPerson();
    // Plain ASCII converts in either encoding, and gives a failed conversion an earlier value that
    // it must leave alone.
    Set(setter, person, "Old");
    if (setter.applicationEncoding) {
      EXPECT_EQ(Set(setter, person, truncated), Alerts{setter.conversionAlert});
      EXPECT_EQ(Stored(setter, person), "Old");
    } else {
      EXPECT_EQ(Set(setter, person, truncated), Alerts{});
      EXPECT_EQ(Stored(setter, person), "Tanaka\xC3\x87");  // Mac OS Roman C-cedilla
    }
  }
}

TEST_F(TextSettersTest, JapaneseNameThroughShiftJisIsStoredAndReadsBackAsQuestionMarks) {
  SetApplicationEncoding("Shift_JIS");
  int32_t person = NewPerson();
  // The four bytes are two characters of two bytes each, and the last byte, 0x7B, is a brace in
  // ASCII. Taking the bytes singly would store other text; read back, each character gives one
  // question mark.
  EXPECT_EQ(SetString("KOV_AB_SetLastName", person, "\x93\xFA\x96\x7B"), Alerts{});
  EXPECT_EQ(StoredText(person, kABLastNameProperty), "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(ValueOf(person, 0), "??");
}

TEST_F(TextSettersTest, GroupRefusesPersonPropertiesWithOneAlert) {
  int32_t group = AddedGroup("Friends");
  for (const Setter& setter : kSetters) {
    SCOPED_TRACE(setter.command);
    EXPECT_EQ(Set(setter, group, "Ann"), Alerts{"Error: couldn't set value"});
    EXPECT_EQ(Stored(setter, group), std::nullopt);
  }
  EXPECT_EQ(ValueOf(group, 40), "Friends");
}

TEST_F(TextSettersTest, BadReferencesGiveTheRefusalAlert) {
  int32_t person = AddedPerson("Ann", "Lee");
  // The last two are live references, but to a book and to a list of people, so the setters must
  // check the kind of object and not just that one exists.
  const int32_t badRefs[] = {0, -1, 987654, Book(), SelectAllPeople()};
  for (const Setter& setter : kSetters) {
    for (int32_t ref : badRefs) {
      SCOPED_TRACE(std::string(setter.command) + " on " + std::to_string(ref));
      EXPECT_EQ(Set(setter, ref, "Ann"), Alerts{"Error: couldn't set value"});
    }
  }
  EXPECT_EQ(ValueOf(person, 1), "Ann");
}

TEST_F(TextSettersTest, EachReleasesWhatItMakesOnEveryPath) {
  int32_t person = NewPerson();
  int32_t group = AddedGroup("Friends");
  for (const Setter& setter : kSetters) {
    SCOPED_TRACE(setter.command);
    Set(setter, person, "first value");  // the record now holds its own copy
    // Counted after a first value is in place, because filling an unset property may add an object
    // that the record keeps. Replacing a value should leave the total as it was.
    int64_t before = store::LiveObjectCount();
    Set(setter, person, "second value");
    EXPECT_EQ(store::LiveObjectCount(), before) << "stored";
    Set(setter, group, "refused");
    EXPECT_EQ(store::LiveObjectCount(), before) << "refused";
    Set(setter, 0, "no record");
    EXPECT_EQ(store::LiveObjectCount(), before) << "no record";
  }
  SetApplicationEncoding("Shift_JIS");
  int64_t before = store::LiveObjectCount();
  // A lone lead byte fails to convert, a path that the loop above does not reach with its ASCII
  // values.
  SetString("KOV_AB_SetLastName", person, "\x82");
  EXPECT_EQ(store::LiveObjectCount(), before) << "not converted";
}

}  // namespace
}  // namespace abtest
