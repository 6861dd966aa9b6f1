// CFString: Mac OS Roman or UTF-16 storage, conversion through ICU, comparison, folding,
// and the interned constants.
#include <unicode/normalizer2.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "store/cf/cf_types.h"
#include "store/cf/icu_text.h"

namespace {

using store::Roman;

// Picks the byte order used where neither a mark nor the caller settles it: unmarked internal
// input to CFStringCreateWithBytes, and byte-order-neutral output from CFStringGetBytes.
constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

// True for empty input as well. ASCII bytes mean the same in Mac OS Roman and UTF-8, so ToUtf8 can
// return them unchanged.
bool IsAsciiOnly(const std::string& bytes) {
  for (unsigned char b : bytes) {
    if (b >= 0x80) return false;
  }
  return true;
}

bool IsAsciiOnly(const std::u16string& units) {
  for (char16_t u : units) {
    if (u >= 0x80) return false;
  }
  return true;
}

// Works on A to Z only and ignores the locale: 'A' (65) becomes 'a' (97). Other characters pass
// through, so non-ASCII folding has to go through ICU or the folded table.
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Lone surrogates become U+FFFD, so that the result is always valid UTF-8.
std::string Utf16ToUtf8(const UChar* units, size_t count) {
  std::string out;
  if (count == 0) return out;
  // A UTF-16 unit needs at most 3 UTF-8 bytes (a surrogate pair takes 4 for its two units), so
  // count * 3 is enough room. The limit keeps that product within ICU's int32_t sizes; longer
  // input gives an empty string.
  if (count > INT32_MAX / 3) return out;
  out.resize(count * 3);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, units,
                     static_cast<int32_t>(count), 0xFFFD, nullptr, &status);
  out.resize(U_SUCCESS(status) ? length : 0);
  return out;
}

// Decodes `length` bytes in `encoding` through its ICU converter; false when a byte
// sequence is not allowed there (no substitution) or the encoding is unknown.
bool DecodeWithIcu(CFStringEncoding encoding, const char* bytes, size_t length,
                   std::u16string* out) {
  UConverter* c = store::ConverterFor(encoding);
  // The limit keeps the first buffer size, length * 2 + 2, within the int32_t that ICU takes.
  if (c == nullptr || length > INT32_MAX / 4) return false;
  out->resize(length * 2 + 2);
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n =
        ucnv_toUChars(c, reinterpret_cast<UChar*>(out->data()), static_cast<int32_t>(out->size()),
                      bytes, static_cast<int32_t>(length), &status);
    // On overflow ICU still reports the full length needed, so the second pass gets exactly that
    // plus one unit for the terminator.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out->resize(static_cast<size_t>(n) + 1);
      ucnv_reset(c);
      continue;
    }
    if (U_FAILURE(status)) return false;
    out->resize(n);
    return true;
  }
}

// The length is checked before any byte is read, so input shorter than the prefix is simply no
// match.
bool StartsWith(const UInt8* bytes, CFIndex length, std::initializer_list<UInt8> prefix) {
  if (length < static_cast<CFIndex>(prefix.size())) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes);
}

// The byte order mark of a fixed-order Unicode encoding, or empty.
std::string ByteOrderMark(CFStringEncoding fixed) {
  switch (fixed) {
    case kCFStringEncodingUTF16BE:
      return std::string("\xFE\xFF", 2);
    case kCFStringEncodingUTF16LE:
      return std::string("\xFF\xFE", 2);
    case kCFStringEncodingUTF32BE:
      // The explicit size matters here: built from a plain C string, this mark would end at its
      // first zero byte and come out empty.
      return std::string("\x00\x00\xFE\xFF", 4);
    case kCFStringEncodingUTF32LE:
      return std::string("\xFF\xFE\x00\x00", 4);
    default:
      return std::string();
  }
}

// Tells whether the bytes for a character can depend on what came before it, as with escape
// sequences or shift codes. Types not listed count as stateful, which costs EncodeWithIcu extra
// clones but keeps its byte counts right.
bool IsStateful(UConverter* c) {
  switch (ucnv_getType(c)) {
    case UCNV_SBCS:
    case UCNV_DBCS:
    case UCNV_MBCS:
    case UCNV_LATIN_1:
    case UCNV_UTF8:
    case UCNV_CESU8:
    case UCNV_UTF16_BigEndian:
    case UCNV_UTF16_LittleEndian:
    case UCNV_UTF32_BigEndian:
    case UCNV_UTF32_LittleEndian:
    case UCNV_US_ASCII:
      return false;
    default:
      return true;
  }
}

// Result of a conversion that may stop early. The two counts differ whenever a character takes
// more than one unit or byte, so callers compare `characters` with their input to see whether
// everything was converted.
struct Encoded {
  CFIndex characters = 0;  // UTF-16 units consumed
  CFIndex bytes = 0;
};

