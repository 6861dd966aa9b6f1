// Internal to the store: the properties that records know, with their types, and the keys
// by which a record's encoded properties name them.
#ifndef STORE_ENGINE_PROPERTIES_H_
#define STORE_ENGINE_PROPERTIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/address_book.h"

namespace store {

// The numbers are those of the file (FileKind).
enum class RecordKind : uint8_t { kPerson = 1, kGroup = 2 };

// Properties that every record has and that the engine keeps outside the encoded ones.
enum class BuiltIn : uint8_t { kNone, kUid, kCreationDate, kModificationDate };

struct PropertyInfo {
  CFStringRef name;  // the constant
  ABPropertyType type;
  bool person;  // persons have it
  bool group;   // groups have it
  BuiltIn built_in;
};

// How a property is named inside a record's encoded properties: a known property by its
// number (1 and up), a custom one (a person's property the store does not know) by 0 and
// its UTF-8 name. Compact and comparable as bytes.
struct PropertyKey {
  uint32_t id = 0;          // 0: custom
  std::string custom_name;  // UTF-8, when id == 0
  bool operator==(const PropertyKey& other) const = default;
};

// A property name resolved for a record kind.
struct ResolvedProperty {
  PropertyKey key;
  const PropertyInfo* info = nullptr;  // null for a custom property
  ABPropertyType type = kABErrorInProperty;
};

// The known property named `name` (by identity or by text), or null.
const PropertyInfo* FindProperty(CFStringRef name);
// The known property with number `id`, or null.
const PropertyInfo* PropertyById(uint32_t id);
uint32_t PropertyId(const PropertyInfo* info);

// Resolves `name` for a record of `kind`: the property's key and type, or nullopt when the
// kind does not have it. A person accepts any other non-empty name as a custom string
// property.
std::optional<ResolvedProperty> ResolveProperty(CFStringRef name, RecordKind kind);

// The UTF-8 text of a string; empty for null or a non-string.
std::string Utf8Of(CFTypeRef string);

}  // namespace store

#endif  // STORE_ENGINE_PROPERTIES_H_
