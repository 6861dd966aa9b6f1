// The application text encoding as the host reads it must be the one the plug-in's store
// reads from the same value, or the bytes at the border would not be what either expects.
// Every row goes through both sides: the store's reading of the value, and the bytes the
// host makes of a text, which the store must read back as that text and make itself.
#include "tools/abhost/text_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "store/core_foundation.h"
#include "store/text_encoding.h"

namespace {

// The bytes the store makes of `text` in `encoding`; "<none>" when it makes none.
std::string StoreBytes(const icu::UnicodeString& text, TextEncoding encoding) {
  std::string utf8;
  text.toUTF8String(utf8);
  CFStringRef s =
      CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(utf8.data()),
                              static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false);
  if (s == nullptr) return "<none>";
  CFIndex used = 0;
  const CFRange all = CFRangeMake(0, CFStringGetLength(s));
  CFStringGetBytes(s, all, encoding, 0, false, nullptr, 0, &used);
  std::string bytes(static_cast<size_t>(used), '\0');
  CFIndex converted = CFStringGetBytes(s, all, encoding, 0, false,
                                       reinterpret_cast<UInt8*>(bytes.data()), used, &used);
  CFRelease(s);
  return converted == all.length ? bytes : "<none>";
}

// The text the store reads from `bytes` in `encoding`, as UTF-8; "<none>" when it reads none.
std::string StoreText(const std::string& bytes, TextEncoding encoding) {
  CFStringRef s = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                          static_cast<CFIndex>(bytes.size()), encoding, false);
  if (s == nullptr) return "<none>";
  CFIndex used = 0;
  const CFRange all = CFRangeMake(0, CFStringGetLength(s));
  CFStringGetBytes(s, all, kCFStringEncodingUTF8, 0, false, nullptr, 0, &used);
  std::string utf8(static_cast<size_t>(used), '\0');
  CFStringGetBytes(s, all, kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8*>(utf8.data()),
                   used, &used);
  CFRelease(s);
  return utf8;
}

// Checks that the host and the store agree on `value`: the same encoding understood (or
// none), and for `sample` the same bytes, which the store reads back as the sample.
void ExpectAgreement(const std::string& value, TextEncoding expected, const char* sample) {
  SCOPED_TRACE("'" + value + "'");
  const TextEncoding store = TextEncodingForApplicationName(value.c_str());
  EXPECT_EQ(store, expected);
  const std::string converter = abhost::ApplicationConverterName(value);
  // Both sides fall back to Mac OS Roman for a value that names nothing they convert.
  ASSERT_EQ(converter.empty(), store == kCFStringEncodingInvalidId) << converter;
  if (converter.empty()) return;
  abhost::Codec host(converter);
  ASSERT_TRUE(host.ok()) << converter;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(sample);
  const std::string bytes = host.Encode(text);
  EXPECT_EQ(bytes, StoreBytes(text, store)) << converter;
  EXPECT_EQ(StoreText(bytes, store), sample) << converter;
  std::string back;
  host.Decode(bytes).toUTF8String(back);
  EXPECT_EQ(back, sample) << converter;
}

struct EncodingCase {
  const char* value;
  TextEncoding encoding;  // kCFStringEncodingInvalidId: not understood
  const char* sample;     // a text the encoding holds
};

const EncodingCase kEncodings[] = {
    {"MacRoman", kCFStringEncodingMacRoman, "Smith café ∑"},
    {"macroman", kCFStringEncodingMacRoman, "Smith"},
    {"macintosh", kCFStringEncodingMacRoman, "Zoë"},
    {"  UTF-8 ", kCFStringEncodingUTF8, "日本 ☃"},
    {"UTF8", kCFStringEncodingUTF8, "Smith"},
    {"ShiftJIS", kCFStringEncodingShiftJIS, "日本"},
    {"Shift_JIS", kCFStringEncodingShiftJIS, "日本"},
    {"MacJapanese", kCFStringEncodingMacJapanese, "日本"},
    {"1", kCFStringEncodingMacJapanese, "日本"},
    {"MacCentralEurRoman", kCFStringEncodingMacCentralEurRoman, "Łódź"},
    {"kCFStringEncodingMacGreek", kCFStringEncodingMacGreek, "Ωμέγα"},
    {"MacTurkish", kCFStringEncodingMacTurkish, "ığüş"},
    {"7", kCFStringEncodingMacCyrillic, "Жук"},
    {"0x08000100", kCFStringEncodingUTF8, "€"},
    {"latin1", kCFStringEncodingISOLatin1, "café"},
    {"cp1252", kCFStringEncodingWindowsLatin1, "€"},
    // The byte-order families are the host's order, without a byte order mark, on both
    // sides (the host refused UTF-16 and sent Mac OS Roman where the store read UTF-16LE).
    {"UTF-16", kCFStringEncodingUTF16, "Smith"},
    {"UTF-16LE", kCFStringEncodingUTF16LE, "Smith"},
    {"UTF-16BE", kCFStringEncodingUTF16BE, "Smith"},
    {"UTF-32", kCFStringEncodingUTF32, "Smith ☃"},
    {"256", kCFStringEncodingUTF16, "Smith"},
    {"IBM037", kCFStringEncodingInvalidId, ""},  // ICU knows it, the store does not
    {"no-such-encoding", kCFStringEncodingInvalidId, ""},
    {"", kCFStringEncodingInvalidId, ""},
    {"12345", kCFStringEncodingInvalidId, ""},
};

TEST(TextCodecTest, HostAndStoreReadTheApplicationEncodingAlike) {
  for (const EncodingCase& c : kEncodings) ExpectAgreement(c.value, c.encoding, c.sample);
}

TEST(TextCodecTest, EveryMacNameOfTheStoresTableAgrees) {
  TextEncoding encoding = 0;
  int count = 0;
  for (int i = 0; const char* name = TextEncodingApplicationName(i, &encoding); ++i, ++count) {
    ExpectAgreement(name, encoding, "Smith");
    // Charset arguments take the same names, as the store's converter.
    EXPECT_EQ(abhost::ConverterNameFor(name), TextEncodingConverterName(encoding)) << name;
  }
  EXPECT_GE(count, 8);
}

TEST(TextCodecTest, CharsetNames) {
  const struct {
    const char* name;
    const char* converter;  // empty: no converter
  } kCharsets[] = {
      {"Mac Roman", "macos-0_2-10.2"},
      {"mac-cyrillic", "macos-7_3-10.2"},
      {"utf-8", "UTF-8"},
      {"0", "macos-0_2-10.2"},
      {"1280", "windows-1252"},
      {"windows-1250", "windows-1250"},
      {"IBM037", "IBM037"},
      {"no-such-set", ""},
      {"", ""},
  };
  for (const auto& c : kCharsets)
    EXPECT_EQ(abhost::ConverterNameFor(c.name), c.converter) << c.name;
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