// Converts `units` into at most `max_bytes` bytes (-1: no limit) of Mac OS Roman through
// the table taken from ICU; a character without a form (a surrogate pair is one) gives
// `loss` or, when `loss` is 0, ends the conversion.
Encoded EncodeRoman(const UChar* units, CFIndex count, UInt8 loss, UInt8* out, CFIndex max_bytes) {
  const store::RomanTables& roman = Roman();
  Encoded r;
  while (r.characters < count) {
    // Checked before the next character is looked up, so a full buffer leaves that character
    // uncounted and the caller can resume from it.
    if (max_bytes >= 0 && r.bytes >= max_bytes) break;
    UChar u = units[r.characters];
    CFIndex width = 1;
    int byte;
    if (u < 0x80) {
      byte = u;
    } else {
      byte = roman.from_unicode[u];
      // A surrogate pair is one character, so it is consumed whole and yields a single loss byte:
      // with loss '?', a pair adds 2 to characters and 1 to bytes. A lone surrogate stays one unit
      // wide.
      if (U16_IS_LEAD(u) && r.characters + 1 < count && U16_IS_TRAIL(units[r.characters + 1])) {
        width = 2;
      }
    }
    if (byte < 0) {
      // With no loss byte the conversion stops in front of this character, and the counts describe
      // the part that did convert.
      if (loss == 0) break;
      byte = loss;
    }
    // A null `out` only measures; the counts advance just as they would when writing.
    if (out != nullptr) out[r.bytes] = static_cast<UInt8>(byte);
    ++r.bytes;
    r.characters += width;
  }
  return r;
}

// One character through a stateless converter; false when it has no form.
bool EncodeOneStateless(UConverter* c, const UChar* units, int32_t width, std::string* bytes) {
  char buffer[32];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucnv_fromUChars(c, buffer, sizeof buffer, units, width, &status);
  if (U_FAILURE(status)) return false;
  bytes->assign(buffer, n);
  return true;
}

// Lets unique_ptr close a cloned converter with ucnv_close, so that clones dropped on an early
// exit are released too.
struct CloneCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ClonePtr = std::unique_ptr<UConverter, CloneCloser>;

// Copies the converter together with its current shift state, which is what lets EncodeWithIcu try
// a character and discard the attempt. Null when ICU cannot clone.
ClonePtr Clone(const UConverter* c) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* copy = ucnv_clone(c, &status);
  return ClonePtr(U_SUCCESS(status) ? copy : nullptr);
}

// Feeds `units` to a stateful converter without flushing; false when they have no form.
bool Feed(UConverter* c, const UChar* units, int32_t width, bool flush, std::string* bytes) {
  char buffer[64];
  char* target = buffer;
  const UChar* source = units;
  UErrorCode status = U_ZERO_ERROR;
  ucnv_fromUnicode(c, &target, buffer + sizeof buffer, &source, units + width, nullptr, flush,
                   &status);
  if (U_FAILURE(status)) return false;
  bytes->assign(buffer, target - buffer);
  return true;
}

