/*
 * Converts text between CFString objects and bytes in many encodings, and compares, folds and
 * copies such strings, mostly by running tables of cases through the CF functions. Bytes in a
 * stated encoding become a string, ToUtf8 shows what was understood, and a conversion out is
 * checked against the expected bytes. Holders own the created strings, because the fixture
 * compares the count of live objects before and after a test. Several tests build the same text
 * once from Mac OS Roman bytes and once from UTF-8, since the two may be stored differently and
 * must still compare, hash, fold and convert alike.
 */
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store/text_encoding.h"
#include "tests/store/cf/cf_test_fixture.h"
#include "tests/store/file/test_env.h"

namespace store_test {
namespace {

// Inherits the leak check of CfTest, so a created string that no holder releases makes the test
// fail in TearDown even when its own expectations pass.
class CfStringTest : public CfTest {};

// The bytes go in as a C string, so neither byte field can contain a zero byte. UTF-16 and UTF-32
// need zero bytes and have a table of their own with explicit lengths.
struct EncodingCase {
  const char* name;
  CFStringEncoding encoding;
  std::string bytes;     // valid in the encoding
  std::string expected;  // as UTF-8
  std::string invalid;   // not allowed in the encoding; empty when every byte is
};

// Rows whose text is just "x" exist for their invalid bytes: ED A0 80 would encode the surrogate
// D800, and E2 82 is a three-byte sequence without its last byte. In the Mac OS Roman row F0
// becomes U+F8FF, which is EF A3 BF in UTF-8. The Shift_JIS literal is split before "a" because a
// hex escape takes in every hex digit that follows, so A0 and "a" would merge into one number.
const EncodingCase kEncodingCases[] = {
    {"MacRoman", kCFStringEncodingMacRoman, "caf\x8E \xF0\xDB", "café \xEF\xA3\xBF€", ""},
    {"UTF8", kCFStringEncodingUTF8, "caf\xC3\xA9 \xF0\x9F\x98\x80", "café 😀", "ab\xC3\x28"},
    {"UTF8Surrogate", kCFStringEncodingUTF8, "x", "x", "\xED\xA0\x80"},
    {"UTF8Truncated", kCFStringEncodingUTF8, "x", "x", "abc\xE2\x82"},
    {"ASCII", kCFStringEncodingASCII, "plain text", "plain text", "caf\xE9"},
    {"ISOLatin1", kCFStringEncodingISOLatin1, "caf\xE9", "café", ""},
    {"WindowsLatin1", kCFStringEncodingWindowsLatin1, "\x80 caf\xE9", "€ café", ""},
    {"MacCentralEurRoman", kCFStringEncodingMacCentralEurRoman, "\x84", "Ą", ""},
    {"MacCyrillic", kCFStringEncodingMacCyrillic, "\x80", "А", ""},
    {"MacGreek", kCFStringEncodingMacGreek, "\xA1", "Γ", ""},
    {"MacTurkish", kCFStringEncodingMacTurkish, "\xDA", "Ğ", ""},
    {"ShiftJIS", kCFStringEncodingShiftJIS,
     "\x82\xA0"
     "a",
     "あa", "\x81\x20"},
    {"ShiftJISLoneByte", kCFStringEncodingShiftJIS, "x", "x", "\xA0"},
    {"MacJapanese", kCFStringEncodingMacJapanese, "\x93\xFA\x96\x7B", "日本", "\x82"},
    {"KOI8R", kCFStringEncodingKOI8_R, "\xC1", "а", ""},
    {"ISO2022JP", kCFStringEncodingISO_2022_JP, "\x1B$B$\"\x1B(B", "あ", "\x1B$B\xFF\xFF"},
};

// Takes each row through four steps: create, read as UTF-8, refuse the invalid bytes, convert
// back. The ASSERT lines end the whole test, not just the row, since the later steps need a
// string.
TEST_F(CfStringTest, CreatesFromEachEncodingAndRefusesBadBytes) {
  for (const EncodingCase& c : kEncodingCases) {
    SCOPED_TRACE(c.name);
    StringHolder s(CFStringCreateWithCString(nullptr, c.bytes.c_str(), c.encoding));
    ASSERT_TRUE(s);
    EXPECT_EQ(ToUtf8(s.get()), c.expected);
    // Only Mac OS Roman bytes are kept as they came, and offered back.
    const char* ptr = CFStringGetCStringPtr(s.get(), kCFStringEncodingMacRoman);
    // The direct pointer depends on how the string was made, not on its characters: "plain text"
    // created as ASCII gets null here although its bytes would be the same in Mac OS Roman.
    // Callers therefore need CFStringGetCString as a fallback.
    if (c.encoding == kCFStringEncodingMacRoman) {
      ASSERT_NE(ptr, nullptr);
      EXPECT_EQ(std::string(ptr), c.bytes);
    } else {
      EXPECT_EQ(ptr, nullptr);
    }
    // No row gets a UTF-8 pointer, not even one that was created from UTF-8.
    EXPECT_EQ(CFStringGetCStringPtr(s.get(), kCFStringEncodingUTF8), nullptr);
    // Single-byte encodings that give a character to every byte have nothing to refuse, so their
    // rows leave this field empty and the check is skipped.
    if (!c.invalid.empty()) {
      EXPECT_EQ(CFStringCreateWithCString(nullptr, c.invalid.c_str(), c.encoding), nullptr);
    }
    // The conversion back gives the bytes again.
    char buffer[64];
    // For ISO-2022-JP the result has to include the closing escape as well: three bytes to enter
    // the Japanese set, two for the character and three to return to ASCII, eight in total.
    ASSERT_TRUE(CFStringGetCString(s.get(), buffer, sizeof buffer, c.encoding));
    EXPECT_EQ(std::string(buffer), c.bytes);
  }
}

// Byte 0 is left out because it would end the C string. The other 255 bytes each become one UTF-16
// unit, hence the length of 255.
TEST_F(CfStringTest, EveryMacRomanByteHasACharacter) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  StringHolder s(CFStringCreateWithCString(nullptr, all.c_str(), kCFStringEncodingMacRoman));
  ASSERT_TRUE(s);
  EXPECT_EQ(CFStringGetLength(s.get()), 255);
  // Through UTF-8 and back to Mac OS Roman: the same bytes.
  StringHolder again = Utf8(ToUtf8(s.get()));
  // Exactly large enough: 255 bytes and the terminator.
  char buffer[256];
  ASSERT_TRUE(CFStringGetCString(again.get(), buffer, sizeof buffer, kCFStringEncodingMacRoman));
  EXPECT_EQ(std::string(buffer), all);
  // The two strings were made from different encodings. Equal strings must also hash alike, or a
  // hashed lookup would miss a key that was created the other way.
  EXPECT_TRUE(CFEqual(s.get(), again.get()));
  EXPECT_EQ(CFHash(s.get()), CFHash(again.get()));
}

TEST_F(CfStringTest, UnknownEncodingGivesNull) {
  // An encoding number without a converter and a null pointer both give null instead of an empty
  // string, so a caller can tell failure from empty text.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "abc", 0x7777), nullptr);
  EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nullptr);
  EXPECT_FALSE(CFStringIsEncodingAvailable(kCFStringEncodingInvalidId));
  EXPECT_TRUE(CFStringIsEncodingAvailable(kCFStringEncodingMacCyrillic));
}

