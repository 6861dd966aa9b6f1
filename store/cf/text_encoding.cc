// The encodings the store's strings know, their ICU converters, the Mac OS Roman tables,
// and the application text encoding.
#include "store/text_encoding.h"

#include <unicode/stringoptions.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/base/env.h"
#include "store/cf/cf_types.h"
#include "store/cf/icu_text.h"

namespace store {
namespace {

// One encoding the store converts. This table is the one list of them: the store's strings,
// the application text encoding and the host program (through text_encoding.h) all read it.
struct EncodingEntry {
  CFStringEncoding encoding;
  // FindEntry's callers first turn a byte-order family into its big- or little-endian form, so the
  // null rows are not opened.
  const char* converter;  // the ICU name we open; null for a byte-order family
  // Two rows may share a charset; EncodingForCharsetName then gives the first, so the order of the
  // rows matters.
  const char* charset;    // the name matched against ICU's alias table
  // The names APPLICATION_TEXT_ENCODING gives it besides charset names (matched ignoring
  // ASCII case before any charset name).
  const char* names[2] = {};
};

// Mac Japanese has no converter of its own in ICU; it reads and writes as Shift_JIS (the
// Windows form, which adds the vendor rows Mac Japanese also fills). Shift_JIS comes before
// it so that the charset name "Shift_JIS" gives kCFStringEncodingShiftJIS.
constexpr EncodingEntry kEncodings[] = {
    {kCFStringEncodingMacRoman, "macos-0_2-10.2", "macintosh", {"MacRoman"}},
    {kCFStringEncodingShiftJIS, "Shift_JIS", "Shift_JIS", {"ShiftJIS", "Shift_JIS"}},
    {kCFStringEncodingMacJapanese, "Shift_JIS", "Shift_JIS", {"MacJapanese"}},
    {kCFStringEncodingMacGreek, "macos-6_2-10.4", "x-mac-greek", {"MacGreek"}},
    {kCFStringEncodingMacCyrillic, "macos-7_3-10.2", "x-mac-cyrillic", {"MacCyrillic"}},
    {kCFStringEncodingMacCentralEurRoman,
     "macos-29-10.2",
     "x-mac-centraleurroman",
     {"MacCentralEurRoman"}},
    {kCFStringEncodingMacTurkish, "macos-35-10.2", "x-mac-turkish", {"MacTurkish"}},
    {kCFStringEncodingUTF8, "UTF-8", "UTF-8", {"UTF-8", "UTF8"}},
    {kCFStringEncodingUTF16, nullptr, "UTF-16"},
    {kCFStringEncodingUTF16BE, "UTF-16BE", "UTF-16BE"},
    {kCFStringEncodingUTF16LE, "UTF-16LE", "UTF-16LE"},
    {kCFStringEncodingUTF32, nullptr, "UTF-32"},
    {kCFStringEncodingUTF32BE, "UTF-32BE", "UTF-32BE"},
    {kCFStringEncodingUTF32LE, "UTF-32LE", "UTF-32LE"},
    {kCFStringEncodingASCII, "US-ASCII", "US-ASCII"},
    {kCFStringEncodingISOLatin1, "ISO-8859-1", "ISO-8859-1"},
    {kCFStringEncodingISOLatin2, "ISO-8859-2", "ISO-8859-2"},
    {kCFStringEncodingISOLatinCyrillic, "ISO-8859-5", "ISO-8859-5"},
    {kCFStringEncodingISOLatinGreek, "ISO-8859-7", "ISO-8859-7"},
    {kCFStringEncodingISOLatin5, "ISO-8859-9", "ISO-8859-9"},
    {kCFStringEncodingISOLatin9, "ISO-8859-15", "ISO-8859-15"},
    {kCFStringEncodingWindowsLatin1, "windows-1252", "windows-1252"},
    {kCFStringEncodingWindowsLatin2, "windows-1250", "windows-1250"},
    {kCFStringEncodingWindowsCyrillic, "windows-1251", "windows-1251"},
    {kCFStringEncodingWindowsGreek, "windows-1253", "windows-1253"},
    {kCFStringEncodingWindowsLatin5, "windows-1254", "windows-1254"},
    {kCFStringEncodingGB_18030_2000, "GB18030", "GB18030"},
    {kCFStringEncodingISO_2022_JP, "ISO-2022-JP", "ISO-2022-JP"},
    {kCFStringEncodingEUC_JP, "EUC-JP", "EUC-JP"},
    {kCFStringEncodingEUC_KR, "EUC-KR", "EUC-KR"},
    {kCFStringEncodingKOI8_R, "KOI8-R", "KOI8-R"},
    {kCFStringEncodingBig5, "Big5", "Big5"},
};

constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

// The result points into the constant table, so it stays valid and is not freed; null means no row
// has that encoding.
const EncodingEntry* FindEntry(CFStringEncoding encoding) {
  for (const EncodingEntry& e : kEncodings) {
    if (e.encoding == encoding) return &e;
  }
  return nullptr;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// ICU's default callbacks put a substitute in place of bad input and carry on; the stop callbacks
// make the conversion report an error instead. The caller owns the converter and closes it.
UConverter* OpenStopping(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name, &status);
  if (U_FAILURE(status)) return nullptr;
  // ICU calls do nothing once `status` holds a failure, so the one check after both calls covers
  // them both.
  ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) {
    ucnv_close(c);
    return nullptr;
  }
  return c;
}

// ICU's own name for the converter an alias names, or "" when ICU knows no such name.
std::string CanonicalConverterName(const char* alias) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr c(ucnv_open(alias, &status));
  if (U_FAILURE(status)) return "";
  status = U_ZERO_ERROR;
  const char* opened = ucnv_getName(c.get(), &status);
  // The name belongs to the converter, so it is copied into the returned string before `c` closes
  // it.
  return U_SUCCESS(status) && opened != nullptr ? opened : "";
}

}  // namespace