// Converts through ICU character by character, so that no character is split and the
// count of characters stays exact; the loss character goes through the converter too, so
// that stateful encodings stay well formed.
Encoded EncodeWithIcu(UConverter* c, const UChar* units, CFIndex count, UInt8 loss, UInt8* out,
                      CFIndex max_bytes) {
  Encoded r;
  const bool stateful = IsStateful(c);
  // In a stateless encoding with one-byte characters the loss byte can be written as it is. In
  // wider ones it must be encoded as a character: '?' becomes 00 3F in big-endian UTF-16.
  const bool single_byte_loss = !stateful && ucnv_getMinCharSize(c) == 1;
  const UChar loss_char = loss;
  ClonePtr current;  // the committed state of a stateful conversion
  // Starts at the caller's converter and moves to the clone in `current` after each accepted
  // character. In the stateful branch the characters are fed to clones only.
  UConverter* state = c;
  std::string bytes, tail;
  auto fits = [&](size_t n) {
    // A negative max_bytes means no limit. The test covers a character's whole byte sequence, so
    // one that would fit only in part is left out entirely.
    return max_bytes < 0 || r.bytes + static_cast<CFIndex>(n) <= max_bytes;
  };
  auto emit = [&](const std::string& b) {
    if (out != nullptr) std::memcpy(out + r.bytes, b.data(), b.size());
    r.bytes += static_cast<CFIndex>(b.size());
  };
  while (r.characters < count) {
    const UChar* unit = units + r.characters;
    // A valid surrogate pair goes to ICU in one piece; half of it alone has no form. A lead unit
    // at the end of the range is passed by itself.
    int32_t width =
        (U16_IS_LEAD(unit[0]) && r.characters + 1 < count && U16_IS_TRAIL(unit[1])) ? 2 : 1;
    if (!stateful) {
      bool ok = EncodeOneStateless(c, unit, width, &bytes);
      if (!ok && loss != 0) {
        // The raw loss byte skips the converter and so cannot fail. The other form can, when the
        // encoding has no character for it, and then the conversion ends here.
        ok = single_byte_loss ? (bytes.assign(1, static_cast<char>(loss)), true)
                              : EncodeOneStateless(c, &loss_char, 1, &bytes);
      }
      if (!ok || !fits(bytes.size())) break;
      emit(bytes);
    } else {
      // Each character is tried on a copy, so that a failure or a lack of room leaves the
      // committed state as it was after the last character written.
      ClonePtr next = Clone(state);
      if (!next) break;
      bool ok = Feed(next.get(), unit, width, false, &bytes);
      if (!ok && loss != 0) {
        // The failed attempt may have altered the clone, so the loss character starts again from a
        // fresh copy of the committed state.
        next = Clone(state);
        ok = next && Feed(next.get(), &loss_char, 1, false, &bytes);
      }
      if (!ok) break;
      // Finds out what closing the text after this character would cost, on another copy because
      // flushing resets the state. In ISO-2022-JP a first kanji takes a 3-byte escape and 2 bytes,
      // and closing takes 3 more, so it is accepted only if all 8 fit.
      ClonePtr probe = Clone(next.get());
      if (!probe || !Feed(probe.get(), nullptr, 0, true, &tail)) break;
      if (!fits(bytes.size() + tail.size())) break;
      emit(bytes);
      // Committed only once the bytes are written. `next` owns the clone that `state` will point
      // to, and the previous clone is released by the move.
      current = std::move(next);
      state = current.get();
    }
    r.characters += width;
  }
  // Writes the closing sequence once, also when the loop stopped early. Room for it was reserved
  // when the last character was accepted, so the output ends in the initial state.
  if (stateful && Feed(state, nullptr, 0, true, &tail) && fits(tail.size())) emit(tail);
  return r;
}

// Expects a range already checked by ValidRange. Each Mac OS Roman byte widens to exactly one
// UTF-16 unit, so locations and lengths mean the same in both storage forms.
std::u16string RangeUnits(const CFStringObject& s, CFIndex location, CFIndex length) {
  if (!s.is_roman()) return s.utf16_units().substr(location, length);
  const store::RomanTables& roman = Roman();
  std::u16string out(length, u'\0');
  for (CFIndex i = 0; i < length; ++i) {
    out[i] = roman.to_unicode[static_cast<unsigned char>(s.roman()[location + i])];
  }
  return out;
}

bool ValidRange(const CFStringObject& s, CFRange range) {
  // Subtracts rather than adding location and length, whose sum could overflow. The location test
  // comes first and keeps the difference from going negative: in a string of 5, location 2 allows
  // a length up to 3.
  return range.location >= 0 && range.length >= 0 && range.location <= s.length() &&
         range.length <= s.length() - range.location;
}

int Sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Orders by code unit, not by code point: U+1F600 starts with unit D83D and so sorts before
// U+FF21. When one string is a prefix of the other, the shorter comes first.
int CompareUnits(const std::u16string& a, const std::u16string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return Sign(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

bool IsAsciiHeld(const CFStringObject& s) {
  return s.is_roman() ? IsAsciiOnly(s.roman()) : IsAsciiOnly(s.utf16_units());
}

// For strings of ASCII only: the bytes.
std::string AsciiBytes(const CFStringObject& s) {
  if (s.is_roman()) return s.roman();
  // Narrowing each unit to a char loses nothing only because all are below 0x80; callers check
  // with IsAsciiHeld first.
  return std::string(s.utf16_units().begin(), s.utf16_units().end());
}

CFStringRef MakeString(CFStringObject* s) { return s; }

}  // namespace

// --- the class ------------------------------------------------------------------------

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define AB_KEEP_RELEASED_STRINGS 0  // the sanitizer must see a string used after its release
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AB_KEEP_RELEASED_STRINGS 0
#endif
#endif
#ifndef AB_KEEP_RELEASED_STRINGS
#define AB_KEEP_RELEASED_STRINGS 1
#endif

#if AB_KEEP_RELEASED_STRINGS
// Overlays the memory of a destroyed string, using its first bytes as the link of a per-thread
// free list.
struct ReleasedString {
  ReleasedString* next;
};
// Upper bound on the blocks each thread holds back; beyond it, released strings go to the global
// heap.
constexpr int kKeptStrings = 256;
thread_local ReleasedString* t_released = nullptr;
thread_local int t_released_count = 0;
#endif

}  // namespace

void* CFStringObject::operator new(size_t size) {
#if AB_KEEP_RELEASED_STRINGS
  // The size check keeps a derived class of another size away from these blocks. The list is last
  // in, first out, and needs no lock because it belongs to the thread.
  if (size == sizeof(CFStringObject) && t_released != nullptr) {
    ReleasedString* kept = t_released;
    t_released = kept->next;
    --t_released_count;
    return kept;
  }
#endif
  return ::operator new(size);
}

