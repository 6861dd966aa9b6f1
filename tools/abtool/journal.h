// The journal beside the book: what each import, sync round and undo changed or deleted
// there, as it was before, so that `abtool undo` can put it back. An SQLite file of its own
// (`<book path>.journal`, mode 0600, with a schema version), never in the book's schema.
//
// An entry is written, in one transaction, before the book's save that makes its changes,
// and confirmed after it; an entry whose save failed is dropped, and one whose save never
// happened (a crash between the two) is harmless: undoing it restores what is there.
// Entries older than kKeepSeconds go when a new one is written, and so do the oldest while
// the records of all exceed kMaxBytes (the newest entry is always kept).
#ifndef TOOLS_ABTOOL_JOURNAL_H_
#define TOOLS_ABTOOL_JOURNAL_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/address_book.h"

struct sqlite3;

namespace abtool {

inline constexpr int64_t kKeepSeconds = 30 * 24 * 3600;
inline constexpr int64_t kMaxBytes = 64 << 20;
inline constexpr int kJournalVersion = 1;

// What an entry did to one record.
enum class Change { kChanged, kDeleted, kMade };
const char* ChangeName(Change change);  // "changed", "deleted", "made"

// One record of an entry, as it was before the entry's change.
struct JournalRecord {
  std::string uid;  // the record's identifier
  bool group = false;
  Change change = Change::kChanged;
  std::string card;                  // CopyCardOfRecord before the change; empty for kMade
  std::vector<std::string> groups;   // the identifiers of the groups that held it
  std::vector<std::string> members;  // a group's persons and subgroups, in order
};

struct JournalEntry {
  int64_t id = 0;
  int64_t time = 0;        // seconds since 1970-01-01 UTC
  std::string what;        // "import FILE...", "sync URL", "undo ID"
  bool confirmed = false;  // its save was seen to succeed
  int64_t changed = 0, deleted = 0, made = 0;
};

class Journal {
 public:
  // The journal of the book at `book_path`.
  static std::string PathFor(const std::string& book_path);

  // Opens the journal at `path`, made (mode 0600) when missing and `create`. Null, with
  // `error` (one line naming the file), when it cannot be opened, is no journal, or is of a
  // newer version than this program knows; a journal of a newer version is never written.
  // Without `create`, a missing file is null with `error` empty.
  static std::unique_ptr<Journal> Open(const std::string& path, bool create, std::string* error);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The records of an entry being written, given one at a time so that a large entry is not
  // copied whole first: record `place` (from 0) of `count`, either one the caller keeps or
  // `scratch` filled in (which stays as it is until the record is written).
  using RecordAt = std::function<const JournalRecord*(size_t place, JournalRecord* scratch)>;
  // A new entry of `count` records at `now`, unconfirmed, then the old and oversized entries
  // dropped: one transaction. Its id in `id`. False with `error` when nothing was written.
  bool Add(const std::string& what, size_t count, const RecordAt& record_at, int64_t now,
           int64_t* id, std::string* error);
  // More records of entry `id` (a later save of the same command).
  bool Append(int64_t id, size_t count, const RecordAt& record_at, std::string* error);
  // The entry's save happened.
  bool Confirm(int64_t id, std::string* error);
  // The entry goes (its save failed).
  bool Drop(int64_t id, std::string* error);

  // Every entry, newest first.
  bool List(std::vector<JournalEntry>* entries, std::string* error);
  // Entry `id` and its records in the order written; false with `error` empty when there is
  // no such entry.
  bool Read(int64_t id, JournalEntry* entry, std::vector<JournalRecord>* records,
            std::string* error);

  const std::string& path() const { return path_; }

 private:
  Journal(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  bool Exec(const char* sql, std::string* error);
  bool InsertRecords(int64_t id, size_t count, const RecordAt& record_at, std::string* error);
  bool Prune(int64_t keep_id, int64_t now, std::string* error);
  std::string Failure(const char* doing) const;

  sqlite3* db_;
  std::string path_;
};

// Keeps what records were before one command changes them, and writes them to the journal
// of its book around each save. Told of each record before it changes; records not changed
// after all (their card and groups the same at the save) are left out.
class ChangeRecorder {
 public:
  ChangeRecorder(std::string book_path, std::string what);
  ~ChangeRecorder();
  ChangeRecorder(const ChangeRecorder&) = delete;
  ChangeRecorder& operator=(const ChangeRecorder&) = delete;

  // `record` (of the book) is about to change, or to be removed with `deleting`. Only the
  // first call for a record of this entry keeps its state; removing a record kept as changed
  // makes it deleted.
  void BeforeChange(ABRecordRef record, bool deleting);
  // `record` was made by the command (its undo removes it).
  void Made(ABRecordRef record);
  // Before the book's save: the records kept since the last save go into the journal (the
  // entry made at the first). False, with `error` (one line), when the journal cannot be
  // written: the save must not happen then.
  bool BeforeSave(std::string* error);
  // After that save, `saved` when it succeeded. A failed first save drops the entry (the
  // command is to stop there).
  void AfterSave(bool saved);
  // The next save begins a new entry (a new sync round).
  void NewEntry();

  // The entry written, or 0.
  int64_t entry_id() const { return entry_id_; }

 private:
  // A record of the entry. An import keeps one for each card it made: such a record with
  // an identifier of the usual form keeps that as its 16 bytes, with no state.
  struct Kept {
    ABRecordRef record = nullptr;  // retained until written
    uint8_t uuid[16] = {};         // of a record made, without state
    bool group = false;
    bool written = false;  // in the journal already
    // What it was before the change (identifier, change, card...); for a record made, its
    // identifier and change only, or null when its identifier is in `uuid`.
    std::unique_ptr<JournalRecord> state;
  };
  // The identifier of `kept`, as the book gives it.
  static std::string UidOf(const Kept& kept);
  void Keep(Kept kept, uint64_t hash);
  std::string book_path_;
  std::string what_;
  std::unique_ptr<Journal> journal_;
  // The place in kept_ of the record of `uid` (of hash `hash`), or kNotKept.
  static constexpr size_t kNotKept = static_cast<size_t>(-1);
  size_t Find(std::string_view uid, uint64_t hash) const;
  void Index(uint64_t hash, size_t place);

  // This entry's records; a deque, as growing never moves the records kept so far.
  std::deque<Kept> kept_;
  // kept_ by identifier, open-addressed by the identifier's hash: an import keeps a record
  // for each card, and a slot holds no copy of the identifier (kept_ has it), so that
  // finding one costs one look into memory, not three.
  struct Slot {
    uint64_t hash = 0;
    size_t place = kNotKept;
  };
  std::vector<Slot> slots_;  // a power of two of them, at most half used
  int64_t entry_id_ = 0;
  bool confirmed_ = false;
};

// The state of `record` as a journal keeps it (change kChanged).
JournalRecord RecordBefore(ABRecordRef record);

}  // namespace abtool

#endif  // TOOLS_ABTOOL_JOURNAL_H_
