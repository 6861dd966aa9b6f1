// Internal to the store: search elements and the indexes that make searching a large book
// fast.
#ifndef STORE_ENGINE_SEARCH_H_
#define STORE_ENGINE_SEARCH_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/address_book.h"
#include "store/cf/object.h"
#include "store/engine/properties.h"
#include "store/file/persistence.h"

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

// Per (kind, property, label, key): the case-folded string values of the book's records,
// for the case-insensitive equality, prefix and substring searches. Built on the first such
// search, then kept up to date by the book's notes of what changed: the entries of a
// record that changed die, and the record is compared one by one (as "fresh") until so
// many are that the next search builds the index again.
// The search keys of a record's encoded properties, as the file keeps them: the value of
// each string property, folded as the indexes below fold it (none when it is no string).
void SearchKeysOf(std::string_view props, std::vector<SearchKey>* keys);
// The question of the file's keys that the element asks, when they can answer it: a
// case-insensitive equality, prefix or substring search (negated or not: the positive one)
// of a non-empty text in a string property of the records' own.
std::optional<KeyQuery> KeyQueryOf(const ABSearchElementObject& element);
// kABNotEqual and the other comparisons that select what another one does not.
bool IsNegatedComparison(ABSearchComparison comparison);

class SearchIndexes {
 public:
  struct Index {
    RecordKind kind = RecordKind::kPerson;
    PropertyKey key;     // the property whose changes concern the index
    bool built = false;  // false: built again by the next search that needs it
    bool usable = true;  // false: too large to index; searches compare record by record
    // The folded values, each followed by a 0 byte, in book order (a 0 byte of a value's
    // own is held as 0xFF).
    std::string buffer;
    std::vector<uint32_t> starts;         // each entry's first byte; one more: the buffer's end
    std::vector<ABRecordObject*> owners;  // each entry's record; not to be read when dead
    std::vector<uint64_t> positions;      // each entry's record's position in the book
    std::vector<uint32_t> sorted;         // the entries ordered by their folded value
    std::vector<uint64_t> dead;           // a bit an entry: its record changed or left
    // Records of the book (of the index's kind) whose values the entries do not hold.
    std::unordered_set<ABRecordObject*> fresh;

    size_t entry_count() const { return owners.size(); }
    bool is_dead(uint32_t entry) const { return (dead[entry >> 6] >> (entry & 63)) & 1; }
  };

  // The index for the element's kind, property, label and key, built if need be.
  Index& Get(ABAddressBookObject* book, const ABSearchElementObject& element);

  // What the book tells its indexes: a record joined it, left it (called while the record
  // is alive and still has its position), or its values changed (of the property `key`, or
  // of any property when null).
  void NoteAdded(ABRecordObject* record);
  void NoteRemoved(ABRecordObject* record);
  void NoteChanged(ABRecordObject* record, const PropertyKey* key);
  // The record's encoded properties were `before` and are its props_ now: the indexes of the
  // properties whose encoded values differ hear of a change, the others of nothing (a save
  // of another process that changed a phone number leaves the last names' index whole).
  void NoteReplaced(ABRecordObject* record, std::string_view before);

 private:
  std::map<std::string, std::unique_ptr<Index>> indexes_;
};

}  // namespace store

#endif  // STORE_ENGINE_SEARCH_H_