void CFStringObject::operator delete(void* memory, size_t size) {
#if AB_KEEP_RELEASED_STRINGS
  // A block joins the list of the thread that releases the string, which need not be the one that
  // allocated it. The size test matches the one in operator new, so each block on the list has the
  // size handed out there.
  if (size == sizeof(CFStringObject) && t_released_count < kKeptStrings) {
    auto* kept = static_cast<ReleasedString*>(memory);
    kept->next = t_released;
    t_released = kept;
    ++t_released_count;
    return;
  }
#endif
  ::operator delete(memory);
}

// Sets offers_roman_, which lets CFStringGetCStringPtr hand out the bytes. Other strings can be
// held as Mac OS Roman without offering it.
CFStringObject* CFStringObject::FromRoman(std::string roman_bytes) {
  auto* s = new CFStringObject;
  s->is_roman_ = true;
  s->offers_roman_ = true;
  s->roman_ = std::move(roman_bytes);
  return s;
}

// Makes a separate object with its own storage. Copying offers_roman_ keeps CFStringGetCStringPtr
// answering for the copy as it does for the source.
CFStringObject* CFStringObject::Copy() const {
  auto* s = new CFStringObject;
  s->is_roman_ = is_roman_;
  s->offers_roman_ = offers_roman_;
  s->roman_ = roman_;
  s->utf16_ = utf16_;
  return s;
}

CFStringObject* CFStringObject::FromUtf16(std::u16string units) {
  auto* s = new CFStringObject;
  s->utf16_ = std::move(units);
  return s;
}

CFStringObject* CFStringObject::FromUtf8(std::string_view utf8) {
  // ICU takes lengths as int32_t, so longer input is refused with null.
  if (utf8.size() > INT32_MAX) return nullptr;
  size_t ascii = 0;
  while (ascii < utf8.size() && static_cast<uint8_t>(utf8[ascii]) < 0x80) ++ascii;
  // Pure ASCII, empty input included, is kept as bytes to save space and decoding. offers_roman_
  // stays unset: "abc" made here has Roman storage, yet CFStringGetCStringPtr gives null for it.
  if (ascii == utf8.size()) {
    auto* s = new CFStringObject;
    s->is_roman_ = true;
    s->roman_.assign(utf8);
    return s;
  }
  // UTF-8 never decodes to more units than it has bytes, so one unit per byte is enough. For "aé",
  // 3 bytes, one ASCII unit is widened, ICU writes one more, and the string is cut to 2.
  std::u16string units(utf8.size(), u'\0');
  // The ASCII start widens unit for unit; ICU reads from the first byte that is not.
  for (size_t i = 0; i < ascii; ++i) units[i] = static_cast<char16_t>(utf8[i]);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(units.data() + ascii),
                static_cast<int32_t>(units.size() - ascii), &length, utf8.data() + ascii,
                static_cast<int32_t>(utf8.size() - ascii), &status);
  // Malformed UTF-8 is an error here rather than being replaced, and CFStringMakeConstantString
  // relies on the null to fall back to Mac OS Roman.
  if (U_FAILURE(status)) return nullptr;
  units.resize(ascii + static_cast<size_t>(length));
  return FromUtf16(std::move(units));
}

CFIndex CFStringObject::length() const {
  return static_cast<CFIndex>(is_roman_ ? roman_.size() : utf16_.size());
}

UniChar CFStringObject::at(CFIndex index) const {
  // An index out of range gives 0, which a caller cannot tell from a zero unit held in the string.
  if (index < 0 || index >= length()) return 0;
  if (is_roman_) return Roman().to_unicode[static_cast<unsigned char>(roman_[index])];
  return utf16_[index];
}

std::u16string CFStringObject::ToUtf16() const {
  return is_roman_ ? RangeUnits(*this, 0, length()) : utf16_;
}

namespace {
// Mac OS Roman bytes through a table of short UTF-8 texts, with ASCII copied as it is.
std::string RomanThroughTable(const std::string& bytes, const store::RomanTables::Utf8Text* table,
                              bool lower_ascii) {
  // A first pass adds up the exact output size, so the second can write through a bare pointer
  // without growing the string.
  size_t size = 0;
  for (unsigned char b : bytes) size += b < 0x80 ? 1 : table[b].size;
  // Room for a whole table entry past the end, so that each copy has a fixed size.
  std::string out(size + sizeof table->bytes, '\0');
  char* p = out.data();
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      *p++ = lower_ascii ? AsciiLower(static_cast<char>(b)) : static_cast<char>(b);
    } else {
      const store::RomanTables::Utf8Text& t = table[b];
      // Copies the whole entry but advances by its real size, so surplus bytes are overwritten by
      // the next character. Those of the last one land in the spare room and are cut off by the
      // final resize.
      std::memcpy(p, t.bytes, sizeof t.bytes);
      p += t.size;
    }
  }
  out.resize(size);
  return out;
}

