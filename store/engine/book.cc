// The address book: its records, pending changes, saving, and the shared book.
#include "store/engine/book.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "store/cf/cf_types.h"
#include "store/engine/codec.h"
#include "store/engine/search.h"
#include "store/file/env.h"
#include "store/store_testing.h"

using store::RecordKind;

namespace store {

size_t UidIndex::Hash(RecordKind kind, const uint8_t* uuid) {
  uint64_t a, b;
  std::memcpy(&a, uuid, 8);
  std::memcpy(&b, uuid + 8, 8);
  // Identifiers need not be random (another program may have written the file): mix all
  // of their bits.
  uint64_t h = (a ^ static_cast<uint64_t>(kind)) * 0x9E3779B97F4A7C15ULL;
  h = (h ^ (h >> 29) ^ b) * 0xBF58476D1CE4E5B9ULL;
  return static_cast<size_t>(h ^ (h >> 32));
}

size_t UidIndex::SlotOf(RecordKind kind, const uint8_t* uuid) const {
  size_t mask = slots_.size() - 1;
  for (size_t at = Hash(kind, uuid) & mask;; at = (at + 1) & mask) {
    const ABRecordObject* record = slots_[at];
    if (record == nullptr ||
        (record->kind_ == kind && std::memcmp(record->uuid_, uuid, sizeof record->uuid_) == 0)) {
      return at;
    }
  }
}

ABRecordObject* UidIndex::Find(std::string_view uid) const {
  RecordKind kind;
  uint8_t uuid[16];
  if (!slots_.empty() && ParseUniqueId(uid, &kind, uuid)) {
    if (ABRecordObject* record = slots_[SlotOf(kind, uuid)]) return record;
  }
  if (odd_.empty()) return nullptr;
  auto found = odd_.find(uid);
  return found == odd_.end() ? nullptr : found->second;
}

ABRecordObject* UidIndex::FindSame(const ABRecordObject* record) const {
  if (record->odd_uid()) return Find(record->extra_->odd_uid);
  if (!slots_.empty()) {
    if (ABRecordObject* same = slots_[SlotOf(record->kind_, record->uuid_)]) return same;
  }
  if (odd_.empty()) return nullptr;
  // A record of the other kind may carry the same text ("UUID:ABGroup" on a person).
  auto found = odd_.find(record->uid());
  return found == odd_.end() ? nullptr : found->second;
}

void UidIndex::Insert(ABRecordObject* record) {
  if (record->odd_uid()) {
    odd_[record->extra_->odd_uid] = record;
    return;
  }
  if ((count_ + 1) * 2 > slots_.size()) Grow();
  slots_[SlotOf(record->kind_, record->uuid_)] = record;
  ++count_;
}

void UidIndex::Erase(const ABRecordObject* record) {
  if (record->odd_uid()) {
    auto found = odd_.find(record->extra_->odd_uid);
    if (found != odd_.end() && found->second == record) odd_.erase(found);
    return;
  }
  if (slots_.empty()) return;
  size_t hole = SlotOf(record->kind_, record->uuid_);
  if (slots_[hole] != record) return;
  slots_[hole] = nullptr;
  --count_;
  // Moves back the entries after the hole that could not reach their place past it.
  size_t mask = slots_.size() - 1;
  for (size_t at = (hole + 1) & mask; slots_[at] != nullptr; at = (at + 1) & mask) {
    size_t home = Hash(slots_[at]->kind_, slots_[at]->uuid_) & mask;
    // Stays when its home lies cyclically in (hole, at].
    bool stays = hole < at ? (home > hole && home <= at) : (home > hole || home <= at);
    if (!stays) {
      slots_[hole] = slots_[at];
      slots_[at] = nullptr;
      hole = at;
    }
  }
}

void UidIndex::Grow() {
  std::vector<ABRecordObject*> old(slots_.empty() ? 16 : slots_.size() * 2, nullptr);
  old.swap(slots_);
  for (ABRecordObject* record : old) {
    if (record != nullptr) slots_[SlotOf(record->kind_, record->uuid_)] = record;
  }
}

std::string_view ByteArena::Copy(std::string_view bytes) {
  constexpr size_t kBlock = 1 << 20;
  if (bytes.empty()) return std::string_view();
  if (bytes.size() > kBlock / 16) {
    // A large one has a block of its own, so that the current block's rest is not lost.
    blocks_.push_back(std::make_unique<char[]>(bytes.size()));
    std::memcpy(blocks_.back().get(), bytes.data(), bytes.size());
    return std::string_view(blocks_.back().get(), bytes.size());
  }
  if (bytes.size() > left_) {
    blocks_.push_back(std::unique_ptr<char[]>(new char[kBlock]));
    free_ = blocks_.back().get();
    left_ = kBlock;
  }
  std::memcpy(free_, bytes.data(), bytes.size());
  std::string_view copy(free_, bytes.size());
  free_ += bytes.size();
  left_ -= bytes.size();
  return copy;
}

}  // namespace store

