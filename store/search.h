// Internal to the store: search elements and the indexes that make searching a large book
// fast.
#ifndef STORE_SEARCH_H_
#define STORE_SEARCH_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/address_book.h"
#include "store/object.h"
#include "store/properties.h"

struct ABRecordObject;
struct ABAddressBookObject;

// What a record's value is compared with, and how.
struct ABSearchElementObject final : public store::Object {
  static constexpr store::TypeId kType = store::TypeId::kSearchElement;
  ABSearchElementObject() : Object(kType) {}
  ~ABSearchElementObject() override;

  store::RecordKind kind_ = store::RecordKind::kPerson;
  std::optional<store::ResolvedProperty> property_;  // none: the element matches nothing
  std::optional<std::string> label_;                 // UTF-8
  std::optional<std::string> key_;                   // UTF-8
  CFTypeRef value_ = nullptr;                        // owned; null: the element matches nothing
  bool value_is_string_ = false;
  std::string value_utf8_;
  std::string value_folded_;
  ABSearchComparison comparison_ = kABEqual;
};

namespace store {

// Per (kind, property, label, key): the folded values of the book's records, in a buffer
// scanned for substrings and in an order for equality and prefixes. Built when a search
// asks for them, thrown away when the book changes.
class SearchIndexes {
 public:
  struct Index {
    uint64_t built_at = 0;
    std::string buffer;                   // folded values, each followed by a 0 byte
    std::vector<uint32_t> starts;         // where each entry's value starts in the buffer
    std::vector<ABRecordObject*> owners;  // each entry's record, in book order
    std::vector<uint32_t> sorted;         // entries ordered by their folded value
  };
  Index* Get(ABAddressBookObject* book, const ABSearchElementObject& element);

 private:
  std::map<std::string, std::unique_ptr<Index>> indexes_;
};

}  // namespace store

#endif  // STORE_SEARCH_H_