// Appends the full case folding of `count` units (no ASCII among them) as UTF-8.
void AppendFolded(const UChar* units, int32_t count, std::string* out) {
  UChar stack[96];
  std::u16string heap;
  UChar* folded = stack;
  int32_t capacity = static_cast<int32_t>(sizeof stack / sizeof stack[0]);
  // Full folding can turn one unit into as many as three. Runs of up to 31 units (31 * 3 + 1 = 94)
  // fit the stack buffer; 32 would need 97 and go to the heap.
  if (count * 3 + 1 > capacity) {
    heap.resize(static_cast<size_t>(count) * 3 + 1);
    folded = reinterpret_cast<UChar*>(heap.data());
    capacity = static_cast<int32_t>(heap.size());
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strFoldCase(folded, capacity, units, count, U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return;
  const size_t at = out->size();
  // Grows the output for the worst case of 3 bytes per folded unit, then trims it to what was
  // written, or back to its old end if the conversion fails.
  out->resize(at + static_cast<size_t>(n) * 3);
  int32_t length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out->data() + at, n * 3, &length, folded, n, 0xFFFD, nullptr, &status);
  out->resize(at + (U_SUCCESS(status) ? length : 0));
}
}  // namespace

std::string CFStringObject::ToUtf8() const {
  if (!is_roman_) return Utf16ToUtf8(reinterpret_cast<const UChar*>(utf16_.data()), utf16_.size());
  if (IsAsciiOnly(roman_)) return roman_;
  return RomanThroughTable(roman_, Roman().utf8, false);
}

std::string CFStringObject::FoldedUtf8() const {
  // Full case folding maps each character on its own (no context), so a string folds as
  // its pieces do: ASCII to lower case here, the rest through ICU.
  if (is_roman_) return RomanThroughTable(roman_, Roman().folded_utf8, true);
  std::string out;
  // Keeps the size arithmetic in AppendFolded, count * 3 + 1, within int32_t. Longer strings give
  // an empty result.
  if (utf16_.size() > INT32_MAX / 4) return out;
  out.reserve(utf16_.size() + 8);
  const auto* units = reinterpret_cast<const UChar*>(utf16_.data());
  const size_t count = utf16_.size();
  size_t i = 0;
  while (i < count) {
    if (units[i] < 0x80) {
      out += AsciiLower(static_cast<char>(units[i++]));
      continue;
    }
    // Takes the longest run without ASCII, so that ICU is called once per run. Surrogates are
    // above 0x80, so a pair is never split between runs.
    size_t end = i;
    while (end < count && units[end] >= 0x80) ++end;
    AppendFolded(units + i, static_cast<int32_t>(end - i), &out);
    i = end;
  }
  return out;
}

// Compares text, not storage: a Roman string equals a UTF-16 one with the same units. Matching is
// literal, so precomposed and decomposed forms differ here. Hash has to follow the same rule.
bool CFStringObject::Equals(const store::Object& other) const {
  if (other.type() != kType) return false;
  const auto& o = static_cast<const CFStringObject&>(other);
  if (is_roman_ && o.is_roman_) return roman_ == o.roman_;
  if (!is_roman_ && !o.is_roman_) return utf16_ == o.utf16_;
  // One Roman byte stands for one unit, so different lengths settle it, and the loop below can
  // index both strings alike.
  if (length() != o.length()) return false;
  const CFStringObject& r = is_roman_ ? *this : o;
  const CFStringObject& u = is_roman_ ? o : *this;
  const store::RomanTables& roman = Roman();
  for (size_t i = 0; i < r.roman_.size(); ++i) {
    if (roman.to_unicode[static_cast<unsigned char>(r.roman_[i])] != u.utf16_[i]) return false;
  }
  return true;
}

CFHashCode CFStringObject::Hash() const {
  // FNV-1a over the UTF-16 units, so that equal strings hash alike however they are held.
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](UniChar u) {
    h ^= u;
    h *= 1099511628211ULL;
  };
  // Roman bytes are widened before mixing. Hashing them raw would give a string such as "é"
  // different hashes in its two storage forms, although Equals calls them equal.
  if (is_roman_) {
    const store::RomanTables& roman = Roman();
    for (unsigned char b : roman_) mix(roman.to_unicode[b]);
  } else {
    for (char16_t u : utf16_) mix(u);
  }
  return static_cast<CFHashCode>(h);
}

// --- the C functions ------------------------------------------------------------------

