// Internal to the store: the object behind ABMultiValueRef.
#ifndef STORE_ENGINE_MULTI_VALUE_H_
#define STORE_ENGINE_MULTI_VALUE_H_

#include <cstdint>
#include <vector>

#include "store/address_book.h"
#include "store/cf/object.h"

// Entries of (identifier, label, value). Identifiers are numbers, unique within the
// multi-value and its copies, shown as decimal strings; they are made when an entry is
// added and never reused. Labels and values are owned (retained) copies; a label may be
// null.
struct ABMultiValueObject final : public store::Object {
  static constexpr store::TypeId kType = store::TypeId::kMultiValue;
  struct Entry {
    uint64_t id;
    CFStringRef label;  // owned, may be null
    CFTypeRef value;    // owned
  };

  ABMultiValueObject() : Object(kType) {}
  ~ABMultiValueObject() override;

  // A new multi-value with the same entries, identifiers and primary identifier.
  ABMultiValueObject* Copy(bool is_mutable) const;
  bool Equals(const store::Object& other) const override;

  std::vector<Entry> entries_;
  uint64_t next_id_ = 1;
  uint64_t primary_ = 0;  // 0: none
  bool mutable_ = true;
};

namespace store {
// A copy of `value` that later changes to the caller's object cannot reach: immutable
// values are retained, data, dictionaries, arrays and multi-values copied deeply. Owned
// by the caller; null for null.
CFTypeRef CopyValueDeep(CFTypeRef value);
}  // namespace store

#endif  // STORE_ENGINE_MULTI_VALUE_H_