bool IsByteOrderFamily(CFStringEncoding encoding) {
  return encoding == kCFStringEncodingUTF16 || encoding == kCFStringEncodingUTF32;
}

// Any value but UTF-32 is taken as UTF-16, so callers check IsByteOrderFamily first.
CFStringEncoding ByteOrderVariant(CFStringEncoding family, bool big_endian) {
  if (family == kCFStringEncodingUTF32) {
    return big_endian ? kCFStringEncodingUTF32BE : kCFStringEncodingUTF32LE;
  }
  return big_endian ? kCFStringEncodingUTF16BE : kCFStringEncodingUTF16LE;
}

UConverter* ConverterFor(CFStringEncoding encoding) {
  // Done before the cache lookup, so UTF-16 and its host-order variant share one converter: asking
  // for either resets the other.
  if (IsByteOrderFamily(encoding)) encoding = ByteOrderVariant(encoding, kHostBigEndian);
  // Never destroyed, so that conversions made while other statics go away still work.
  static auto& cache = *new std::unordered_map<CFStringEncoding, ConverterPtr>;
  auto it = cache.find(encoding);
  if (it == cache.end()) {
    const EncodingEntry* entry = FindEntry(encoding);
    UConverter* c =
        entry != nullptr && entry->converter != nullptr ? OpenStopping(entry->converter) : nullptr;
    // A null result is cached too, so an unknown encoding is searched for only once.
    it = cache.emplace(encoding, ConverterPtr(c)).first;
  }
  UConverter* c = it->second.get();
  // An earlier conversion may have stopped halfway through a character or, in ISO-2022-JP, in a
  // shifted state; the reset keeps that out of the next one.
  if (c != nullptr) ucnv_reset(c);
  return c;
}

// Names are compared by the converter ICU opens for them, not by spelling: "latin1" opens the same
// converter as "ISO-8859-1" and so gives kCFStringEncodingISOLatin1.
CFStringEncoding EncodingForCharsetName(const char* name) {
  // ICU takes a null name as a request for its default converter, which would wrongly match
  // whatever the platform uses.
  if (name == nullptr || *name == '\0') return kCFStringEncodingInvalidId;
  const std::string wanted = CanonicalConverterName(name);
  if (wanted.empty()) return kCFStringEncodingInvalidId;
  // Filled on the first call that gets this far. A charset ICU does not know still adds an empty
  // string, which keeps index i on row i of kEncodings.
  static auto& canonical = *new std::vector<std::string>;  // parallel to kEncodings
  if (canonical.empty()) {
    for (const EncodingEntry& e : kEncodings)
      canonical.push_back(CanonicalConverterName(e.charset));
  }
  for (size_t i = 0; i < canonical.size(); ++i) {
    if (!canonical[i].empty() && canonical[i] == wanted) return kEncodings[i].encoding;
  }
  return kCFStringEncodingInvalidId;
}