// One run of bytes, the encoding it is declared to have, and whether it is read as an external
// representation, in which a byte order mark is expected.
struct Utf16Case {
  const char* name;
  // Built with an explicit length, since a plain literal would end at its first zero byte: for
  // "hé" in big-endian order that is the very first one.
  std::string bytes;
  CFStringEncoding encoding;
  // Decides the byte order when UTF-16 has no mark: big-endian when true, the order of the host
  // when false.
  bool external;
  const char* expected;  // UTF-8, or null for no string
};

// The two NoMark rows hold "h" in opposite byte orders and differ in the external flag; the
// internal one expects a little-endian host. D83D DE00 is a pair: (3D << 10) + 200 + 10000 in hex
// gives 1F600, the emoji. D83D followed by 0068 is half a pair and three bytes are one and a half
// units, so both rows expect null instead of a repaired string.
const Utf16Case kUtf16Cases[] = {
    {"BigEndian", std::string("\x00h\x00\xE9", 4), kCFStringEncodingUTF16BE, false, "hé"},
    {"LittleEndian", std::string("h\x00\xE9\x00", 4), kCFStringEncodingUTF16LE, false, "hé"},
    {"MarkBig", std::string("\xFE\xFF\x00h", 4), kCFStringEncodingUTF16, false, "h"},
    {"MarkLittle", std::string("\xFF\xFEh\x00", 4), kCFStringEncodingUTF16, true, "h"},
    {"NoMarkExternalIsBig", std::string("\x00h", 2), kCFStringEncodingUTF16, true, "h"},
    {"NoMarkInternalIsHost", std::string("h\x00", 2), kCFStringEncodingUTF16, false, "h"},
    {"MarkDroppedForFixedOrder", std::string("\xFE\xFF\x00h", 4), kCFStringEncodingUTF16BE, true,
     "h"},
    {"SurrogatePair", std::string("\xD8\x3D\xDE\x00", 4), kCFStringEncodingUTF16BE, false, "😀"},
    {"LoneSurrogate", std::string("\xD8\x3D\x00h", 4), kCFStringEncodingUTF16BE, false, nullptr},
    {"OddLength", std::string("\x00h\x00", 3), kCFStringEncodingUTF16BE, false, nullptr},
    {"Utf32", std::string("\x00\x00\x00h", 4), kCFStringEncodingUTF32BE, false, "h"},
};

