// Internal to the store: the address book file, an SQLite database.
//
// Schema (version 1, PRAGMA user_version; PRAGMA application_id marks the file as ours):
//   records(id INTEGER PRIMARY KEY, uid TEXT UNIQUE, kind, created REAL, modified REAL,
//           props BLOB, seq)       one row a record; props: the encoded fields (codec.h)
//   memberships(id INTEGER PRIMARY KEY, group_uid, member_uid, UNIQUE(group_uid, member_uid))
//                                  one row a member or subgroup of a group, in order of adding
//   images(uid TEXT PRIMARY KEY, data BLOB)
//   tombstones(uid TEXT PRIMARY KEY, seq)  records deleted, for readers of later changes
//   meta(key TEXT PRIMARY KEY, value)      'me': the own person's uid; 'seq': save counter;
//                                  'keys_seq': the save counter the search keys were brought
//                                  up to (none: they were never built)
//   folded_keys(record_id, property BLOB, kind, folded TEXT, PRIMARY KEY(record_id,
//               property)) WITHOUT ROWID
//                                  one row a string value of a record's property (record_id:
//                                  records.id), folded as searches compare it, indexed on
//                                  (kind, property, folded): equality and prefixes by a range
//                                  of it, substrings by a scan of the property's part of it.
//                                  folded NULL: the record's value of that string property is
//                                  no string (the keys cannot answer for the property)
// The search tables are added by a writable opening when missing (IF NOT EXISTS, same schema
// version): a build that knows nothing of them reads and writes the file as before, and its
// saves leave the keys behind the counter; the book brings them up again from the rows
// stamped after 'keys_seq' and drops the keys of records no longer there.
// The journal is a WAL with synchronous=FULL. Every statement binds its values. A new file
// is made with 16 KiB pages; a file keeps the page size it was made with (older books: 4 KiB).
//
// The file alone holds every save once no program has it open: a writable connection copies
// the WAL into the file and empties it (a truncating checkpoint, which gives way to other
// programs that read or save) when it closes and when the process ends normally (exit, or
// the library unloaded), and a save after which the WAL holds more than a bound copies it
// in passively. A process that dies may leave saves in the WAL alone; SQLite reads them
// from there.
//
// Several processes share the file. Each save takes the next value of the save counter (above
// every stamp in the file; a counter at the largest value refuses saves, never wraps) and
// stamps it on every row of records it writes (a group's row too when its members change)
// and on the tombstone of every record it deletes, so that a book that has read the file up
// to save N reads in what came later from the rows and tombstones stamped after N alone.
#ifndef STORE_FILE_PERSISTENCE_H_
#define STORE_FILE_PERSISTENCE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/base/env.h"
#include "store/base/sqlite_statement.h"
#include "store/base/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

enum class FileState {
  kMissing,   // no file could be opened or made: the book lives in memory
  kOurs,      // an address book of this schema, writable
  kReadOnly,  // an address book of this schema that the process may not write
  kForeign,   // not an address book: never written, read as empty
  kNewer,     // an address book of a newer schema: never written, read as far as possible
};

inline bool Writable(FileState state) { return state == FileState::kOurs; }
// Why a file in `state` is not written (a message for a person); Ok for a writable one.
Status WhyNotWritable(FileState state);

// The kinds a row of `records` holds (its `kind` column).
enum FileKind : int { kFileKindPerson = 1, kFileKindGroup = 2 };

struct LoadedRecord {
  std::string_view uid;
  int kind;
  double created;
  double modified;
  std::string_view props;
  int64_t id = 0;  // the file's row id, where the reading gives it (0: not given)
};

// A string value of a record's property, case folded as searches compare it; none: the
// value is no string.
struct SearchKey {
  std::string property;  // the property's encoded key
  std::optional<std::string> folded;
};

// The records whose value of `property` (of records of `kind`), folded, equals, begins with
// or contains `folded`.
struct KeyQuery {
  enum Match { kEqual, kPrefix, kContains };
  int kind = kFileKindPerson;
  std::string property;
  Match match = kEqual;
  std::string folded;
};