namespace {
// A text that does not fit is stored as empty, never cut in the middle of a character.
void SetText(RomanTables::Utf8Text* text, const char* bytes, int32_t size) {
  if (size < 0 || size > static_cast<int32_t>(sizeof text->bytes)) size = 0;
  text->size = static_cast<uint8_t>(size);
  std::memcpy(text->bytes, bytes, size);
}
}  // namespace

// Built on the first call and never freed, so the reference stays valid for the life of the
// process.
const RomanTables& Roman() {
  static const RomanTables* tables = [] {
    auto* t = new RomanTables;
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr c(OpenStopping("macos-0_2-10.2"));
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      UChar units[4];
      status = U_ZERO_ERROR;
      ucnv_reset(c.get());
      int32_t n = ucnv_toUChars(c.get(), units, 4, &byte, 1, &status);
      // Every Mac OS Roman byte has a character; one without would read as U+FFFD.
      t->to_unicode[b] = (U_SUCCESS(status) && n == 1) ? units[0] : 0xFFFD;
      char utf8[16];
      int32_t len = 0;
      status = U_ZERO_ERROR;
      u_strToUTF8(utf8, sizeof utf8, &len, &t->to_unicode[b], 1, &status);
      SetText(&t->utf8[b], utf8, U_SUCCESS(status) ? len : 0);
      UChar folded[4];
      status = U_ZERO_ERROR;
      // Full folding can lengthen the text: byte 0xA7 (sharp s) folds to the two units "ss", so
      // the folded text needs its own length, `flen`.
      int32_t flen = u_strFoldCase(folded, 4, &t->to_unicode[b], 1, U_FOLD_CASE_DEFAULT, &status);
      status = U_ZERO_ERROR;
      u_strToUTF8(utf8, sizeof utf8, &len, folded, flen, &status);
      SetText(&t->folded_utf8[b], utf8, U_SUCCESS(status) ? len : 0);
    }
    // The reverse table comes from one conversion of every BMP character through the
    // converter (fallbacks included), the offsets telling which character gave each byte.
    std::fill(std::begin(t->from_unicode), std::end(t->from_unicode), -1);
    std::vector<UChar> all;
    all.reserve(65536);
    // Surrogates are halves of pairs, not characters, and keep -1. U+0000 is left out too and gets
    // its entry after the loop.
    for (int u = 1; u < 65536; ++u) {
      if (u < 0xD800 || u > 0xDFFF) all.push_back(static_cast<UChar>(u));
    }
    std::vector<char> bytes(all.size() * 2);
    std::vector<int32_t> offsets(bytes.size());
    status = U_ZERO_ERROR;
    ucnv_reset(c.get());
    // With the stop callback the first character without a Mac OS Roman byte would end the whole
    // run; skipped ones write nothing and keep -1. This converter is not the cached one, so
    // ConverterFor's callers still get the stopping behaviour.
    ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &status);
    char* target = bytes.data();
    const UChar* source = all.data();
    ucnv_fromUnicode(c.get(), &target, bytes.data() + bytes.size(), &source,
                     all.data() + all.size(), offsets.data(), true, &status);
    if (U_SUCCESS(status)) {
      for (ptrdiff_t i = 0; i < target - bytes.data(); ++i) {
        // offsets[i] is an index into `all`, not a code unit: `all` starts at U+0001, so index 64
        // is U+0041, and after the surrogate gap index 0xD7FF is U+E000. The cast to uint8_t keeps
        // bytes from 0x80 up from turning negative and passing for "none".
        if (offsets[i] >= 0) t->from_unicode[all[offsets[i]]] = static_cast<uint8_t>(bytes[i]);
      }
    }
    t->from_unicode[0] = 0;
    return t;
  }();
  return *tables;
}

}  // namespace store

