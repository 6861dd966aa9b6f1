/*
 * Implements multi-values: ordered entries that each have a numeric identifier, an optional label
 * and a value, plus an optional primary entry. Values are deep-copied on the way in and on the way
 * out, so a caller's later changes to a container never reach an entry, while labels are shared by
 * retaining them. Callers see identifiers as decimal strings, which are parsed back to numbers for
 * lookups. Functions that change a multi-value first pass through a check that it is mutable, and
 * report failure by returning false.
 */
#include "store/engine/multi_value.h"

#include <charconv>
#include <string>
#include <vector>

#include "store/cf/cf_types.h"
#include "store/engine/codec.h"
#include "store/engine/properties.h"

using store::As;
using store::AsMutable;

namespace store {

// Returns an object the caller must release, or null when `value` is no object. Containers are
// copied recursively and come back mutable, nested multi-values included.
CFTypeRef CopyValueDeep(CFTypeRef value) {
  const Object* object = AsObject(value);
  if (object == nullptr) return nullptr;
  switch (object->type()) {
    case TypeId::kData: {
      auto data = static_cast<CFDataRef>(value);
      return CFDataCreate(nullptr, CFDataGetBytePtr(data), CFDataGetLength(data));
    }
    case TypeId::kDictionary: {
      auto dictionary = static_cast<CFDictionaryRef>(value);
      CFIndex count = CFDictionaryGetCount(dictionary);
      std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
      CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
      CFMutableDictionaryRef copy = CFDictionaryCreateMutable(
          nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      for (CFIndex i = 0; i < count; ++i) {
        // A dictionary without call-backs may hold keys and values that are no objects.
        if (AsObject(keys[i]) == nullptr || AsObject(values[i]) == nullptr) continue;
        // The holders give up this function's own references at the end of each pass; the new
        // dictionary has retained the key and value through its call-backs.
        Holder<CFTypeRef> key(CopyValueDeep(keys[i]));
        Holder<CFTypeRef> item(CopyValueDeep(values[i]));
        CFDictionarySetValue(copy, key.get(), item.get());
      }
      return copy;
    }
    case TypeId::kArray: {
      auto array = static_cast<CFArrayRef>(value);
      CFMutableArrayRef copy = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
      for (CFIndex i = 0, n = CFArrayGetCount(array); i < n; ++i) {
        const void* item = CFArrayGetValueAtIndex(array, i);
        if (AsObject(item) == nullptr) continue;
        Holder<CFTypeRef> item_copy(CopyValueDeep(item));
        CFArrayAppendValue(copy, item_copy.get());
      }
      return copy;
    }
    case TypeId::kMultiValue:
      return static_cast<const ABMultiValueObject*>(object)->Copy(true);
    default:
      // Strings, numbers and dates cannot change: the object itself is a copy.
      return CFRetain(value);
  }
}

}  // namespace store

// Entry does not release what it points to, so this is done by hand here and in
// ABMultiValueRemove. A value needs no null test because the functions that store one refuse
// anything that is no object.
ABMultiValueObject::~ABMultiValueObject() {
  for (Entry& entry : entries_) {
    if (entry.label != nullptr) CFRelease(entry.label);
    CFRelease(entry.value);
  }
}

ABMultiValueObject* ABMultiValueObject::Copy(bool is_mutable) const {
  auto* copy = new ABMultiValueObject;
  // The counter is carried over with the identifiers. If entries 1 and 2 were made and 2 was
  // removed, the counter stands at 3, and the copy's next entry gets 3 rather than the retired 2.
  copy->next_id_ = next_id_;
  copy->primary_ = primary_;
  copy->mutable_ = is_mutable;
  copy->entries_.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    copy->entries_.push_back(
        {entry.id, entry.label ? static_cast<CFStringRef>(CFRetain(entry.label)) : nullptr,
         store::CopyValueDeep(entry.value)});
  }
  return copy;
}

// `other` must already be known to be a multi-value, as the cast is unchecked. Order, identifiers,
// labels, values and the primary entry all count; the next identifier and mutability do not.
bool ABMultiValueObject::Equals(const store::Object& other) const {
  const auto& that = static_cast<const ABMultiValueObject&>(other);
  if (entries_.size() != that.entries_.size()) return false;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& a = entries_[i];
    const Entry& b = that.entries_[i];
    if (a.id != b.id || !CFEqual(a.value, b.value)) return false;
    // Both labels must be present or both absent before CFEqual is called, which must not be given
    // null.
    if ((a.label == nullptr) != (b.label == nullptr)) return false;
    if (a.label != nullptr && !CFEqual(a.label, b.label)) return false;
  }
  return primary_ == that.primary_;
}

