// Internal to the store: the object behind ABAddressBookRef.
#ifndef STORE_ENGINE_BOOK_H_
#define STORE_ENGINE_BOOK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/engine/record.h"
#include "store/file/persistence.h"

namespace store {

static_assert(static_cast<int>(RecordKind::kPerson) == kFileKindPerson &&
              static_cast<int>(RecordKind::kGroup) == kFileKindGroup);

class SearchIndexes;

// The records of a book by unique identifier: those of the usual form by their 16 bytes, in
// an open-addressed table of pointers; others by their text.
class UidIndex {
 public:
  ABRecordObject* Find(std::string_view uid) const;
  // The record of the index whose identifier has the text of `record`'s, or null.
  ABRecordObject* FindSame(const ABRecordObject* record) const;
  // Adds `record`, whose identifier is not in the index.
  void Insert(ABRecordObject* record);
  void Erase(const ABRecordObject* record);

 private:
  static size_t Hash(RecordKind kind, const uint8_t* uuid);
  size_t SlotOf(RecordKind kind, const uint8_t* uuid) const;  // where it is or would go
  void Grow();

  std::vector<ABRecordObject*> slots_;  // null: free; a power of two, at most half full
  size_t count_ = 0;
  std::unordered_map<std::string_view, ABRecordObject*> odd_;  // keys: the records' odd_uid
};

// Bytes kept for the life of a book and handed out as views: the encoded properties of
// the records as read from the file, with no allocation of their own.
class ByteArena {
 public:
  std::string_view Copy(std::string_view bytes);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t left_ = 0;
};

}  // namespace store

struct ABAddressBookObject final : public store::Object {
  static constexpr store::TypeId kType = store::TypeId::kAddressBook;

  ABAddressBookObject();
  ~ABAddressBookObject() override;

  // Adds `record` (of no book) at the end, taking a reference; `from_file` for a record
  // read from the file, which is then not pending.
  void Insert(ABRecordObject* record, bool from_file);
  // Takes `record` out of the lists and releases the book's reference.
  void Erase(ABRecordObject* record);
  ABRecordObject* Find(std::string_view uid) const;
  // Lists `record` as pending (taking a reference) and notes the property changed.
  void MarkPending(ABRecordObject* record, const store::PropertyKey* key);
  void NoteMembership(bool add, ABRecordObject* group, ABRecordObject* member);
  bool HasPending() const;
  // Something in the book changed.
  void Touch() { ++change_count_; }
  // The values of `record` (of the property `key`, or of any when null) changed: the search
  // indexes hear of it. Whatever changes a record's props_ while it is in the book calls it.
  void NoteValues(ABRecordObject* record, const store::PropertyKey* key);
  // Gives `record` the encoded properties `props` in place of its own (read from the file or
  // merged by a save); the search indexes hear only of the properties whose values differ.
  void ReplaceValues(ABRecordObject* record, std::string_view props);

  std::vector<ABRecordObject*> people_;  // retained, in the order of adding
  std::vector<ABRecordObject*> groups_;  // retained, in the order of adding
  store::UidIndex by_uid_;
  // The properties of records as read on opening; a record borrows its bytes while in
  // this book (PropsBuffer).
  store::ByteArena loaded_props_;
  uint64_t next_position_ = 1;

  ABRecordObject* me_ = nullptr;  // one of people_
  bool me_dirty_ = false;

  std::vector<ABRecordObject*> pending_;  // retained
  std::vector<std::string> pending_deletes_;
  std::vector<store::MembershipChange> pending_memberships_;

  std::string path_;
  std::unique_ptr<store::Database> db_;
  store::FileState file_state_ = store::FileState::kMissing;

  // What of the file this book has read: SQLite's data_version and the save counter.
  int64_t data_version_ = -1;
  int64_t last_seq_ = 0;

  uint64_t change_count_ = 0;
  std::unique_ptr<store::SearchIndexes> indexes_;
};

namespace store {

inline ABAddressBookObject* BookOf(ABAddressBookRef ref) {
  return AsMutable<ABAddressBookObject>(ref);
}

// The path of the shared book's file: ADDRESS_BOOK_FILE, else the per-user default.
std::string SharedBookPath();

// Opens a book on the file at `path` (created when missing). Owned by the caller.
ABAddressBookObject* OpenBook(const std::string& path);

// The image of a record whose image is in its book's file; false when it cannot be read.
bool ReadImageOf(ABRecordObject* record, std::string* bytes);

// Takes `member` out of `group` (persons and subgroups alike); false when it was not in it.
// With `note`, a change to save; without, the file's state being read.
bool Unlink(ABRecordObject* group, ABRecordObject* member, bool note = true);
// Puts `member` into `group` as the file holds it (no change to save); nothing when it is
// there already or would not be allowed.
void LinkAsRead(ABRecordObject* group, ABRecordObject* member);
// Takes every member and subgroup out of `group` as the file's state being read.
void UnlinkAllAsRead(ABRecordObject* group);
// Forgets the unsaved membership changes that name `record`.
void DropMembershipChangesOf(ABAddressBookObject* book, const ABRecordObject* record);

// Reads in what other processes saved since this book last read the file, cheaply when
// nothing was (the WAL index unchanged, or SQLite's data_version). Changes of this process
// that are not saved yet stay on top. Every listing, search and look-up of the book calls it
// first.
void Refresh(ABAddressBookObject* book);

}  // namespace store

#endif  // STORE_ENGINE_BOOK_H_
