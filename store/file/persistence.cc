#include "store/file/persistence.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "store/file/book_format.h"
#include "store/file/check.h"
#include "store/file/diagnostics.h"

namespace store {
namespace {

// A save after which the WAL holds this many bytes of pages (1000 pages of 4 KiB) copies it
// into the file, and a WAL that was larger is cut back to this size when it starts over.
constexpr int64_t kCheckpointWalBytes = 1000 * 4096;

// The page size of a new book's file. Larger pages than SQLite's 4 KiB make a book's rows
// and its identifier index fewer pages to write and to find, which a whole book saved at
// once gains most from; a file keeps the size it was made with, so books made with 4 KiB
// pages stay as they are.
constexpr int kNewFilePageSize = 16384;

// A save that adds this many records or more grows the page cache for its index
// (GrowCacheForSave), by this much a record of the file.
constexpr size_t kBulkSaveRecords = 5000;
constexpr int64_t kIndexBytesPerRecord = 64;
constexpr int64_t kKeyIndexBytesPerRecord = 128;

// The writable connections of this process, for the checkpoint at its end. Never freed:
// a connection may close after the checkpoint ran (a book released by a static destructor).
std::vector<Database*>* g_writable = nullptr;

// "ABk1": marks a file as an address book of this store.
constexpr int kApplicationId = kBookApplicationId;
constexpr int kSchemaVersion = kBookSchemaVersion;

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS records(id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, "
    "kind INTEGER NOT NULL, created REAL NOT NULL, modified REAL NOT NULL, props BLOB NOT NULL, "
    "seq INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS records_seq ON records(seq)",
    "CREATE TABLE IF NOT EXISTS memberships(id INTEGER PRIMARY KEY, group_uid TEXT NOT NULL, "
    "member_uid TEXT NOT NULL, UNIQUE(group_uid, member_uid))",
    "CREATE INDEX IF NOT EXISTS memberships_member ON memberships(member_uid)",
    "CREATE TABLE IF NOT EXISTS images(uid TEXT PRIMARY KEY, data BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS tombstones(uid TEXT PRIMARY KEY, seq INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS tombstones_seq ON tombstones(seq)",
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value)",
    "INSERT OR IGNORE INTO meta(key, value) VALUES('seq', 0)",
};

// The search tables (persistence.h): made in one transaction, the index of values last.
const char* const kSearchSchema[] = {
    // In the order of the records: a record's keys are together, a new record's at the end.
    "CREATE TABLE IF NOT EXISTS folded_keys(record_id INTEGER NOT NULL, property BLOB NOT NULL, "
    "kind INTEGER NOT NULL, folded TEXT, PRIMARY KEY(record_id, property)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS folded_keys_value ON folded_keys(kind, property, folded)",
};

// Whether the file has the search tables whole (the last one made is there).
constexpr const char* kHasSearchTables =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'index' AND "
    "name = 'folded_keys_value')";

// The smallest text above every text that begins with `prefix` (which holds a byte below
// 0xFF), for a range on an index.
std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<uint8_t>(prefix.back()) == 0xFF) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<uint8_t>(prefix.back()) + 1);
  return prefix;
}

std::string ParentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  int length = sqlite3_column_bytes(statement, column);
  return text ? std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length))
              : std::string_view();
}

std::string_view ColumnBlob(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_blob(statement, column);
  int length = sqlite3_column_bytes(statement, column);
  return bytes ? std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(length))
               : std::string_view();
}

// The first five columns of a records query: uid, kind, created, modified, props.
LoadedRecord RecordRow(sqlite3_stmt* statement) {
  LoadedRecord row;
  row.uid = ColumnText(statement, 0);
  row.kind = sqlite3_column_int(statement, 1);
  row.created = sqlite3_column_double(statement, 2);
  row.modified = sqlite3_column_double(statement, 3);
  row.props = ColumnBlob(statement, 4);
  return row;
}

// Bound without SQLite's copy: the bytes stay alive and unchanged until the statement is
// stepped and reset (Database::Step), and every use binds them again.
void BindTextNoCopy(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data() != nullptr ? text.data() : "",
                    static_cast<int>(text.size()), SQLITE_STATIC);
}

void BindBlobNoCopy(sqlite3_stmt* statement, int index, std::string_view bytes) {
  sqlite3_bind_blob(statement, index, bytes.data() != nullptr ? bytes.data() : "",
                    static_cast<int>(bytes.size()), SQLITE_STATIC);
}

template <typename Int>
bool QueryInt(sqlite3* db, const char* sql, Int* value) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return false;
  }
  bool ok = sqlite3_step(statement) == SQLITE_ROW;
  if (ok) *value = static_cast<Int>(sqlite3_column_int64(statement, 0));
  sqlite3_finalize(statement);
  return ok;
}

}  // namespace

Database::~Database() {
  if (g_writable != nullptr) {
    g_writable->erase(std::remove(g_writable->begin(), g_writable->end(), this), g_writable->end());
  }
  CheckpointAndTruncate();
  for (auto& [sql, cached] : statements_) sqlite3_finalize(cached.statement);
  sqlite3_close_v2(db_);
}

void Database::StartCheckpoints() {
  owner_ = getpid();
  busy_timeout_ms_ = env_->SqliteBusyTimeoutMs();
  // The hook takes the place of SQLite's own checkpoint after a commit: Commit runs it.
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int pages) {
        static_cast<Database*>(self)->wal_pages_ = pages;
        return SQLITE_OK;
      },
      this);
  int page_size = 4096;
  QueryInt(db_, "PRAGMA page_size", &page_size);
  checkpoint_pages_ = static_cast<int>(kCheckpointWalBytes / std::max(page_size, 512));
  Exec(("PRAGMA journal_size_limit=" + std::to_string(kCheckpointWalBytes)).c_str());
  if (g_writable == nullptr) {
    g_writable = new std::vector<Database*>;
    std::atexit(CheckpointAtExit);
  }
  g_writable->push_back(this);
}

void Database::CheckpointAtExit() {
  if (g_writable == nullptr) return;
  for (Database* database : *g_writable) database->CheckpointAndTruncate();
}

void Database::CheckpointAndTruncate() {
  // A connection inherited through fork() is its parent's: the child leaves it alone.
  if (owner_ == 0 || owner_ != getpid()) return;
  // Nothing waits: while another program reads the WAL or saves, the checkpoint copies what
  // it can and leaves the WAL, which that program's own end copies in.
  sqlite3_busy_timeout(db_, 0);
  sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_, busy_timeout_ms_);
}

