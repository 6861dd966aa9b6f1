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
// an open-addressed table of slots that carry each record's hash beside it, so that a probe
// and a growth read no record but the one whose hash is the one looked for; others by their
// text.
class UidIndex {
 public:
  ABRecordObject* Find(std::string_view uid) const;
  // The record of the index whose identifier has the text of `record`'s, or null.
  ABRecordObject* FindSame(const ABRecordObject* record) const;
  // Adds `record`, whose identifier is not in the index.
  void Insert(ABRecordObject* record);
  // Adds `record` unless the index holds one of the same identifier (FindSame), which it
  // returns: one look into the table.
  ABRecordObject* InsertUnlessTaken(ABRecordObject* record);
  void Erase(const ABRecordObject* record);
  // Makes room for `count` records in all, so that adding them grows the table no more.
  void Reserve(size_t count);

 private:
  struct Slot {
    ABRecordObject* record = nullptr;  // null: free
    uint64_t hash = 0;                 // Hash of the record's kind and identifier
  };
  static uint64_t Hash(RecordKind kind, const uint8_t* uuid);
  // Where the record of this kind, identifier and hash is, or would go.
  size_t SlotOf(RecordKind kind, const uint8_t* uuid, uint64_t hash) const;
  void Rehash(size_t size);

  std::vector<Slot> slots_;  // a power of two, at most half full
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

// This process's changes of a book that the next save writes: the records changed or added,
// the identifiers of those removed, the membership changes in order, and whether the own
// person changed. A record is listed exactly when its pending() is true; the list holds a
// reference to each.
class PendingChanges {
 public:
  PendingChanges() = default;
  ~PendingChanges();
  PendingChanges(const PendingChanges&) = delete;
  PendingChanges& operator=(const PendingChanges&) = delete;

  bool Any() const {
    return !records_.empty() || !deletes_.empty() || !memberships_.empty() || me_changed_;
  }

  // Lists `record` (taking a reference) unless it is listed.
  void AddRecord(ABRecordObject* record);
  // Takes `record` out of the list, releasing the reference.
  void DropRecord(ABRecordObject* record);
  // The record of this identifier, which is in the file, is to be deleted.
  void AddDelete(std::string uid) { deletes_.push_back(std::move(uid)); }
  bool Deletes(std::string_view uid) const;
  void AddMembership(bool add, const ABRecordObject* group, const ABRecordObject* member) {
    memberships_.push_back({add, group->uid(), member->uid()});
  }
  // Forgets the membership changes that name `record`.
  void DropMembershipsOf(const ABRecordObject* record);
  const std::vector<MembershipChange>& memberships() const { return memberships_; }
  void set_me_changed(bool changed) { me_changed_ = changed; }
  bool me_changed() const { return me_changed_; }

  // The batch that writes these changes into the file of `book`, whose own person is `me`
  // (or null). It points into the records and into this object: valid until they change.
  SaveBatch Batch(const ABAddressBookObject* book, const ABRecordObject* me) const;
  // Takes the new records of `book` (never in the file yet) out of the list into `taken`,
  // with the list's references.
  void TakeNewRecords(const ABAddressBookObject* book, std::vector<ABRecordObject*>* taken);
  // The batch that writes `records` alone (valid while they are unchanged).
  static SaveBatch BatchOf(const std::vector<ABRecordObject*>& records);
  // A record's changes were committed: it is as the file holds it.
  static void MarkSaved(ABRecordObject* record);
  // The batch was committed: the records of `book` are as the file holds them, and nothing
  // is pending any more.
  void Saved(const ABAddressBookObject* book);
  // The book goes away: every record leaves the list (one that lives on is listed by the
  // next book it joins).
  void Clear();

 private:
  std::vector<ABRecordObject*> records_;  // retained
  std::vector<std::string> deletes_;
  std::vector<MembershipChange> memberships_;
  bool me_changed_ = false;
};

}  // namespace store

struct ABSearchElementObject;

// A book: its records, in memory, over its file, which other processes may save too.
struct ABAddressBookObject final : public store::Object {
 public:
  static constexpr store::TypeId kType = store::TypeId::kAddressBook;

  // Opens a book on the file at `path` (created when missing); its records are read when
  // first needed (EnsureLoaded). Owned by the caller (one reference).
  static ABAddressBookObject* Open(const std::string& path);
  // Opens a book on the existing file at `path` for reading only (Database::OpenForReading)
  // and reads it: it never makes, writes or reopens a file, and its saves fail. Owned by
  // the caller (one reference); null with `*why` set when the file cannot be opened as a
  // book. When its reading failed partway (a damaged file), the book holds what was read,
  // with `*why` set.
  static ABAddressBookObject* OpenForReading(const std::string& path, store::Status* why,
                                             bool salvage = false);
  ~ABAddressBookObject() override;

