// Internal to the store: the compact encoding in which records hold their properties, in
// memory and in the file alike, and the CF objects made from it on demand.
//
// A record's properties are a sequence of fields: a key (varint property number, or 0 and
// a length-prefixed UTF-8 name for a custom property), a varint length and the encoded
// value. A value is a tag byte and its payload:
//   kRoman / kUtf8     varint length, the bytes (Mac OS Roman, UTF-8)
//   kInteger           varint CFNumberType, zigzag varint value
//   kReal              varint CFNumberType, 8 bytes of IEEE double (little endian)
//   kDate              8 bytes of IEEE double: CFAbsoluteTime
//   kData              varint length, the bytes
//   kDictionary        varint count, then count pairs of (string value, value)
//   kMultiValue        varint next identifier, varint primary identifier (0: none),
//                      varint count, then count entries of (varint identifier,
//                      byte 0 / 1 for no label / a label, [string value], value)
#ifndef STORE_ENGINE_CODEC_H_
#define STORE_ENGINE_CODEC_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/address_book.h"
#include "store/engine/properties.h"

namespace store {

enum ValueTag : uint8_t {
  kTagRoman = 1,
  kTagUtf8 = 2,
  kTagInteger = 3,
  kTagReal = 4,
  kTagDate = 5,
  kTagData = 6,
  kTagDictionary = 7,
  kTagMultiValue = 8,
};

inline void PutVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}
bool GetVarint(std::string_view data, size_t* pos, uint64_t* value);
// True when `s` is well formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF). The one check of UTF-8 in the store.
bool IsWellFormedUtf8(std::string_view s);
// True when a string can be made of the UTF-8 `bytes` (CFStringCreateWithBytes and
// CFStringObject::FromUtf8 make none otherwise): well formed, or taken by ICU.
bool MakesUtf8String(std::string_view bytes);

// Appends the encoding of `value`; false (with `out` unchanged) for an object of a kind
// that cannot be stored (a record, a book...) or null.
bool EncodeValue(CFTypeRef value, std::string* out);
// Appends the encoding that EncodeValue gives a string made from `utf8`, which must be
// valid UTF-8 (CFStringCreateWithBytes gives no string otherwise).
void EncodeUtf8String(std::string_view utf8, std::string* out);
// Appends the encoding that EncodeValue gives a date of `at`.
void EncodeDate(CFAbsoluteTime at, std::string* out);
// A new object (owned by the caller) decoded from a whole encoded value, or null when the
// bytes are malformed. Strings keep their form (Mac OS Roman or Unicode); dictionaries are
// mutable and retain their keys and values, and address keys are the store's constants.
CFTypeRef DecodeValue(std::string_view encoded);

// The ABPropertyType that the encoded value has as a whole (a multi-value: the multi type
// of its entries, kABErrorInProperty when they differ; empty ones pass any multi type).
ABPropertyType EncodedType(std::string_view encoded);
// True when the encoded value may be stored under a property of `type`.
bool EncodedFits(std::string_view encoded, ABPropertyType type);

// --- fields of a record's properties ----------------------------------------------------

std::string EncodeKey(const PropertyKey& key);
// The encoded value stored under `key`, if any.
bool FindField(std::string_view props, const PropertyKey& key, std::string_view* value);
// Appends the field of `key` with the encoded `value`, as SetField adds it, for a caller
// that builds a record's fields in order (no field of `key` may be there yet).
void AppendField(std::string* props, const PropertyKey& key, std::string_view value);
// Replaces (or adds) the field of `key`; removes it when `value` is null.
void SetField(std::string* props, const PropertyKey& key, const std::string_view* value);
// Calls `visit(key, value)` for each field, in order; false when the bytes are malformed.
bool ForEachField(std::string_view props,
                  const std::function<void(const PropertyKey&, std::string_view)>& visit);
// `base` with the fields of `keys` taken from `ours` (present or absent there).
std::string MergeFields(std::string_view base, std::string_view ours,
                        const std::vector<PropertyKey>& keys);

// --- reading encoded values without making objects (search) -----------------------------

// Moves *pos past the encoded value that starts there; false when it is malformed.
bool SkipEncodedValue(std::string_view data, size_t* pos);
// True when DecodeValue makes an object of `encoded` (it is whole and well formed, and its
// UTF-8 strings are valid UTF-8).
bool IsDecodable(std::string_view encoded);
// The text of the string that DecodeValue makes of `encoded`, as UTF-8; false when it
// makes no string (no string value, not one whole value, or UTF-8 that makes no string).
bool DecodeStringUtf8(std::string_view encoded, std::string* utf8);
// Calls `visit(id, label_or_null, value)` for each entry of an encoded multi-value, with
// the encoded label and value, after setting `*primary` (0: none); false when it is no
// multi-value or is malformed (IsDecodable tells whether DecodeValue takes it whole).
bool ForEachMultiEntry(std::string_view encoded, uint64_t* primary,
                       const std::function<void(uint64_t id, const std::string_view* label,
                                                std::string_view value)>& visit);
// The encoded value under key `key_utf8` of an encoded dictionary; false when absent.
bool DictionaryField(std::string_view encoded, std::string_view key_utf8, std::string_view* value);

// Mac OS Roman bytes as UTF-8 (the conversion the string type makes).
std::string RomanToUtf8(std::string_view roman);
// Full Unicode case folding of UTF-8 text.
std::string FoldUtf8(std::string_view utf8);

}  // namespace store

#endif  // STORE_ENGINE_CODEC_H_