Status Database::Commit() {
  Status status = RestoreKeyIndex();
  if (!status.ok()) {
    Rollback();
    return status;
  }
  status = Exec("COMMIT");
  RestoreCache();
  // What the next save may take as the file's counter while no other connection commits.
  committed_seq_ = status.ok() ? writing_seq_ : 0;
  committed_keys_ = status.ok() && writing_keys_;
  committed_version_ = writing_version_;
  writing_seq_ = 0;
  if (status.ok() && wal_pages_ >= checkpoint_pages_) {
    // Passive: it waits for nobody, and a failure loses nothing (the WAL stays).
    wal_pages_ = 0;
    sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return status;
}

void Database::Rollback() {
  Exec("ROLLBACK");
  // The rollback brought the index back.
  key_index_deferred_ = false;
  RestoreCache();
  committed_seq_ = 0;
  writing_seq_ = 0;
}

void Database::DeferKeyIndex(size_t new_records) {
  if (key_index_deferred_ || new_records < kBulkSaveRecords) return;
  // Worth it when the rows added are at least as many as the file holds: the index made
  // anew sorts every key once, where each insert would look for its place in a b-tree
  // that outgrows the cache, the keys coming in the order of the records, not of the index.
  int last_id = 0;
  if (!QueryInt(db_, "SELECT coalesce(max(id), 0) FROM records", &last_id) ||
      static_cast<int64_t>(new_records) < int64_t{last_id}) {
    return;
  }
  // Inside the save's transaction: no other connection ever sees the table without it, and
  // a failed save brings it back. Searches of this connection meanwhile find no index and
  // are answered in memory.
  if (sqlite3_exec(db_, "DROP INDEX IF EXISTS folded_keys_value", nullptr, nullptr, nullptr) ==
      SQLITE_OK) {
    key_index_deferred_ = true;
  }
}

Status Database::RestoreKeyIndex() {
  if (!key_index_deferred_) return Status::Ok();
  key_index_deferred_ = false;
  if (sqlite3_exec(db_, kSearchSchema[1], nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Error("making the search keys' index");
  }
  return Status::Ok();
}

void Database::GrowCacheForSave(size_t new_records) {
  if (new_records < kBulkSaveRecords) return;
  // A save in several batches grows it again as the index grows.
  int cache = saved_cache_size_, last_id = 0;
  if (cache == 0 && (!QueryInt(db_, "PRAGMA cache_size", &cache) || cache == 0)) return;
  QueryInt(db_, "SELECT coalesce(max(id), 0) FROM records", &last_id);
  // The index holds about 60 bytes a record (a 36-character identifier, the row's id,
  // SQLite's own bytes and the room its pages leave free); the default cache stays for the
  // rest of the save's pages. In KiB, as a negative cache_size counts.
  // The search keys' index of values, written in as random an order, takes about as much
  // again (a few keys a record, each its property's number and folded text).
  // (None when that index is made at the end of the save.)
  const int64_t per_record =
      kIndexBytesPerRecord + (writing_keys_ && !key_index_deferred_ ? kKeyIndexBytesPerRecord : 0);
  int64_t index_kib =
      (int64_t{std::max(last_id, 0)} + static_cast<int64_t>(new_records)) * per_record / 1024;
  int64_t default_kib = cache < 0 ? -int64_t{cache} : int64_t{cache} * 4;
  // An index that leaves the default cache room enough for the rest needs no more.
  if (index_kib * 2 <= default_kib) return;
  if (default_kib + index_kib <= grown_cache_kib_) return;
  // Not through Exec: its cache of statements would keep one for each size.
  std::string grow = "PRAGMA cache_size=-" + std::to_string(default_kib + index_kib);
  if (sqlite3_exec(db_, grow.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
    saved_cache_size_ = cache;
    grown_cache_kib_ = default_kib + index_kib;
  }
}

void Database::RestoreCache() {
  if (saved_cache_size_ == 0) return;
  // Fewer pages than the cache holds: SQLite frees the rest.
  std::string restore = "PRAGMA cache_size=" + std::to_string(saved_cache_size_);
  sqlite3_exec(db_, restore.c_str(), nullptr, nullptr, nullptr);
  saved_cache_size_ = 0;
  grown_cache_kib_ = 0;
}

Status WhyNotWritable(FileState state) {
  switch (state) {
    case FileState::kOurs:
      return Status::Ok();
    case FileState::kMissing:
      return Status::IOError("no file could be opened or made; the book lives in memory");
    case FileState::kReadOnly:
      return Status::ReadOnly("the file may not be written by this program");
    case FileState::kForeign:
      return Status::NotSupported("the file is not an address book; it is never written");
    case FileState::kNewer:
      return Status::NotSupported(
          "the file is an address book of a newer version; it is never written");
  }
  return Status::ReadOnly("the file may not be written");
}

bool Database::FileMoved() {
  int moved = 0;
  return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

std::unique_ptr<Database> Database::Open(const std::string& path, Env* env, FileState* state) {
  Status why;
  std::unique_ptr<Database> database = OpenFile(path, env, state, &why);
  if (why.ok()) why = WhyNotWritable(*state);
  ReportFailure(env, "opening " + path, why);
  return database;
}

std::unique_ptr<Database> Database::OpenForReading(const std::string& path, Env* env, Status* why,
                                                   bool salvage) {
  sqlite3* db = nullptr;
  *why = OpenBookForReading(path, env, &db, salvage);
  if (!why->ok()) return nullptr;
  return std::unique_ptr<Database>(new Database(db, env));
}

std::unique_ptr<Database> Database::OpenFile(const std::string& path, Env* env, FileState* state,
                                             Status* why) {
  *state = FileState::kMissing;
  uint64_t size = 0;
  bool fresh = false;
  if (!env->FileExists(path, &size)) {
    std::string folder = ParentDirectory(path);
    if (!env->FileExists(folder, nullptr)) {
      *why = env->CreateDirectories(folder, 0700);
      if (!why->ok()) return nullptr;
    }
    Status created = env->CreateNewFile(path, 0600);
    if (!created.ok() && !env->FileExists(path, &size)) {
      *why = created;
      return nullptr;
    }
    fresh = true;
  }
  // An empty file holds nothing to lose: it becomes a new address book.
  if (size == 0) fresh = true;
  if (!fresh) {
    std::unique_ptr<Database> probe = Probe(path, env, state, &fresh, why);
    if (probe != nullptr || !why->ok() || *state != FileState::kMissing) return probe;
  }
  return OpenWritable(path, env, fresh, state, why);
}

std::unique_ptr<Database> Database::Probe(const std::string& path, Env* env, FileState* state,
                                          bool* fresh, Status* why) {
  // Look at the file without any right to change it.
  sqlite3* probe = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &probe, SQLITE_OPEN_READONLY, env->SqliteVfsName());
  // Another process's save may hold the file a moment: wait for it as a save would.
  sqlite3_busy_timeout(probe, env->SqliteBusyTimeoutMs());
  int application_id = 0, version = 0;
  bool readable = rc == SQLITE_OK && QueryInt(probe, "PRAGMA application_id", &application_id) &&
                  QueryInt(probe, "PRAGMA user_version", &version);
  int error = sqlite3_errcode(probe) & 0xff;
  if (!readable && (error == SQLITE_BUSY || error == SQLITE_LOCKED || error == SQLITE_IOERR)) {
    // Locked still, or a read that failed: nothing is known of the file. The book starts
    // empty and opens the file again when it is next read or saved.
    *why = Status::FromSqlite(
        sqlite3_extended_errcode(probe), sqlite3_system_errno(probe),
        std::string(sqlite3_errmsg(probe)) + "; the book starts empty and reads the file later");
    sqlite3_close_v2(probe);
    return nullptr;
  }
  if (!readable && (error == SQLITE_READONLY || error == SQLITE_CANTOPEN) &&
      !env->IsWritable(path)) {
    // A book in WAL mode that this process may not write, in a folder where it may not make
    // the WAL's index either: SQLite cannot read it, but nothing says it is not a book. It
    // is read-only (never written), and starts empty.
    *why = Status::FromSqlite(sqlite3_extended_errcode(probe), sqlite3_system_errno(probe),
                              std::string(sqlite3_errmsg(probe)) +
                                  "; the file may not be written, and cannot be read here");
    sqlite3_close_v2(probe);
    *state = FileState::kReadOnly;
    return nullptr;
  }
  // An SQLite file with nothing in it holds nothing to lose either: it is what a crash
  // leaves while a new book's file is being made (its header written, its tables not yet).
  int objects = -1;
  if (readable && application_id == 0 && version == 0 &&
      QueryInt(probe, "SELECT count(*) FROM sqlite_master", &objects) && objects == 0) {
    *fresh = true;
  } else if (!readable || application_id != kApplicationId || version < kSchemaVersion) {
    if (!readable)
      *why = Status::FromSqlite(sqlite3_extended_errcode(probe), sqlite3_system_errno(probe),
                                std::string(sqlite3_errmsg(probe)) + "; it is never written");
    sqlite3_close_v2(probe);
    *state = FileState::kForeign;
    return nullptr;
  }
  if (!*fresh && (version > kSchemaVersion || !env->IsWritable(path))) {
    *state = version > kSchemaVersion ? FileState::kNewer : FileState::kReadOnly;
    return std::unique_ptr<Database>(new Database(probe, env));
  }
  sqlite3_close_v2(probe);
  return nullptr;
}

std::unique_ptr<Database> Database::OpenWritable(const std::string& path, Env* env, bool fresh,
                                                 FileState* state, Status* why) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, env->SqliteVfsName()) !=
      SQLITE_OK) {
    *why = db != nullptr ? Status::FromSqlite(sqlite3_extended_errcode(db),
                                              sqlite3_system_errno(db), sqlite3_errmsg(db))
                         : Status::IOError("out of memory");
    sqlite3_close_v2(db);
    return nullptr;
  }
  std::unique_ptr<Database> database(new Database(db, env));
  sqlite3_busy_timeout(db, env->SqliteBusyTimeoutMs());
  if (sqlite3_db_readonly(db, "main") == 1) {
    *state = fresh ? FileState::kMissing : FileState::kReadOnly;
    return fresh ? nullptr : std::move(database);
  }
  // Only a file with nothing written in it yet takes the size (the WAL's start writes its
  // first page).
  if (fresh) {
    *why = database->Exec(("PRAGMA page_size=" + std::to_string(kNewFilePageSize)).c_str());
  }
  if (why->ok()) *why = database->Exec("PRAGMA journal_mode=WAL");
  if (why->ok()) *why = database->Exec("PRAGMA synchronous=FULL");
  if (!why->ok()) {
    *state = FileState::kReadOnly;
    return database;
  }
  if (fresh) {
    *why = database->Exec("BEGIN IMMEDIATE");
    for (const char* sql : kSchema) {
      if (why->ok()) *why = database->Exec(sql);
    }
    // Without them (an SQLite without FTS5) the book is searched in memory.
    if (why->ok() && database->MakeSearchTables().ok()) {
      *why = database->WriteKeysCounter(0);
    }
    if (why->ok()) {
      *why = database->Exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
    }
    if (why->ok()) {
      *why = database->Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    }
    if (why->ok()) *why = database->Exec("COMMIT");
    if (!why->ok()) {
      database->Exec("ROLLBACK");
      return nullptr;
    }
  }
  // A counter that cannot go on is mended (or saves refused) before anything reads it.
  if (!fresh) *why = database->RepairSaveCounter();
  int has_tables = 0;
  database->has_search_tables_ = QueryInt(db, kHasSearchTables, &has_tables) && has_tables != 0;
  *state = FileState::kOurs;
  database->wal_peek_ = true;
  database->StartCheckpoints();
  return database;
}

