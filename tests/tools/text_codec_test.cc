// The application text encoding as the host reads it must be the one the plug-in's store
// reads from the same value, or the bytes at the border would not be what either expects.
#include "tools/abhost/text_codec.h"

#include <gtest/gtest.h>

namespace {

struct EncodingCase {
  const char* value;
  const char* converter;  // empty: not understood, the plug-in works in Mac OS Roman
};

const EncodingCase kEncodings[] = {
    {"MacRoman", "macintosh"},
    {"macroman", "macintosh"},
    {"  UTF-8 ", "UTF-8"},
    {"UTF8", "UTF-8"},
    {"ShiftJIS", "Shift_JIS"},
    {"Shift_JIS", "Shift_JIS"},
    {"MacJapanese", "Shift_JIS"},
    {"MacCentralEurRoman", "x-mac-centraleurroman"},
    {"kCFStringEncodingMacGreek", "x-mac-greek"},
    {"7", "x-mac-cyrillic"},
    {"0x08000100", "UTF-8"},
    {"latin1", "ISO-8859-1"},
    {"cp1252", "windows-1252"},
    {"macintosh", "macintosh"},
    {"IBM037", ""},  // ICU knows it, the store does not
    {"no-such-encoding", ""},
    {"", ""},
    {"12345", ""},
};

TEST(TextCodecTest, ApplicationEncodingNames) {
  for (const EncodingCase& c : kEncodings) {
    EXPECT_EQ(abhost::ApplicationConverterName(c.value), c.converter) << "'" << c.value << "'";
  }
}

TEST(TextCodecTest, UnmappableCharactersBecomeQuestionMarks) {
  abhost::Codec mac("MacRoman");
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(mac.Encode(icu::UnicodeString::fromUTF8("é☃€")), "\x8E?\xDB");
  EXPECT_EQ(mac.Decode("\x8E\xDB"), icu::UnicodeString::fromUTF8("é€"));
  abhost::Codec sjis("Shift_JIS");
  EXPECT_EQ(sjis.Encode(icu::UnicodeString::fromUTF8("日é")), "\x93\xFA?");
  EXPECT_FALSE(abhost::Codec("no-such-encoding").ok());
}

}  // namespace