  // Reads the book's records, once: every entry point that needs them calls it first (the
  // accessors below do), so that a book opened to answer one search reads only what that
  // search finds (SearchFromKeys).
  void EnsureLoaded() {
    if (!loaded_) Load();
  }

  // Retained, in the order of adding.
  const std::vector<ABRecordObject*>& people() const {
    Loaded();
    return people_;
  }
  const std::vector<ABRecordObject*>& groups() const {
    Loaded();
    return groups_;
  }
  ABRecordObject* Find(std::string_view uid) const;
  // The record of this book with the identifier of `record` (which may be of no book).
  ABRecordObject* FindSame(const ABRecordObject* record) const {
    Loaded();
    return by_uid_.FindSame(record);
  }
  ABRecordObject* me() const {
    Loaded();
    return me_;
  }
  // Makes `person` (one of this book's, or null for none) the own person, a change to save.
  void SetMe(ABRecordObject* person);

  // Closes the book's file (an unfinished save in parts is undone); for the end of a
  // program (CloseSharedBookAtExit), as the book is not used after it.
  void CloseFile() { db_.reset(); }

  // Adds `record` (of no book, its identifier not in the book) at the end, taking a
  // reference: a change to save.
  void Add(ABRecordObject* record) {
    EnsureLoaded();
    Insert(record, false);
  }
  // As Add, unless the book holds a record of the same identifier (FindSame): false then.
  bool AddUnlessTaken(ABRecordObject* record);
  // Takes `record` (of this book) out: out of its groups and its own members out of it, its
  // unsaved membership changes forgotten, its row deleted by the next save. A record that
  // lives on keeps its properties and its image.
  void Remove(ABRecordObject* record);

  // Lists `record` as pending and notes the property changed (any when `key` is null).
  void MarkPending(ABRecordObject* record, const store::PropertyKey* key);
  void NoteMembership(bool add, ABRecordObject* group, ABRecordObject* member);
  bool HasPending() const { return pending_.Any() || in_parts_; }
  // Something in the book changed.
  void Touch() { ++change_count_; }
  // The values of `record` (of the property `key`, or of any when null) changed: the search
  // indexes hear of it. Whatever changes a record's properties while it is in the book calls
  // it.
  void NoteValues(ABRecordObject* record, const store::PropertyKey* key);
  // The search indexes, made when first asked for.
  store::SearchIndexes& Indexes();

  // Reads in what other processes saved since this book last read the file, cheaply when
  // nothing was (the WAL index unchanged, or SQLite's data_version). Changes of this process
  // that are not saved yet stay on top. Every listing, search and look-up of the book calls
  // it first.
  //
  // The book follows its path: when the file it has open was deleted or renamed away, the
  // book the path names now (a new one made there when there is none) is read in whole as
  // if another process had saved it, and the records of the old file that this process did
  // not change go. When the path holds nothing that opens as a book, nothing is read.
  void Refresh();
  // Writes this process's changes into the file that the path names (FollowPath, as in
  // Refresh), merged with what other processes saved: true when that file holds them
  // (nothing pending then); false when they could not be written, and they stay pending.
  bool Save();
  // A save written in parts, for a program that adds many records at once, so that no batch
  // of them all is made: BeginSaveInParts takes the file's write lock (held until the save
  // ends) and reads in what others saved, as Save does; each SavePart writes the records
  // added since into the save's one transaction; the next Save writes the rest and commits,
  // or undoes every part, whose records are then pending again. False (last_save_status
  // says why) when the lock could not be taken or a part failed; a failed part fails the
  // Save that ends it. While it lasts the book reads nothing of the file.
  bool BeginSaveInParts();
  bool SavePart();
  // The identifiers, in the order of adding, of the records that the file's search keys
  // say `element` finds (the positive comparison of a negated one; not counting this
  // process's unsaved changes), or false when the keys cannot answer it.
  bool MatchesInFile(const ABSearchElementObject& element, std::vector<std::string>* uids);
  // The first question of a book that has read nothing yet, answered from the file's keys:
  // the records found (in the order of adding), read from the file alone and kept as this
  // book's records, which the later reading of the whole book takes up as they are. False
  // (nothing read) when the book has read or changed anything, or the keys cannot answer.
  bool SearchFromKeys(const ABSearchElementObject& element, std::vector<ABRecordObject*>* found);
  // Why the last Save() failed; Ok when it succeeded, or before the first.
  const store::Status& last_save_status() const { return last_save_status_; }
  // A new CFData (owned by the caller) of the image of `record`, one of this book's whose
  // image is in the file; null when it cannot be read.
  CFDataRef CopyImage(const ABRecordObject* record) const;

