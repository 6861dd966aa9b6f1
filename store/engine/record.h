// Internal to the store: the objects behind records and the book, shared by the engine's
// files (record.cc, book.cc, groups.cc, search.cc).
#ifndef STORE_ENGINE_RECORD_H_
#define STORE_ENGINE_RECORD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/address_book.h"
#include "store/cf/object.h"
#include "store/engine/properties.h"

struct ABAddressBookObject;

namespace store {

class PendingChanges;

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

// What few records need: unsaved-change details, an unsaved image, an identifier of an
// unusual form. Kept apart so that a record of a large book stays small.
struct RecordExtra {
  std::vector<PropertyKey> dirty_keys;  // properties changed since read or saved
  store::Holder<CFDataRef> image;       // when the image is kInMemory: immutable, retained
  std::string odd_uid;                  // an identifier that is no upper-case UUID form
};

// A record's encoded properties (codec.h): its own heap copy, or bytes that its book keeps
// (read from the file and not changed since). Reads as a string_view.
class PropsBuffer {
 public:
  PropsBuffer() = default;
  ~PropsBuffer() { Free(); }
  PropsBuffer(const PropsBuffer&) = delete;
  PropsBuffer& operator=(const PropsBuffer&) = delete;

  std::string_view view() const { return std::string_view(data_, size_); }
  operator std::string_view() const { return view(); }  // NOLINT: reads as the bytes
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Takes a copy of `bytes` of its own.
  void Assign(std::string_view bytes);
  // Points at `bytes`, which someone else (the book) keeps alive and unchanged.
  void Borrow(std::string_view bytes) {
    Free();
    data_ = bytes.data();
    size_ = static_cast<uint32_t>(bytes.size());
  }
  bool borrowed() const { return !owned_ && size_ > 0; }
  // Makes borrowed bytes a copy of its own (before what it borrows from goes away).
  void Own() {
    if (borrowed()) Assign(view());
  }

 private:
  void Free() {
    if (owned_) delete[] data_;
    data_ = "";
    size_ = 0;
    owned_ = false;
  }
  const char* data_ = "";
  uint32_t size_ = 0;
  bool owned_ = false;
};

}  // namespace store

// A person or a group. Its properties are held encoded (codec.h), decoded into CF objects
// only when asked for. Kept small: a large book holds a million of them.
//
// Its state in a book (in the file, pending, to be inserted whole) is the book's to change
// (book.h); its image state and bytes change together, through the image methods.
struct ABRecordObject final : public store::Object {
 public:
  static constexpr store::TypeId kType = store::TypeId::kRecord;

  // `uid` of the form "UUID:ABPerson" / "UUID:ABGroup" (upper case) is held as 16 bytes;
  // any other form as it is.
  ABRecordObject(store::RecordKind kind, std::string_view uid, CFAbsoluteTime created);
  // A record whose identifier is the UUID of these 16 bytes.
  ABRecordObject(store::RecordKind kind, const uint8_t* uuid, CFAbsoluteTime created);
  ~ABRecordObject() override = default;

  store::RecordKind kind() const { return kind_; }
  bool is_person() const { return kind_ == store::RecordKind::kPerson; }
  bool is_group() const { return kind_ == store::RecordKind::kGroup; }

  // The unique identifier, as text.
  std::string uid() const;
  // The identifier as 16 bytes, or null when it has an unusual form (odd_uid()).
  const uint8_t* uuid() const { return odd_uid() ? nullptr : uuid_; }
  bool odd_uid() const { return odd_uid_; }
  // The identifier of an unusual form (only when odd_uid()).
  const std::string& odd_uid_text() const { return extra_->odd_uid; }

  CFAbsoluteTime created() const { return created_; }
  CFAbsoluteTime modified() const { return modified_; }
  void set_modified(CFAbsoluteTime at) { modified_ = at; }

  // The encoded properties (codec.h).
  std::string_view props() const { return props_.view(); }
  // Where they are held (for a look ahead into memory).
  const store::PropsBuffer& props_buffer() const { return props_; }
  // Gives the record the encoded properties `bytes` (a copy of its own). While it is in a
  // book, the caller then notes the change (NoteChange) or the book replaces the values
  // itself (ABAddressBookObject::ReplaceValues).
  void SetProps(std::string_view bytes) { props_.Assign(bytes); }

