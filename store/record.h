// Internal to the store: the objects behind records and the book, shared by the engine's
// files (record.cc, book.cc, groups.cc, search.cc).
#ifndef STORE_RECORD_H_
#define STORE_RECORD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/address_book.h"
#include "store/object.h"
#include "store/properties.h"

struct ABAddressBookObject;

namespace store {

// Group membership, held only by records that take part in one.
struct GroupLinks {
  std::vector<ABRecordObject*> members;    // a group's persons, in the order of adding
  std::vector<ABRecordObject*> subgroups;  // a group's groups, in the order of adding
  std::vector<ABRecordObject*> parents;    // the groups that hold this record
};

enum class ImageState : uint8_t {
  kNone,      // no image
  kInFile,    // in the book's file, read when asked
  kInMemory,  // held by the record (set, and not yet saved; or a record outside a book)
};

}  // namespace store

// A person or a group. Its properties are held encoded (codec.h), decoded into CF objects
// only when asked for.
struct ABRecordObject final : public store::Object {
  static constexpr store::TypeId kType = store::TypeId::kRecord;

  ABRecordObject(store::RecordKind kind, std::string uid, CFAbsoluteTime created)
      : Object(kType), kind_(kind), uid_(std::move(uid)), created_(created), modified_(created) {}
  ~ABRecordObject() override = default;

  bool is_person() const { return kind_ == store::RecordKind::kPerson; }
  bool is_group() const { return kind_ == store::RecordKind::kGroup; }
  store::GroupLinks& links() {
    if (!links_) links_ = std::make_unique<store::GroupLinks>();
    return *links_;
  }

  store::RecordKind kind_;
  std::string uid_;
  CFAbsoluteTime created_;
  CFAbsoluteTime modified_;
  std::string props_;  // encoded fields

  // The book that holds it (which holds a reference to it), or null.
  ABAddressBookObject* book_ = nullptr;
  uint64_t position_ = 0;  // order of adding within the book

  // Saving, while in a book.
  bool in_file_ = false;                        // a row of the book's file holds it
  bool pending_ = false;                        // listed in the book's pending records
  bool needs_insert_ = false;                   // its whole row is to be written
  std::vector<store::PropertyKey> dirty_keys_;  // properties changed since read or saved
  store::ImageState image_ = store::ImageState::kNone;
  bool image_dirty_ = false;
  std::unique_ptr<std::string> image_bytes_;  // when kInMemory

  std::unique_ptr<store::GroupLinks> links_;
};

namespace store {

// Records that `record` changed now: its modification date, and, in a book, the pending
// change (of property `key`, or of something else when null).
void NoteChange(ABRecordObject* record, const PropertyKey* key);

// The record behind a reference, or null.
inline ABRecordObject* RecordOf(ABRecordRef ref) { return AsMutable<ABRecordObject>(ref); }

// A new array (owned by the caller) that retains `count` records, as CFArrayCreate with
// kCFTypeArrayCallBacks makes it.
CFArrayRef CopyArrayOfRecords(ABRecordObject* const* records, size_t count);

// A new identifier of the form "UUID:ABPerson" / "UUID:ABGroup".
std::string NewUniqueId(RecordKind kind);

}  // namespace store

#endif  // STORE_RECORD_H_
