// The address book: its records, pending changes, saving, and the shared book.
#include "store/engine/book.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "store/base/env.h"
#include "store/book_tools.h"
#include "store/cf/cf_types.h"
#include "store/engine/codec.h"
#include "store/engine/search.h"
#include "store/file/check.h"
#include "store/file/diagnostics.h"
#include "store/store_testing.h"

using store::RecordKind;

namespace store {

uint64_t UidIndex::Hash(RecordKind kind, const uint8_t* uuid) {
  uint64_t a, b;
  std::memcpy(&a, uuid, 8);
  std::memcpy(&b, uuid + 8, 8);
  // Identifiers need not be random (another program may have written the file): mix all
  // of their bits into the low ones the table uses (identifiers that differ only in their
  // last bytes, as sequential ones do, must not collide).
  auto mix = [](uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
  };
  return mix(mix(a ^ static_cast<uint64_t>(kind)) ^ b);
}

size_t UidIndex::SlotOf(RecordKind kind, const uint8_t* uuid, uint64_t hash) const {
  size_t mask = slots_.size() - 1;
  for (size_t at = static_cast<size_t>(hash) & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.record == nullptr) return at;
    // The record is read only when its hash is the one looked for.
    if (slot.hash == hash && slot.record->kind() == kind &&
        std::memcmp(slot.record->uuid(), uuid, 16) == 0) {
      return at;
    }
  }
}

ABRecordObject* UidIndex::Find(std::string_view uid) const {
  RecordKind kind;
  uint8_t uuid[16];
  if (!slots_.empty() && ParseUniqueId(uid, &kind, uuid)) {
    if (ABRecordObject* record = slots_[SlotOf(kind, uuid, Hash(kind, uuid))].record) {
      return record;
    }
  }
  if (odd_.empty()) return nullptr;
  auto found = odd_.find(uid);
  return found == odd_.end() ? nullptr : found->second;
}

ABRecordObject* UidIndex::FindSame(const ABRecordObject* record) const {
  if (record->odd_uid()) return Find(record->odd_uid_text());
  if (!slots_.empty()) {
    const uint64_t hash = Hash(record->kind(), record->uuid());
    if (ABRecordObject* same = slots_[SlotOf(record->kind(), record->uuid(), hash)].record) {
      return same;
    }
  }
  if (odd_.empty()) return nullptr;
  // A record of the other kind may carry the same text ("UUID:ABGroup" on a person).
  auto found = odd_.find(record->uid());
  return found == odd_.end() ? nullptr : found->second;
}

void UidIndex::Insert(ABRecordObject* record) {
  if (record->odd_uid()) {
    odd_[record->odd_uid_text()] = record;
    return;
  }
  if ((count_ + 1) * 2 > slots_.size()) Rehash(slots_.empty() ? 16 : slots_.size() * 2);
  const uint64_t hash = Hash(record->kind(), record->uuid());
  slots_[SlotOf(record->kind(), record->uuid(), hash)] = {record, hash};
  ++count_;
}

ABRecordObject* UidIndex::InsertUnlessTaken(ABRecordObject* record) {
  // An odd identifier, or one that may also be an odd one's text: the two looks.
  if (record->odd_uid() || !odd_.empty()) {
    if (ABRecordObject* same = FindSame(record)) return same;
    Insert(record);
    return nullptr;
  }
  if ((count_ + 1) * 2 > slots_.size()) Rehash(slots_.empty() ? 16 : slots_.size() * 2);
  const uint64_t hash = Hash(record->kind(), record->uuid());
  Slot& slot = slots_[SlotOf(record->kind(), record->uuid(), hash)];
  if (slot.record != nullptr) return slot.record;
  slot = {record, hash};
  ++count_;
  return nullptr;
}

void UidIndex::Erase(const ABRecordObject* record) {
  if (record->odd_uid()) {
    auto found = odd_.find(record->odd_uid_text());
    if (found != odd_.end() && found->second == record) odd_.erase(found);
    return;
  }
  if (slots_.empty()) return;
  size_t hole = SlotOf(record->kind(), record->uuid(), Hash(record->kind(), record->uuid()));
  if (slots_[hole].record != record) return;
  slots_[hole] = Slot();
  --count_;
  // Moves back the entries after the hole that could not reach their place past it.
  size_t mask = slots_.size() - 1;
  for (size_t at = (hole + 1) & mask; slots_[at].record != nullptr; at = (at + 1) & mask) {
    size_t home = static_cast<size_t>(slots_[at].hash) & mask;
    // Stays when its home lies cyclically in (hole, at].
    bool stays = hole < at ? (home > hole && home <= at) : (home > hole || home <= at);
    if (!stays) {
      slots_[hole] = slots_[at];
      slots_[at] = Slot();
      hole = at;
    }
  }
}

void UidIndex::Reserve(size_t count) {
  size_t size = slots_.empty() ? 16 : slots_.size();
  while (size < count * 2 && size < (size_t{1} << 60)) size *= 2;
  if (size > slots_.size()) Rehash(size);
}