  // The book that holds it (which holds a reference to it), or null.
  // Gives this record, of no book, the identifier `uid` of the usual form for its kind
  // (UUID:ABPerson / UUID:ABGroup); false, nothing changed, otherwise (tool_records.cc).
  bool AssignUniqueId(std::string_view uid);

  ABAddressBookObject* book() const { return book_; }
  // Its order of adding within its book.
  uint64_t position() const { return position_; }
  // Listed in its book's pending changes (book.h keeps the two together).
  bool pending() const { return pending_; }
  // A row of its book's file holds it.
  bool in_file() const { return in_file_; }

  // Group membership: null when it takes part in none.
  store::GroupLinks* links_if_any() const { return links_.get(); }
  store::GroupLinks& links() {
    if (!links_) links_ = std::make_unique<store::GroupLinks>();
    return *links_;
  }
  void DropLinks() { links_.reset(); }

  // Properties changed since read or saved (none: empty).
  const std::vector<store::PropertyKey>& dirty_keys() const;
  bool has_dirty_keys() const { return extra_ && !extra_->dirty_keys.empty(); }

  // --- the image ---------------------------------------------------------------------------
  store::ImageState image_state() const { return image_; }
  // The image held in memory (when kInMemory), or null. Immutable: it may be handed out
  // (retained) as it is.
  CFDataRef image_data() const { return extra_ ? extra_->image.get() : nullptr; }
  // Its bytes (empty when none).
  std::string_view image_bytes() const;
  // This process's change of the image: `data` (not empty) held in memory (kInMemory), or no
  // image when null. An immutable CFData is retained, not copied: the image costs its bytes
  // once. Noted as a change to save (NoteChange is the caller's).
  void ChangeImage(CFDataRef data);
  // As the file holds it, when no change of this process is on top: an image there (read
  // when asked), or none.
  void SetImageAsRead(bool in_file);
  // An image in the file that the record can no longer reach (the book went, or another
  // process deleted the record): none.
  void ForgetImageInFile() {
    if (image_ == store::ImageState::kInFile) image_ = store::ImageState::kNone;
  }
  // An image in the file now held in memory, so that the record keeps it outside the book:
  // `data` (adopted: the caller's reference becomes the record's), or none when null.
  void KeepImage(CFDataRef data);

 private:
  friend struct ::ABAddressBookObject;
  friend class store::PendingChanges;

  store::RecordExtra& extra() {
    if (!extra_) extra_ = std::make_unique<store::RecordExtra>();
    return *extra_;
  }
  void ClearDirtyKeys() {
    if (extra_) extra_->dirty_keys.clear();
  }
  void AddDirtyKey(const store::PropertyKey& key);
  // Adopts the reference of `data` (null: none).
  void SetImageData(CFDataRef data) {
    if (data != nullptr || extra_) extra().image.reset(data);
  }

  store::RecordKind kind_;
  // Saving, while in a book.
  bool in_file_ = false;       // a row of the book's file holds it
  bool pending_ = false;       // listed in the book's pending records
  bool needs_insert_ = false;  // its whole row is to be written
  bool image_dirty_ = false;
  bool odd_uid_ = false;  // the identifier is extra_->odd_uid
  store::ImageState image_ = store::ImageState::kNone;
  uint8_t uuid_[16] = {};
  CFAbsoluteTime created_;
  CFAbsoluteTime modified_;
  store::PropsBuffer props_;  // encoded fields

  ABAddressBookObject* book_ = nullptr;
  uint64_t position_ = 0;  // order of adding within the book

  std::unique_ptr<store::GroupLinks> links_;
  std::unique_ptr<store::RecordExtra> extra_;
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

// Reads an identifier of the form "UUID:ABPerson" / "UUID:ABGroup", the UUID in upper case
// as this store writes it, into its kind and 16 bytes; false for any other form.
bool ParseUniqueId(std::string_view uid, RecordKind* kind, uint8_t* uuid);

// A new identifier of the form "UUID:ABPerson" / "UUID:ABGroup".
std::string NewUniqueId(RecordKind kind);
// The 16 bytes of a new random UUID (version 4).
void NewUuid(uint8_t* uuid);

}  // namespace store

#endif  // STORE_ENGINE_RECORD_H_