Status Database::Exec(const char* sql) {
  if (std::strchr(sql, ';') != nullptr) {
    // More than one statement: not for the cache, which compiles only the first.
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      Status status = Status::FromSqlite(rc, sqlite3_system_errno(db_),
                                         std::string(sql) + ": " + (message ? message : "?"));
      sqlite3_free(message);
      return status;
    }
    return Status::Ok();
  }
  Statement statement;
  Status status = Prepare(sql, &statement);
  if (!status.ok()) return status;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? Status::Ok() : Error(sql);
}

// A prepared statement, taken from the connection's cache (and given back reset, its
// bindings cleared) or, while that one is in use, one of its own, finalized on every path.
Status Database::Prepare(const char* sql, Statement* statement) {
  // Saves and refreshes run the same few statements again and again: each is compiled once
  // a connection.
  auto found = statements_.find(std::string_view(sql));
  if (found == statements_.end()) found = statements_.emplace(sql, CachedStatement()).first;
  CachedStatement& cached = found->second;
  if (cached.statement == nullptr &&
      sqlite3_prepare_v2(db_, sql, -1, &cached.statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(cached.statement);
    cached.statement = nullptr;
    return Error(sql);
  }
  if (!cached.in_use) {
    cached.in_use = true;
    statement->Borrow(cached.statement, &cached.in_use);
    return Status::Ok();
  }
  sqlite3_stmt* fresh = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &fresh, nullptr) != SQLITE_OK) {
    Status status = Error(sql);
    sqlite3_finalize(fresh);
    return status;
  }
  statement->Own(fresh);
  return Status::Ok();
}

Status Database::Error(const char* what) {
  return Status::FromSqlite(sqlite3_extended_errcode(db_), sqlite3_system_errno(db_),
                            std::string(what) + ": " + sqlite3_errmsg(db_));
}

Status Database::LoadRecords(const std::function<void(const LoadedRecord&)>& visit,
                             int64_t after_seq) {
  Statement select;
  // The whole book takes every row, whatever its stamp: a row that a damaged counter
  // stamped below zero is there for a new opening too. The rows after a stamp are found
  // through the index on seq (a scan in the order of id would read every row), and come in
  // the order of id all the same.
  Status status =
      Prepare(after_seq < 0 ? "SELECT uid, kind, created, modified, props, id FROM records "
                              "ORDER BY id"
                            : "SELECT uid, kind, created, modified, props FROM records WHERE id IN "
                              "(SELECT id FROM records WHERE seq > ?1) ORDER BY id",
              &select);
  if (!status.ok()) return status;
  if (after_seq >= 0) sqlite3_bind_int64(select.get(), 1, after_seq);
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    LoadedRecord row = RecordRow(select.get());
    if (after_seq < 0) row.id = sqlite3_column_int64(select.get(), 5);
    visit(row);
  }
  return rc == SQLITE_DONE ? Status::Ok() : Error("reading records");
}