extern "C" {

CFTypeID CFStringGetTypeID(void) { return static_cast<CFTypeID>(store::TypeId::kString); }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean is_external_representation) {
  if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
  if (!CFStringIsEncodingAvailable(encoding)) return nullptr;
  const char* p = reinterpret_cast<const char*>(bytes);
  // Each byte is kept as it came, with no decoding that could fail. Null bytes with length 0 are
  // valid, hence the separate empty string.
  if (encoding == kCFStringEncodingMacRoman) {
    return CFStringObject::FromRoman(length > 0 ? std::string(p, length) : std::string());
  }
  // Settles empty input before the mark checks and decoders below, where `bytes` may still be
  // null.
  if (length == 0) return CFStringObject::FromUtf16(std::u16string());
  if (encoding == kCFStringEncodingUTF8) {
    // The UTF-8 mark is dropped only from external data; in internal data it stays as the
    // character U+FEFF.
    if (is_external_representation && StartsWith(bytes, length, {0xEF, 0xBB, 0xBF})) {
      p += 3;
      length -= 3;
    }
    return CFStringObject::FromUtf8(std::string_view(p, length));
  }
  if (store::IsByteOrderFamily(encoding)) {
    const bool utf32 = encoding == kCFStringEncodingUTF32;
    // The mark decides the order; without one, external bytes are big-endian and
    // internal ones in the host's order.
    bool big = is_external_representation || kHostBigEndian;
    // FE FF 00 41 read as UTF-16 sets big-endian order, skips 2 bytes and leaves the one character
    // "A". A mark is honoured for internal data too and overrides the default order.
    if (utf32 ? StartsWith(bytes, length, {0, 0, 0xFE, 0xFF})
              : StartsWith(bytes, length, {0xFE, 0xFF})) {
      big = true;
      p += utf32 ? 4 : 2;
      length -= utf32 ? 4 : 2;
    } else if (utf32 ? StartsWith(bytes, length, {0xFF, 0xFE, 0, 0})
                     : StartsWith(bytes, length, {0xFF, 0xFE})) {
      big = false;
      p += utf32 ? 4 : 2;
      length -= utf32 ? 4 : 2;
    }
    // From here the order is fixed, so the decoder works on the bytes after the mark in the order
    // just chosen.
    encoding = store::ByteOrderVariant(encoding, big);
  } else if (is_external_representation) {
    // An encoding that names its order loses only the mark of that same order. The opposite mark
    // is left in the data and decoded as such.
    const std::string mark = ByteOrderMark(encoding);
    if (!mark.empty() && static_cast<size_t>(length) >= mark.size() &&
        std::memcmp(p, mark.data(), mark.size()) == 0) {
      p += mark.size();
      length -= static_cast<CFIndex>(mark.size());
    }
  }
  std::u16string units;
  if (!DecodeWithIcu(encoding, p, static_cast<size_t>(length), &units)) return nullptr;
  return MakeString(CFStringObject::FromUtf16(std::move(units)));
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cstring,
                                      CFStringEncoding encoding) {
  if (cstring == nullptr) return nullptr;
  // The length comes from strlen, so the text ends at its first zero byte. Passing false for
  // external representation keeps a leading UTF-8 mark as a character.
  return CFStringCreateWithBytes(allocator, reinterpret_cast<const UInt8*>(cstring),
                                 static_cast<CFIndex>(std::strlen(cstring)), encoding, false);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* characters, CFIndex count) {
  if (count < 0 || (characters == nullptr && count > 0)) return nullptr;
  std::u16string units;
  // Units are taken as they are, lone surrogates included; ToUtf8 replaces those later. The count
  // test avoids assigning from a null pointer.
  if (count > 0) units.assign(reinterpret_cast<const char16_t*>(characters), count);
  return CFStringObject::FromUtf16(std::move(units));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef string) {
  const CFStringObject* s = store::As<CFStringObject>(string);
  if (s == nullptr) return nullptr;
  return s->Copy();
}

CFIndex CFStringGetLength(CFStringRef string) {
  const CFStringObject* s = store::As<CFStringObject>(string);
  return s ? s->length() : 0;
}

UniChar CFStringGetCharacterAtIndex(CFStringRef string, CFIndex index) {
  const CFStringObject* s = store::As<CFStringObject>(string);
  return s ? s->at(index) : 0;
}

void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar* buffer) {
  const CFStringObject* s = store::As<CFStringObject>(string);
  // A bad range leaves the buffer untouched and reports nothing. The buffer must hold range.length
  // units, and no terminator is added.
  if (s == nullptr || buffer == nullptr || !ValidRange(*s, range)) return;
  std::u16string units = RangeUnits(*s, range.location, range.length);
  std::copy(units.begin(), units.end(), buffer);
}

