/*
 * Turns property values into tagged bytes and back, and reads or edits the byte string that holds
 * a record's properties. A value is a tag byte and its content; a record is a run of fields, each
 * a key, a length and a value. EncodeValue and DecodeValue go between objects and bytes, while the
 * walking functions step over the same layout without making objects, so type tests, look-ups and
 * merges work on views into the caller's buffer. EncodeValue, WalkValue and DecodeAt each spell
 * out the format and must change together, or saved books stop being readable.
 */
#include "store/engine/codec.h"

#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "store/cf/cf_types.h"
#include "store/engine/multi_value.h"

namespace store {
namespace {

// The length goes first so that a reader can step over the content unread: "abc" becomes 03 61 62
// 63.
void PutBytes(std::string* out, std::string_view bytes) {
  PutVarint(out, bytes.size());
  out->append(bytes);
}

// The view points into `data` and lives no longer than it does. Callers keep *pos within the data,
// so the subtraction below cannot wrap.
bool GetBytes(std::string_view data, size_t* pos, std::string_view* bytes) {
  uint64_t length;
  // Compares the length with what is left instead of adding it to *pos, since a huge stored length
  // could make the sum wrap round and pass.
  if (!GetVarint(data, pos, &length) || length > data.size() - *pos) return false;
  *bytes = data.substr(*pos, length);
  *pos += length;
  return true;
}

// Writes the bits lowest byte first whatever the byte order of the machine, so files can move
// between machines: 1.0 is six bytes of 00, then F0 3F.
void PutDouble(std::string* out, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

bool GetDouble(std::string_view data, size_t* pos, double* value) {
  if (data.size() - *pos < 8) return false;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    bits |= static_cast<uint64_t>(static_cast<uint8_t>(data[*pos + i])) << (8 * i);
  }
  *pos += 8;
  // Copying the bits, not converting the number, gives back exactly the double that PutDouble was
  // given.
  std::memcpy(value, &bits, sizeof bits);
  return true;
}

// Decides between kTagReal and kTagInteger in EncodeValue; a number of a type not named here is
// read out as a 64-bit integer.
bool IsFloatType(CFNumberType type) {
  return type == kCFNumberFloat32Type || type == kCFNumberFloat64Type ||
         type == kCFNumberFloatType || type == kCFNumberDoubleType;
}

// The same text may be stored under either tag, so equal strings need not have equal bytes.
// Compare them through DecodeStringUtf8, as DictionaryField does.
void EncodeString(const CFStringObject* s, std::string* out) {
  if (s->offers_roman()) {
    out->push_back(static_cast<char>(kTagRoman));
    PutBytes(out, s->roman());
  } else {
    out->push_back(static_cast<char>(kTagUtf8));
    PutBytes(out, s->ToUtf8());
  }
}

}  // namespace

bool MakesUtf8String(std::string_view bytes) {
  // ICU takes lengths as int32_t; without this test the cast below could hand it a wrong or
  // negative size.
  if (bytes.size() > INT32_MAX) return false;
  // Well formed UTF-8 is what ICU takes; only other bytes need asking it.
  if (IsWellFormedUtf8(bytes)) return true;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // With no buffer ICU only measures, and reports an overflow when the text would convert but has
  // nowhere to go. That error therefore counts as success here; other errors mean bytes it
  // refuses.
  u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

namespace {

// Moves *pos past one value and tells whether its encoding is whole. With `decodable`, also
// whether DecodeAt makes an object of it: UTF-8 that ICU takes, labels that are strings.
bool WalkValue(std::string_view data, size_t* pos, bool decodable) {
  // A value takes at least its tag byte, so an empty rest is no value. When the walk fails, *pos
  // may be left in the middle of the value.
  if (*pos >= data.size()) return false;
  uint8_t tag = static_cast<uint8_t>(data[(*pos)++]);
  std::string_view bytes;
  uint64_t number;
  double real;
  switch (tag) {
    case kTagRoman:
    case kTagData:
      return GetBytes(data, pos, &bytes);
    case kTagUtf8:
      return GetBytes(data, pos, &bytes) && (!decodable || MakesUtf8String(bytes));
    case kTagInteger:
      // Two varints follow the tag, the number type and then the zigzag value; both are only
      // stepped over, so one variable serves for the two.
      return GetVarint(data, pos, &number) && GetVarint(data, pos, &number);
    case kTagReal:
      return GetVarint(data, pos, &number) && GetDouble(data, pos, &real);
    case kTagDate:
      return GetDouble(data, pos, &real);
    case kTagDictionary: {
      uint64_t count;
      if (!GetVarint(data, pos, &count)) return false;
      // The count comes from the data and is not used to reserve memory. One that is too large
      // ends the loop as soon as the bytes run out, because each value needs at least one.
      for (uint64_t i = 0; i < count; ++i) {
        if (!WalkValue(data, pos, decodable) || !WalkValue(data, pos, decodable)) return false;
      }
      return true;
    }
    case kTagMultiValue: {
      uint64_t next, primary, count;
      if (!GetVarint(data, pos, &next) || !GetVarint(data, pos, &primary) ||
          !GetVarint(data, pos, &count)) {
        return false;
      }
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t id;
        // Besides the id there must be a byte left for the label flag that is read next.
        if (!GetVarint(data, pos, &id) || *pos >= data.size()) return false;
        if (data[(*pos)++] != 0) {
          if (*pos >= data.size()) return false;
          // The tag is looked at without moving *pos, since WalkValue below expects to start on
          // it. DecodeAt refuses a label that is not a string, so the decodable walk has to refuse
          // it too.
          uint8_t label_tag = static_cast<uint8_t>(data[*pos]);
          if (decodable && label_tag != kTagRoman && label_tag != kTagUtf8) return false;
          if (!WalkValue(data, pos, decodable)) return false;
        }
        if (!WalkValue(data, pos, decodable)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// One value starting at *pos: its whole encoding.
bool SkipValue(std::string_view data, size_t* pos) { return WalkValue(data, pos, false); }

// Whether DecodeAt makes an object of the value at *pos (which it moves past the value).
bool Decodable(std::string_view data, size_t* pos) { return WalkValue(data, pos, true); }

// Finds the framework's own key constant with this text, so that decoded addresses hold the shared
// constant and not a fresh string for each key. Null for other keys, which DecodeAt then uses as
// decoded.
CFStringRef AddressKeyConstant(std::string_view text) {
  const CFStringRef keys[] = {kABAddressStreetKey, kABAddressCityKey,    kABAddressStateKey,
                              kABAddressZIPKey,    kABAddressCountryKey, kABAddressCountryCodeKey};
  for (CFStringRef key : keys) {
    const CFStringObject* s = As<CFStringObject>(key);
    if (s != nullptr && s->is_roman() && s->roman() == text) return key;
  }
  return nullptr;
}

CFTypeRef DecodeAt(std::string_view data, size_t* pos);

// Returns an object that the caller owns, or null when the bytes are cut short or the tag is
// unknown; what was built up to then is released. After a failure *pos has no useful meaning.
CFTypeRef DecodeAt(std::string_view data, size_t* pos) {
  if (*pos >= data.size()) return nullptr;
  uint8_t tag = static_cast<uint8_t>(data[(*pos)++]);
  std::string_view bytes;
  uint64_t number;
  double real;
  switch (tag) {
    case kTagRoman:
      if (!GetBytes(data, pos, &bytes)) return nullptr;
      return CFStringObject::FromRoman(std::string(bytes));
    case kTagUtf8:
      if (!GetBytes(data, pos, &bytes)) return nullptr;
      return CFStringObject::FromUtf8(bytes);
    case kTagData:
      if (!GetBytes(data, pos, &bytes)) return nullptr;
      return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                          static_cast<CFIndex>(bytes.size()));
    case kTagInteger: {
      uint64_t type, zigzag;
      if (!GetVarint(data, pos, &type) || !GetVarint(data, pos, &zigzag)) return nullptr;
      // Undoes the zigzag of EncodeValue: the low bit is the sign, the rest the size. A stored 5
      // gives 2 ^ -1 = -3, and a stored 4 gives 2 ^ 0 = 2.
      int64_t value = static_cast<int64_t>(zigzag >> 1) ^ -static_cast<int64_t>(zigzag & 1);
      // The number keeps the type it was made with; its value is what was stored.
      CFNumberType as = static_cast<CFNumberType>(type);
      int32_t small = static_cast<int32_t>(value);
      // Only the two 32-bit types are made again as such, and only when the value survives the
      // narrowing; the other integer types come back as 64-bit numbers of the same value.
      if ((as == kCFNumberIntType || as == kCFNumberSInt32Type) && small == value) {
        return CFNumberCreate(nullptr, as, &small);
      }
      return CFNumberCreate(nullptr, kCFNumberSInt64Type, &value);
    }
    case kTagReal:
      // The stored number type is read only to get past it: the number is made as a 64-bit float.
      if (!GetVarint(data, pos, &number) || !GetDouble(data, pos, &real)) return nullptr;
      return CFNumberCreate(nullptr, kCFNumberFloat64Type, &real);
    case kTagDate:
      if (!GetDouble(data, pos, &real)) return nullptr;
      return CFDateCreate(nullptr, real);
    case kTagDictionary: {
      uint64_t count;
      if (!GetVarint(data, pos, &count)) return nullptr;
      CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
          nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      for (uint64_t i = 0; i < count; ++i) {
        size_t key_start = *pos;
        // The holders release key and value at the end of each round; the dictionary keeps its own
        // references through its callbacks. When the key fails, the value is not tried, as *pos is
        // then unreliable.
        Holder<CFTypeRef> key(DecodeAt(data, pos));
        Holder<CFTypeRef> value(key ? DecodeAt(data, pos) : nullptr);
        if (!key || !value) {
          CFRelease(dictionary);
          return nullptr;
        }
        CFTypeRef use_key = key.get();
        // Looks back at the key's own tag: AddressKeyConstant compares Roman bytes, so a key
        // stored as UTF-8 is used as it was decoded.
        if (static_cast<uint8_t>(data[key_start]) == kTagRoman) {
          const CFStringObject* s = As<CFStringObject>(key.get());
          if (CFStringRef constant = s ? AddressKeyConstant(s->roman()) : nullptr)
            use_key = constant;
        }
        CFDictionarySetValue(dictionary, use_key, value.get());
      }
      return dictionary;
    }
    case kTagMultiValue: {
      uint64_t next, primary, count;
      if (!GetVarint(data, pos, &next) || !GetVarint(data, pos, &primary) ||
          !GetVarint(data, pos, &count)) {
        return nullptr;
      }
      // Fills the fields directly, so that the entries keep their stored ids and the primary id
      // and the next free id still agree with them.
      auto* multi = new ABMultiValueObject;
      multi->next_id_ = next;
      multi->primary_ = primary;
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t id;
        bool ok = GetVarint(data, pos, &id) && *pos < data.size();
        CFTypeRef label = nullptr;
        if (ok && data[(*pos)++] != 0) {
          label = DecodeAt(data, pos);
          ok = label != nullptr && As<CFStringObject>(label) != nullptr;
        }
        CFTypeRef value = ok ? DecodeAt(data, pos) : nullptr;
        // The one way out for a bad id, label or value. The label is not in an entry yet, so it
        // must be released here by hand, also when it decoded to something other than a string.
        if (value == nullptr) {
          if (label != nullptr) CFRelease(label);
          CFRelease(multi);
          return nullptr;
        }
        // The entry takes over the references to label and value, which is why neither is released
        // here.
        multi->entries_.push_back({id, static_cast<CFStringRef>(label), value});
      }
      return multi;
    }
    default:
      return nullptr;
  }
}

// Goes by the tag alone, without looking at the content. A multi-value tag lands in the error
// case, so a multi-value nested in another has no valid type.
ABPropertyType SingleType(uint8_t tag) {
  switch (tag) {
    case kTagRoman:
    case kTagUtf8:
      return kABStringProperty;
    case kTagInteger:
      return kABIntegerProperty;
    case kTagReal:
      return kABRealProperty;
    case kTagDate:
      return kABDateProperty;
    case kTagData:
      return kABDataProperty;
    case kTagDictionary:
      return kABDictionaryProperty;
    default:
      return kABErrorInProperty;
  }
}

// Integers and reals count as one kind, so a property declared as real accepts a value stored as
// an integer, and the other way round.
bool SameKind(ABPropertyType a, ABPropertyType b) {
  auto numeric = [](ABPropertyType t) { return t == kABIntegerProperty || t == kABRealProperty; };
  return a == b || (numeric(a) && numeric(b));
}

// A name follows only when the id is 0. The old name is cleared first because callers reuse one
// key for all fields, and a leftover name would cling to the next numbered key.
bool ReadKey(std::string_view data, size_t* pos, PropertyKey* key) {
  uint64_t id;
  if (!GetVarint(data, pos, &id)) return false;
  key->id = static_cast<uint32_t>(id);
  key->custom_name.clear();
  if (id == 0) {
    std::string_view name;
    if (!GetBytes(data, pos, &name)) return false;
    key->custom_name.assign(name);
  }
  return true;
}

}  // namespace

// Strict UTF-8: stray continuation bytes, cut sequences, overlong forms, surrogates and code
// points above 0x10FFFF are refused. The empty string passes.
bool IsWellFormedUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Skips a run of ASCII quickly.
      size_t run = i + 1;
      while (run + 8 <= s.size()) {
        uint64_t word;
        std::memcpy(&word, s.data() + run, sizeof word);
        // The mask picks the top bit of each of the eight bytes; if one is set, the word holds a
        // non-ASCII byte, and the byte loop below finds where. Copying into `word` avoids an
        // unaligned read.
        if ((word & 0x8080808080808080ULL) != 0) break;
        run += 8;
      }
      while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
      i = run;
      continue;
    }
    size_t extra;
    // The smallest code point that needs a sequence of this length; anything below it is an
    // overlong form. C0 80, for example, gives cp 0, which is under 0x80 and refused.
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its `extra` followers must all be there: with two bytes left, a lead that
    // wants two followers fails.
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Reads seven bits a byte, lowest group first, the top bit telling that more follow: AC 02 is 0x2C
// + (2 << 7) = 44 + 256 = 300. Gives up after ten bytes or at the end of the data; *value is
// written only on success, though *pos may have moved.
bool GetVarint(std::string_view data, size_t* pos, uint64_t* value) {
  uint64_t result = 0;
  for (int shift = 0; shift <= 63 && *pos < data.size(); shift += 7) {
    uint8_t byte = static_cast<uint8_t>(data[(*pos)++]);
    result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

// Appends to `out`, and on false leaves it as it was, so a caller can go on using the buffer.
// Null, unsupported types, and dictionaries with a key that is not a string are refused.
bool EncodeValue(CFTypeRef value, std::string* out) {
  const Object* object = AsObject(value);
  if (object == nullptr) return false;
  // Where this value begins, to cut back to when an inner value fails after part of the outer one
  // is written. Each level of the recursion cuts back to its own start.
  size_t start = out->size();
  switch (object->type()) {
    case TypeId::kString:
      EncodeString(static_cast<const CFStringObject*>(object), out);
      return true;
    case TypeId::kNumber: {
      auto number = static_cast<CFNumberRef>(value);
      CFNumberType type = CFNumberGetType(number);
      if (IsFloatType(type)) {
        double real = 0;
        CFNumberGetValue(number, kCFNumberFloat64Type, &real);
        out->push_back(static_cast<char>(kTagReal));
        PutVarint(out, static_cast<uint64_t>(type));
        PutDouble(out, real);
      } else {
        int64_t integer = 0;
        CFNumberGetValue(number, kCFNumberSInt64Type, &integer);
        out->push_back(static_cast<char>(kTagInteger));
        PutVarint(out, static_cast<uint64_t>(type));
        // Zigzag keeps small negative numbers short: the right shift spreads the sign over all
        // bits, so -3 becomes -6 ^ -1 = 5 and takes one byte, not ten.
        PutVarint(out,
                  (static_cast<uint64_t>(integer) << 1) ^ static_cast<uint64_t>(integer >> 63));
      }
      return true;
    }
    case TypeId::kDate:
      out->push_back(static_cast<char>(kTagDate));
      PutDouble(out, CFDateGetAbsoluteTime(static_cast<CFDateRef>(value)));
      return true;
    case TypeId::kData: {
      auto data = static_cast<CFDataRef>(value);
      out->push_back(static_cast<char>(kTagData));
      const UInt8* bytes = CFDataGetBytePtr(data);
      // A null pointer is stored as no bytes at all, whatever length the data object gives.
      PutBytes(out, std::string_view(reinterpret_cast<const char*>(bytes),
                                     bytes ? static_cast<size_t>(CFDataGetLength(data)) : 0));
      return true;
    }
    case TypeId::kDictionary: {
      auto dictionary = static_cast<CFDictionaryRef>(value);
      CFIndex count = CFDictionaryGetCount(dictionary);
      std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
      CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
      out->push_back(static_cast<char>(kTagDictionary));
      PutVarint(out, static_cast<uint64_t>(count));
      for (CFIndex i = 0; i < count; ++i) {
        const CFStringObject* key = As<CFStringObject>(keys[i]);
        if (key == nullptr) {
          out->resize(start);
          return false;
        }
        EncodeString(key, out);
        if (!EncodeValue(values[i], out)) {
          out->resize(start);
          return false;
        }
      }
      return true;
    }
    case TypeId::kMultiValue: {
      auto multi = static_cast<const ABMultiValueObject*>(object);
      out->push_back(static_cast<char>(kTagMultiValue));
      PutVarint(out, multi->next_id_);
      PutVarint(out, multi->primary_);
      PutVarint(out, multi->entries_.size());
      for (const ABMultiValueObject::Entry& entry : multi->entries_) {
        PutVarint(out, entry.id);
        const CFStringObject* label = As<CFStringObject>(entry.label);
        // The flag byte is what tells the readers whether a label value comes before the entry's
        // value.
        out->push_back(label != nullptr ? 1 : 0);
        if (label != nullptr) EncodeString(label, out);
        if (!EncodeValue(entry.value, out)) {
          out->resize(start);
          return false;
        }
      }
      return true;
    }
    default:
      return false;
  }
}

// Gives the same bytes as EncodeValue does for a date object, without making one.
void EncodeDate(CFAbsoluteTime at, std::string* out) {
  out->push_back(static_cast<char>(kTagDate));
  PutDouble(out, at);
}

// Uses the UTF-8 tag even for plain ASCII, where EncodeValue may choose the Roman one, and does
// not check the bytes; a caller with doubtful text can ask MakesUtf8String first.
void EncodeUtf8String(std::string_view utf8, std::string* out) {
  out->push_back(static_cast<char>(kTagUtf8));
  PutBytes(out, utf8);
}

// The value must fill `encoded` exactly: bytes left over mean that it is not one value, and the
// object already made is released. The caller owns the result.
CFTypeRef DecodeValue(std::string_view encoded) {
  size_t pos = 0;
  CFTypeRef value = DecodeAt(encoded, &pos);
  if (value != nullptr && pos != encoded.size()) {
    CFRelease(value);
    return nullptr;
  }
  return value;
}

// Judges by tags and does not prove that the value is whole; IsDecodable does that. For a
// multi-value the type of the entries is combined with kABMultiValueMask.
ABPropertyType EncodedType(std::string_view encoded) {
  if (encoded.empty()) return kABErrorInProperty;
  uint8_t tag = static_cast<uint8_t>(encoded[0]);
  if (tag != kTagMultiValue) return SingleType(tag);
  ABPropertyType entries = kABErrorInProperty;
  bool first = true, mixed = false;
  uint64_t primary;
  ForEachMultiEntry(
      encoded, &primary, [&](uint64_t, const std::string_view*, std::string_view value) {
        ABPropertyType t =
            value.empty() ? kABErrorInProperty : SingleType(static_cast<uint8_t>(value[0]));
        if (first) {
          entries = t;
          // Comparing with the first entry is enough, since SameKind is the same relation
          // whichever entry is taken. Integers followed by reals are not mixed and get the type of
          // the first.
          first = false;
        } else if (!SameKind(t, entries)) {
          mixed = true;
        }
      });
  if (first) return kABMultiValueMask;  // no entries: of any multi type
  if (mixed || entries == kABErrorInProperty) return kABErrorInProperty;
  return static_cast<ABPropertyType>(entries | kABMultiValueMask);
}

// A multi-value never fits a single type, nor a single value a multi type; within each, integers
// and reals are interchangeable.
bool EncodedFits(std::string_view encoded, ABPropertyType type) {
  ABPropertyType has = EncodedType(encoded);
  if (has == kABErrorInProperty) return false;
  if ((type & kABMultiValueMask) != 0) {
    // The mask alone stands for a multi-value without entries, which fits whatever multi type is
    // asked for.
    if (has == kABMultiValueMask) return true;
    if ((has & kABMultiValueMask) == 0) return false;
    return SameKind(static_cast<ABPropertyType>(has & ~kABMultiValueMask),
                    static_cast<ABPropertyType>(type & ~kABMultiValueMask));
  }
  if ((has & kABMultiValueMask) != 0) return false;
  return SameKind(has, type);
}

// The bytes by which a field starts: a small id is one byte, while a custom name "x" gives 00 01
// 78. ReadKey reads them back.
std::string EncodeKey(const PropertyKey& key) {
  std::string out;
  PutVarint(&out, key.id);
  if (key.id == 0) PutBytes(&out, key.custom_name);
  return out;
}

// Visits fields in stored order. Damage is found only when it is reached, so `visit` may have run
// for earlier fields before false is returned. The key is reused from field to field and must be
// copied to be kept.
bool ForEachField(std::string_view props,
                  const std::function<void(const PropertyKey&, std::string_view)>& visit) {
  size_t pos = 0;
  PropertyKey key;
  while (pos < props.size()) {
    std::string_view value;
    if (!ReadKey(props, &pos, &key) || !GetBytes(props, &pos, &value)) return false;
    visit(key, value);
  }
  return true;
}

// Gives the first field with this key, as a view into `props`. False means absent or unreadable
// before it was found; the two are not told apart.
bool FindField(std::string_view props, const PropertyKey& key, std::string_view* value) {
  size_t pos = 0;
  if (key.id != 0) {
    // A known property: compared by number, the names of custom ones skipped unread.
    while (pos < props.size()) {
      uint64_t id;
      std::string_view bytes;
      // For a custom field the name goes into `bytes` first and is then overwritten by the value,
      // so one view is enough.
      if (!GetVarint(props, &pos, &id) || (id == 0 && !GetBytes(props, &pos, &bytes)) ||
          !GetBytes(props, &pos, &bytes)) {
        return false;
      }
      if (id == key.id) {
        *value = bytes;
        return true;
      }
    }
    return false;
  }
  PropertyKey at;
  while (pos < props.size()) {
    std::string_view bytes;
    if (!ReadKey(props, &pos, &at) || !GetBytes(props, &pos, &bytes)) return false;
    if (at == key) {
      *value = bytes;
      return true;
    }
  }
  return false;
}

// Does not look for an earlier field with the same key. A second one would stay hidden from
// FindField, which stops at the first, so use this for keys not yet there and SetField otherwise.
void AppendField(std::string* props, const PropertyKey& key, std::string_view value) {
  PutVarint(props, key.id);
  if (key.id == 0) PutBytes(props, key.custom_name);
  PutBytes(props, value);
}

// Copies the fields with other keys and puts the new one at the end, so the order may change; a
// null `value` only removes. `value` may point into *props, which is not touched until the final
// swap, but such a view is dead afterwards.
void SetField(std::string* props, const PropertyKey& key, const std::string_view* value) {
  std::string out;
  out.reserve(props->size() + (value ? value->size() + 8 : 0));
  size_t pos = 0, start = 0;
  PropertyKey at;
  std::string_view data(*props);
  while (pos < data.size()) {
    start = pos;
    std::string_view bytes;
    if (!ReadKey(data, &pos, &at) || !GetBytes(data, &pos, &bytes)) break;
    if (!(at == key)) out.append(data.substr(start, pos - start));
  }
  if (value != nullptr) {
    out.append(EncodeKey(key));
    PutBytes(&out, *value);
  }
  props->swap(out);
}

// Takes the fields named in `keys` from `ours` and all others from `base`; a named field that
// `ours` lacks is removed. With base A=1 B=2 C=3, ours A=5 C=9 and keys A and B, the result is C=3
// A=5.
std::string MergeFields(std::string_view base, std::string_view ours,
                        const std::vector<PropertyKey>& keys) {
  std::string merged(base);
  for (const PropertyKey& key : keys) {
    std::string_view value;
    if (FindField(ours, key, &value)) {
      SetField(&merged, key, &value);
    } else {
      SetField(&merged, key, nullptr);
    }
  }
  return merged;
}

bool SkipEncodedValue(std::string_view data, size_t* pos) { return SkipValue(data, pos); }

// True when DecodeValue would be able to read these bytes, found out without making objects. As
// there, nothing may follow the value.
bool IsDecodable(std::string_view encoded) {
  size_t pos = 0;
  return Decodable(encoded, &pos) && pos == encoded.size();
}

namespace {

bool IsAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

}  // namespace

// Reads a string of either tag straight from its bytes. False for other types, cut or overlong
// input, and UTF-8 that ICU refuses; *utf8 is then left as it was.
bool DecodeStringUtf8(std::string_view encoded, std::string* utf8) {
  if (encoded.empty()) return false;
  uint8_t tag = static_cast<uint8_t>(encoded[0]);
  if (tag != kTagRoman && tag != kTagUtf8) return false;
  size_t pos = 1;
  std::string_view bytes;
  if (!GetBytes(encoded, &pos, &bytes) || pos != encoded.size()) return false;
  if (tag == kTagUtf8) {
    if (!MakesUtf8String(bytes)) return false;
    utf8->assign(bytes);
    return true;
  }
  const bool ascii = IsAscii(bytes);
  if (ascii) {
    utf8->assign(bytes);
  } else {
    *utf8 = RomanToUtf8(bytes);
  }
  return true;
}

// Walks the entries without decoding them. Label and value are passed as whole encoded values, tag
// included, so they can go to DecodeStringUtf8 or DecodeValue. The label pointer is null when
// there is none and is good only during the call. False may come after some entries were visited.
bool ForEachMultiEntry(std::string_view encoded, uint64_t* primary,
                       const std::function<void(uint64_t id, const std::string_view* label,
                                                std::string_view value)>& visit) {
  if (encoded.empty() || static_cast<uint8_t>(encoded[0]) != kTagMultiValue) return false;
  size_t pos = 1;
  uint64_t next, count;
  if (!GetVarint(encoded, &pos, &next) || !GetVarint(encoded, &pos, primary) ||
      !GetVarint(encoded, &pos, &count)) {
    return false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t id;
    if (!GetVarint(encoded, &pos, &id) || pos >= encoded.size()) return false;
    bool has_label = encoded[pos++] != 0;
    std::string_view label;
    if (has_label) {
      size_t start = pos;
      if (!SkipValue(encoded, &pos)) return false;
      label = encoded.substr(start, pos - start);
    }
    size_t start = pos;
    if (!SkipValue(encoded, &pos)) return false;
    visit(id, has_label ? &label : nullptr, encoded.substr(start, pos - start));
  }
  return true;
}

// Finds the value by the key's text, whichever tag the key is stored under. The result is a view
// into `encoded`, the first match if the key occurs twice.
bool DictionaryField(std::string_view encoded, std::string_view key_utf8, std::string_view* value) {
  if (encoded.empty() || static_cast<uint8_t>(encoded[0]) != kTagDictionary) return false;
  size_t pos = 1;
  uint64_t count;
  if (!GetVarint(encoded, &pos, &count)) return false;
  std::string key;
  for (uint64_t i = 0; i < count; ++i) {
    size_t key_start = pos;
    if (!SkipValue(encoded, &pos)) return false;
    size_t value_start = pos;
    if (!SkipValue(encoded, &pos)) return false;
    // A key that is not a string fails to decode here and is passed over; it does not end the
    // search.
    if (DecodeStringUtf8(encoded.substr(key_start, value_start - key_start), &key) &&
        key == key_utf8) {
      *value = encoded.substr(value_start, pos - value_start);
      return true;
    }
  }
  return false;
}

std::string RomanToUtf8(std::string_view roman) {
  const bool ascii = IsAscii(roman);
  if (ascii) return std::string(roman);
  // The high half, as the string type converts it, taken once.
  static const std::array<std::string, 128>* high = [] {
    auto* table = new std::array<std::string, 128>;
    // Asks the string type for each high byte once, on first use, so that both ways of converting
    // Roman text agree. The table stays for the life of the process, and C++ makes sure that only
    // one thread fills it.
    for (int b = 0x80; b <= 0xff; ++b) {
      Holder<CFTypeRef> s(CFStringObject::FromRoman(std::string(1, static_cast<char>(b))));
      (*table)[b - 0x80] = static_cast<const CFStringObject*>(s.get())->ToUtf8();
    }
    return table;
  }();
  std::string out;
  out.reserve(roman.size());
  for (char c : roman) {
    auto byte = static_cast<uint8_t>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.append((*high)[byte - 0x80]);
    }
  }
  return out;
}

// Folds case for comparing text, not for showing it: full folding can lengthen a string, as when
// "ß" becomes "ss". ASCII takes the short way, which gives the same result as ICU's folding.
std::string FoldUtf8(std::string_view utf8) {
  const bool ascii = IsAscii(utf8);
  if (ascii) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  static UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  }();
  // Room for three times the input and a little more, so that the second call below is seldom
  // needed.
  std::string out(utf8.size() * 3 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucasemap_utf8FoldCase(map, out.data(), static_cast<int32_t>(out.size()),
                                         utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU has returned the length it needs, so the second try fits exactly. The status must be
    // reset, because ICU does nothing when called with a failing one.
    out.resize(static_cast<size_t>(length));
    status = U_ZERO_ERROR;
    length = ucasemap_utf8FoldCase(map, out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                   static_cast<int32_t>(utf8.size()), &status);
  }
  // Text that cannot be folded is returned unchanged, so it still matches itself. The missing
  // terminator after an exact fit is only a warning to ICU and does not count as failure.
  if (U_FAILURE(status)) return std::string(utf8);
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace store