TEST_F(CfStringTest, Utf16ByteOrders) {
  for (const Utf16Case& c : kUtf16Cases) {
    SCOPED_TRACE(c.name);
    StringHolder s = Bytes(c.bytes, c.encoding, c.external);
    // A null expectation means that creation itself must fail; an empty string would not do.
    if (c.expected == nullptr) {
      EXPECT_FALSE(s);
    } else {
      ASSERT_TRUE(s);
      EXPECT_EQ(ToUtf8(s.get()), c.expected);
    }
  }
}

TEST_F(CfStringTest, Utf16ExternalRepresentationCarriesAMark) {
  StringHolder s = Utf8("hé");
  UInt8 buffer[16];
  CFIndex used = 0;
  // The return value counts characters converted and leaves out the mark, while the byte count
  // includes it: 2 for the mark and 2 × 2 for the characters make 6.
  EXPECT_EQ(CFStringGetBytes(s.get(), CFRangeMake(0, 2), kCFStringEncodingUTF16, 0, true, buffer,
                             sizeof buffer, &used),
            2);
  ASSERT_EQ(used, 6);
  // Reading back with the external flag lets the mark decide the order, so the test does not
  // depend on which order was written.
  StringHolder back =
      Bytes(std::string(reinterpret_cast<char*>(buffer), used), kCFStringEncodingUTF16, true);
  EXPECT_EQ(ToUtf8(back.get()), "hé");
}

// Runs the same checks on a string made from Mac OS Roman bytes and on one made from UTF-8, as a
// string whose bytes are kept may be copied out by another route than one that has to be
// converted.
TEST_F(CfStringTest, GetCStringFitsWithTerminatorOrFailsEmpty) {
  const std::string roman255(255, 'x');
  for (bool held_as_roman : {true, false}) {
    SCOPED_TRACE(held_as_roman ? "roman" : "utf16");
    StringHolder s = held_as_roman ? StringHolder(CFStringCreateWithCString(
                                         nullptr, roman255.c_str(), kCFStringEncodingMacRoman))
                                   : Utf8(roman255);
    char buffer[300];
    // 255 characters and a terminator fill 256 bytes exactly; one byte less has to fail.
    EXPECT_TRUE(CFStringGetCString(s.get(), buffer, 256, kCFStringEncodingMacRoman));
    EXPECT_EQ(std::strlen(buffer), 255u);
    // The filler makes later writes visible. Without it the bytes of the successful call above
    // would still be in the buffer.
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_FALSE(CFStringGetCString(s.get(), buffer, 255, kCFStringEncodingMacRoman));
    EXPECT_EQ(buffer[0], '\0');
    // A size of 255 covers indexes 0 to 254, so index 255 is the first byte the call must leave
    // alone.
    EXPECT_EQ(buffer[255], 'z') << "wrote beyond the size given";
    std::memset(buffer, 'z', sizeof buffer);
    // The text is ASCII, so it takes 255 bytes in UTF-8 too and misses by the same single byte.
    EXPECT_FALSE(CFStringGetCString(s.get(), buffer, 255, kCFStringEncodingUTF8));
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[255], 'z');
  }
}

// CFStringGetCString takes no loss byte, so one character without a form fails the whole
// conversion. "Łódź" fails although "ó" exists in Mac OS Roman, whereas "a€" passes because the
// euro sign has a byte there.
TEST_F(CfStringTest, GetCStringFailsForACharacterWithoutForm) {
  // Starts with text in it, so that the check for an empty result after a failure proves something
  // was written.
  char buffer[64] = "junk";
  for (const char* text : {"Łódź", "日本", "😀", "a€"}) {
    SCOPED_TRACE(text);
    StringHolder s = Utf8(text);
    const bool has_roman_form = std::string(text) == "a€";
    EXPECT_EQ(CFStringGetCString(s.get(), buffer, sizeof buffer, kCFStringEncodingMacRoman),
              has_roman_form);
    // A failed call leaves an empty string behind instead of the part converted so far, so a
    // caller that ignores the result still reads terminated text.
    if (!has_roman_form) {
      EXPECT_EQ(buffer[0], '\0');
    }
  }
  StringHolder japanese = Utf8("日本");
  EXPECT_FALSE(CFStringGetCString(japanese.get(), buffer, sizeof buffer, kCFStringEncodingASCII));
  EXPECT_TRUE(CFStringGetCString(japanese.get(), buffer, sizeof buffer, kCFStringEncodingShiftJIS));
  EXPECT_EQ(std::string(buffer), "\x93\xFA\x96\x7B");
  EXPECT_FALSE(CFStringGetCString(nullptr, buffer, sizeof buffer, kCFStringEncodingUTF8));
  // With a size of 0 there is no room even for the terminator, so the call can only report
  // failure.
  EXPECT_FALSE(CFStringGetCString(japanese.get(), buffer, 0, kCFStringEncodingUTF8));
}