void UidIndex::Rehash(size_t size) {
  std::vector<Slot> old(size);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  // The hashes are in the slots: no record is read.
  for (const Slot& slot : old) {
    if (slot.record == nullptr) continue;
    size_t at = static_cast<size_t>(slot.hash) & mask;
    while (slots_[at].record != nullptr) at = (at + 1) & mask;
    slots_[at] = slot;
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

namespace store {

// --- pending changes -------------------------------------------------------------------------

PendingChanges::~PendingChanges() { Clear(); }

void PendingChanges::AddRecord(ABRecordObject* record) {
  if (record->pending_) return;
  record->pending_ = true;
  CFRetain(record);
  records_.push_back(record);
}

void PendingChanges::DropRecord(ABRecordObject* record) {
  if (!record->pending_) return;
  auto at = std::find(records_.begin(), records_.end(), record);
  if (at != records_.end()) records_.erase(at);
  record->pending_ = false;
  CFRelease(record);
}

bool PendingChanges::Deletes(std::string_view uid) const {
  return std::find(deletes_.begin(), deletes_.end(), uid) != deletes_.end();
}

void PendingChanges::DropMembershipsOf(const ABRecordObject* record) {
  if (memberships_.empty()) return;
  const std::string uid = record->uid();
  memberships_.erase(std::remove_if(memberships_.begin(), memberships_.end(),
                                    [&](const MembershipChange& change) {
                                      return change.group_uid == uid || change.member_uid == uid;
                                    }),
                     memberships_.end());
}

SaveBatch PendingChanges::Batch(const ABAddressBookObject* book, const ABRecordObject* me) const {
  SaveBatch batch;
  batch.deletes = deletes_;
  for (const ABRecordObject* record : records_) {
    if (record->book_ != book) continue;
    batch.records.push_back({record->uid(), static_cast<int>(record->kind_), record->created_,
                             record->modified_, record->props_.view(),
                             record->needs_insert_ || !record->in_file_});
    if (record->image_dirty_) {
      batch.images.push_back({batch.records.back().uid, record->image_bytes(),
                              record->image_ != ImageState::kInMemory});
    }
  }
  batch.memberships = &memberships_;
  batch.set_me = me_changed_;
  if (me != nullptr) batch.me = me->uid();
  return batch;
}

void PendingChanges::TakeNewRecords(const ABAddressBookObject* book,
                                    std::vector<ABRecordObject*>* taken) {
  auto stays = std::stable_partition(records_.begin(), records_.end(), [&](ABRecordObject* r) {
    return r->book_ != book || !r->needs_insert_;
  });
  for (auto at = stays; at != records_.end(); ++at) {
    (*at)->pending_ = false;
    taken->push_back(*at);
  }
  records_.erase(stays, records_.end());
}

SaveBatch PendingChanges::BatchOf(const std::vector<ABRecordObject*>& records) {
  SaveBatch batch;
  batch.records.reserve(records.size());
  for (const ABRecordObject* record : records) {
    batch.records.push_back({record->uid(), static_cast<int>(record->kind_), record->created_,
                             record->modified_, record->props_.view(), true});
    if (record->image_dirty_) {
      batch.images.push_back({batch.records.back().uid, record->image_bytes(),
                              record->image_ != ImageState::kInMemory});
    }
  }
  return batch;
}

void PendingChanges::MarkSaved(ABRecordObject* record) {
  record->in_file_ = true;
  record->needs_insert_ = false;
  record->ClearDirtyKeys();
  if (record->image_dirty_ && record->image_ == ImageState::kInMemory) {
    // Saved: read back from the file when asked, not held in memory.
    record->image_ = ImageState::kInFile;
    record->SetImageData(nullptr);
  }
  record->image_dirty_ = false;
}

void PendingChanges::Saved(const ABAddressBookObject* book) {
  for (ABRecordObject* record : records_) {
    if (record->book_ == book) MarkSaved(record);
  }
  Clear();
}

void PendingChanges::Clear() {
  for (ABRecordObject* record : records_) {
    record->pending_ = false;
    CFRelease(record);
  }
  records_.clear();
  deletes_.clear();
  memberships_.clear();
  me_changed_ = false;
}

namespace {

ABAddressBookObject* g_shared = nullptr;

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

RecordKind KindOfRow(const LoadedRecord& row) {
  return row.kind == static_cast<int>(RecordKind::kGroup) ? RecordKind::kGroup
                                                          : RecordKind::kPerson;
}

}  // namespace

CFDataRef CopyImageOf(const ABRecordObject* record) {
  ABAddressBookObject* book = record->book();
  return book != nullptr ? book->CopyImage(record) : nullptr;
}

ABAddressBookRef OpenBookForTesting(const char* path) {
  if (path == nullptr) return nullptr;
  return ABAddressBookObject::Open(path);
}

void ResetSharedBookForTesting() {
  if (g_shared != nullptr) CFRelease(g_shared);
  g_shared = nullptr;
}

namespace tools {

void CloseSharedBook() {
  if (g_shared != nullptr) CFRelease(g_shared);
  g_shared = nullptr;
}

#if defined(__SANITIZE_ADDRESS__)
#define AB_FREE_AT_EXIT 1  // the leak checks must see every record freed
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AB_FREE_AT_EXIT 1
#endif
#endif

void CloseSharedBookAtExit() {
#ifdef AB_FREE_AT_EXIT
  CloseSharedBook();
#else
  if (g_shared == nullptr) return;
  // The file is closed as the book's end closes it (an unfinished save undone, the WAL copied
  // in); its records go with the process's memory instead of one by one. Still reachable.
  static ABAddressBookObject* kept = nullptr;
  kept = g_shared;
  g_shared = nullptr;
  kept->CloseFile();
#endif
}

}  // namespace tools

}  // namespace store

using store::Database;
using store::FileState;
using store::GroupLinks;
using store::ImageState;
using store::LoadedRecord;
using store::MembershipChange;
using store::Status;

// --- the book's records ----------------------------------------------------------------------

ABAddressBookObject::ABAddressBookObject() : Object(kType) {}

ABAddressBookObject::~ABAddressBookObject() {
  pending_.Clear();
  for (ABRecordObject* record : early_) {
    record->book_ = nullptr;
    if (record->retain_count() > 1) record->props_.Own();
    record->ForgetImageInFile();
    CFRelease(record);
  }
  early_.clear();
  // A save in parts never ended: its transaction goes with the connection.
  for (ABRecordObject* record : parted_) CFRelease(record);
  parted_.clear();
  for (auto* list : {&people_, &groups_}) {
    for (ABRecordObject* record : *list) {
      // What outlives the book belongs to no book and takes part in no group.
      record->book_ = nullptr;
      record->links_.reset();
      // A record that outlives the book keeps its properties.
      if (record->retain_count() > 1) record->props_.Own();
      record->ForgetImageInFile();
      CFRelease(record);
    }
  }
  if (remove_wal_index_) {
    // A reader leaves nothing beside the book: the connection closes first.
    db_.reset();
    store::RemoveUnusedWalIndex(path_);
  }
}

ABAddressBookObject* ABAddressBookObject::Open(const std::string& path) {
  auto* book = new ABAddressBookObject;
  book->path_ = path;
  book->db_ = Database::Open(path, store::CurrentEnv(), &book->file_state_);
  book->CatchUpKeys();
  // Read when first needed.
  book->loaded_ = book->db_ == nullptr;
  return book;
}

void ABAddressBookObject::Load() {
  if (loaded_) return;
  loaded_ = true;
  const bool early = !early_.empty();
  if (db_ != nullptr && db_->BeginRead().ok()) {
    LoadAll();
    db_->EndRead();
  }
  // The records a search read early are in the book as it read them, at their places then
  // (LoadAll), those deleted since included: the saves after that search are read in by the
  // next Refresh or save, which then finds the records they changed or deleted (and merges
  // or keeps this process's changes of them) as for a book read whole at the time of the
  // search.
  std::vector<ABRecordObject*> left;
  left.swap(early_);
  early_ids_.clear();
  for (ABRecordObject* record : left) {
    if (early_index_.FindSame(record) != record) continue;  // taken up by the reading
    const bool had_image = record->image_state() == ImageState::kInFile;
    record->book_ = nullptr;
    Insert(record, true);
    record->SetImageAsRead(had_image);
    CFRelease(record);
  }
  early_index_ = store::UidIndex();
  if (early && early_seq_ < last_seq_) {
    last_seq_ = early_seq_;
    data_version_ = -1;
  }
}

ABRecordObject* ABAddressBookObject::TakeEarlyRecord(std::string_view uid) {
  ABRecordObject* record = early_index_.Find(uid);
  if (record != nullptr) early_index_.Erase(record);
  return record;
}

bool ABAddressBookObject::SearchFromKeys(const ABSearchElementObject& element,
                                         std::vector<ABRecordObject*>* found) {
  if (loaded_ || !early_.empty() || db_ == nullptr || pending_.Any() || in_parts_ ||
      store::IsNegatedComparison(element.comparison_)) {
    return false;
  }
  std::optional<store::KeyQuery> query = store::KeyQueryOf(element);
  // A file moved away is not the book's any more (FollowPath): the full way reads the new one.
  if (!query || db_->FileMoved() || !db_->BeginRead().ok()) return false;
  std::vector<ABRecordObject*> records;
  bool answered = false;
  int64_t data_version = 0;
  Status status = db_->ReadVersion(&data_version, &early_seq_);
  if (status.ok())
    status = db_->FindByKeys(*query, &answered, [&](const LoadedRecord& row, bool has_image) {
      auto* record = new ABRecordObject(store::KindOfRow(row), row.uid, row.created);
      record->modified_ = row.modified;
      record->props_.Borrow(loaded_props_.Copy(row.props));
      record->book_ = this;
      record->in_file_ = true;
      record->SetImageAsRead(has_image);
      records.push_back(record);
      early_.push_back(record);
      early_ids_.push_back(row.id);
      early_index_.Insert(record);
    });
  db_->EndRead();
  if (status.ok() && answered) {
    found->insert(found->end(), records.begin(), records.end());
    return true;
  }
  // Nothing is kept of a question the keys could not answer.
  for (ABRecordObject* record : records) {
    record->book_ = nullptr;
    record->in_file_ = false;
    record->props_.Own();
    record->ForgetImageInFile();
    CFRelease(record);
  }
  early_.clear();
  early_ids_.clear();
  early_index_ = store::UidIndex();
  return false;
}

ABAddressBookObject* ABAddressBookObject::OpenForReading(const std::string& path,
                                                         store::Status* why, bool salvage) {
  auto* book = new ABAddressBookObject;
  book->path_ = path;
  book->read_only_ = true;
  book->file_state_ = FileState::kReadOnly;
  book->remove_wal_index_ = !store::HasWalIndex(path);
  book->db_ = Database::OpenForReading(path, store::CurrentEnv(), why, salvage);
  if (book->db_ != nullptr) {
    *why = book->db_->BeginRead();
    if (why->ok()) {
      *why = book->LoadAll();
      book->db_->EndRead();
    }
  }
  if (book->db_ == nullptr) {
    CFRelease(book);
    return nullptr;
  }
  return book;
}

// Brings the file's search keys up to its last save (another build's saves leave them
// behind; a book made before them has none yet). Nothing is lost when the file cannot be
// written now: its searches are answered in memory until a later opening catches up.
void ABAddressBookObject::CatchUpKeys() {
  if (db_ == nullptr) return;
  db_->SetKeysOf([](const LoadedRecord& row, std::vector<store::SearchKey>* keys) {
    store::SearchKeysOf(row.props, keys);
  });
  if (store::Writable(file_state_)) db_->CatchUpKeys();
}

bool ABAddressBookObject::MatchesInFile(const ABSearchElementObject& element,
                                        std::vector<std::string>* uids) {
  std::optional<store::KeyQuery> query = store::KeyQueryOf(element);
  if (!query || db_ == nullptr || !db_->BeginRead().ok()) return false;
  bool answered = false;
  uids->clear();
  Status status = db_->FindByKeys(
      *query, &answered, [&](const LoadedRecord& row, bool) { uids->emplace_back(row.uid); });
  db_->EndRead();
  return status.ok() && answered;
}

bool ABAddressBookObject::AddUnlessTaken(ABRecordObject* record) {
  EnsureLoaded();
  if (by_uid_.InsertUnlessTaken(record) != nullptr) return false;
  Insert(record, false, true);
  return true;
}

void ABAddressBookObject::Insert(ABRecordObject* record, bool from_file, bool indexed) {
  CFRetain(record);
  record->book_ = this;
  record->position_ = next_position_++;
  (record->is_person() ? people_ : groups_).push_back(record);
  if (!indexed) by_uid_.Insert(record);
  if (indexes_) indexes_->NoteAdded(record);
  record->in_file_ = from_file;
  record->ClearDirtyKeys();
  if (!from_file) {
    record->needs_insert_ = true;
    record->image_dirty_ = record->image_ == ImageState::kInMemory;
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
  pending_.DropRecord(record);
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

// What a record leaving the book takes with it, whether this process removes it or another
// process deleted it (`as_read`): its places in groups and its own members, the unsaved
// membership changes that name it (they would name nothing, or a record added again), and
// its being the own person.
void ABAddressBookObject::Leave(ABRecordObject* record, bool as_read) {
  if (GroupLinks* links = record->links_if_any()) {
    while (!links->parents.empty()) store::Unlink(links->parents.back(), record, !as_read);
    // Its own members and subgroups leave it with it: the deletion takes their rows, and
    // one pass spares a search of the list for each (a large group would take long).
    store::UnlinkAllAsRead(record);
    record->DropLinks();
  }
  pending_.DropMembershipsOf(record);
  if (me_ == record) {
    me_ = nullptr;
    // Another process's deletion leaves the own person as the file has it.
    pending_.set_me_changed(!as_read);
  }
}

void ABAddressBookObject::Remove(ABRecordObject* record) {
  EnsureLoaded();
  Leave(record, false);
  if (record->image_state() == ImageState::kInFile) {
    // The record outlives its place in the book with its image.
    record->KeepImage(CopyImage(record));
  }
  if (record->in_file_) pending_.AddDelete(record->uid());
  Erase(record);
}

ABRecordObject* ABAddressBookObject::Find(std::string_view uid) const {
  Loaded();
  return by_uid_.Find(uid);
}

void ABAddressBookObject::SetMe(ABRecordObject* person) {
  EnsureLoaded();
  if (me_ == person) return;
  me_ = person;
  pending_.set_me_changed(true);
}

void ABAddressBookObject::MarkPending(ABRecordObject* record, const store::PropertyKey* key) {
  EnsureLoaded();
  pending_.AddRecord(record);
  if (key != nullptr && !record->needs_insert_) record->AddDirtyKey(*key);
  NoteValues(record, key);
  Touch();
}

void ABAddressBookObject::NoteValues(ABRecordObject* record, const store::PropertyKey* key) {
  if (indexes_) indexes_->NoteChanged(record, key);
}

store::SearchIndexes& ABAddressBookObject::Indexes() {
  EnsureLoaded();
  if (!indexes_) indexes_ = std::make_unique<store::SearchIndexes>();
  return *indexes_;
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
  EnsureLoaded();
  pending_.AddMembership(add, group, member);
}

CFDataRef ABAddressBookObject::CopyImage(const ABRecordObject* record) const {
  if (db_ == nullptr) return nullptr;
  // The image's one copy in memory: read from the file straight into the CFData.
  auto* data = new CFDataObject;
  bool found = false;
  store::Status status = db_->ReadImage(record->uid(), &found, [&](size_t size) {
    data->bytes_.resize(size);
    return reinterpret_cast<char*>(data->bytes_.data());
  });
  if (status.ok() && found) return data;
  CFRelease(data);
  return nullptr;
}

// --- reading the file ------------------------------------------------------------------------

Status ABAddressBookObject::LoadAll() {
  // Taken as read only once all of it is: a book whose reading failed reads the file whole
  // again (Refresh), rather than keep what part of it it got as all there is.
  int64_t data_version = -1, seq = 0;
  Status status = db_->ReadVersion(&data_version, &seq);
  if (!status.ok()) return status;
  // The identifier table takes its size at once, rather than doubling its way up to it.
  int64_t count = 0;
  if (db_->CountRecords(&count).ok() && count > 0) {
    by_uid_.Reserve(people_.size() + groups_.size() + static_cast<size_t>(count));
  }
  // The objects a search handed out take their places as that search found them, by the
  // row ids it read (the rows come in their order): one that another process removed and
  // added again since is where a book read whole then has it.
  auto place_early = [&](ABRecordObject* early) {
    // As the search read it: what was saved since is read in by the next Refresh or save
    // (Load), as for a book read whole before.
    const bool had_image = early->image_state() == ImageState::kInFile;
    early->ForgetImageInFile();
    early->book_ = nullptr;
    Insert(early, true);
    early->SetImageAsRead(had_image);
    CFRelease(early);  // the book holds it
  };
  size_t next_early = 0;
  status = db_->LoadRecords([&](const LoadedRecord& row) {
    // Those found before this row, whose rows went (or moved) since.
    for (; next_early < early_ids_.size() && early_ids_[next_early] < row.id; ++next_early) {
      ABRecordObject* early = early_[next_early];
      if (early_index_.FindSame(early) != early) continue;  // taken up already
      early_index_.Erase(early);
      place_early(early);
    }
    if (ABRecordObject* early = early_.empty() ? nullptr : TakeEarlyRecord(row.uid)) {
      place_early(early);
      return;
    }
    auto* record = new ABRecordObject(store::KindOfRow(row), row.uid, row.created);
    if (by_uid_.FindSame(record) == nullptr) {
      record->modified_ = row.modified;
      record->props_.Borrow(loaded_props_.Copy(row.props));
      Insert(record, true);
    }
    CFRelease(record);
  });
  if (status.ok()) status = LoadMemberships();
  if (status.ok()) status = LoadImages();
  if (status.ok()) status = LoadMe();
  if (!status.ok()) return status;
  data_version_ = data_version;
  last_seq_ = seq;
  return Status::Ok();
}

Status ABAddressBookObject::LoadMemberships() {
  return db_->LoadMemberships([&](std::string_view group_uid, std::string_view member_uid) {
    ABRecordObject* group = Find(group_uid);
    ABRecordObject* member = Find(member_uid);
    if (group != nullptr && member != nullptr) store::LinkAsRead(group, member);
  });
}

Status ABAddressBookObject::LoadImages() {
  return db_->LoadImageOwners([&](std::string_view uid) {
    ABRecordObject* record = Find(uid);
    if (record != nullptr && record->is_person()) record->SetImageAsRead(true);
  });
}

Status ABAddressBookObject::LoadMe() {
  if (pending_.me_changed()) return Status::Ok();
  std::string me;
  Status status = db_->LoadMe(&me);
  if (status.ok()) {
    ABRecordObject* person = Find(me);
    me_ = person != nullptr && person->is_person() ? person : nullptr;
  }
  return status;
}

// Reads in, inside a transaction, what other processes saved since this book last read the
// file: the records deleted, the rows written after the last save read (new records, changed
// properties, images), the members of the groups among them, and the own person. Changes of
// this process that are not saved yet stay on top. The cost follows what changed.
Status ABAddressBookObject::ReadIn() {
  int64_t data_version = 0, seq = 0;
  Status status = db_->ReadVersion(&data_version, &seq);
  if (!status.ok()) return status;
  if (seq != last_seq_) {
    const int64_t after = last_seq_;
    std::vector<ABRecordObject*> groups;  // the groups whose rows changed
    status = ReadInDeletions(after);
    if (status.ok()) status = ReadInRows(after, &groups);
    if (status.ok() && !groups.empty()) status = ReadInMembers(&groups);
    if (status.ok()) status = LoadMe();
    if (!status.ok()) return status;
    last_seq_ = seq;
    Touch();
  }
  data_version_ = data_version;
  return Status::Ok();
}

Status ABAddressBookObject::ReadInDeletions(int64_t after) {
  return db_->LoadTombstones(after, [&](std::string_view uid) {
    ABRecordObject* record = Find(uid);
    if (record == nullptr) return;
    if (record->pending_) {
      KeepDeleted(record);
    } else {
      DropAsRead(record);
    }
  });
}

// Takes out a record that another process deleted, with nothing to save.
void ABAddressBookObject::DropAsRead(ABRecordObject* record) {
  Leave(record, true);
  record->ForgetImageInFile();
  Erase(record);
}

// Another process deleted a record that this one has changes of to save: the save brings it
// back whole, in the groups this process sees it in (the deletion took it out of all of
// them). An image it had in the file went with the deletion.
void ABAddressBookObject::KeepDeleted(ABRecordObject* record) {
  record->ForgetImageInFile();
  const GroupLinks* links = record->links_if_any();
  if (links == nullptr) return;
  for (ABRecordObject* parent : links->parents) NoteMembership(true, parent, record);
  for (auto* list : {&links->members, &links->subgroups}) {
    for (ABRecordObject* member : *list) NoteMembership(true, record, member);
  }
}

Status ABAddressBookObject::ReadInRows(int64_t after, std::vector<ABRecordObject*>* groups) {
  return db_->LoadChangedRecords(
      after, [&](const LoadedRecord& row, bool has_image) { ReadInRow(row, has_image, groups); });
}

void ABAddressBookObject::ReadInRow(const LoadedRecord& row, bool has_image,
                                    std::vector<ABRecordObject*>* groups) {
  ABRecordObject* record = Find(row.uid);
  if (record == nullptr) {
    if (pending_.Deletes(row.uid)) return;  // removed here: this save deletes it
    record = new ABRecordObject(store::KindOfRow(row), row.uid, row.created);
    record->modified_ = row.modified;
    record->props_.Assign(row.props);
    Insert(record, true);
    CFRelease(record);  // the book holds it
  } else if (record->needs_insert_) {
    return;  // removed and added again here: this save writes it whole
  } else {
    // The properties of the file, with those this process changed on top.
    if (record->has_dirty_keys()) {
      ReplaceValues(record, store::MergeFields(row.props, record->props_, record->dirty_keys()));
    } else {
      ReplaceValues(record, row.props);
    }
    record->modified_ = record->pending_ ? std::max(record->modified_, row.modified) : row.modified;
    record->in_file_ = true;
  }
  record->SetImageAsRead(has_image);
  if (record->is_group()) groups->push_back(record);
}

// The members of `groups` (whose rows changed) as the file has them, with this process's
// changes on top. All are emptied first, and this process's subgroup additions taken out
// until they are made again, so that the check against cycles sees the file's groups: a
// subgroup that the file has wins over an addition here that would close a cycle with it.
Status ABAddressBookObject::ReadInMembers(std::vector<ABRecordObject*>* groups) {
  auto subgroup_added = [&](const MembershipChange& change, ABRecordObject** group,
                            ABRecordObject** member) {
    *group = Find(change.group_uid);
    *member = Find(change.member_uid);
    return *group != nullptr && *member != nullptr && (*member)->is_group() && change.add;
  };
  ABRecordObject *group = nullptr, *member = nullptr;
  for (const MembershipChange& change : pending_.memberships()) {
    if (subgroup_added(change, &group, &member)) store::Unlink(group, member, false);
  }
  for (ABRecordObject* changed : *groups) store::UnlinkAllAsRead(changed);
  for (ABRecordObject* changed : *groups) {
    Status status = db_->LoadMembersOf(changed->uid(), [&](std::string_view uid) {
      if (ABRecordObject* found = Find(uid)) store::LinkAsRead(changed, found);
    });
    if (!status.ok()) return status;
  }
  // Made again in order: each pair ends as this process's last change of it left it.
  std::sort(groups->begin(), groups->end());
  for (const MembershipChange& change : pending_.memberships()) {
    subgroup_added(change, &group, &member);
    if (group == nullptr || member == nullptr) continue;
    if (!member->is_group() && !std::binary_search(groups->begin(), groups->end(), group)) {
      continue;
    }
    if (change.add) {
      store::LinkAsRead(group, member);
    } else {
      store::Unlink(group, member, false);
    }
  }
  return Status::Ok();
}

// The file at the path may be another than the one open (deleted, or renamed away and
// another book made in its place): the book follows the path, so that it never reads or
// saves a file that nobody else will. False when the path holds no book it can open, or the
// new one could not be read.
bool ABAddressBookObject::FollowPath() {
  if (!read_only_ && db_ != nullptr && db_->FileMoved()) {
    FileState state = FileState::kMissing;
    std::unique_ptr<Database> db = Database::Open(path_, store::CurrentEnv(), &state);
    if (db == nullptr) return false;  // not a book (or none can be made): the old one stays
    db_ = std::move(db);
    file_state_ = state;
    data_version_ = -1;
    read_whole_ = true;
    CatchUpKeys();
  }
  if (!read_whole_) return true;
  if (!db_->BeginRead().ok()) return false;
  Status status = ReadInReplacedFile();
  db_->EndRead();
  if (!status.ok()) return false;
  read_whole_ = false;
  return true;
}

// Reads in a file that is not the one the book read before, as saved by other processes:
// its records with this process's changes on top; the records it does not hold go, unless
// this process changed them (as after another process's deletion, they come back whole).
Status ABAddressBookObject::ReadInReplacedFile() {
  int64_t data_version = 0, seq = 0;
  Status status = db_->ReadVersion(&data_version, &seq);
  if (!status.ok()) return status;
  for (auto* list : {&people_, &groups_}) {
    for (ABRecordObject* record : *list) record->in_file_ = false;
  }
  std::vector<ABRecordObject*> groups;
  status = ReadInRows(0, &groups);  // every record of the file; each sets in_file_
  if (!status.ok()) return status;
  std::vector<ABRecordObject*> gone;
  for (auto* list : {&people_, &groups_}) {
    for (ABRecordObject* record : *list) {
      if (!record->in_file_ && !record->needs_insert_) gone.push_back(record);
    }
  }
  for (ABRecordObject* record : gone) {
    if (record->pending_) {
      KeepDeleted(record);
    } else {
      DropAsRead(record);
    }
  }
  if (!groups.empty()) status = ReadInMembers(&groups);
  if (status.ok()) status = LoadMe();
  if (!status.ok()) return status;
  data_version_ = data_version;
  last_seq_ = seq;
  Touch();
  return Status::Ok();
}

void ABAddressBookObject::Refresh() {
  EnsureLoaded();
  // Under a save in parts the book holds the write lock: nobody else has saved since.
  if (in_parts_) return;
  if (db_ == nullptr) {
    // A file that was locked (or not there) when the book opened is read once it can be.
    if (read_only_ || file_state_ != FileState::kMissing ||
        !store::CurrentEnv()->FileExists(path_, nullptr)) {
      return;
    }
    db_ = Database::Open(path_, store::CurrentEnv(), &file_state_);
    if (db_ == nullptr) return;
    CatchUpKeys();
  }
  if (!db_->MayHaveChanged()) return;
  if (!FollowPath()) return;
  int64_t data_version = 0;
  if (!db_->ReadVersion(&data_version, nullptr).ok()) return;
  if (data_version != data_version_) {  // another connection committed
    if (!db_->BeginRead().ok()) return;
    // When it fails, the versions stay the ones before, so that the next call reads again.
    Status status = ReadIn();
    db_->EndRead();
    if (!status.ok()) return;
  }
  db_->ChangesSeen();
}

// --- saving ----------------------------------------------------------------------------------

// Makes sure a book whose file could not be made at first has one now.
bool ABAddressBookObject::EnsureFile() {
  if (read_only_) return false;
  store::Env* env = store::CurrentEnv();
  if (db_ == nullptr && file_state_ == FileState::kMissing) {
    db_ = Database::Open(path_, env, &file_state_);
    CatchUpKeys();
  } else if (file_state_ == FileState::kReadOnly && env->IsWritable(path_)) {
    // A writable file of ours that opened read-only (a read that failed while its journal was
    // set up): it may open for writing now. The new connection's versions are read afresh.
    FileState state = FileState::kMissing;
    std::unique_ptr<Database> db = Database::Open(path_, env, &state);
    if (db != nullptr && store::Writable(state)) {
      db_ = std::move(db);
      file_state_ = state;
      data_version_ = -1;
      CatchUpKeys();
    }
  }
  return db_ != nullptr && store::Writable(file_state_);
}

// Inside the save's transaction, once its writes are in: the groups that it gave subgroups
// take their members again from the file, which left out an addition that would have made a
// group hold itself through other processes' additions. (Every other change the file took:
// the save read in, under its lock, the deletions that would have refused one.)
Status ABAddressBookObject::ReadMembersBack() {
  std::vector<ABRecordObject*> groups;
  for (const MembershipChange& change : pending_.memberships()) {
    ABRecordObject* group = Find(change.group_uid);
    ABRecordObject* member = Find(change.member_uid);
    if (change.add && group != nullptr && member != nullptr && member->is_group() &&
        std::find(groups.begin(), groups.end(), group) == groups.end()) {
      groups.push_back(group);
    }
  }
  for (ABRecordObject* group : groups) store::UnlinkAllAsRead(group);
  for (ABRecordObject* group : groups) {
    Status status = db_->LoadMembersOf(group->uid(), [&](std::string_view uid) {
      if (ABRecordObject* member = Find(uid)) store::LinkAsRead(group, member);
    });
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

// Takes the write lock of the file that the path names. Under it (waited for up to the busy
// timeout) the file holds what the save merges with: what other processes saved is read in
// first, then only this process's changes are written.
Status ABAddressBookObject::BeginSave() {
  // The file may move while the lock is waited for: then the path's new file is taken.
  for (int tries = 0; tries < 3; ++tries) {
    // The path is looked at once under the lock; before it only when the file was found
    // moved then, or a new file is still to be read.
    if ((tries > 0 || read_whole_) && !FollowPath()) {
      return Status::NotFound("the file was moved and its path holds no book");
    }
    if (!EnsureFile()) return store::WhyNotWritable(file_state_);
    Status status = db_->BeginWrite();
    if (!status.ok()) return status;
    if (!db_->FileMoved()) return Status::Ok();
    db_->Rollback();
  }
  return Status::Error("the file kept moving while the save waited for its lock");
}

bool ABAddressBookObject::BeginSaveInParts() {
  EnsureLoaded();
  last_save_status_ = Status::Ok();
  if (in_parts_) return true;
  Status status = BeginSave();
  if (!status.ok()) return SaveFailed(status);
  status = ReadIn();
  if (!status.ok()) {
    db_->Rollback();
    return SaveFailed(status);
  }
  in_parts_ = true;
  parts_status_ = Status::Ok();
  parts_seq_ = 0;
  return true;
}

bool ABAddressBookObject::SavePart() {
  if (!in_parts_ || !parts_status_.ok()) return false;
  std::vector<ABRecordObject*> taken;
  pending_.TakeNewRecords(this, &taken);
  if (taken.empty()) return true;
  store::SaveBatch batch = store::PendingChanges::BatchOf(taken);
  parts_status_ = db_->WriteBatch(&batch);
  if (parts_status_.ok()) parts_seq_ = batch.seq;
  // In the save's transaction: a removal before it ends deletes the row.
  for (ABRecordObject* record : taken) record->in_file_ = true;
  parted_.insert(parted_.end(), taken.begin(), taken.end());
  return parts_status_.ok();
}

bool ABAddressBookObject::EndSaveInParts() {
  in_parts_ = false;
  Status status = parts_status_;
  store::SaveBatch batch;
  if (status.ok() && pending_.Any()) {
    batch = pending_.Batch(this, me_);
    status = db_->WriteBatch(&batch);
  }
  if (status.ok() && !pending_.memberships().empty()) status = ReadMembersBack();
  if (status.ok()) status = db_->Commit();
  std::vector<ABRecordObject*> parted;
  parted.swap(parted_);
  if (!status.ok()) {
    db_->Rollback();
    // Nothing of the parts is in the file: their records are to be written again.
    for (ABRecordObject* record : parted) {
      if (record->book_ == this) {
        record->in_file_ = false;
        pending_.AddRecord(record);
      }
      CFRelease(record);
    }
    return SaveFailed(status);
  }
  // The book had read everything before its own save.
  if (batch.seq != 0 || parts_seq_ != 0) last_seq_ = batch.seq != 0 ? batch.seq : parts_seq_;
  for (ABRecordObject* record : parted) {
    if (record->book_ == this) store::PendingChanges::MarkSaved(record);
    CFRelease(record);
  }
  pending_.Saved(this);
  Touch();
  return true;
}

bool ABAddressBookObject::Save() {
  EnsureLoaded();
  last_save_status_ = Status::Ok();
  if (in_parts_) return EndSaveInParts();
  if (!pending_.Any()) {
    Refresh();
    return true;
  }
  Status status = BeginSave();
  if (!status.ok()) return SaveFailed(status);
  status = ReadIn();
  store::SaveBatch batch;
  if (status.ok()) {
    batch = pending_.Batch(this, me_);
    status = db_->WriteBatch(&batch);
  }
  if (status.ok() && !pending_.memberships().empty()) status = ReadMembersBack();
  if (status.ok()) status = db_->Commit();
  if (!status.ok()) {
    db_->Rollback();
    return SaveFailed(status);
  }
  // The book had read everything before its own save.
  last_seq_ = batch.seq;
  pending_.Saved(this);
  Touch();
  return true;
}

// A save that failed: false, and its cause kept for tools and, for a person to read, written
// out (diagnostics.h).
bool ABAddressBookObject::SaveFailed(Status cause) {
  store::ReportFailure(store::CurrentEnv(), "couldn't save " + path_, cause);
  last_save_status_ = std::move(cause);
  return false;
}

using store::BookOf;
using store::RecordOf;

extern "C" {

ABAddressBookRef ABGetSharedAddressBook(void) {
  if (store::g_shared == nullptr) {
    store::g_shared = ABAddressBookObject::Open(store::SharedBookPath());
  }
  return store::g_shared;
}

Boolean ABSave(ABAddressBookRef ref) {
  ABAddressBookObject* book = BookOf(ref);
  return book != nullptr && book->Save();
}

Boolean ABHasUnsavedChanges(ABAddressBookRef ref) {
  ABAddressBookObject* book = BookOf(ref);
  return book != nullptr && book->HasPending();
}

ABPersonRef ABGetMe(ABAddressBookRef ref) {
  ABAddressBookObject* book = BookOf(ref);
  if (book == nullptr) return nullptr;
  book->Refresh();
  return book->me();
}

void ABSetMe(ABAddressBookRef ref, ABPersonRef person_ref) {
  ABAddressBookObject* book = BookOf(ref);
  if (book == nullptr) return;
  if (person_ref == nullptr) {
    book->SetMe(nullptr);
    return;
  }
  ABRecordObject* person = RecordOf(person_ref);
  if (person == nullptr || !person->is_person() || person->book() != book) return;
  book->SetMe(person);
}

ABRecordRef ABCopyRecordForUniqueId(ABAddressBookRef ref, CFStringRef unique_id) {
  ABAddressBookObject* book = BookOf(ref);
  if (book == nullptr || store::As<CFStringObject>(unique_id) == nullptr) return nullptr;
  book->Refresh();
  ABRecordObject* record = book->Find(store::Utf8Of(unique_id));
  return record ? CFRetain(record) : nullptr;
}

Boolean ABAddRecord(ABAddressBookRef ref, ABRecordRef record_ref) {
  ABAddressBookObject* book = BookOf(ref);
  ABRecordObject* record = RecordOf(record_ref);
  if (book == nullptr || record == nullptr || record->book() != nullptr) return false;
  // An identifier is one record's in a book: a record whose identifier is taken (a copy
  // read from another book on the same file, say) cannot join.
  return book->AddUnlessTaken(record);
}

Boolean ABRemoveRecord(ABAddressBookRef ref, ABRecordRef record_ref) {
  ABAddressBookObject* book = BookOf(ref);
  ABRecordObject* record = RecordOf(record_ref);
  if (book == nullptr || record == nullptr || record->book() != book) return false;
  book->Remove(record);
  return true;
}

CFArrayRef ABCopyArrayOfAllPeople(ABAddressBookRef ref) {
  ABAddressBookObject* book = BookOf(ref);
  if (book == nullptr) return nullptr;
  book->Refresh();
  return store::CopyArrayOfRecords(book->people().data(), book->people().size());
}

CFArrayRef ABCopyArrayOfAllGroups(ABAddressBookRef ref) {
  ABAddressBookObject* book = BookOf(ref);
  if (book == nullptr) return nullptr;
  book->Refresh();
  return store::CopyArrayOfRecords(book->groups().data(), book->groups().size());
}

}  // extern "C"