namespace {

// Folds only A to Z, whatever the locale; bytes outside ASCII must match exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The encoding a value of APPLICATION_TEXT_ENCODING names, or kCFStringEncodingInvalidId.
CFStringEncoding ParseApplicationEncoding(const char* value) {
  if (value == nullptr) return kCFStringEncodingInvalidId;
  std::string_view name(value);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  if (name.empty()) return kCFStringEncodingInvalidId;
  for (std::string_view prefix : {"kCFStringEncoding", "kTextEncoding"}) {
    // Removes one prefix at most, and only when something follows it, so `name` stays non-empty:
    // "kCFStringEncodingMacJapanese" becomes "MacJapanese", which the table's names then match.
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  for (const store::EncodingEntry& e : store::kEncodings) {
    for (const char* n : e.names) {
      if (n != nullptr && EqualsIgnoringAsciiCase(name, n)) return e.encoding;
    }
  }
  const std::string text(name);
  // strtoull would also accept leading spaces or a sign, so the first character must be a digit.
  if (text[0] >= '0' && text[0] <= '9') {
    errno = 0;
    char* end = nullptr;
    // Base 0 reads the C forms: "0x0A01" and "2561" both give kCFStringEncodingShiftJIS, and a
    // leading 0 means octal.
    unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    // The range is checked before the cast, since 0x100000000 would be cut to 0, which is Mac OS
    // Roman. A number that fails any test here is still tried as a charset name below.
    if (errno == 0 && end != nullptr && *end == '\0' && number <= 0xffffffffULL &&
        CFStringIsEncodingAvailable(static_cast<CFStringEncoding>(number))) {
      return static_cast<CFStringEncoding>(number);
    }
  }
  return store::EncodingForCharsetName(text.c_str());
}

}  // namespace

extern "C" {

TextEncoding GetApplicationTextEncoding(void) {
  // Read on every call, but parsed only when the value changed.
  static std::string last_value;
  // Tells an unset variable from an empty one. The starting values stand for "unset, Mac OS
  // Roman", so nothing is parsed while the variable has never been set.
  static bool last_set = false;
  static CFStringEncoding last_encoding = kCFStringEncodingMacRoman;
  const std::optional<std::string> value =
      store::CurrentEnv()->GetVariable("APPLICATION_TEXT_ENCODING");
  const bool set = value.has_value();
  if (set != last_set || (set && last_value != *value)) {
    last_set = set;
    last_value = set ? *value : "";
    last_encoding = ParseApplicationEncoding(set ? value->c_str() : nullptr);
    // The fallback is remembered as well, so an unknown name is not parsed again until the value
    // changes.
    if (last_encoding == kCFStringEncodingInvalidId) last_encoding = kCFStringEncodingMacRoman;
  }
  return last_encoding;
}

// Gives kCFStringEncodingInvalidId for an unknown name, where GetApplicationTextEncoding falls
// back to Mac OS Roman.
TextEncoding TextEncodingForApplicationName(const char* value) {
  return ParseApplicationEncoding(value);
}

// The name is a constant that the caller does not free; a byte-order family gives its host-order
// name, an unknown encoding null.
const char* TextEncodingConverterName(TextEncoding encoding) {
  if (store::IsByteOrderFamily(encoding)) {
    encoding = store::ByteOrderVariant(encoding, store::kHostBigEndian);
  }
  const store::EncodingEntry* entry = store::FindEntry(encoding);
  return entry != nullptr ? entry->converter : nullptr;
}

// Numbers the names in table order across all rows: 0 is "MacRoman", 1 "ShiftJIS", 2 "Shift_JIS",
// 3 "MacJapanese". A caller can count up from 0 until null, which leaves `encoding` unwritten.
const char* TextEncodingApplicationName(int index, TextEncoding* encoding) {
  for (const store::EncodingEntry& e : store::kEncodings) {
    for (const char* n : e.names) {
      if (n == nullptr) continue;
      if (index-- == 0) {
        if (encoding != nullptr) *encoding = e.encoding;
        return n;
      }
    }
  }
  return nullptr;
}

// Opens the converter to find out, and keeps it cached. It also resets it, so do not call this in
// the middle of a conversion in the same encoding.
Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding) {
  return store::ConverterFor(encoding) != nullptr;
}

CFStringEncoding CFStringConvertIANACharSetNameToEncoding(CFStringRef name) {
  const CFStringObject* s = store::As<CFStringObject>(name);
  if (s == nullptr) return kCFStringEncodingInvalidId;
  // The temporary UTF-8 string lives until the call returns, so the pointer into it stays valid
  // throughout.
  return store::EncodingForCharsetName(s->ToUtf8().c_str());
}

}  // extern "C"