Status Database::CountRecords(int64_t* count, std::string* first_uid, std::string* last_uid) {
  *count = 0;
  Statement select;
  Status status = Prepare("SELECT count(*) FROM records", &select);
  if (!status.ok()) return status;
  if (sqlite3_step(select.get()) != SQLITE_ROW) return Error("counting records");
  *count = sqlite3_column_int64(select.get(), 0);
  if (!first_uid) return Status::Ok();
  // Two probes of the primary key (count(*) stays the bare form SQLite counts fastest).
  Statement ends;
  status = Prepare(
      "SELECT (SELECT uid FROM records ORDER BY id LIMIT 1), "
      "(SELECT uid FROM records ORDER BY id DESC LIMIT 1)",
      &ends);
  if (!status.ok()) return status;
  if (sqlite3_step(ends.get()) != SQLITE_ROW) return Error("reading the first and last records");
  *first_uid = ColumnText(ends.get(), 0);
  *last_uid = ColumnText(ends.get(), 1);
  return Status::Ok();
}

Status Database::LoadTombstones(int64_t after_seq,
                                const std::function<void(std::string_view uid)>& visit) {
  Statement select;
  Status status = Prepare("SELECT uid FROM tombstones WHERE seq > ?1", &select);
  if (!status.ok()) return status;
  sqlite3_bind_int64(select.get(), 1, after_seq);
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) visit(ColumnText(select.get(), 0));
  return rc == SQLITE_DONE ? Status::Ok() : Error("reading deletions");
}

Status Database::ReadVersion(int64_t* data_version, int64_t* seq) {
  Statement version, counter;
  Status status = Prepare("PRAGMA data_version", &version);
  if (!status.ok()) return status;
  if (sqlite3_step(version.get()) != SQLITE_ROW) return Error("reading the data version");
  *data_version = sqlite3_column_int64(version.get(), 0);
  if (seq == nullptr) return Status::Ok();
  // A file of a newer schema may keep no counter: it then reads as never saved. A counter
  // that cannot be read (an I/O error) is an error, not a file never saved.
  *seq = 0;
  status = Prepare("SELECT value FROM meta WHERE key = 'seq'", &counter);
  if (!status.ok()) return sqlite3_errcode(db_) == SQLITE_ERROR ? Status::Ok() : status;
  int rc = sqlite3_step(counter.get());
  if (rc == SQLITE_ROW) *seq = sqlite3_column_int64(counter.get(), 0);
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? Status::Ok() : Error("reading the save counter");
}

void Database::MapWalIndex() {
  // A connection that has not read yet may have no index to map: it is tried again on the
  // next calls, a few times.
  constexpr int kTries = 8;
  if (++wal_map_tries_ >= kTries) wal_mapped_ = true;
  sqlite3_stmt* mode = nullptr;
  bool wal =
      sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
      sqlite3_step(mode) == SQLITE_ROW &&
      sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal") == 0;
  sqlite3_finalize(mode);
  if (!wal) {
    wal_mapped_ = true;
    return;
  }
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    wal_mapped_ = true;
    return;
  }
  // Region 0 as the connection has it mapped already (no extension): 32 KiB, the size
  // SQLite maps its index in. It stays mapped until the connection closes.
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || region == nullptr) {
    return;
  }
  wal_index_ = static_cast<const volatile uint32_t*>(region);
  wal_mapped_ = true;
}

bool Database::MayHaveChanged() {
  wal_looked_valid_ = false;
  if (!wal_peek_) return true;
  if (!wal_mapped_) MapWalIndex();
  if (wal_index_ == nullptr) return true;
  for (size_t i = 0; i < wal_looked_.size(); ++i) wal_looked_[i] = wal_index_[i];
  // iVersion 3007000 and isInit set: an index SQLite has built. Anything else: look fully.
  uint8_t is_init = 0;
  std::memcpy(&is_init, reinterpret_cast<const char*>(wal_looked_.data()) + 12, 1);
  if (wal_looked_[0] != 3007000 || is_init == 0) return true;
  wal_looked_valid_ = true;
  if (!wal_seen_valid_ || wal_looked_ != wal_seen_) return true;
  return env_->MonotonicSeconds() - wal_seen_at_ > 1.0;
}

void Database::ChangesSeen() {
  wal_seen_valid_ = wal_looked_valid_;
  wal_seen_ = wal_looked_;
  wal_seen_at_ = env_->MonotonicSeconds();
}

Status Database::LoadChangedRecords(
    int64_t after_seq, const std::function<void(const LoadedRecord&, bool has_image)>& visit) {
  Statement select;
  // Through the index on seq (which gives the order too): the cost follows the rows
  // changed, not the size of the book. Every row (a book that has read nothing yet) comes in
  // the order of adding, as a book opened on the file reads them.
  Status status =
      Prepare(after_seq <= 0 ? "SELECT uid, kind, created, modified, props, "
                               "EXISTS(SELECT 1 FROM images WHERE images.uid = records.uid) "
                               "FROM records ORDER BY id"
                             : "SELECT uid, kind, created, modified, props, "
                               "EXISTS(SELECT 1 FROM images WHERE images.uid = records.uid) "
                               "FROM records WHERE seq > ?1 ORDER BY seq, id",
              &select);
  if (!status.ok()) return status;
  if (after_seq > 0) sqlite3_bind_int64(select.get(), 1, after_seq);
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    LoadedRecord row = RecordRow(select.get());
    visit(row, sqlite3_column_int(select.get(), 5) != 0);
  }
  return rc == SQLITE_DONE ? Status::Ok() : Error("reading changed records");
}

Status Database::LoadMembersOf(const std::string& group_uid,
                               const std::function<void(std::string_view member)>& visit) {
  Statement select;
  Status status =
      Prepare("SELECT member_uid FROM memberships WHERE group_uid = ?1 ORDER BY id", &select);
  if (!status.ok()) return status;
  select.BindText(1, group_uid);
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) visit(ColumnText(select.get(), 0));
  return rc == SQLITE_DONE ? Status::Ok() : Error("reading a group's members");
}

Status Database::LoadMemberships(
    const std::function<void(std::string_view group, std::string_view member)>& visit) {
  Statement select;
  Status status = Prepare("SELECT group_uid, member_uid FROM memberships ORDER BY id", &select);
  if (!status.ok()) return status;
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    visit(ColumnText(select.get(), 0), ColumnText(select.get(), 1));
  }
  return rc == SQLITE_DONE ? Status::Ok() : Error("reading memberships");
}

Status Database::LoadImageOwners(const std::function<void(std::string_view uid)>& visit) {
  Statement select;
  Status status = Prepare("SELECT uid FROM images", &select);
  if (!status.ok()) return status;
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) visit(ColumnText(select.get(), 0));
  return rc == SQLITE_DONE ? Status::Ok() : Error("reading images");
}

Status Database::LoadMe(std::string* uid) {
  uid->clear();
  Statement select;
  Status status = Prepare("SELECT value FROM meta WHERE key = 'me'", &select);
  if (!status.ok()) return status;
  int rc = sqlite3_step(select.get());
  if (rc == SQLITE_ROW) uid->assign(ColumnText(select.get(), 0));
  return (rc == SQLITE_ROW || rc == SQLITE_DONE) ? Status::Ok() : Error("reading me");
}

