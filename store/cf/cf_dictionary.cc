// CFDictionary: pairs in the order they were added, keys matched by the key call-backs'
// equal, or by identity without one.
#include "store/cf/cf_types.h"

namespace {

const void* RetainValue(CFAllocatorRef, const void* value) { return CFRetain(value); }
void ReleaseValue(CFAllocatorRef, const void* value) { CFRelease(value); }
Boolean EqualValues(const void* a, const void* b) { return CFEqual(a, b); }
// Serves only to fill the key call-back table: the dictionary's own lookup compares keys and does
// not hash them.
CFHashCode HashValue(const void* value) { return CFHash(value); }

// Without a retain call-back the pointer is stored as it is, and the dictionary holds no reference
// to it. This and the three helpers below keep that choice in one place, so each way in or out
// treats a pair alike.
const void* RetainKey(const CFDictionaryObject& d, const void* key) {
  return d.key_callbacks_.retain ? d.key_callbacks_.retain(nullptr, key) : key;
}
const void* RetainValueOf(const CFDictionaryObject& d, const void* value) {
  return d.value_callbacks_.retain ? d.value_callbacks_.retain(nullptr, value) : value;
}
void ReleaseKey(const CFDictionaryObject& d, const void* key) {
  if (d.key_callbacks_.release) d.key_callbacks_.release(nullptr, key);
}
void ReleaseValueOf(const CFDictionaryObject& d, const void* value) {
  if (d.value_callbacks_.release) d.value_callbacks_.release(nullptr, value);
}

// Copies the tables, so the caller's need not outlive the dictionary. They must be in place before
// the first pair goes in, since each release has to match the retain made with the same table. A
// null table leaves the object's initial call-backs.
CFDictionaryObject* MakeDictionary(const CFDictionaryKeyCallBacks* key_callbacks,
                                   const CFDictionaryValueCallBacks* value_callbacks) {
  auto* d = new CFDictionaryObject;
  if (key_callbacks != nullptr) d->key_callbacks_ = *key_callbacks;
  if (value_callbacks != nullptr) d->value_callbacks_ = *value_callbacks;
  return d;
}

}  // namespace

extern "C" const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {
    0, RetainValue, ReleaseValue, nullptr, EqualValues, HashValue};
extern "C" const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {
    0, RetainValue, ReleaseValue, nullptr, EqualValues};

CFDictionaryObject::~CFDictionaryObject() {
  for (const auto& [key, value] : pairs_) {
    ReleaseValueOf(*this, value);
    ReleaseKey(*this, key);
  }
}

// Returns the position of the key in pairs_, or -1. The first pass looks for the same pointer and
// so spares the equal call-back when the caller holds the very key; the second asks the call-back.
// Both are linear in the number of pairs. The position holds only until a pair is removed.
CFIndex CFDictionaryObject::Find(const void* key) const {
  const CFIndex count = static_cast<CFIndex>(pairs_.size());
  for (CFIndex i = 0; i < count; ++i) {
    if (pairs_[i].first == key) return i;
  }
  if (key_callbacks_.equal == nullptr) return -1;
  for (CFIndex i = 0; i < count; ++i) {
    if (key_callbacks_.equal(pairs_[i].first, key)) return i;
  }
  return -1;
}

// The order of the pairs does not matter: {a:1, b:2} equals {b:2, a:1}. Keys are looked up with
// the other dictionary's call-backs, values compared with this one's. As the counts are the same
// and keys within a dictionary are distinct, finding each key of this one in the other is enough.
bool CFDictionaryObject::Equals(const store::Object& other) const {
  if (other.type() != kType) return false;
  const auto& o = static_cast<const CFDictionaryObject&>(other);
  if (o.pairs_.size() != pairs_.size()) return false;
  for (const auto& [key, value] : pairs_) {
    CFIndex i = o.Find(key);
    if (i < 0) return false;
    const void* theirs = o.pairs_[i].second;
    if (theirs == value) continue;
    if (value_callbacks_.equal == nullptr || !value_callbacks_.equal(value, theirs)) return false;
  }
  return true;
}