// How the plug-in reads values back: Mac OS Roman, 255 bytes, "?" for what has no form.
CFIndex ReadBack(CFStringRef s, std::string* out) {
  UInt8 buffer[255];
  // The call has to set this: it is the length given to assign below, and -1 there would turn into
  // an enormous size.
  CFIndex used = -1;
  // Returns UTF-16 units consumed, which can differ from the bytes written: a surrogate pair
  // counts as two units but gives one "?".
  CFIndex n = CFStringGetBytes(s, CFRangeMake(0, CFStringGetLength(s)), kCFStringEncodingMacRoman,
                               '?', false, buffer, sizeof buffer, &used);
  out->assign(reinterpret_cast<char*>(buffer), used);
  return n;
}

// In "Zoë 😀 Łukasz" the emoji is two units, so 13 units become 12 bytes. In pairAtCut 254 letters
// and one "?" fill the 255 bytes, and the count is 254 + 2 = 256; the second pair stays unread.
// The last row takes 255 bytes in UTF-8 but 254 in Mac OS Roman, so nothing is cut.
TEST_F(CfStringTest, ReadBackCutsAt255AndMarksLoss) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string expected;
    CFIndex characters;
  } cases[] = {
      {"short", "Zoë 😀 Łukasz", "Zo\x91 ? ?ukasz", 13},
      {"cut", std::string(300, 'a'), std::string(255, 'a'), 255},
      {"pairAtCut", std::string(254, 'a') + "😀😀", std::string(254, 'a') + "?", 256},
      {"exactly255", std::string(253, 'a') + "é", std::string(253, 'a') + "\x8E", 254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringHolder s = Utf8(c.utf8);
    std::string out;
    EXPECT_EQ(ReadBack(s.get(), &out), c.characters);
    EXPECT_EQ(out, c.expected);
  }
  // A string held as Mac OS Roman reads back as its bytes, cut.
  std::string roman(400, '\x8E');
  StringHolder r(CFStringCreateWithCString(nullptr, roman.c_str(), kCFStringEncodingMacRoman));
  std::string out;
  // One byte is one character here, so the count equals the bytes copied and the remaining 145 are
  // left.
  EXPECT_EQ(ReadBack(r.get(), &out), 255);
  EXPECT_EQ(out, roman.substr(0, 255));
}