Status Database::ReadImage(const std::string& uid, bool* found,
                           const std::function<char*(size_t size)>& buffer) {
  *found = false;
  Statement select;
  Status status = Prepare("SELECT rowid FROM images WHERE uid = ?1", &select);
  if (!status.ok()) return status;
  select.BindText(1, uid);
  int rc = sqlite3_step(select.get());
  if (rc == SQLITE_DONE) return Status::Ok();
  if (rc != SQLITE_ROW) return Error("reading an image");
  // Read straight into the caller's buffer, with no copy of SQLite's between; the statement,
  // still on its row, keeps the read transaction (one state of the file) meanwhile.
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db_, "main", "images", "data", sqlite3_column_int64(select.get(), 0), 0,
                        &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return Error("opening an image");
  }
  const int size = sqlite3_blob_bytes(blob);
  char* into = buffer(static_cast<size_t>(size));
  rc = size == 0 ? SQLITE_OK : sqlite3_blob_read(blob, into, size, 0);
  sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) return Error("reading an image");
  *found = true;
  return Status::Ok();
}

Status Database::Step(Statement& statement, const char* what) {
  int rc = sqlite3_step(statement.get());
  statement.Reset();
  return rc == SQLITE_DONE ? Status::Ok() : Error(what);
}

Status Database::WriteBatch(SaveBatch* batch) {
  Status status = NextSaveCounter(&batch->seq);
  if (status.ok()) status = WriteDeletions(batch->deletes, batch->seq);
  if (status.ok()) status = WriteRecords(batch->records, batch->seq);
  if (status.ok() && batch->memberships != nullptr) {
    status = WriteMemberships(*batch->memberships, batch->seq);
  }
  if (status.ok()) status = WriteImages(batch->images);
  if (status.ok() && batch->set_me) status = WriteMe(batch->me);
  if (status.ok()) status = WriteSaveCounter(batch->seq);
  if (status.ok() && writing_keys_) status = WriteKeysCounter(batch->seq);
  writing_seq_ = status.ok() ? batch->seq : 0;
  return status;
}

Status Database::ReadSaveCounter(int64_t* counter, int64_t* highest_stamp) {
  Statement select;
  // Both maxima come from the indexes on seq.
  Status status = Prepare(
      "SELECT (SELECT value FROM meta WHERE key = 'seq'), "
      "max(coalesce((SELECT max(seq) FROM records), 0), "
      "coalesce((SELECT max(seq) FROM tombstones), 0))",
      &select);
  if (!status.ok()) return status;
  // A counter that cannot be read fails the save: a guess would stamp the save's rows
  // with a number others have read past.
  if (sqlite3_step(select.get()) != SQLITE_ROW) return Error("reading the save counter");
  *counter = sqlite3_column_int64(select.get(), 0);  // none: 0
  *highest_stamp = sqlite3_column_int64(select.get(), 1);
  return Status::Ok();
}

Status Database::NextSaveCounter(int64_t* seq) {
  // A save written in several batches stamps them all alike: it is one save.
  if (writing_seq_ > 0) {
    *seq = writing_seq_;
    return Status::Ok();
  }
  int64_t counter = 0, highest_stamp = 0;
  Statement version;
  Status status = Prepare("PRAGMA data_version", &version);
  if (!status.ok()) return status;
  if (sqlite3_step(version.get()) != SQLITE_ROW) return Error("reading the data version");
  writing_version_ = sqlite3_column_int64(version.get(), 0);
  const bool none_since = committed_seq_ > 0 && writing_version_ == committed_version_;
  if (none_since) {
    // No other connection has committed since this one's last save: the counter is the one
    // that save wrote, above every stamp then, and nobody has written one since.
    counter = committed_seq_;
  } else {
    status = ReadSaveCounter(&counter, &highest_stamp);
    if (!status.ok()) return status;
  }
  // Above every stamp, so that each program that has read the file up to its counter
  // finds this save (even one whose counter another program lowered meanwhile), and never
  // past the largest value: a wrapped stamp would hide the save from a new opening.
  int64_t last = std::max({counter, highest_stamp, int64_t{0}});
  if (last == std::numeric_limits<int64_t>::max()) return CounterSpent();
  *seq = last + 1;
  // The keys stay up to date through this save only when they were before it.
  writing_keys_ = false;
  if (none_since && committed_keys_ && keys_of_) {
    // That save brought the keys up to its counter, and nobody has written since.
    writing_keys_ = true;
  } else if (has_search_tables_ && keys_of_) {
    Statement keys;
    status = Prepare("SELECT value FROM meta WHERE key = 'keys_seq'", &keys);
    if (!status.ok()) return status;
    int rc = sqlite3_step(keys.get());
    if (rc == SQLITE_ROW) {
      writing_keys_ = sqlite3_column_type(keys.get(), 0) == SQLITE_INTEGER &&
                      sqlite3_column_int64(keys.get(), 0) >= last;
    } else if (rc != SQLITE_DONE) {
      return Error("reading the keys' counter");
    }
  }
  return Status::Ok();
}

Status Database::CounterSpent() {
  return Status::CounterSpent(
      "the save counter is at its largest value and cannot grow; "
      "saves are refused");
}

Status Database::RepairSaveCounter() {
  int64_t counter = 0, highest_stamp = 0;
  // What cannot be read now is left to the next save, which reads it again.
  if (!ReadSaveCounter(&counter, &highest_stamp).ok()) return Status::Ok();
  const int64_t floor = std::max<int64_t>(highest_stamp, 0);
  if (counter >= floor) {
    return counter == std::numeric_limits<int64_t>::max() ? CounterSpent() : Status::Ok();
  }
  // Raised, never lowered: a program that has the file open reads what comes after the
  // counter it last saw, and a higher one only makes it read some rows again.
  if (!Exec("BEGIN IMMEDIATE").ok()) return Status::Ok();
  Status status = ReadSaveCounter(&counter, &highest_stamp);
  bool repair = status.ok() && counter < std::max<int64_t>(highest_stamp, 0);
  if (repair) status = WriteSaveCounter(std::max<int64_t>(highest_stamp, 0));
  if (repair && status.ok()) status = Exec("COMMIT");
  if (!repair || !status.ok()) {
    Exec("ROLLBACK");
    return Status::Ok();
  }
  std::string note = "the save counter was " + std::to_string(counter) +
                     ", below the rows' stamps or negative: now " + std::to_string(floor);
  if (floor == std::numeric_limits<int64_t>::max()) note += "; " + CounterSpent().message();
  return Status::Error(note);
}