 private:
  ABAddressBookObject();

  // `indexed`: by_uid_ has it already.
  void Insert(ABRecordObject* record, bool from_file, bool indexed = false);
  void Erase(ABRecordObject* record);
  void Leave(ABRecordObject* record, bool as_read);
  void ReplaceValues(ABRecordObject* record, std::string_view props);

  void Load();
  void Loaded() const {
    if (!loaded_) const_cast<ABAddressBookObject*>(this)->Load();
  }
  store::Status LoadAll();
  // The record a search read from the file before the book was (a reference of its own),
  // or null.
  ABRecordObject* TakeEarlyRecord(std::string_view uid);
  void CatchUpKeys();
  store::Status LoadMemberships();
  store::Status LoadImages();
  store::Status LoadMe();
  bool EnsureFile();
  bool FollowPath();
  store::Status ReadInReplacedFile();
  store::Status BeginSave();
  bool EndSaveInParts();
  bool SaveFailed(store::Status cause);
  store::Status ReadIn();
  store::Status ReadInDeletions(int64_t after);
  store::Status ReadInRows(int64_t after, std::vector<ABRecordObject*>* groups);
  void ReadInRow(const store::LoadedRecord& row, bool has_image,
                 std::vector<ABRecordObject*>* groups);
  store::Status ReadInMembers(std::vector<ABRecordObject*>* groups);
  void KeepDeleted(ABRecordObject* record);
  void DropAsRead(ABRecordObject* record);
  store::Status ReadMembersBack();

  std::vector<ABRecordObject*> people_;  // retained, in the order of adding
  std::vector<ABRecordObject*> groups_;  // retained, in the order of adding
  store::UidIndex by_uid_;
  // The properties of records as read on opening; a record borrows its bytes while in
  // this book (PropsBuffer).
  store::ByteArena loaded_props_;
  uint64_t next_position_ = 1;

  ABRecordObject* me_ = nullptr;  // one of people_

  store::PendingChanges pending_;

  std::string path_;
  std::unique_ptr<store::Database> db_;
  store::FileState file_state_ = store::FileState::kMissing;
  store::Status last_save_status_;
  bool read_only_ = false;  // OpenForReading: the file is never opened again, nor saved
  // OpenForReading of a book with no WAL index beside it: the index its reading made goes
  // when the book does, unless another program has the book open by then.
  bool remove_wal_index_ = false;

  // What of the file this book has read: SQLite's data_version and the save counter.
  int64_t data_version_ = -1;
  int64_t last_seq_ = 0;
  // The file at the path is another than the one read: read it whole (FollowPath).
  bool read_whole_ = false;

  // A save in parts under way: the records its parts wrote (retained), not yet committed,
  // and the first failure of a part.
  bool in_parts_ = false;
  std::vector<ABRecordObject*> parted_;
  store::Status parts_status_;
  int64_t parts_seq_ = 0;  // the stamp the parts wrote

  uint64_t change_count_ = 0;
  std::unique_ptr<store::SearchIndexes> indexes_;

  // False until the records are read (EnsureLoaded).
  bool loaded_ = true;
  // Records that SearchFromKeys read before the book was, by identifier, each with a
  // reference.
  std::vector<ABRecordObject*> early_;
  store::UidIndex early_index_;     // those of early_ not taken up yet
  std::vector<int64_t> early_ids_;  // the file's row id of each of early_ as it read them
  // The save counter of the file as that search read it.
  int64_t early_seq_ = 0;
};

namespace store {

inline ABAddressBookObject* BookOf(ABAddressBookRef ref) {
  return AsMutable<ABAddressBookObject>(ref);
}

// The file of the shared book: ADDRESS_BOOK_FILE, else the per-user default.
std::string SharedBookPath();

// A new CFData (owned by the caller) of the image of a record whose image is in its book's
// file, made straight from SQLite's buffer; null when it cannot be read.
CFDataRef CopyImageOf(const ABRecordObject* record);

// Takes `member` out of `group` (persons and subgroups alike); false when it was not in it.
// With `note`, a change to save; without, the file's state being read.
bool Unlink(ABRecordObject* group, ABRecordObject* member, bool note = true);
// Puts `member` into `group` as the file holds it (no change to save); nothing when it is
// there already or would not be allowed.
void LinkAsRead(ABRecordObject* group, ABRecordObject* member);
// Takes every member and subgroup out of `group` as the file's state being read.
void UnlinkAllAsRead(ABRecordObject* group);

}  // namespace store

#endif  // STORE_ENGINE_BOOK_H_