TEST_F(CfStringTest, GetBytesNeverSplitsACharacter) {
  StringHolder s = Utf8("aé日😀b");  // UTF-8 widths 1, 2, 3, 4, 1
  // The limits lie on and just below the character boundaries at 1, 3, 6, 10 and 11 bytes. With 9
  // bytes the emoji would need 10, so the conversion stops at 3 characters and 6 bytes; with 10 it
  // fits and adds two units, giving 5.
  struct Case {
    CFIndex max;
    CFIndex characters;
    CFIndex bytes;
  } cases[] = {{0, 0, 0}, {2, 1, 1},   {3, 2, 3},   {5, 2, 3},   {6, 3, 6},
               {9, 3, 6}, {10, 5, 10}, {11, 6, 11}, {100, 6, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    UInt8 buffer[100];
    // Starts at a value no row expects, so a call that left it unset would fail, above all in the
    // row with a limit of 0.
    CFIndex used = -1;
    EXPECT_EQ(CFStringGetBytes(s.get(), CFRangeMake(0, 6), kCFStringEncodingUTF8, 0, false, buffer,
                               c.max, &used),
              c.characters);
    EXPECT_EQ(used, c.bytes);
  }
  // A null buffer measures the whole range.
  CFIndex used = 0;
  // The limit of 0 is ignored when there is no buffer. Measuring first and converting afterwards
  // into a buffer of that size is what this allows.
  EXPECT_EQ(CFStringGetBytes(s.get(), CFRangeMake(0, 6), kCFStringEncodingUTF8, 0, false, nullptr,
                             0, &used),
            6);
  EXPECT_EQ(used, 11);
  // Without a loss byte the conversion stops at the first character without a form.
  EXPECT_EQ(CFStringGetBytes(s.get(), CFRangeMake(0, 6), kCFStringEncodingISOLatin1, 0, false,
                             nullptr, 0, &used),
            2);
  // "a" and "é" are one byte each in ISO Latin 1, and "日" is where the conversion stops.
  EXPECT_EQ(used, 2);
  EXPECT_EQ(CFStringGetBytes(s.get(), CFRangeMake(0, 6), kCFStringEncodingISOLatin1, '?', false,
                             nullptr, 0, &used),
            6);
  // The bytes are "a", "é", "?", "?" and "b": the surrogate pair is replaced as one character and
  // yet counts as two in the 6 returned.
  EXPECT_EQ(used, 5);
  // A range outside the string converts nothing.
  EXPECT_EQ(CFStringGetBytes(s.get(), CFRangeMake(3, 4), kCFStringEncodingUTF8, 0, false, nullptr,
                             0, &used),
            0);
  // The range 3 to 7 passes the end at 6. It is refused as a whole, not shortened to the three
  // characters that exist, and the byte count is reset from the 5 left by the call before.
  EXPECT_EQ(used, 0);
}

// ISO-2022-JP switches character sets with escape sequences, so a cut must not leave half of one.
// "aあ" with both escapes takes 1 + 3 + 2 + 3 = 9 bytes, far more than its characters suggest.
TEST_F(CfStringTest, StatefulEncodingStaysWellFormedWhenCut) {
  StringHolder s = Utf8("aあい");
  for (CFIndex max = 0; max < 16; ++max) {
    SCOPED_TRACE(max);
    UInt8 buffer[16];
    CFIndex used = 0;
    CFIndex n = CFStringGetBytes(s.get(), CFRangeMake(0, 3), kCFStringEncodingISO_2022_JP, 0, false,
                                 buffer, max, &used);
    EXPECT_LE(used, max);
    StringHolder back =
        Bytes(std::string(reinterpret_cast<char*>(buffer), used), kCFStringEncodingISO_2022_JP);
    // For a limit of 0 no bytes come out, and creating a string from no bytes must still give an
    // empty string, not null.
    ASSERT_TRUE(back);
    // Turns the character count into a UTF-8 length: "a" is one byte and each kana three, so n = 2
    // gives 1 + 1 × 3 = 4 bytes. The case n = 0 is separate because the formula would give -2.
    EXPECT_EQ(ToUtf8(back.get()), std::string("aあい").substr(0, n == 0 ? 0 : 1 + (n - 1) * 3));
  }
}

// The Mac OS Roman table of the fast path gives exactly what ICU's converter gives.
TEST_F(CfStringTest, RomanFastPathMatchesIcu) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* c = ucnv_open("macintosh", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  // ICU's default is to write a substitute byte for a character without a form. That would look
  // like a successful one-byte conversion, so the callback is replaced by one that stops with an
  // error.
  ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  int mismatches = 0;
  // Covers every single UTF-16 unit except 0 and the surrogates: 65535 - 2048 = 63487 characters.
  for (UChar32 cp = 1; cp < 0x10000; ++cp) {
    // A surrogate alone is no character, so there is no conversion to compare.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    UniChar unit = static_cast<UniChar>(cp);
    const UChar icu_unit = static_cast<UChar>(cp);
    StringHolder s(CFStringCreateWithCharacters(nullptr, &unit, 1));
    UInt8 ours = 0;
    CFIndex used = 0;
    // With a loss byte of 0 a character without a form gives n = 0, which can be compared with
    // ICU's refusal.
    CFIndex n = CFStringGetBytes(s.get(), CFRangeMake(0, 1), kCFStringEncodingMacRoman, 0, false,
                                 &ours, 1, &used);
    char theirs[4];
    // ICU functions return at once when the status passed in already holds an error, so the first
    // character without a form would otherwise make all later calls fail.
    status = U_ZERO_ERROR;
    int32_t m = ucnv_fromUChars(c, theirs, sizeof theirs, &icu_unit, 1, &status);
    const bool icu_has = U_SUCCESS(status) && m == 1;
    // Counts two kinds of difference: one side has a form and the other does not, or both have one
    // but the bytes differ. The bytes are compared just where ICU has a form, as otherwise there
    // is nothing valid to read.
    if ((n == 1) != icu_has || (icu_has && ours != static_cast<UInt8>(theirs[0]))) ++mismatches;
  }
  ucnv_close(c);
  EXPECT_EQ(mismatches, 0);
}

// States the result for a against b; the reverse order follows by negation.
struct CompareCase {
  const char* a;
  const char* b;
  CFOptionFlags options;
  CFComparisonResult expected;
};

// Without options UTF-16 units are compared, so "a" (61) comes after "A" (41). Ignoring case uses
// full folding, which may change the length: "ß" becomes "ss", and "İ" becomes "i" and a combining
// dot. Dotless "ı" folds to itself (U+0131), so "ISTANBUL", folded to a plain "i" (69), comes
// before it. The composed and the decomposed "é" are equal under the nonliteral option alone.
const CompareCase kCompareCases[] = {
    {"abc", "abc", 0, kCFCompareEqualTo},
    {"abc", "ABC", 0, kCFCompareGreaterThan},
    {"abc", "ABC", kCFCompareCaseInsensitive, kCFCompareEqualTo},
    {"ab", "abc", kCFCompareCaseInsensitive, kCFCompareLessThan},
    {"straße", "STRASSE", kCFCompareCaseInsensitive, kCFCompareEqualTo},
    {"straße", "strasse", 0, kCFCompareGreaterThan},
    {"İstanbul", "i̇stanbul", kCFCompareCaseInsensitive, kCFCompareEqualTo},
    {"ISTANBUL", "ıstanbul", kCFCompareCaseInsensitive, kCFCompareLessThan},
    {"ΣΑΣ", "σας", kCFCompareCaseInsensitive, kCFCompareEqualTo},
    {"ÉCOLE", "école", kCFCompareCaseInsensitive, kCFCompareEqualTo},
    {"ÉCOLE", "école", 0, kCFCompareLessThan},
    {"Ǆ", "ǆ", kCFCompareCaseInsensitive, kCFCompareEqualTo},
    {"漢字", "漢字", kCFCompareCaseInsensitive, kCFCompareEqualTo},
    {"漢字", "漢子", kCFCompareCaseInsensitive, kCFCompareGreaterThan},
    {"😀", "～", 0, kCFCompareLessThan},  // code unit order: D83D before FF5E
    {"é", "e\xCC\x81", 0, kCFCompareGreaterThan},
    {"é", "e\xCC\x81", kCFCompareNonliteral, kCFCompareEqualTo},
    {"", "a", 0, kCFCompareLessThan},
};

TEST_F(CfStringTest, CompareTable) {
  for (const CompareCase& c : kCompareCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    StringHolder a = Utf8(c.a), b = Utf8(c.b);
    EXPECT_EQ(CFStringCompare(a.get(), b.get(), c.options), c.expected);
    // The results are -1, 0 and 1, so swapping the arguments must flip the sign. An order that
    // broke this would make sorting unreliable.
    EXPECT_EQ(CFStringCompare(b.get(), a.get(), c.options), -c.expected);
  }
}

TEST_F(CfStringTest, CompareAcrossStorage) {
  // The literal is split because "C" is a hex digit and would be taken into the escape before it.
  StringHolder roman(CFStringCreateWithCString(nullptr,
                                               "\x83"
                                               "COLE",
                                               kCFStringEncodingMacRoman));
  StringHolder utf16 = Utf8("école");
  EXPECT_EQ(CFStringCompare(roman.get(), utf16.get(), kCFCompareCaseInsensitive),
            kCFCompareEqualTo);
  // Roman byte order is not Unicode order: "é" (0x8E) sorts after "z" only by its code point.
  StringHolder e(CFStringCreateWithCString(nullptr, "\x8E", kCFStringEncodingMacRoman));
  StringHolder a_ring(CFStringCreateWithCString(nullptr, "\x8C", kCFStringEncodingMacRoman));
  EXPECT_EQ(CFStringCompare(e.get(), a_ring.get(), 0), kCFCompareGreaterThan);  // é E9 > å E5
  EXPECT_EQ(CFStringCompare(nullptr, nullptr, 0), kCFCompareEqualTo);
  // Null sorts before a string and equals another null, so the order stays defined when a value is
  // missing.
  EXPECT_EQ(CFStringCompare(nullptr, e.get(), 0), kCFCompareLessThan);
}

// Looks at the folded text itself, through the object behind the reference, instead of just its
// effect on a comparison. The final "ς" folds to "σ" wherever it stands, and "İ" grows into two
// characters.
TEST_F(CfStringTest, FoldedUtf8) {
  struct Case {
    const char* text;
    const char* folded;
  } cases[] = {{"Hello", "hello"}, {"Straße", "strasse"}, {"ΣΑΣ ς", "σασ σ"},
               {"İ", "i̇"},         {"ÉCOLE", "école"},    {"漢字", "漢字"}};
  for (const Case& c : cases) {
    StringHolder s = Utf8(c.text);
    EXPECT_EQ(store::As<CFStringObject>(s.get())->FoldedUtf8(), c.folded) << c.text;
  }
  // Held as Mac OS Roman or as UTF-16, every byte folds alike.
  for (int b = 1; b < 256; ++b) {
    // The "A" after the byte under test means that there is always a letter to fold, also when the
    // byte itself has no case.
    const char text[] = {static_cast<char>(b), 'A', '\0'};
    StringHolder roman(CFStringCreateWithCString(nullptr, text, kCFStringEncodingMacRoman));
    // Passing through UTF-8 gives the same characters without the Mac OS Roman bytes, so a
    // separate folding route for those bytes would show any difference here.
    StringHolder utf16 = Utf8(ToUtf8(roman.get()));
    EXPECT_EQ(store::As<CFStringObject>(roman.get())->FoldedUtf8(),
              store::As<CFStringObject>(utf16.get())->FoldedUtf8())
        << b;
  }
}

// Equal text gives the same pointer through either way of making a constant, so constants may be
// compared by address. They are left out of the live object count; otherwise the fixture would
// report them as leaks.
TEST_F(CfStringTest, ConstantsAreInternedAndImmortal) {
  const int64_t live = store::LiveObjectCount();
  CFStringRef a = CFSTR("_$!<Home>!$_");
  CFStringRef b = CFStringMakeConstantString("_$!<Home>!$_");
  EXPECT_EQ(a, b);
  EXPECT_EQ(store::LiveObjectCount(), live);
  // Neither release has a matching retain. The string has to survive both, as the reads below use
  // it again.
  CFRelease(a);
  CFRelease(a);
  EXPECT_EQ(CFStringGetLength(a), 12);
  EXPECT_STREQ(CFStringGetCStringPtr(a, kCFStringEncodingMacRoman), "_$!<Home>!$_");
  // Constants with characters beyond ASCII come out with the same UTF-8 bytes they were written
  // with.
  EXPECT_EQ(ToUtf8(CFSTR("Zoë")), "Zoë");
  EXPECT_NE(CFSTR("a"), CFSTR("b"));
}

// Matching accepts aliases and differences in case and punctuation, such as "utf8" for "UTF-8". An
// unknown or empty name gives the invalid id, not a default, and leaves the choice of a fallback
// to the caller.
TEST_F(CfStringTest, CharsetNames) {
  struct Case {
    const char* name;
    CFStringEncoding expected;
  } cases[] = {
      {"UTF-8", kCFStringEncodingUTF8},
      {"utf8", kCFStringEncodingUTF8},
      {"macintosh", kCFStringEncodingMacRoman},
      {"x-mac-roman", kCFStringEncodingMacRoman},
      {"Shift_JIS", kCFStringEncodingShiftJIS},
      {"windows-1252", kCFStringEncodingWindowsLatin1},
      {"ISO-8859-1", kCFStringEncodingISOLatin1},
      {"latin1", kCFStringEncodingISOLatin1},
      {"US-ASCII", kCFStringEncodingASCII},
      {"UTF-16", kCFStringEncodingUTF16},
      {"UTF-16LE", kCFStringEncodingUTF16LE},
      {"x-mac-cyrillic", kCFStringEncodingMacCyrillic},
      {"x-mac-ce", kCFStringEncodingMacCentralEurRoman},
      {"x-mac-greek", kCFStringEncodingMacGreek},
      {"x-mac-turkish", kCFStringEncodingMacTurkish},
      {"KOI8-R", kCFStringEncodingKOI8_R},
      {"Big5", kCFStringEncodingBig5},
      {"GB18030", kCFStringEncodingGB_18030_2000},
      {"EUC-JP", kCFStringEncodingEUC_JP},
      {"EUC-KR", kCFStringEncodingEUC_KR},
      {"ISO-2022-JP", kCFStringEncodingISO_2022_JP},
      {"ISO-8859-2", kCFStringEncodingISOLatin2},
      {"windows-1250", kCFStringEncodingWindowsLatin2},
      {"no-such-charset", kCFStringEncodingInvalidId},
      {"", kCFStringEncodingInvalidId},
  };
  for (const Case& c : cases) {
    StringHolder name = Utf8(c.name);
    EXPECT_EQ(CFStringConvertIANACharSetNameToEncoding(name.get()), c.expected) << c.name;
  }
  EXPECT_EQ(CFStringConvertIANACharSetNameToEncoding(nullptr), kCFStringEncodingInvalidId);
}

// The variable may hold an encoding's constant name in any case, a charset name, or a number in
// decimal or hex: "29" and "MacCentralEurRoman" mean the same. Whatever is not recognised,
// including a number of no supported encoding, falls back to Mac OS Roman instead of failing.
TEST_F(CfStringTest, ApplicationTextEncodingFromEnvironment) {
  struct Case {
    const char* value;  // null: unset
    TextEncoding expected;
  } cases[] = {
      {nullptr, kCFStringEncodingMacRoman},
      {"MacCentralEurRoman", kCFStringEncodingMacCentralEurRoman},
      {"maccyrillic", kCFStringEncodingMacCyrillic},
      {"MacGreek", kCFStringEncodingMacGreek},
      {"MacTurkish", kCFStringEncodingMacTurkish},
      {"MacJapanese", kCFStringEncodingMacJapanese},
      {"ShiftJIS", kCFStringEncodingShiftJIS},
      {"Shift_JIS", kCFStringEncodingShiftJIS},
      {"UTF-8", kCFStringEncodingUTF8},
      {"windows-1252", kCFStringEncodingWindowsLatin1},
      {"29", kCFStringEncodingMacCentralEurRoman},
      {"0x08000100", kCFStringEncodingUTF8},
      {"12345", kCFStringEncodingMacRoman},
      {"Klingon", kCFStringEncodingMacRoman},
      {"", kCFStringEncodingMacRoman},
      {"MacRoman", kCFStringEncodingMacRoman},
  };
  TestEnv env;
  // Declared after the environment it points to, so it is destroyed first and never refers to an
  // object that is gone.
  ScopedEnv scoped(&env);
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      env.UnsetVariable("APPLICATION_TEXT_ENCODING");
    } else {
      env.SetVariable("APPLICATION_TEXT_ENCODING", c.value);
    }
    // The variable changes between iterations, so the function must read it anew at each call; a
    // value remembered from the first call would fail the second row. The message avoids streaming
    // a null pointer.
    EXPECT_EQ(GetApplicationTextEncoding(), c.expected) << (c.value ? c.value : "unset");
  }
}