namespace {

const ABMultiValueObject* Multi(ABMultiValueRef ref) { return As<ABMultiValueObject>(ref); }

// Gives null for an immutable multi-value too, so one made by ABMultiValueCreateCopy is refused by
// each function that changes entries.
ABMultiValueObject* MutableMulti(ABMutableMultiValueRef ref) {
  ABMultiValueObject* multi = AsMutable<ABMultiValueObject>(ref);
  return (multi != nullptr && multi->mutable_) ? multi : nullptr;
}

// Also covers a null `multi`, and tests the sign before the cast, which would turn a negative
// index into a huge one.
bool InRange(const ABMultiValueObject* multi, CFIndex index) {
  return multi != nullptr && index >= 0 && static_cast<size_t>(index) < multi->entries_.size();
}

CFStringRef IdentifierString(uint64_t id) { return CFStringObject::FromRoman(std::to_string(id)); }

// The identifier number a string names, or 0.
uint64_t ParseIdentifier(CFStringRef identifier) {
  if (As<CFStringObject>(identifier) == nullptr) return 0;
  const std::string text = store::Utf8Of(identifier);
  uint64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be a number: "12" gives 12, but "12a" stops at the letter and gives 0.
  // Empty text and numbers too large for 64 bits also give 0, which callers take as no identifier.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return id;
}

bool InsertEntry(ABMultiValueObject* multi, CFTypeRef value, CFStringRef label, size_t index,
                 CFStringRef* out_identifier) {
  // Cleared before the checks, so a failed call leaves null there and not an old pointer.
  if (out_identifier != nullptr) *out_identifier = nullptr;
  if (multi == nullptr || store::AsObject(value) == nullptr) return false;
  if (label != nullptr && As<CFStringObject>(label) == nullptr) return false;
  // An index equal to the size is allowed and appends.
  if (index > multi->entries_.size()) return false;
  // Taken only after the checks have passed, so a refused call uses up no identifier.
  uint64_t id = multi->next_id_++;
  CFStringRef label_copy = label ? static_cast<CFStringRef>(CFRetain(label)) : nullptr;
  multi->entries_.insert(multi->entries_.begin() + static_cast<std::ptrdiff_t>(index),
                         {id, label_copy, store::CopyValueDeep(value)});
  if (out_identifier != nullptr) *out_identifier = IdentifierString(id);
  return true;
}

}  // namespace