ABAddressBookObject::ABAddressBookObject() : Object(kType) {}

ABAddressBookObject::~ABAddressBookObject() {
  for (ABRecordObject* record : pending_) {
    // One that lives on is listed as pending by the next book it joins.
    record->pending_ = false;
    CFRelease(record);
  }
  for (auto* list : {&people_, &groups_}) {
    for (ABRecordObject* record : *list) {
      // What outlives the book belongs to no book and takes part in no group.
      record->book_ = nullptr;
      record->links_.reset();
      // A record that outlives the book keeps its properties.
      if (record->retain_count() > 1) record->props_.Own();
      if (record->image_ == store::ImageState::kInFile) record->image_ = store::ImageState::kNone;
      CFRelease(record);
    }
  }
}

void ABAddressBookObject::Insert(ABRecordObject* record, bool from_file) {
  CFRetain(record);
  record->book_ = this;
  record->position_ = next_position_++;
  (record->is_person() ? people_ : groups_).push_back(record);
  by_uid_.Insert(record);
  if (indexes_) indexes_->NoteAdded(record);
  record->in_file_ = from_file;
  record->ClearDirtyKeys();
  if (!from_file) {
    record->needs_insert_ = true;
    record->image_dirty_ = record->image_ == store::ImageState::kInMemory;
    MarkPending(record, nullptr);
  }
  Touch();
}

void ABAddressBookObject::Erase(ABRecordObject* record) {
  if (indexes_) indexes_->NoteRemoved(record);
  auto& list = record->is_person() ? people_ : groups_;
  auto at = std::lower_bound(list.begin(), list.end(), record->position_,
                             [](const ABRecordObject* r, uint64_t p) { return r->position_ < p; });
  if (at != list.end() && *at == record) list.erase(at);
  by_uid_.Erase(record);
  if (record->pending_) {
    auto pending = std::find(pending_.begin(), pending_.end(), record);
    if (pending != pending_.end()) pending_.erase(pending);
    record->pending_ = false;
    CFRelease(record);
  }
  record->book_ = nullptr;
  record->needs_insert_ = false;
  record->in_file_ = false;
  record->ClearDirtyKeys();
  record->image_dirty_ = false;
  Touch();
  // The bytes it may borrow are the book's: one that lives on takes a copy.
  if (record->retain_count() > 1) record->props_.Own();
  CFRelease(record);
}

ABRecordObject* ABAddressBookObject::Find(std::string_view uid) const { return by_uid_.Find(uid); }

