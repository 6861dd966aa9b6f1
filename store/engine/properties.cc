/*
 * Turns property names into the numbers, types and record kinds that the engine works with. The
 * rows of a constant list are copied once into a lookup table, and the position of a row, plus
 * one, is the property's number. A name is looked up by the address of its string first and by its
 * text second, so a caller's own string with the same characters finds the same property.
 * ResolveProperty builds on that lookup to produce the key under which a record holds the value,
 * and gives persons a custom key for names the table lacks.
 */
#include "store/engine/properties.h"

#include <unordered_map>
#include <vector>

#include "store/cf/cf_types.h"
#include "store/engine/private_properties.h"

namespace store {
namespace {

struct Entry {
  // The address of the constant's variable, not its value: the list can then be laid down before
  // the variable is set, and GetTable reads through it later.
  const CFStringRef* name;
  ABPropertyType type;
  bool person;
  bool group;
  BuiltIn built_in;
};

// The numbers of these properties are saved in address book files: only ever append.
const Entry kEntries[] = {
    {&kABUIDProperty, kABStringProperty, true, true, BuiltIn::kUid},
    {&kABCreationDateProperty, kABDateProperty, true, true, BuiltIn::kCreationDate},
    {&kABModificationDateProperty, kABDateProperty, true, true, BuiltIn::kModificationDate},
    {&kABFirstNameProperty, kABStringProperty, true, false, BuiltIn::kNone},
    {&kABLastNameProperty, kABStringProperty, true, false, BuiltIn::kNone},
    {&kABMiddleNameProperty, kABStringProperty, true, false, BuiltIn::kNone},
    {&kABTitleProperty, kABStringProperty, true, false, BuiltIn::kNone},
    {&kABSuffixProperty, kABStringProperty, true, false, BuiltIn::kNone},
    {&kABNicknameProperty, kABStringProperty, true, false, BuiltIn::kNone},
    {&kABOrganizationProperty, kABStringProperty, true, false, BuiltIn::kNone},
    {&kABDepartmentProperty, kABStringProperty, true, false, BuiltIn::kNone},
    {&kABJobTitleProperty, kABStringProperty, true, false, BuiltIn::kNone},
    {&kABHomePageProperty, kABStringProperty, true, false, BuiltIn::kNone},
    {&kABNoteProperty, kABStringProperty, true, false, BuiltIn::kNone},
    {&kABBirthdayProperty, kABDateProperty, true, false, BuiltIn::kNone},
    {&kABPersonFlags, kABIntegerProperty, true, false, BuiltIn::kNone},
    {&kABEmailProperty, kABMultiStringProperty, true, false, BuiltIn::kNone},
    {&kABPhoneProperty, kABMultiStringProperty, true, false, BuiltIn::kNone},
    {&kABAIMInstantProperty, kABMultiStringProperty, true, false, BuiltIn::kNone},
    {&kABMSNInstantProperty, kABMultiStringProperty, true, false, BuiltIn::kNone},
    {&kABICQInstantProperty, kABMultiStringProperty, true, false, BuiltIn::kNone},
    {&kABYahooInstantProperty, kABMultiStringProperty, true, false, BuiltIn::kNone},
    {&kABJabberInstantProperty, kABMultiStringProperty, true, false, BuiltIn::kNone},
    {&kABURLsProperty, kABMultiStringProperty, true, false, BuiltIn::kNone},
    {&kABAddressProperty, kABMultiDictionaryProperty, true, false, BuiltIn::kNone},
    {&kABGroupNameProperty, kABStringProperty, false, true, BuiltIn::kNone},
    {&kVCardExtrasProperty, kABStringProperty, true, true, BuiltIn::kNone},
};
constexpr uint32_t kEntryCount = sizeof(kEntries) / sizeof(kEntries[0]);

// Both maps hold zero-based indexes into `infos`. Pointers to its elements are handed out and
// PropertyId subtracts from its start, so `infos` must not grow or move once built.
struct Table {
  std::vector<PropertyInfo> infos;
  std::unordered_map<const void*, uint32_t> by_identity;
  std::unordered_map<std::string, uint32_t> by_text;
};

// Built on first use, when the constants exist.
const Table& GetTable() {
  // Initialized once, even when several threads arrive together, and never deleted, so the
  // PropertyInfo pointers stay valid until the process ends.
  static const Table* table = [] {
    auto* t = new Table;
    for (uint32_t i = 0; i < kEntryCount; ++i) {
      const Entry& e = kEntries[i];
      t->infos.push_back(PropertyInfo{*e.name, e.type, e.person, e.group, e.built_in});
      t->by_identity.emplace(*e.name, i);
      t->by_text.emplace(Utf8Of(*e.name), i);
    }
    return t;
  }();
  return *table;
}

}  // namespace

std::string Utf8Of(CFTypeRef string) {
  const CFStringObject* s = As<CFStringObject>(string);
  if (s == nullptr) return std::string();
  return s->ToUtf8();
}

const PropertyInfo* FindProperty(CFStringRef name) {
  if (name == nullptr) return nullptr;
  const Table& table = GetTable();
  // The constants asked for last, by their address: a loop that reads a few properties of
  // many records asks for the same few again and again. Only constants are kept, since
  // their addresses never name another string.
  struct Seen {
    const void* name = nullptr;
    const PropertyInfo* info = nullptr;
  };
  static Seen seen[16];
  // Bits 4 to 7 of the address choose the slot: an address ending in 0xA0 gets slot 10. Constants
  // that share a slot replace each other, which costs only a repeated map lookup.
  Seen& slot = seen[(reinterpret_cast<uintptr_t>(name) >> 4) & 15];
  // An unfilled slot holds a null name, which cannot match because null was turned away above.
  if (slot.name == name) return slot.info;
  auto by_identity = table.by_identity.find(name);
  if (by_identity != table.by_identity.end()) {
    slot = {name, &table.infos[by_identity->second]};
    return slot.info;
  }
  // A non-string stops here; Utf8Of would make it an empty text and the search would go on with
  // that.
  if (As<CFStringObject>(name) == nullptr) return nullptr;
  auto by_text = table.by_text.find(Utf8Of(name));
  if (by_text != table.by_text.end()) return &table.infos[by_text->second];
  return nullptr;
}

const PropertyInfo* PropertyById(uint32_t id) {
  const Table& table = GetTable();
  // Zero marks a custom property in a key, so it has no row. With the 27 rows above, 1 to 27 are
  // found and 28 gives null.
  if (id == 0 || id > table.infos.size()) return nullptr;
  return &table.infos[id - 1];
}

// `info` must be a pointer that FindProperty or PropertyById returned, not a copy of the struct:
// the number comes from its place in the table. The row for kABEmailProperty is at index 16, so
// its number is 17.
uint32_t PropertyId(const PropertyInfo* info) {
  const Table& table = GetTable();
  return static_cast<uint32_t>(info - table.infos.data()) + 1;
}

std::optional<ResolvedProperty> ResolveProperty(CFStringRef name, RecordKind kind) {
  if (const PropertyInfo* info = FindProperty(name)) {
    bool has = kind == RecordKind::kPerson ? info->person : info->group;
    // A known name that the kind lacks ends here instead of becoming custom: a person asked for
    // kABGroupNameProperty gets nullopt.
    if (!has) return std::nullopt;
    ResolvedProperty resolved;
    resolved.key.id = PropertyId(info);
    resolved.info = info;
    resolved.type = info->type;
    return resolved;
  }
  if (kind != RecordKind::kPerson) return std::nullopt;
  std::string text = Utf8Of(name);
  // Also catches a null or non-string name, for which Utf8Of returns an empty text.
  if (text.empty()) return std::nullopt;
  ResolvedProperty resolved;
  // `key.id` stays 0 and `info` stays null, which is how callers tell a custom property from a
  // known one.
  resolved.key.custom_name = std::move(text);
  resolved.type = kABStringProperty;
  return resolved;
}

}  // namespace store