Status Database::WriteDeletions(const std::vector<std::string>& deletes, int64_t seq) {
  if (deletes.empty()) return Status::Ok();
  Statement stamp, record, memberships, image, tombstone;
  // The groups that held a deleted record carry the save's stamp, so that readers of later
  // changes read their members again.
  Status status = Prepare(
      "UPDATE records SET seq = ?2 WHERE uid IN "
      "(SELECT group_uid FROM memberships WHERE member_uid = ?1)",
      &stamp);
  Statement keys;
  if (status.ok() && has_search_tables_) {
    status = Prepare(
        "DELETE FROM folded_keys WHERE record_id = (SELECT id FROM records WHERE uid = ?1)", &keys);
  }
  if (status.ok()) status = Prepare("DELETE FROM records WHERE uid = ?1", &record);
  if (status.ok()) {
    status =
        Prepare("DELETE FROM memberships WHERE group_uid = ?1 OR member_uid = ?1", &memberships);
  }
  if (status.ok()) status = Prepare("DELETE FROM images WHERE uid = ?1", &image);
  if (status.ok()) {
    status = Prepare("INSERT OR REPLACE INTO tombstones(uid, seq) VALUES(?1, ?2)", &tombstone);
  }
  if (!status.ok()) return status;
  for (const std::string& uid : deletes) {
    stamp.BindText(1, uid);
    sqlite3_bind_int64(stamp.get(), 2, seq);
    status = Step(stamp, "stamping the groups of a deleted record");
    if (!status.ok()) return status;
    for (Statement* statement : {&keys, &record, &memberships, &image}) {
      if (statement->get() == nullptr) continue;
      statement->BindText(1, uid);
      status = Step(*statement, "deleting a record");
      if (!status.ok()) return status;
    }
    tombstone.BindText(1, uid);
    sqlite3_bind_int64(tombstone.get(), 2, seq);
    status = Step(tombstone, "noting a deletion");
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

Status Database::WriteRecords(const std::vector<SaveBatch::RecordWrite>& records, int64_t seq) {
  if (records.empty()) return Status::Ok();
  Statement insert, update, untomb;
  size_t new_records = 0;
  for (const SaveBatch::RecordWrite& write : records) new_records += write.insert ? 1 : 0;
  if (writing_keys_) DeferKeyIndex(new_records);
  GrowCacheForSave(new_records);
  // A whole row replaces one of the same identifier that another process wrote meanwhile
  // (a record it brought back after this process had removed and added it again).
  Status status = Prepare(
      "INSERT INTO records(uid, kind, created, modified, props, seq) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(uid) DO UPDATE SET kind = excluded.kind, "
      "created = excluded.created, modified = excluded.modified, props = excluded.props, "
      "seq = excluded.seq",
      &insert);
  // The save has read in, under its write lock, what other processes wrote: the
  // properties it writes are the file's with its own changes on top.
  if (status.ok()) {
    status = Prepare(
        "UPDATE records SET props = ?2, modified = MAX(modified, ?3), seq = ?4 WHERE uid = ?1",
        &update);
  }
  if (status.ok()) status = Prepare("DELETE FROM tombstones WHERE uid = ?1", &untomb);
  if (!status.ok()) return status;
  // A file without tombstones (this save's deletions are written already) has none to clear:
  // no look-up a new row.
  bool has_tombstones = true;
  // Keys may name an id no record has any more (an older build deleted the record and added
  // its identifier again before the keys were caught up): a new row given such an id drops
  // them first. New ids are above every keyed one but in that case.
  int64_t highest_keyed = std::numeric_limits<int64_t>::max();
  if (new_records > 0) {
    int any = 1;
    has_tombstones = !QueryInt(db_, "SELECT EXISTS(SELECT 1 FROM tombstones)", &any) || any != 0;
    if (writing_keys_ &&
        !QueryInt(db_, "SELECT coalesce(max(record_id), 0) FROM folded_keys", &highest_keyed)) {
      highest_keyed = std::numeric_limits<int64_t>::max();
    }
  }
  for (const SaveBatch::RecordWrite& write : records) {
    bool insert_row = write.insert;
    if (!insert_row) {
      BindTextNoCopy(update.get(), 1, write.uid);
      BindBlobNoCopy(update.get(), 2, write.props);
      sqlite3_bind_double(update.get(), 3, write.modified);
      sqlite3_bind_int64(update.get(), 4, seq);
      status = Step(update, "updating a record");
      if (!status.ok()) return status;
      // Deleted meanwhile: this save brings it back whole.
      insert_row = sqlite3_changes(db_) == 0;
    }
    if (!insert_row) {
      if (writing_keys_) status = WriteKeys(write);
      if (!status.ok()) return status;
      continue;
    }
    // A row the insert makes (not one of the same identifier it updates) sets the rowid.
    sqlite3_set_last_insert_rowid(db_, 0);
    BindTextNoCopy(insert.get(), 1, write.uid);
    sqlite3_bind_int(insert.get(), 2, write.kind);
    sqlite3_bind_double(insert.get(), 3, write.created);
    sqlite3_bind_double(insert.get(), 4, write.modified);
    BindBlobNoCopy(insert.get(), 5, write.props);
    sqlite3_bind_int64(insert.get(), 6, seq);
    status = Step(insert, "inserting a record");
    if (!status.ok()) return status;
    if (writing_keys_) {
      // A new row has no keys yet (the keys were whole before the save, and the deletions
      // took theirs), unless its id is one that stale keys name.
      const int64_t id = sqlite3_last_insert_rowid(db_);
      status = id != 0 ? WriteKeysOf(id,
                                     LoadedRecord{write.uid, write.kind, write.created,
                                                  write.modified, write.props},
                                     id <= highest_keyed)
                       : WriteKeys(write);
      if (!status.ok()) return status;
    }
    if (!has_tombstones) continue;
    BindTextNoCopy(untomb.get(), 1, write.uid);
    status = Step(untomb, "clearing a deletion");
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

Status Database::WriteMemberships(const std::vector<MembershipChange>& changes, int64_t seq) {
  if (changes.empty()) return Status::Ok();
  Statement add, remove, stamp;
  // A membership is only written between two records the file holds (one that another
  // process deleted takes part in no group), and never makes a group hold itself, whatever
  // subgroups other processes added: the groups below the new member, as the file has
  // them, must not include the group.
  Status status = Prepare(
      "INSERT OR IGNORE INTO memberships(group_uid, member_uid) SELECT ?1, ?2 "
      "WHERE EXISTS(SELECT 1 FROM records WHERE uid = ?1) "
      "AND EXISTS(SELECT 1 FROM records WHERE uid = ?2) "
      "AND NOT EXISTS(WITH RECURSIVE below(uid) AS (SELECT ?2 UNION "
      "SELECT m.member_uid FROM memberships m JOIN below ON m.group_uid = below.uid "
      "JOIN records r ON r.uid = m.member_uid AND r.kind = ?3) "
      "SELECT 1 FROM below WHERE uid = ?1)",
      &add);
  if (status.ok()) {
    status = Prepare("DELETE FROM memberships WHERE group_uid = ?1 AND member_uid = ?2", &remove);
  }
  // The group's row carries the save's stamp, so that readers of later changes read its
  // members again.
  if (status.ok()) status = Prepare("UPDATE records SET seq = ?2 WHERE uid = ?1", &stamp);
  if (!status.ok()) return status;
  const std::string* stamped = nullptr;
  for (const MembershipChange& change : changes) {
    Statement& statement = change.add ? add : remove;
    statement.BindText(1, change.group_uid);
    statement.BindText(2, change.member_uid);
    if (change.add) sqlite3_bind_int(add.get(), 3, kFileKindGroup);
    status = Step(statement, "writing a membership");
    if (!status.ok()) return status;
    if (stamped == nullptr || *stamped != change.group_uid) {
      stamped = &change.group_uid;
      stamp.BindText(1, change.group_uid);
      sqlite3_bind_int64(stamp.get(), 2, seq);
      status = Step(stamp, "stamping a group");
      if (!status.ok()) return status;
    }
  }
  return Status::Ok();
}

Status Database::WriteImages(const std::vector<SaveBatch::ImageWrite>& images) {
  if (images.empty()) return Status::Ok();
  Statement put, remove;
  Status status = Prepare("INSERT OR REPLACE INTO images(uid, data) VALUES(?1, ?2)", &put);
  if (status.ok()) status = Prepare("DELETE FROM images WHERE uid = ?1", &remove);
  if (!status.ok()) return status;
  for (const SaveBatch::ImageWrite& image : images) {
    Statement& statement = image.remove ? remove : put;
    statement.BindText(1, image.uid);
    if (!image.remove) statement.BindUnchangingBlob(2, image.bytes);
    status = Step(statement, "writing an image");
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

Status Database::WriteKeys(const SaveBatch::RecordWrite& write) {
  Statement select;
  Status status = Prepare("SELECT id FROM records WHERE uid = ?1", &select);
  if (!status.ok()) return status;
  select.BindText(1, write.uid);
  int rc = sqlite3_step(select.get());
  if (rc == SQLITE_DONE) return Status::Ok();
  if (rc != SQLITE_ROW) return Error("finding a record's keys");
  const int64_t id = sqlite3_column_int64(select.get(), 0);
  select.Reset();
  return WriteKeysOf(
      id, LoadedRecord{write.uid, write.kind, write.created, write.modified, write.props}, true);
}

Status Database::WriteKeysOf(int64_t record_id, const LoadedRecord& row, bool replace) {
  // The kind the book reads the row as.
  const int kind = row.kind == kFileKindGroup ? kFileKindGroup : kFileKindPerson;
  keys_.clear();
  keys_of_(row, &keys_);
  // A record's keys that are as they were stay: a save of one changed value rewrites one.
  std::vector<bool> kept(keys_.size(), false);
  Statement insert, select, remove;
  Status status = Prepare(
      "INSERT OR REPLACE INTO folded_keys(record_id, kind, property, folded) "
      "VALUES(?1, ?2, ?3, ?4)",
      &insert);
  if (status.ok() && replace) {
    status =
        Prepare("SELECT property, kind, folded FROM folded_keys WHERE record_id = ?1", &select);
    if (status.ok()) {
      status = Prepare("DELETE FROM folded_keys WHERE record_id = ?1 AND property = ?2", &remove);
    }
    if (!status.ok()) return status;
    std::vector<std::string> gone;
    sqlite3_bind_int64(select.get(), 1, record_id);
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      std::string_view property = ColumnBlob(select.get(), 0);
      const bool has_text = sqlite3_column_type(select.get(), 2) != SQLITE_NULL;
      std::string_view folded = ColumnText(select.get(), 2);
      bool found = false;
      for (size_t i = 0; i < keys_.size() && !found; ++i) {
        if (keys_[i].property != property) continue;
        found = true;
        kept[i] = sqlite3_column_int(select.get(), 1) == kind &&
                  keys_[i].folded.has_value() == has_text &&
                  (!has_text || *keys_[i].folded == folded);
      }
      if (!found) gone.emplace_back(property);
    }
    select.Reset();
    if (rc != SQLITE_DONE) return Error("reading a record's keys");
    for (size_t i = 0; i < gone.size() && status.ok(); ++i) {
      sqlite3_bind_int64(remove.get(), 1, record_id);
      remove.BindBlob(2, gone[i]);
      status = Step(remove, "replacing a record's keys");
    }
  }
  for (size_t i = 0; i < keys_.size() && status.ok(); ++i) {
    if (kept[i]) continue;
    const SearchKey& key = keys_[i];
    sqlite3_bind_int64(insert.get(), 1, record_id);
    sqlite3_bind_int(insert.get(), 2, kind);
    BindBlobNoCopy(insert.get(), 3, key.property);
    if (key.folded) {
      BindTextNoCopy(insert.get(), 4, *key.folded);
    } else {
      sqlite3_bind_null(insert.get(), 4);
    }
    status = Step(insert, "writing a record's keys");
  }
  return status;
}

Status Database::MakeSearchTables() {
  Exec("SAVEPOINT search_tables");
  Status status;
  for (const char* sql : kSearchSchema) {
    if (status.ok()) status = Exec(sql);
  }
  if (!status.ok()) {
    Exec("ROLLBACK TO search_tables");
    Exec("RELEASE search_tables");
    return status;
  }
  status = Exec("RELEASE search_tables");
  if (status.ok()) has_search_tables_ = true;
  return status;
}

Status Database::WriteKeysCounter(int64_t seq) {
  // In place when its row is there, as the save counter (WriteSaveCounter).
  Statement counter;
  Status status = Prepare("UPDATE meta SET value = ?1 WHERE key = 'keys_seq'", &counter);
  if (!status.ok()) return status;
  sqlite3_bind_int64(counter.get(), 1, seq);
  status = Step(counter, "writing the keys' counter");
  if (!status.ok() || sqlite3_changes(db_) > 0) return status;
  Statement insert;
  status = Prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('keys_seq', ?1)", &insert);
  if (!status.ok()) return status;
  sqlite3_bind_int64(insert.get(), 1, seq);
  return Step(insert, "writing the keys' counter");
}

Status Database::ReadKeysState(bool* has_tables, int64_t* keys_seq, int64_t* seq) {
  *has_tables = false;
  *keys_seq = -1;
  *seq = 0;
  Statement select;
  Status status = Prepare(
      "SELECT (SELECT value FROM meta WHERE key = 'keys_seq'), "
      "(SELECT value FROM meta WHERE key = 'seq'), EXISTS(SELECT 1 FROM sqlite_master WHERE "
      "type = 'index' AND name = 'folded_keys_value')",
      &select);
  if (!status.ok()) return status;
  if (sqlite3_step(select.get()) != SQLITE_ROW) return Error("reading the keys' counter");
  if (sqlite3_column_type(select.get(), 0) == SQLITE_INTEGER) {
    *keys_seq = sqlite3_column_int64(select.get(), 0);
  }
  *seq = sqlite3_column_int64(select.get(), 1);
  *has_tables = sqlite3_column_int(select.get(), 2) != 0;
  return Status::Ok();
}

Status Database::CatchUpKeys() {
  if (!keys_of_) return Status::Ok();
  bool has_tables = false;
  int64_t keys_seq = -1, seq = 0;
  Status status = ReadKeysState(&has_tables, &keys_seq, &seq);
  if (!status.ok() || (has_tables && keys_seq >= seq)) return status;
  // Nobody waits for it: a file that another program is saving is caught up by a later
  // opening, and its searches are answered in memory meanwhile.
  sqlite3_busy_timeout(db_, 0);
  status = Exec("BEGIN IMMEDIATE");
  sqlite3_busy_timeout(db_, env_->SqliteBusyTimeoutMs());
  if (!status.ok()) return status;
  // Under the lock: as another program may have left them.
  status = ReadKeysState(&has_tables, &keys_seq, &seq);
  if (status.ok() && has_tables && keys_seq >= seq) {
    Rollback();
    return Status::Ok();
  }
  if (status.ok() && !has_tables) {
    status = MakeSearchTables();
    keys_seq = -1;
  }
  // Keys of records that another build deleted (each deletion leaves a tombstone; an id
  // taken again is rewritten below); every key when they are built anew.
  bool deleted = keys_seq < 0;
  if (status.ok() && !deleted) {
    Statement tombstones;
    status = Prepare("SELECT EXISTS(SELECT 1 FROM tombstones WHERE seq > ?1)", &tombstones);
    if (status.ok()) {
      sqlite3_bind_int64(tombstones.get(), 1, keys_seq);
      if (sqlite3_step(tombstones.get()) == SQLITE_ROW) {
        deleted = sqlite3_column_int(tombstones.get(), 0) != 0;
      } else {
        status = Error("reading the deletions");
      }
    }
  }
  if (status.ok() && deleted) {
    status = Exec(keys_seq < 0 ? "DELETE FROM folded_keys"
                               : "DELETE FROM folded_keys WHERE record_id NOT IN "
                                 "(SELECT id FROM records)");
  }
  Statement select;
  if (status.ok()) {
    status = Prepare(
        "SELECT uid, kind, created, modified, props, id FROM records WHERE seq > ?1 ORDER BY id",
        &select);
  }
  // Every key written anew: into an empty table in the order of its key, the index of values
  // made after them (sorted once, as the commit makes it), with no record's keys to compare.
  const bool all = keys_seq < 0;
  if (status.ok() && all) {
    if (sqlite3_exec(db_, "DROP INDEX IF EXISTS folded_keys_value", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      status = Error("rebuilding the search keys");
    } else {
      key_index_deferred_ = true;
    }
  }
  if (status.ok()) {
    sqlite3_bind_int64(select.get(), 1, all ? std::numeric_limits<int64_t>::min() : keys_seq);
    int rc = SQLITE_DONE;
    while (status.ok() && (rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      status = WriteKeysOf(sqlite3_column_int64(select.get(), 5), RecordRow(select.get()), !all);
    }
    if (status.ok() && rc != SQLITE_DONE) status = Error("reading records for their keys");
    select.Reset();
  }
  if (status.ok()) status = WriteKeysCounter(seq);
  if (status.ok()) status = Commit();
  if (!status.ok()) {
    // The tables this catch-up made went with it: the saves must not write to them.
    Rollback();
    int tables = 0;
    has_search_tables_ = QueryInt(db_, kHasSearchTables, &tables) && tables != 0;
  }
  return status;
}

Status Database::FindByKeys(const KeyQuery& query, bool* answered,
                            const std::function<void(const LoadedRecord&, bool has_image)>& visit) {
  *answered = false;
  bool has_tables = false;
  int64_t keys_seq = -1, seq = 0;
  Status status = ReadKeysState(&has_tables, &keys_seq, &seq);
  if (!status.ok() || !has_tables || keys_seq != seq || query.folded.empty() ||
      query.folded.find('\0') != std::string::npos) {
    return status;
  }
  // A record whose value of the property is no string is compared as the book compares it:
  // the keys do not answer for the property.
  Statement odd;
  status = Prepare(
      "SELECT EXISTS(SELECT 1 FROM folded_keys WHERE kind = ?1 AND property = ?2 AND "
      "folded IS NULL)",
      &odd);
  if (!status.ok()) return status;
  sqlite3_bind_int(odd.get(), 1, query.kind);
  odd.BindBlob(2, query.property);
  if (sqlite3_step(odd.get()) != SQLITE_ROW) return Error("searching the keys");
  if (sqlite3_column_int(odd.get(), 0) != 0) return Status::Ok();
  odd.Reset();
  std::string sql =
      "SELECT uid, kind, created, modified, props, "
      "EXISTS(SELECT 1 FROM images WHERE images.uid = records.uid), id FROM records "
      "WHERE id IN (SELECT record_id FROM folded_keys ";
  switch (query.match) {
    case KeyQuery::kEqual:
      sql += "WHERE kind = ?1 AND property = ?2 AND folded = ?3";
      break;
    case KeyQuery::kPrefix:
      sql += "WHERE kind = ?1 AND property = ?2 AND folded >= ?3 AND folded < ?4";
      break;
    case KeyQuery::kContains:
      // The property's keys alone, from the index, whatever else the records hold.
      sql += "WHERE kind = ?1 AND property = ?2 AND instr(CAST(folded AS BLOB), ?5) > 0";
      break;
  }
  sql += ") ORDER BY id";
  Statement select;
  status = Prepare(sql.c_str(), &select);
  if (!status.ok()) return status;
  sqlite3_bind_int(select.get(), 1, query.kind);
  select.BindBlob(2, query.property);
  select.BindText(3, query.folded);
  std::string bound;
  if (query.match == KeyQuery::kPrefix) {
    bound = PrefixEnd(query.folded);
    select.BindText(4, bound);
  } else if (query.match == KeyQuery::kContains) {
    // Bytes, as the book compares them.
    select.BindBlob(5, query.folded);
  }
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    LoadedRecord row = RecordRow(select.get());
    row.id = sqlite3_column_int64(select.get(), 6);
    visit(row, sqlite3_column_int(select.get(), 5) != 0);
  }
  if (rc != SQLITE_DONE) return Error("searching the keys");
  *answered = true;
  return Status::Ok();
}

Status Database::WriteMe(const std::string& me) {
  Statement meta;
  Status status = Prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('me', ?1)", &meta);
  if (!status.ok()) return status;
  if (me.empty()) {
    sqlite3_bind_null(meta.get(), 1);
  } else {
    meta.BindText(1, me);
  }
  return Step(meta, "writing the own person");
}

Status Database::WriteSaveCounter(int64_t seq) {
  // The counter's row is there (the schema makes it): updating it in place leaves the
  // table's key index alone, one page less for every save to write.
  Statement counter;
  Status status = Prepare("UPDATE meta SET value = ?1 WHERE key = 'seq'", &counter);
  if (!status.ok()) return status;
  sqlite3_bind_int64(counter.get(), 1, seq);
  status = Step(counter, "writing the save counter");
  if (!status.ok() || sqlite3_changes(db_) > 0) return status;
  Statement insert;
  status = Prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('seq', ?1)", &insert);
  if (!status.ok()) return status;
  sqlite3_bind_int64(insert.get(), 1, seq);
  return Step(insert, "writing the save counter");
}

}  // namespace store