// Both bad arguments must behave alike: the functions have to check the kind of the object,
// because the foreign one is not null and its memory is not laid out as a string.
TEST_F(CfStringTest, NullAndWrongKindArguments) {
  StringHolder s = Utf8("abc");
  CFTypeRef a_constant = CFSTR("x");
  store::Holder<CFTypeRef> foreign(new ForeignObject);
  for (CFStringRef bad :
       {static_cast<CFStringRef>(nullptr), static_cast<CFStringRef>(foreign.get())}) {
    EXPECT_EQ(CFStringGetLength(bad), 0);
    EXPECT_EQ(CFStringGetCharacterAtIndex(bad, 0), 0);
    EXPECT_EQ(CFStringGetCStringPtr(bad, kCFStringEncodingMacRoman), nullptr);
    EXPECT_EQ(CFStringCreateCopy(nullptr, bad), nullptr);
    // A value other than 0 shows that the call resets the count even when it refuses the string.
    CFIndex used = 7;
    EXPECT_EQ(CFStringGetBytes(bad, CFRangeMake(0, 1), kCFStringEncodingUTF8, 0, false, nullptr, 0,
                               &used),
              0);
    EXPECT_EQ(used, 0);
    // The filler shows that a refused string leaves the caller's buffer untouched. The function
    // returns nothing, so the buffer is the sole evidence.
    UniChar buffer[2] = {9, 9};
    CFStringGetCharacters(bad, CFRangeMake(0, 1), buffer);
    EXPECT_EQ(buffer[0], 9);
  }
  // Index 3 is one past the end of "abc"; it and the negative index give 0, which a caller cannot
  // tell from a real zero character.
  EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 3), 0);
  EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), -1), 0);
  EXPECT_EQ(CFStringCreateWithBytes(nullptr, nullptr, 3, kCFStringEncodingUTF8, false), nullptr);
  EXPECT_EQ(CFStringCreateWithCharacters(nullptr, nullptr, -1), nullptr);
  EXPECT_EQ(CFGetTypeID(a_constant), CFStringGetTypeID());
}