extern "C" {

CFTypeID CFDictionaryGetTypeID(void) { return static_cast<CFTypeID>(store::TypeId::kDictionary); }

// The capacity is not used; pairs_ grows as needed.
CFMutableDictionaryRef CFDictionaryCreateMutable(
    CFAllocatorRef, CFIndex capacity, const CFDictionaryKeyCallBacks* key_callbacks,
    const CFDictionaryValueCallBacks* value_callbacks) {
  return MakeDictionary(key_callbacks, value_callbacks);
}

// A shallow copy: it takes over the source's call-backs and retains each key and value again, so
// either dictionary can go first. Null when the argument is no dictionary.
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex capacity,
                                                     CFDictionaryRef dictionary) {
  const CFDictionaryObject* source = store::As<CFDictionaryObject>(dictionary);
  if (source == nullptr) return nullptr;
  CFDictionaryObject* d = MakeDictionary(&source->key_callbacks_, &source->value_callbacks_);
  d->pairs_.reserve(source->pairs_.size());
  for (const auto& [key, value] : source->pairs_) {
    // Added without a Find, as the source's keys are already distinct.
    d->pairs_.emplace_back(RetainKey(*d, key), RetainValueOf(*d, value));
  }
  return d;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
  const CFDictionaryObject* d = store::As<CFDictionaryObject>(dictionary);
  return d ? static_cast<CFIndex>(d->pairs_.size()) : 0;
}

// Null means either no such key or a null stored under it; CFDictionaryContainsKey tells the two
// apart. The value is not retained for the caller.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
  const CFDictionaryObject* d = store::As<CFDictionaryObject>(dictionary);
  if (d == nullptr) return nullptr;
  CFIndex i = d->Find(key);
  return i < 0 ? nullptr : d->pairs_[i].second;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dictionary, const void* key) {
  const CFDictionaryObject* d = store::As<CFDictionaryObject>(dictionary);
  return d != nullptr && d->Find(key) >= 0;
}

// Does nothing when the key is present: adding k:2 to {k:1} leaves {k:1} and retains neither
// argument. CFDictionarySetValue is the one that replaces.
void CFDictionaryAddValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
  CFDictionaryObject* d = store::AsMutable<CFDictionaryObject>(dictionary);
  if (d == nullptr || d->Find(key) >= 0) return;
  d->pairs_.emplace_back(RetainKey(*d, key), RetainValueOf(*d, value));
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
  CFDictionaryObject* d = store::AsMutable<CFDictionaryObject>(dictionary);
  if (d == nullptr) return;
  CFIndex i = d->Find(key);
  if (i < 0) {
    d->pairs_.emplace_back(RetainKey(*d, key), RetainValueOf(*d, value));
    return;
  }
  // The key already held stays; the value is replaced (retained before the old one goes,
  // in case they are the same object).
  const void* old = d->pairs_[i].second;
  d->pairs_[i].second = RetainValueOf(*d, value);
  ReleaseValueOf(*d, old);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key) {
  CFDictionaryObject* d = store::AsMutable<CFDictionaryObject>(dictionary);
  if (d == nullptr) return;
  CFIndex i = d->Find(key);
  if (i < 0) return;
  // The pair is copied out and erased before anything is released, so code that a release sets off
  // finds the dictionary already without it. The caller's `key` may also be the object held here,
  // so it is not used after this.
  const auto [old_key, old_value] = d->pairs_[i];
  d->pairs_.erase(d->pairs_.begin() + i);
  ReleaseValueOf(*d, old_value);
  ReleaseKey(*d, old_key);
}

// Each array given must have room for CFDictionaryGetCount entries; either may be null. keys[i]
// and values[i] belong to the same pair, and neither is retained for the caller.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys,
                                  const void** values) {
  const CFDictionaryObject* d = store::As<CFDictionaryObject>(dictionary);
  if (d == nullptr) return;
  for (size_t i = 0; i < d->pairs_.size(); ++i) {
    if (keys != nullptr) keys[i] = d->pairs_[i].first;
    if (values != nullptr) values[i] = d->pairs_[i].second;
  }
}

}  // extern "C"