extern "C" {

ABMutableMultiValueRef ABMultiValueCreateMutable(void) { return new ABMultiValueObject; }

ABMutableMultiValueRef ABMultiValueCreateMutableCopy(ABMultiValueRef multi_value) {
  const ABMultiValueObject* multi = Multi(multi_value);
  return multi ? multi->Copy(true) : nullptr;
}

ABMultiValueRef ABMultiValueCreateCopy(ABMultiValueRef multi_value) {
  const ABMultiValueObject* multi = Multi(multi_value);
  return multi ? multi->Copy(false) : nullptr;
}

unsigned int ABMultiValueCount(ABMultiValueRef multi_value) {
  const ABMultiValueObject* multi = Multi(multi_value);
  return multi ? static_cast<unsigned int>(multi->entries_.size()) : 0;
}

CFTypeRef ABMultiValueCopyValueAtIndex(ABMultiValueRef multi_value, CFIndex index) {
  const ABMultiValueObject* multi = Multi(multi_value);
  if (!InRange(multi, index)) return nullptr;
  // A copy, so changing the returned object leaves the entry as it is.
  return store::CopyValueDeep(multi->entries_[static_cast<size_t>(index)].value);
}

CFStringRef ABMultiValueCopyLabelAtIndex(ABMultiValueRef multi_value, CFIndex index) {
  const ABMultiValueObject* multi = Multi(multi_value);
  if (!InRange(multi, index)) return nullptr;
  CFStringRef label = multi->entries_[static_cast<size_t>(index)].label;
  return label ? static_cast<CFStringRef>(CFRetain(label)) : nullptr;
}

CFStringRef ABMultiValueCopyIdentifierAtIndex(ABMultiValueRef multi_value, CFIndex index) {
  const ABMultiValueObject* multi = Multi(multi_value);
  if (!InRange(multi, index)) return nullptr;
  return IdentifierString(multi->entries_[static_cast<size_t>(index)].id);
}

CFIndex ABMultiValueIndexForIdentifier(ABMultiValueRef multi_value, CFStringRef identifier) {
  const ABMultiValueObject* multi = Multi(multi_value);
  uint64_t id = ParseIdentifier(identifier);
  // 0 stands for text that names no identifier, so it is turned away before the search.
  if (multi == nullptr || id == 0) return kCFNotFound;
  for (size_t i = 0; i < multi->entries_.size(); ++i) {
    if (multi->entries_[i].id == id) return static_cast<CFIndex>(i);
  }
  return kCFNotFound;
}

CFStringRef ABMultiValueCopyPrimaryIdentifier(ABMultiValueRef multi_value) {
  const ABMultiValueObject* multi = Multi(multi_value);
  if (multi == nullptr || multi->primary_ == 0) return nullptr;
  return IdentifierString(multi->primary_);
}

ABPropertyType ABMultiValuePropertyType(ABMultiValueRef multi_value) {
  const ABMultiValueObject* multi = Multi(multi_value);
  if (multi == nullptr || multi->entries_.empty()) return kABErrorInProperty;
  // The type is worked out from the encoded form, so the rules for mixed entries stay in
  // EncodedType alone. The price is that the whole multi-value is encoded on each call.
  std::string encoded;
  if (!store::EncodeValue(multi, &encoded)) return kABErrorInProperty;
  ABPropertyType type = store::EncodedType(encoded);
  // The bare mask says nothing about the type of the entries, so it is reported as an error as
  // well.
  return type == kABMultiValueMask ? kABErrorInProperty : type;
}

Boolean ABMultiValueAdd(ABMutableMultiValueRef multi_value, CFTypeRef value, CFStringRef label,
                        CFStringRef* out_identifier) {
  ABMultiValueObject* multi = MutableMulti(multi_value);
  return InsertEntry(multi, value, label, multi ? multi->entries_.size() : 0, out_identifier);
}

Boolean ABMultiValueInsert(ABMutableMultiValueRef multi_value, CFTypeRef value, CFStringRef label,
                           CFIndex index, CFStringRef* out_identifier) {
  // Handled before the cast to an unsigned index, while still clearing the identifier as
  // InsertEntry does on failure.
  if (index < 0) {
    if (out_identifier != nullptr) *out_identifier = nullptr;
    return false;
  }
  return InsertEntry(MutableMulti(multi_value), value, label, static_cast<size_t>(index),
                     out_identifier);
}

Boolean ABMultiValueRemove(ABMutableMultiValueRef multi_value, CFIndex index) {
  ABMultiValueObject* multi = MutableMulti(multi_value);
  if (!InRange(multi, index)) return false;
  auto at = multi->entries_.begin() + index;
  // The primary identifier must not outlive its entry; 0 means that there is none. No other entry
  // takes its place.
  if (at->id == multi->primary_) multi->primary_ = 0;
  if (at->label != nullptr) CFRelease(at->label);
  CFRelease(at->value);
  multi->entries_.erase(at);
  return true;
}

Boolean ABMultiValueReplaceValue(ABMutableMultiValueRef multi_value, CFTypeRef value,
                                 CFIndex index) {
  ABMultiValueObject* multi = MutableMulti(multi_value);
  if (!InRange(multi, index) || store::AsObject(value) == nullptr) return false;
  ABMultiValueObject::Entry& entry = multi->entries_[static_cast<size_t>(index)];
  // Copied before the old value is released: `value` may be that same object, and for a string or
  // number the copy is just another reference to it. The entry keeps its identifier and label.
  CFTypeRef copy = store::CopyValueDeep(value);
  CFRelease(entry.value);
  entry.value = copy;
  return true;
}

Boolean ABMultiValueReplaceLabel(ABMutableMultiValueRef multi_value, CFStringRef label,
                                 CFIndex index) {
  ABMultiValueObject* multi = MutableMulti(multi_value);
  if (!InRange(multi, index)) return false;
  if (label != nullptr && As<CFStringObject>(label) == nullptr) return false;
  ABMultiValueObject::Entry& entry = multi->entries_[static_cast<size_t>(index)];
  // Retained before the old label is released, since both may be the same object. A null label
  // leaves the entry without one.
  if (label != nullptr) CFRetain(label);
  if (entry.label != nullptr) CFRelease(entry.label);
  entry.label = label;
  return true;
}

Boolean ABMultiValueSetPrimaryIdentifier(ABMutableMultiValueRef multi_value,
                                         CFStringRef identifier) {
  ABMultiValueObject* multi = MutableMulti(multi_value);
  if (multi == nullptr) return false;
  CFIndex index = ABMultiValueIndexForIdentifier(multi, identifier);
  if (index == kCFNotFound) return false;
  // The identifier is stored, not the index, so the choice survives insertions and removals of
  // other entries. An identifier that matches no entry leaves the earlier choice in place.
  multi->primary_ = multi->entries_[static_cast<size_t>(index)].id;
  return true;
}

}  // extern "C"