TEST_F(CfStringTest, CopiesAndCharacters) {
  StringHolder s = Utf8("a😀é");
  EXPECT_EQ(CFStringGetLength(s.get()), 4);
  // Indexes count UTF-16 units, so the emoji takes positions 1 and 2 and index 1 gives just its
  // first half.
  EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 1), 0xD83D);
  StringHolder copy(CFStringCreateCopy(nullptr, s.get()));
  EXPECT_TRUE(CFEqual(s.get(), copy.get()));
  UniChar units[4] = {};
  // The range selects from the string while the output starts at the front of the buffer: units[0]
  // receives character 1.
  CFStringGetCharacters(copy.get(), CFRangeMake(1, 3), units);
  EXPECT_EQ(units[0], 0xD83D);
  EXPECT_EQ(units[1], 0xDE00);
  EXPECT_EQ(units[2], 0xE9);
  // Lone surrogates are kept as characters and written as U+FFFD in UTF-8.
  const UniChar lone[] = {'x', 0xD800};
  // Creating from UTF-16 units accepts half a pair, unlike creating from bytes, where the same
  // unit makes the call fail.
  StringHolder odd(CFStringCreateWithCharacters(nullptr, lone, 2));
  EXPECT_EQ(ToUtf8(odd.get()), "x\xEF\xBF\xBD");
  // Three bytes a unit is enough for UTF-8: a character outside the basic plane takes four bytes
  // but two units. The sizes leave out a terminator, so a C string buffer needs one byte more.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(10, kCFStringEncodingUTF8), 30);
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(10, kCFStringEncodingMacRoman), 10);
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(-1, kCFStringEncodingMacRoman), kCFNotFound);
}

}  // namespace
}  // namespace store_test