// The search keys of one record, from its row.
using KeysOfRecord = std::function<void(const LoadedRecord&, std::vector<SearchKey>*)>;

struct MembershipChange {
  bool add;
  std::string group_uid;
  std::string member_uid;
};

// What one save writes, in one transaction.
struct SaveBatch {
  struct RecordWrite {
    std::string uid;
    int kind;
    double created;
    double modified;
    std::string_view props;
    bool insert;  // the whole row; else the row's properties and dates are updated
  };
  struct ImageWrite {
    std::string uid;
    // Bound without a copy: alive and unchanged until the batch is written.
    std::string_view bytes;
    bool remove;  // no image
  };
  std::vector<std::string> deletes;
  std::vector<RecordWrite> records;
  // Written in order; an addition the file does not allow (a record of it deleted, a group
  // that would hold itself through another process's additions) is left out.
  const std::vector<MembershipChange>* memberships = nullptr;
  std::vector<ImageWrite> images;
  bool set_me = false;
  std::string me;   // empty: none
  int64_t seq = 0;  // out: the save counter this save wrote
};

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens the file at `path`, creating it (0600, in folders made 0700) when missing. Null
  // when there is no file and none can be made. `state` receives what the file is. Why it
  // opened as anything but kOurs goes to ReportFailure (diagnostics.h).
  static std::unique_ptr<Database> Open(const std::string& path, Env* env, FileState* state);
  // Opens the address book file at `path` for reading only, as OpenBookForReading
  // (check.h) does: never created, never written, nothing left beside it. Null with `*why`
  // set when the file is missing or cannot be read as an address book.
  // `salvage`: as OpenBookForReading's.
  static std::unique_ptr<Database> OpenForReading(const std::string& path, Env* env, Status* why,
                                                  bool salvage = false);

  // The records in the order they were added, whatever their stamps; with `after_seq` (0 or
  // more), only those written by saves after that one.
  Status LoadRecords(const std::function<void(const LoadedRecord&)>& visit, int64_t after_seq = -1);
  // How many records the file holds; with `first_uid` and `last_uid`, the identifiers of the
  // first and last records by id too (empty when none).
  Status CountRecords(int64_t* count, std::string* first_uid = nullptr,
                      std::string* last_uid = nullptr);
  // The records deleted by saves after `after_seq`.
  Status LoadTombstones(int64_t after_seq, const std::function<void(std::string_view uid)>& visit);
  // SQLite's data_version (which changes when another connection commits) and the save
  // counter (unless `seq` is null).
  Status ReadVersion(int64_t* data_version, int64_t* seq);
  // A cheap look (no system call) at whether any connection may have committed since the
  // last ChangesSeen(): false only when the WAL index header that SQLite rewrites on every
  // commit is word for word what it was then. True when it cannot tell (a file that is not
  // ours or not in WAL mode, an index that cannot be mapped), and once a second whatever
  // the header says, so that the full check runs now and then in any case.
  bool MayHaveChanged();
  // What the last MayHaveChanged() looked at has been read in.
  void ChangesSeen();
  // True when the path this file was opened by no longer names it: the file was deleted,
  // or renamed away (and maybe another put in its place). SQLite compares the inode of the
  // file it holds open with that of the path (SQLITE_FCNTL_HAS_MOVED). False when it
  // cannot tell.
  bool FileMoved();
  // The records written by saves after `after_seq`, in the order of those saves (after 0 or
  // less: every record, whatever its stamp, in the order of adding), with whether each has
  // an image.
  Status LoadChangedRecords(int64_t after_seq,
                            const std::function<void(const LoadedRecord&, bool has_image)>& visit);
  // The members and subgroups of one group, in the order of adding.
  Status LoadMembersOf(const std::string& group_uid,
                       const std::function<void(std::string_view member)>& visit);
  Status LoadMemberships(
      const std::function<void(std::string_view group, std::string_view member)>& visit);
  Status LoadImageOwners(const std::function<void(std::string_view uid)>& visit);
  Status LoadMe(std::string* uid);
  // Reads the image of `uid` into the room that `buffer` gives for its size (which stays the
  // caller's), or sets `found` false when it has none. On an error the buffer may have been
  // asked for and partly filled.
  Status ReadImage(const std::string& uid, bool* found,
                   const std::function<char*(size_t size)>& buffer);

  // How the records' search keys are made (search.h): without it saves leave the keys
  // behind, and nothing catches them up.
  void SetKeysOf(KeysOfRecord keys_of) { keys_of_ = std::move(keys_of); }
  // Whether the file has its search tables, and the save counter its keys were brought up
  // to (-1: never) beside the file's counter.
  Status ReadKeysState(bool* has_tables, int64_t* keys_seq, int64_t* seq);
  // Brings the search keys up to the file's counter in one write transaction: the keys of
  // the rows stamped after the keys' counter (every row when it is -1) are written again,
  // those of records no longer in the file go, and the keys' counter moves to the file's.
  // Adds the search tables first when missing. Nothing when they are up to date already;
  // an error (nothing changed) when the file cannot be written now.
  Status CatchUpKeys();
  // The records whose keys match `query`, in the order of adding, with whether each has an
  // image; false
  // in `*answered` when the file cannot answer from its keys (none, behind its counter, or
  // a record whose value of the property is no string).
  Status FindByKeys(const KeyQuery& query, bool* answered,
                    const std::function<void(const LoadedRecord&, bool has_image)>& visit);

  // A read transaction, so that what is read in it is one state of the file.
  Status BeginRead() { return Exec("BEGIN"); }
  void EndRead() { Exec("COMMIT"); }

  // A write transaction: it waits for another connection's write lock up to the busy
  // timeout, then fails. Inside it the file is as it will be when the save's writes go in.
  Status BeginWrite() { return Exec("BEGIN IMMEDIATE"); }
  // Commits; then copies the WAL into the file when it has grown past the bound.
  Status Commit();
  void Rollback();
  // Writes the batch inside the write transaction begun.
  // Several batches in one transaction are one save: they take the same stamp.
  Status WriteBatch(SaveBatch* batch);

 private:
  using Statement = SqliteStatement;
  struct CachedStatement {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
  };

  Database(sqlite3* db, Env* env) : db_(db), env_(env) {}
  // The steps of Open; `why` receives the cause of a failure or of a state not kOurs, when
  // there is more to say than the state. Probe looks at an existing file read-only: it
  // returns the connection for a file of ours that is not to be written, else null with
  // `state` kMissing (go on: open it for writing; `fresh` when it holds nothing) or not.
  static std::unique_ptr<Database> OpenFile(const std::string& path, Env* env, FileState* state,
                                            Status* why);
  static std::unique_ptr<Database> Probe(const std::string& path, Env* env, FileState* state,
                                         bool* fresh, Status* why);
  static std::unique_ptr<Database> OpenWritable(const std::string& path, Env* env, bool fresh,
                                                FileState* state, Status* why);
  // Runs `sql` to its end: one statement (compiled once, as Prepare does), or several
  // separated by semicolons.
  Status Exec(const char* sql);
  Status Prepare(const char* sql, Statement* statement);
  Status Error(const char* what);
  // Steps `statement` to its end and resets it for the next bindings.
  Status Step(Statement& statement, const char* what);

  // The counter in meta (0 when none) and the highest stamp of records and tombstones (0
  // when none is higher).
  Status ReadSaveCounter(int64_t* counter, int64_t* highest_stamp);
  // The stamp of the save being written: above the counter and every stamp; an error when
  // the counter cannot grow.
  Status NextSaveCounter(int64_t* seq);
  static Status CounterSpent();
  // On opening for writing: a counter below a row's stamp, or negative, is raised to the
  // highest stamp (or 0) in one transaction. Returns a note of what it found (a counter
  // mended, or at its largest value), Ok when there is nothing to say.
  Status RepairSaveCounter();

  // The blocks of WriteBatch after NextSaveCounter, in the order it writes them.
  Status WriteDeletions(const std::vector<std::string>& deletes, int64_t seq);
  Status WriteRecords(const std::vector<SaveBatch::RecordWrite>& records, int64_t seq);
  Status WriteMemberships(const std::vector<MembershipChange>& changes, int64_t seq);
  Status WriteImages(const std::vector<SaveBatch::ImageWrite>& images);
  // The keys of the record `write` wrote, or of the row `record_id` (`replace`: in place of
  // those it had), made by keys_of_.
  Status WriteKeys(const SaveBatch::RecordWrite& write);
  Status WriteKeysOf(int64_t record_id, const LoadedRecord& row, bool replace);
  Status MakeSearchTables();
  Status WriteKeysCounter(int64_t seq);
  Status WriteMe(const std::string& me);  // empty: none
  Status WriteSaveCounter(int64_t seq);

  void MapWalIndex();

  // A save of many new records gets a page cache that holds the identifier index whole
  // while it is written (its keys are random: with the default cache every insert reads
  // back a page written out before); the default comes back after the commit.
  // A save adding many records drops the search keys' index and makes it again, sorted, when
  // it commits (Commit).
  void DeferKeyIndex(size_t new_records);
  Status RestoreKeyIndex();
  void GrowCacheForSave(size_t new_records);
  void RestoreCache();

  // For a writable connection: checkpoints after commits and at the end of the process.
  void StartCheckpoints();
  static void CheckpointAtExit();
  void CheckpointAndTruncate();

  sqlite3* db_;
  Env* env_;
  // Looked up by the SQL's text as given, with no copy of it made for the look-up.
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view sql) const { return std::hash<std::string_view>()(sql); }
  };
  std::unordered_map<std::string, CachedStatement, SqlHash, std::equal_to<>>
      statements_;               // by their SQL
  int owner_ = 0;                // the process that opened it for writing; 0: not writable
  int busy_timeout_ms_ = 0;      // kept: at the end of the process the Env may be gone
  int wal_pages_ = 0;            // in the WAL after the last commit
  int checkpoint_pages_ = 1000;  // a WAL of so many pages is copied in after a commit
  int saved_cache_size_ = 0;     // PRAGMA cache_size before GrowCacheForSave; 0: not grown
  int64_t grown_cache_kib_ = 0;  // the size it grew to
  // The save counter of the last save this connection committed (0: none, or not known) and
  // SQLite's data_version in its transaction, which stays the same until another connection
  // commits; and the same of the save being written.
  int64_t committed_seq_ = 0;
  bool committed_keys_ = false;  // that save moved the keys' counter with it
  int64_t committed_version_ = -1;
  int64_t writing_seq_ = 0;
  int64_t writing_version_ = -1;
  // The save being written leaves the keys up to date: they were up to its previous
  // counter, and it writes the keys of every record it writes.
  bool writing_keys_ = false;
  bool has_search_tables_ = false;   // known on a writable opening
  bool key_index_deferred_ = false;  // dropped in the open transaction (DeferKeyIndex)
  KeysOfRecord keys_of_;
  std::vector<SearchKey> keys_;  // the keys of the record being written

  // The WAL index header (SQLite's wal-index format: 48 bytes, the first copy of the header
  // at the start of the shared-memory file), mapped through the VFS of the connection.
  using WalHeader = std::array<uint32_t, 12>;
  bool wal_peek_ = false;    // a writable file of ours: its WAL index may be looked at
  bool wal_mapped_ = false;  // the mapping was made, or cannot be
  int wal_map_tries_ = 0;
  const volatile uint32_t* wal_index_ = nullptr;
  WalHeader wal_looked_{};
  WalHeader wal_seen_{};
  bool wal_looked_valid_ = false;
  bool wal_seen_valid_ = false;
  double wal_seen_at_ = 0;  // Env::MonotonicSeconds when the changes were seen
};

}  // namespace store

#endif  // STORE_FILE_PERSISTENCE_H_