const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
  const CFStringObject* s = store::As<CFStringObject>(string);
  if (s == nullptr || !s->offers_roman() || encoding != kCFStringEncodingMacRoman) return nullptr;
  // Points into the string's own storage, so it is valid only while the string lives and must not
  // be freed by the caller.
  return s->roman().c_str();
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size,
                           CFStringEncoding encoding) {
  if (buffer == nullptr || size <= 0) return false;
  // Done before any other check, so that each later failure leaves an empty C string rather than
  // stale contents.
  buffer[0] = '\0';
  const CFStringObject* s = store::As<CFStringObject>(string);
  if (s == nullptr) return false;
  if (s->is_roman() && encoding == kCFStringEncodingMacRoman) {
    const std::string& bytes = s->roman();
    // The terminator needs a byte of its own: "abc" fails with size 3 and succeeds with size 4.
    if (static_cast<CFIndex>(bytes.size()) >= size) return false;
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = '\0';
    return true;
  }
  std::u16string widened;
  if (s->is_roman()) widened = s->ToUtf16();
  const std::u16string& units = s->is_roman() ? widened : s->utf16_units();
  const auto* u = reinterpret_cast<const UChar*>(units.data());
  const CFIndex count = static_cast<CFIndex>(units.size());
  if (encoding == kCFStringEncodingMacRoman) {
    if (count >= size) return false;
    // A loss of 0 makes the conversion stop at the first character without a form, which the count
    // check below turns into failure: this function gives the full text or none.
    Encoded r = EncodeRoman(u, count, 0, reinterpret_cast<UInt8*>(buffer), size - 1);
    if (r.characters != count) {
      buffer[0] = '\0';
      return false;
    }
    buffer[r.bytes] = '\0';
    return true;
  }
  UConverter* c = store::ConverterFor(encoding);
  if (c == nullptr || count > INT32_MAX) return false;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t capacity = static_cast<int32_t>(std::min<CFIndex>(size, INT32_MAX));
  int32_t n = ucnv_fromUChars(c, buffer, capacity, u, static_cast<int32_t>(count), &status);
  // When the output fills the buffer exactly, ICU returns success with only a warning that it is
  // not terminated, so n >= size has to be caught separately.
  if (U_FAILURE(status) || n >= size) {
    buffer[0] = '\0';
    return false;
  }
  buffer[n] = '\0';
  return true;
}

CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding,
                         UInt8 loss_byte, Boolean is_external_representation, UInt8* buffer,
                         CFIndex max_length, CFIndex* used_length) {
  if (used_length != nullptr) *used_length = 0;
  const CFStringObject* s = store::As<CFStringObject>(string);
  // A negative max_length is rejected only with a buffer, as it is ignored when measuring.
  if (s == nullptr || !ValidRange(*s, range) || (buffer != nullptr && max_length < 0)) return 0;
  // Without a buffer the call only measures, with no limit.
  const CFIndex limit = buffer == nullptr ? -1 : max_length;
  if (encoding == kCFStringEncodingMacRoman && s->is_roman()) {
    // Here one byte is one character, so the same number serves as bytes used and as units
    // converted, and the loss byte is never needed.
    CFIndex n = limit < 0 ? range.length : std::min(range.length, limit);
    if (buffer != nullptr) std::memcpy(buffer, s->roman().data() + range.location, n);
    if (used_length != nullptr) *used_length = n;
    return n;
  }
  // UTF-16 strings are read in place; Mac OS Roman ones are widened first.
  std::u16string widened;
  if (s->is_roman()) widened = RangeUnits(*s, range.location, range.length);
  const auto* u = reinterpret_cast<const UChar*>(
      s->is_roman() ? widened.data() : s->utf16_units().data() + range.location);
  Encoded r;
  if (encoding == kCFStringEncodingMacRoman) {
    r = EncodeRoman(u, range.length, loss_byte, buffer, limit);
  } else {
    CFIndex mark_size = 0;
    if (store::IsByteOrderFamily(encoding)) {
      // Fixes the order to the host's, so that the mark and the converter agree.
      encoding = store::ByteOrderVariant(encoding, kHostBigEndian);
      if (is_external_representation) {
        const std::string mark = ByteOrderMark(encoding);
        mark_size = static_cast<CFIndex>(mark.size());
        // A mark is never written in part: if it does not fit, nothing is converted and
        // used_length stays 0.
        if (limit >= 0 && mark_size > limit) return 0;
        if (buffer != nullptr) std::memcpy(buffer, mark.data(), mark.size());
      }
    }
    UConverter* c = store::ConverterFor(encoding);
    if (c == nullptr) return 0;
    // The text follows the mark and gets the room that is left: with a limit of 10 and a 2-byte
    // UTF-16 mark, 8 bytes remain, enough for four units.
    r = EncodeWithIcu(c, u, range.length, loss_byte, buffer ? buffer + mark_size : nullptr,
                      limit < 0 ? -1 : limit - mark_size);
    r.bytes += mark_size;
  }
  if (used_length != nullptr) *used_length = r.bytes;
  // Returns UTF-16 units converted, while used_length counts bytes, mark included. A result below
  // range.length tells the caller where to continue.
  return r.characters;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (length < 0) return kCFNotFound;
  UConverter* c = store::ConverterFor(encoding);
  if (c == nullptr) return kCFNotFound;
  const CFIndex per_unit = ucnv_getMaxCharSize(c);
  // Stateful encodings can add escape or shift bytes beyond the characters themselves, so ten
  // characters' worth is added as an allowance.
  const CFIndex extra = IsStateful(c) ? 10 * per_unit : 0;
  // Tests by division before multiplying, so a length whose product would overflow gives
  // kCFNotFound instead of a wrapped size.
  if (length > (LONG_MAX - extra) / per_unit) return kCFNotFound;
  return length * per_unit + extra;
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options) {
  // Built on the first call and made immortal, so it can stand in for null arguments in later
  // calls without being released.
  static const CFStringObject* const kEmpty = [] {
    CFStringObject* e = CFStringObject::FromUtf16(std::u16string());
    e->MakeImmortal();
    return e;
  }();
  // A null string compares as the empty one.
  const CFStringObject* x = store::As<CFStringObject>(a);
  const CFStringObject* y = store::As<CFStringObject>(b);
  if (x == nullptr) x = kEmpty;
  if (y == nullptr) y = kEmpty;
  if (x == y) return kCFCompareEqualTo;
  const bool fold = (options & kCFCompareCaseInsensitive) != 0;
  int result;
  // Avoids ICU for the common case. The non-literal option can be ignored here, since
  // normalization leaves ASCII unchanged.
  if (IsAsciiHeld(*x) && IsAsciiHeld(*y)) {
    // ASCII folds to lower case, and folded ASCII compares as its bytes.
    std::string p = AsciiBytes(*x), q = AsciiBytes(*y);
    if (fold) {
      std::transform(p.begin(), p.end(), p.begin(), AsciiLower);
      std::transform(q.begin(), q.end(), q.begin(), AsciiLower);
    }
    result = Sign(p.compare(q));
  } else {
    std::u16string p = x->ToUtf16(), q = y->ToUtf16();
    if ((options & kCFCompareNonliteral) != 0) {
      // Non-literal: canonically equivalent sequences (precomposed or not) compare equal.
      UErrorCode status = U_ZERO_ERROR;
      const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
      if (U_SUCCESS(status)) {
        // These wrap the units of p and q without copying, so both must stay unchanged until
        // normalization is done. If it fails, they keep their original text and the comparison
        // goes on literally.
        icu::UnicodeString up(false, reinterpret_cast<const UChar*>(p.data()),
                              static_cast<int32_t>(p.size()));
        icu::UnicodeString uq(false, reinterpret_cast<const UChar*>(q.data()),
                              static_cast<int32_t>(q.size()));
        icu::UnicodeString np = nfd->normalize(up, status);
        icu::UnicodeString nq = nfd->normalize(uq, status);
        if (U_SUCCESS(status)) {
          p.assign(reinterpret_cast<const char16_t*>(np.getBuffer()), np.length());
          q.assign(reinterpret_cast<const char16_t*>(nq.getBuffer()), nq.length());
        }
      }
    }
    if (fold) {
      UErrorCode status = U_ZERO_ERROR;
      // Folds while comparing and orders by code unit, as CompareUnits does. The result can be any
      // negative or positive number, so Sign reduces it to the -1, 0 or 1 of the result type.
      result = Sign(u_strCaseCompare(reinterpret_cast<const UChar*>(p.data()),
                                     static_cast<int32_t>(p.size()),
                                     reinterpret_cast<const UChar*>(q.data()),
                                     static_cast<int32_t>(q.size()), U_FOLD_CASE_DEFAULT, &status));
    } else {
      result = CompareUnits(p, q);
    }
  }
  return static_cast<CFComparisonResult>(result);
}

CFStringRef CFStringMakeConstantString(const char* cstring) {
  if (cstring == nullptr) return nullptr;
  // Never destroyed: constants outlive every other static, and stay reachable.
  static auto& interned = *new std::unordered_map<std::string, CFStringObject*>;
  // The key is the text, not the address, so equal literals at different addresses share one
  // object and can be compared by pointer.
  auto it = interned.find(cstring);
  if (it != interned.end()) return it->second;
  // Literals are ASCII or UTF-8 source text; ASCII ones keep their bytes.
  std::string text(cstring);
  CFStringObject* s = nullptr;
  if (!IsAsciiOnly(text)) s = CFStringObject::FromUtf8(text);
  // Reached for ASCII text and for bytes that are not valid UTF-8, which are then read as Mac OS
  // Roman. Going through FromRoman also makes CFStringGetCStringPtr work for these constants.
  if (s == nullptr) s = CFStringObject::FromRoman(text);
  // The table hands out the same pointer on each call, so the object must survive however often
  // callers release it.
  s->MakeImmortal();
  interned.emplace(std::move(text), s);
  return s;
}

}  // extern "C"