void ABAddressBookObject::MarkPending(ABRecordObject* record, const store::PropertyKey* key) {
  if (!record->pending_) {
    record->pending_ = true;
    CFRetain(record);
    pending_.push_back(record);
  }
  if (key != nullptr && !record->needs_insert_) {
    std::vector<store::PropertyKey>& keys = record->extra().dirty_keys;
    if (std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
  }
  NoteValues(record, key);
  Touch();
}

void ABAddressBookObject::NoteValues(ABRecordObject* record, const store::PropertyKey* key) {
  if (indexes_) indexes_->NoteChanged(record, key);
}

void ABAddressBookObject::ReplaceValues(ABRecordObject* record, std::string_view props) {
  if (!indexes_) {
    record->props_.Assign(props);
    return;
  }
  std::string before(record->props_.view());
  record->props_.Assign(props);
  indexes_->NoteReplaced(record, before);
}

void ABAddressBookObject::NoteMembership(bool add, ABRecordObject* group, ABRecordObject* member) {
  pending_memberships_.push_back({add, group->uid(), member->uid()});
}

bool ABAddressBookObject::HasPending() const {
  return !pending_.empty() || !pending_deletes_.empty() || !pending_memberships_.empty() ||
         me_dirty_;
}

namespace store {
namespace {

ABAddressBookObject* g_shared = nullptr;

void LoadAll(ABAddressBookObject* book);

}  // namespace

std::string SharedBookPath() {
  Env* env = CurrentEnv();
  if (std::optional<std::string> file = env->GetVariable("ADDRESS_BOOK_FILE")) {
    if (!file->empty()) return *file;
  }
  std::string data;
  if (std::optional<std::string> xdg = env->GetVariable("XDG_DATA_HOME")) data = *xdg;
  // The XDG rules: a relative XDG_DATA_HOME is ignored.
  if (data.empty() || data[0] != '/') data = env->HomeDirectory() + "/.local/share";
  return data + "/addressbook/AddressBook.sqlite";
}

namespace {

Status LoadMemberships(ABAddressBookObject* book) {
  return book->db_->LoadMemberships([&](std::string_view group_uid, std::string_view member_uid) {
    ABRecordObject* group = book->Find(group_uid);
    ABRecordObject* member = book->Find(member_uid);
    if (group != nullptr && member != nullptr) LinkAsRead(group, member);
  });
}

Status LoadImages(ABAddressBookObject* book) {
  return book->db_->LoadImageOwners([&](std::string_view uid) {
    ABRecordObject* record = book->Find(uid);
    if (record != nullptr && record->is_person() && !record->image_dirty_) {
      record->image_ = ImageState::kInFile;
    }
  });
}

Status LoadMe(ABAddressBookObject* book) {
  if (book->me_dirty_) return Status::Ok();
  std::string me;
  Status status = book->db_->LoadMe(&me);
  if (status.ok()) {
    ABRecordObject* person = book->Find(me);
    book->me_ = person != nullptr && person->is_person() ? person : nullptr;
  }
  return status;
}

void LoadBook(ABAddressBookObject* book) {
  Database* db = book->db_.get();
  if (db == nullptr) return;
  if (!db->BeginRead().ok()) return;
  LoadAll(book);
  db->EndRead();
}

void LoadAll(ABAddressBookObject* book) {
  Database* db = book->db_.get();
  // Taken as read only once all of it is: a book whose reading failed reads the file whole
  // again (Refresh), rather than keep what part of it it got as all there is.
  int64_t data_version = -1, seq = 0;
  if (!db->ReadVersion(&data_version, &seq).ok()) return;
  Status status = db->LoadRecords([&](const LoadedRecord& row) {
    RecordKind kind =
        row.kind == static_cast<int>(RecordKind::kGroup) ? RecordKind::kGroup : RecordKind::kPerson;
    auto* record = new ABRecordObject(kind, row.uid, row.created);
    if (book->by_uid_.FindSame(record) == nullptr) {
      record->modified_ = row.modified;
      record->props_.Borrow(book->loaded_props_.Copy(row.props));
      book->Insert(record, true);
    }
    CFRelease(record);
  });
  if (!status.ok()) return;
  if (!LoadMemberships(book).ok() || !LoadImages(book).ok() || !LoadMe(book).ok()) return;
  book->data_version_ = data_version;
  book->last_seq_ = seq;
}

}  // namespace

void DropMembershipChangesOf(ABAddressBookObject* book, const ABRecordObject* record) {
  auto& changes = book->pending_memberships_;
  if (changes.empty()) return;
  const std::string uid = record->uid();
  changes.erase(std::remove_if(changes.begin(), changes.end(),
                               [&](const MembershipChange& change) {
                                 return change.group_uid == uid || change.member_uid == uid;
                               }),
                changes.end());
}

namespace {

// Takes out of the book a record that another process deleted: nothing to save.
void DetachAsRead(ABAddressBookObject* book, ABRecordObject* record) {
  if (record->links_) {
    GroupLinks& links = *record->links_;
    while (!links.parents.empty()) Unlink(links.parents.back(), record, false);
    UnlinkAllAsRead(record);
    record->links_.reset();
  }
  // Changes of this process that name it would name nothing: membership changes go, and
  // the own person it was made is the file's again.
  DropMembershipChangesOf(book, record);
  if (book->me_ == record) {
    book->me_ = nullptr;
    book->me_dirty_ = false;
  }
  if (record->image_ == ImageState::kInFile) record->image_ = ImageState::kNone;
  book->Erase(record);
}

// Another process deleted a record that this one has changes of to save: the save brings it
// back whole, in the groups this process sees it in (the deletion took it out of all of
// them). An image it had in the file went with the deletion.
void KeepDeleted(ABAddressBookObject* book, ABRecordObject* record) {
  if (record->image_ == ImageState::kInFile) record->image_ = ImageState::kNone;
  if (!record->links_) return;
  for (ABRecordObject* parent : record->links_->parents) {
    book->NoteMembership(true, parent, record);
  }
  for (auto* list : {&record->links_->members, &record->links_->subgroups}) {
    for (ABRecordObject* member : *list) book->NoteMembership(true, record, member);
  }
}

bool PendingDelete(const ABAddressBookObject* book, std::string_view uid) {
  return std::find(book->pending_deletes_.begin(), book->pending_deletes_.end(), uid) !=
         book->pending_deletes_.end();
}

// Reads in, inside a transaction, what other processes saved since this book last read the
// file: the records deleted, the rows written after the last save read (new records, changed
// properties, images), the members of the groups among them, and the own person. Changes of
// this process that are not saved yet stay on top. The cost follows what changed.
Status ReadIn(ABAddressBookObject* book) {
  Database* db = book->db_.get();
  int64_t data_version = 0, seq = 0;
  Status status = db->ReadVersion(&data_version, &seq);
  if (!status.ok()) return status;
  if (seq != book->last_seq_) {
    const int64_t after = book->last_seq_;
    status = db->LoadTombstones(after, [&](std::string_view uid) {
      ABRecordObject* record = book->Find(uid);
      if (record == nullptr) return;
      if (record->pending_) {
        KeepDeleted(book, record);
      } else {
        DetachAsRead(book, record);
      }
    });
    if (!status.ok()) return status;

    std::vector<ABRecordObject*> groups;  // the groups whose rows changed
    status = db->LoadChangedRecords(after, [&](const LoadedRecord& row, bool has_image) {
      ABRecordObject* record = book->Find(row.uid);
      if (record == nullptr) {
        if (PendingDelete(book, row.uid)) return;  // removed here: this save deletes it
        RecordKind kind = row.kind == static_cast<int>(RecordKind::kGroup) ? RecordKind::kGroup
                                                                           : RecordKind::kPerson;
        record = new ABRecordObject(kind, row.uid, row.created);
        record->modified_ = row.modified;
        record->props_.Assign(row.props);
        book->Insert(record, true);
        CFRelease(record);  // the book holds it
      } else if (record->needs_insert_) {
        return;  // removed and added again here: this save writes it whole
      } else {
        // The properties of the file, with those this process changed on top.
        if (record->has_dirty_keys()) {
          book->ReplaceValues(record, MergeFields(row.props, record->props_, record->dirty_keys()));
        } else {
          book->ReplaceValues(record, row.props);
        }
        record->modified_ =
            record->pending_ ? std::max(record->modified_, row.modified) : row.modified;
        record->in_file_ = true;
      }
      if (!record->image_dirty_) {
        if (has_image) {
          record->image_ = ImageState::kInFile;
          record->SetImageBytes(nullptr);
        } else if (record->image_ == ImageState::kInFile) {
          record->image_ = ImageState::kNone;
        }
      }
      if (record->is_group()) groups.push_back(record);
    });
    if (!status.ok()) return status;

    // Those groups' members as the file has them, with this process's changes on top. All
    // are emptied first, and this process's subgroup additions taken out until they are
    // made again, so that the check against cycles sees the file's groups: a subgroup that
    // the file has wins over an addition here that would close a cycle with it.
    if (!groups.empty()) {
      auto subgroup_added = [&](const MembershipChange& change, ABRecordObject** group,
                                ABRecordObject** member) {
        *group = book->Find(change.group_uid);
        *member = book->Find(change.member_uid);
        return *group != nullptr && *member != nullptr && (*member)->is_group() && change.add;
      };
      ABRecordObject *group = nullptr, *member = nullptr;
      for (const MembershipChange& change : book->pending_memberships_) {
        if (subgroup_added(change, &group, &member)) Unlink(group, member, false);
      }
      for (ABRecordObject* changed : groups) UnlinkAllAsRead(changed);
      for (ABRecordObject* changed : groups) {
        status = db->LoadMembersOf(changed->uid(), [&](std::string_view uid) {
          if (ABRecordObject* found = book->Find(uid)) LinkAsRead(changed, found);
        });
        if (!status.ok()) return status;
      }
      // Made again in order: each pair ends as this process's last change of it left it.
      std::sort(groups.begin(), groups.end());
      for (const MembershipChange& change : book->pending_memberships_) {
        subgroup_added(change, &group, &member);
        if (group == nullptr || member == nullptr) continue;
        if (!member->is_group() && !std::binary_search(groups.begin(), groups.end(), group)) {
          continue;
        }
        if (change.add) {
          LinkAsRead(group, member);
        } else {
          Unlink(group, member, false);
        }
      }
    }
    status = LoadMe(book);
    if (!status.ok()) return status;
    book->last_seq_ = seq;
    book->Touch();
  }
  book->data_version_ = data_version;
  return Status::Ok();
}

// Inside the save's transaction, once its writes are in: the groups that it gave subgroups
// take their members again from the file, which left out an addition that would have made a
// group hold itself through other processes' additions. (Every other change the file took:
// the save read in, under its lock, the deletions that would have refused one.)
Status ReadMembersBack(ABAddressBookObject* book) {
  std::vector<ABRecordObject*> groups;
  for (const MembershipChange& change : book->pending_memberships_) {
    ABRecordObject* group = book->Find(change.group_uid);
    ABRecordObject* member = book->Find(change.member_uid);
    if (change.add && group != nullptr && member != nullptr && member->is_group() &&
        std::find(groups.begin(), groups.end(), group) == groups.end()) {
      groups.push_back(group);
    }
  }
  for (ABRecordObject* group : groups) UnlinkAllAsRead(group);
  for (ABRecordObject* group : groups) {
    Status status = book->db_->LoadMembersOf(group->uid(), [&](std::string_view uid) {
      if (ABRecordObject* member = book->Find(uid)) LinkAsRead(group, member);
    });
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

// Makes sure a book whose file could not be made at first has one now.
bool EnsureFile(ABAddressBookObject* book) {
  if (book->db_ == nullptr && book->file_state_ == FileState::kMissing) {
    book->db_ = Database::Open(book->path_, CurrentEnv(), &book->file_state_);
  } else if (book->file_state_ == FileState::kReadOnly && CurrentEnv()->IsWritable(book->path_)) {
    // A writable file of ours that opened read-only (a read that failed while its journal was
    // set up): it may open for writing now. The new connection's versions are read afresh.
    FileState state = FileState::kMissing;
    std::unique_ptr<Database> db = Database::Open(book->path_, CurrentEnv(), &state);
    if (db != nullptr && Writable(state)) {
      book->db_ = std::move(db);
      book->file_state_ = state;
      book->data_version_ = -1;
    }
  }
  return book->db_ != nullptr && Writable(book->file_state_);
}

void ClearMe(ABAddressBookObject* book) {
  book->me_ = nullptr;
  book->me_dirty_ = true;
}

}  // namespace

void Refresh(ABAddressBookObject* book) {
  if (book->db_ == nullptr) {
    // A file that was locked (or not there) when the book opened is read once it can be.
    if (book->file_state_ != FileState::kMissing ||
        !CurrentEnv()->FileExists(book->path_, nullptr)) {
      return;
    }
    book->db_ = Database::Open(book->path_, CurrentEnv(), &book->file_state_);
    if (book->db_ == nullptr) return;
  }
  Database* db = book->db_.get();
  if (!db->MayHaveChanged()) return;
  int64_t data_version = 0;
  if (!db->ReadVersion(&data_version, nullptr).ok()) return;
  if (data_version != book->data_version_) {  // another connection committed
    if (!db->BeginRead().ok()) return;
    // When it fails, the versions stay the ones before, so that the next call reads again.
    Status status = ReadIn(book);
    db->EndRead();
    if (!status.ok()) return;
  }
  db->ChangesSeen();
}

ABAddressBookObject* OpenBook(const std::string& path) {
  auto* book = new ABAddressBookObject;
  book->path_ = path;
  book->db_ = Database::Open(path, CurrentEnv(), &book->file_state_);
  LoadBook(book);
  return book;
}

bool ReadImageOf(ABRecordObject* record, std::string* bytes) {
  ABAddressBookObject* book = record->book_;
  if (book == nullptr || book->db_ == nullptr) return false;
  bool found = false;
  return book->db_->ReadImage(record->uid(), bytes, &found).ok() && found;
}

ABAddressBookRef OpenBookForTesting(const char* path) {
  if (path == nullptr) return nullptr;
  return OpenBook(path);
}

void ResetSharedBookForTesting() {
  if (g_shared != nullptr) CFRelease(g_shared);
  g_shared = nullptr;
}

}  // namespace store

using store::BookOf;
using store::RecordOf;

extern "C" {

ABAddressBookRef ABGetSharedAddressBook(void) {
  if (store::g_shared == nullptr) store::g_shared = store::OpenBook(store::SharedBookPath());
  return store::g_shared;
}

Boolean ABSave(ABAddressBookRef ref) {
  ABAddressBookObject* book = BookOf(ref);
  if (book == nullptr) return false;
  if (!book->HasPending()) {
    store::Refresh(book);
    return true;
  }
  if (!store::EnsureFile(book)) return false;
  store::Database* db = book->db_.get();
  // Under the write lock (waited for up to the busy timeout) the file holds what this save
  // merges with: what other processes saved is read in first, then only this process's
  // changes are written.
  if (!db->BeginWrite().ok()) return false;
  if (!store::ReadIn(book).ok()) {
    db->Rollback();
    return false;
  }

  store::SaveBatch batch;
  batch.deletes = book->pending_deletes_;
  for (ABRecordObject* record : book->pending_) {
    if (record->book_ != book) continue;
    batch.records.push_back({record->uid(), static_cast<int>(record->kind_), record->created_,
                             record->modified_, record->props_.view(),
                             record->needs_insert_ || !record->in_file_});
    if (record->image_dirty_) {
      batch.images.push_back(
          {batch.records.back().uid,
           record->image_ == store::ImageState::kInMemory ? record->image_bytes() : nullptr});
    }
  }
  batch.memberships = &book->pending_memberships_;
  batch.set_me = book->me_dirty_;
  if (book->me_ != nullptr) batch.me = book->me_->uid();

  store::Status status = db->WriteBatch(&batch);
  if (status.ok() && !book->pending_memberships_.empty()) status = store::ReadMembersBack(book);
  if (status.ok()) status = db->Commit();
  if (!status.ok()) {
    db->Rollback();
    return false;
  }
  // The book had read everything before its own save.
  book->last_seq_ = batch.seq;

  for (ABRecordObject* record : book->pending_) {
    if (record->book_ == book) {
      record->in_file_ = true;
      record->needs_insert_ = false;
      record->ClearDirtyKeys();
      if (record->image_dirty_ && record->image_ == store::ImageState::kInMemory) {
        // Saved: read back from the file when asked, not held in memory.
        record->image_ = store::ImageState::kInFile;
        record->SetImageBytes(nullptr);
      }
      record->image_dirty_ = false;
    }
    record->pending_ = false;
    CFRelease(record);
  }
  book->pending_.clear();
  book->pending_deletes_.clear();
  book->pending_memberships_.clear();
  book->me_dirty_ = false;
  book->Touch();
  return true;
}

Boolean ABHasUnsavedChanges(ABAddressBookRef ref) {
  ABAddressBookObject* book = BookOf(ref);
  return book != nullptr && book->HasPending();
}

ABPersonRef ABGetMe(ABAddressBookRef ref) {
  ABAddressBookObject* book = BookOf(ref);
  if (book == nullptr) return nullptr;
  store::Refresh(book);
  return book->me_;
}

void ABSetMe(ABAddressBookRef ref, ABPersonRef person_ref) {
  ABAddressBookObject* book = BookOf(ref);
  if (book == nullptr) return;
  if (person_ref == nullptr) {
    if (book->me_ != nullptr) store::ClearMe(book);
    return;
  }
  ABRecordObject* person = RecordOf(person_ref);
  if (person == nullptr || !person->is_person() || person->book_ != book) return;
  if (book->me_ == person) return;
  book->me_ = person;
  book->me_dirty_ = true;
}

ABRecordRef ABCopyRecordForUniqueId(ABAddressBookRef ref, CFStringRef unique_id) {
  ABAddressBookObject* book = BookOf(ref);
  if (book == nullptr || store::As<CFStringObject>(unique_id) == nullptr) return nullptr;
  store::Refresh(book);
  ABRecordObject* record = book->Find(store::Utf8Of(unique_id));
  return record ? CFRetain(record) : nullptr;
}

Boolean ABAddRecord(ABAddressBookRef ref, ABRecordRef record_ref) {
  ABAddressBookObject* book = BookOf(ref);
  ABRecordObject* record = RecordOf(record_ref);
  if (book == nullptr || record == nullptr || record->book_ != nullptr) return false;
  // An identifier is one record's in a book: a record whose identifier is taken (a copy
  // read from another book on the same file, say) cannot join.
  if (book->Find(record->uid()) != nullptr) return false;
  book->Insert(record, false);
  return true;
}

Boolean ABRemoveRecord(ABAddressBookRef ref, ABRecordRef record_ref) {
  ABAddressBookObject* book = BookOf(ref);
  ABRecordObject* record = RecordOf(record_ref);
  if (book == nullptr || record == nullptr || record->book_ != book) return false;
  if (record->links_) {
    store::GroupLinks& links = *record->links_;
    while (!links.parents.empty()) store::Unlink(links.parents.back(), record);
    // Its own members and subgroups leave it with it: the deletion takes their rows, and
    // one pass spares a search of the list for each (a large group would take long).
    store::UnlinkAllAsRead(record);
    record->links_.reset();
  }
  // Unsaved membership changes naming it would name nothing (or a record added again).
  store::DropMembershipChangesOf(book, record);
  if (book->me_ == record) store::ClearMe(book);
  if (record->image_ == store::ImageState::kInFile) {
    // The record outlives its place in the book with its image.
    std::string bytes;
    if (store::ReadImageOf(record, &bytes)) {
      record->SetImageBytes(std::make_unique<std::string>(std::move(bytes)));
      record->image_ = store::ImageState::kInMemory;
    } else {
      record->image_ = store::ImageState::kNone;
    }
  }
  if (record->in_file_) book->pending_deletes_.push_back(record->uid());
  book->Erase(record);
  return true;
}

CFArrayRef ABCopyArrayOfAllPeople(ABAddressBookRef ref) {
  ABAddressBookObject* book = BookOf(ref);
  if (book == nullptr) return nullptr;
  store::Refresh(book);
  return store::CopyArrayOfRecords(book->people_.data(), book->people_.size());
}

CFArrayRef ABCopyArrayOfAllGroups(ABAddressBookRef ref) {
  ABAddressBookObject* book = BookOf(ref);
  if (book == nullptr) return nullptr;
  store::Refresh(book);
  return store::CopyArrayOfRecords(book->groups_.data(), book->groups_.size());
}

}  // extern "C"
