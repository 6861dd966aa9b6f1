/*
 * Keeps what the last sync knew about each card in an SQLite file, with maps in memory in front of
 * it. Load reads the meta rows at opening, while rows of cards and gone are fetched when a lookup
 * first needs them and cached by uid and href. Changes go to the maps and to matching dirty maps,
 * where true means write the row and false means delete it. Commit turns those marks into one
 * write transaction, then starts a new read transaction, so that reads between two commits see one
 * state of the file. A read that fails is remembered and makes Commit refuse.
 */
#include "tools/abtool/sync/sync_state.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <tuple>

#include "store/base/sqlite_statement.h"

namespace absync {

namespace {

// The keys of the meta rows that hold a card being sent, before the record's identifier.
constexpr std::string_view kSentPrefix = "sent:";
constexpr std::string_view kReceivedPrefix = "received:";
// An href follows this prefix, not a record's uid. The value is the uid, a line feed and the etag.
constexpr std::string_view kCopyPrefix = "copy:";

// The version of the file's tables (PRAGMA user_version); a file of a newer one is refused.
constexpr int kSchemaVersion = 2;

using Statement = store::SqliteStatement;

// Reports only success or failure. The reason stays with the connection, where sqlite3_errmsg
// finds it until the next call on it.
bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool HasColumn(sqlite3* db, const char* table, const char* column) {
  Statement info(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
  while (info.compiled() && info.Step() == SQLITE_ROW) {
    if (info.ColumnBytes(1) == column) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<SyncState> SyncState::Open(const std::string& path, std::string* error) {
  // Made 0600 before SQLite opens it: the state holds the cards of the book.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "the sync state " + path + " cannot be opened";
    return nullptr;
  }
  // Closed before SQLite opens the path: closing a descriptor of a file drops the POSIX locks the
  // process holds on it, so a later close could release SQLite's own.
  close(fd);
  std::unique_ptr<SyncState> state(new SyncState());
  state->path_ = path;
  // SQLITE_OPEN_CREATE is not needed, as the file exists by now and SQLite takes an empty one for
  // a new database. When opening fails, the destructor closes the handle that may have been set.
  if (sqlite3_open_v2(path.c_str(), &state->db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error = "the sync state " + path + " cannot be opened";
    return nullptr;
  }
  // Before anything else: a sync starting beside this one waits for it, not fails.
  sqlite3_busy_timeout(state->db_, 5000);
  if (!state->MakeSchema(path, error) || !state->Load(error)) {
    // MakeSchema words only the newer-schema refusal itself. Other failures leave the string as it
    // came in, so it must be empty at the call for this message to appear.
    if (error->empty()) *error = "the sync state " + path + " is not readable";
    return nullptr;
  }
  return state;
}

bool SyncState::MakeSchema(const std::string& path, std::string* error) {
  // Changing the journal mode of a file another process is making may answer busy without
  // waiting: tried again for a while.
  int rc = SQLITE_BUSY;
  // The starting value of rc lets the loop run at least once. The sleeps add up to 2 seconds at
  // most (100 times 20 ms), and a result other than busy or locked ends the loop at once.
  for (int attempt = 0; attempt < 100 && (rc == SQLITE_BUSY || rc == SQLITE_LOCKED); ++attempt) {
    rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) usleep(20000);
  }
  if (rc != SQLITE_OK || !Exec(db_, "PRAGMA synchronous=FULL")) return false;
  // In one write transaction, so that two first syncs at once make the tables once.
  if (!Exec(db_, "BEGIN IMMEDIATE")) return false;
  // SQLite gives 0 for a file whose user_version was never set, so a new file counts as older than
  // version 1.
  int version = 0;
  {
    Statement read(db_, "PRAGMA user_version");
    if (read.compiled() && read.Step() == SQLITE_ROW) {
      version = static_cast<int>(read.ColumnInt64(0));
    }
  }
  if (version > kSchemaVersion) {
    Exec(db_, "ROLLBACK");
    *error = "the sync state " + path + " was written by a newer abtool (schema " +
             std::to_string(version) + "; this one reads " + std::to_string(kSchemaVersion) + ")";
    return false;
  }
  // Existing tables stay as they are. A new file thus gets cards with the raw column, and the
  // HasColumn test below skips the ALTER; a version 1 file keeps its table without raw and goes
  // through it.
  bool ok = Exec(db_,
                 "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value);"
                 "CREATE TABLE IF NOT EXISTS cards(uid TEXT PRIMARY KEY, card_uid TEXT, "
                 "href TEXT UNIQUE, etag TEXT, base BLOB, raw BLOB);"
                 "CREATE TABLE IF NOT EXISTS gone(uid TEXT PRIMARY KEY, at REAL);"
                 "CREATE INDEX IF NOT EXISTS cards_unconfirmed ON cards(etag) "
                 "WHERE etag = 'unconfirmed';");
  // Version 1 kept no server's card as it came: without the token the next round lists every
  // card, and fetches those of the rows that have none.
  if (ok && version < 2 && !HasColumn(db_, "cards", "raw")) {
    ok = Exec(db_, "ALTER TABLE cards ADD COLUMN raw BLOB; DELETE FROM meta WHERE key = 'token'");
  }
  // Part of the same transaction as the table changes, so a file never carries the new number with
  // the old tables.
  ok = ok && (version == kSchemaVersion ||
              Exec(db_, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str()));
  if (!ok || !Exec(db_, "COMMIT")) {
    Exec(db_, "ROLLBACK");
    return false;
  }
  return true;
}

// Without a database the maps are the whole state: lookups answer from them alone, and Commit
// succeeds without writing.
std::unique_ptr<SyncState> SyncState::Empty() {
  return std::unique_ptr<SyncState>(new SyncState());
}

// Closing rolls back the transaction that Load or Commit left open. Changes not committed live
// only in the maps and are lost with them.
SyncState::~SyncState() {
  if (db_) sqlite3_close(db_);
}

// Reads the meta table only; cards and gone rows wait for a lookup. The transaction stays open on
// success, and Commit relies on that when it ends it.
bool SyncState::Load(std::string* error) {
  // One state of the file for every read up to the next commit (see Commit).
  if (!Exec(db_, "BEGIN")) return false;
  Statement meta(db_, "SELECT key, value FROM meta");
  // Stays at this value when the statement does not compile, so that the final test for
  // SQLITE_DONE fails then too.
  int rc = SQLITE_MISUSE;
  while (meta.compiled() && (rc = meta.Step()) == SQLITE_ROW) {
    std::string key(meta.ColumnBytes(0));
    if (key == "collection") collection_ = std::string(meta.ColumnBytes(1));
    if (key == "user") user_ = std::string(meta.ColumnBytes(1));
    if (key == "token") token_ = std::string(meta.ColumnBytes(1));
    if (key == "auth") auth_ = std::string(meta.ColumnBytes(1));
    if (key == "seq") seq_ = meta.ColumnInt64(1);
    if (key == "synced_at") synced_at_ = meta.ColumnDouble(1);
    if (key == "compared_at") compared_at_ = meta.ColumnDouble(1);
    if (key == "book") book_stamp_ = std::string(meta.ColumnBytes(1));
    if (key.starts_with(kSentPrefix))
      sent_[key.substr(kSentPrefix.size())] = std::string(meta.ColumnBytes(1));
    if (key.starts_with(kCopyPrefix)) {
      std::string value(meta.ColumnBytes(1));
      // Cut at the first line feed, so a uid must not hold one. The row "copy:/b/x.vcf" with the
      // value "u1", line feed, "e5" becomes copies_["/b/x.vcf"] = {"u1", "e5"}. A value without a
      // line feed is skipped.
      size_t cut = value.find('\n');
      if (cut != std::string::npos) {
        copies_[key.substr(kCopyPrefix.size())] = {value.substr(0, cut), value.substr(cut + 1)};
      }
    }
    if (key.starts_with(kReceivedPrefix)) {
      received_[key.substr(kReceivedPrefix.size())] = std::string(meta.ColumnBytes(1));
    }
  }
  // Rows that stop before the end (a damaged page) are no state to go on from.
  return rc == SQLITE_DONE;
}

bool SyncState::LoadAll() const {
  if (all_loaded_) return true;
  // Set before reading, so a failed read is not repeated; ReadFailed records it for Commit. From
  // here on, a uid or href missing from the maps counts as absent and the file is not asked again.
  all_loaded_ = true;
  if (!db_) return true;
  ++whole_reads_;
  // Each loop must end at SQLITE_DONE: one that stops early (a damaged page) read part of
  // the rows only.
  Statement gone(db_, "SELECT uid FROM gone");
  int rc = SQLITE_MISUSE;
  while (gone.compiled() && (rc = gone.Step()) == SQLITE_ROW) {
    std::string uid(gone.ColumnBytes(0));
    // A uid that Put took off the list this round still has its row in the file until Commit.
    // Without this test it would come back as gone.
    if (!gone_dirty_.count(uid)) gone_.insert(std::move(uid));
  }
  bool ok = rc == SQLITE_DONE;
  Statement cards(db_, "SELECT uid, card_uid, href, etag, base, raw FROM cards");
  rc = SQLITE_MISUSE;
  while (ok && cards.compiled() && (rc = cards.Step()) == SQLITE_ROW) {
    Cache({std::string(cards.ColumnBytes(0)), std::string(cards.ColumnBytes(1)),
           std::string(cards.ColumnBytes(2)), std::string(cards.ColumnBytes(3)),
           std::string(cards.ColumnBytes(4)), std::string(cards.ColumnBytes(5))});
  }
  ok = ok && rc == SQLITE_DONE;
  if (!ok) ReadFailed();
  return ok;
}

// Lookups return null or false for a failed read just as for a missing row, so this flag is what
// tells the two apart. It is not cleared again, and Commit fails from then on, which keeps
// decisions made on a partial view out of the file. The first message is kept, as later calls
// change sqlite3_errmsg.
void SyncState::ReadFailed() const {
  if (read_failed_) return;
  read_failed_ = true;
  read_error_ =
      "the sync state " + path_ + " could not be read (" + std::string(sqlite3_errmsg(db_)) + ")";
}

// Gives null for a uid changed this round, and prefers a cached card to the one just read. The
// pointer leads into by_uid_, a std::map, so adding other cards leaves it valid, but removing this
// one ends it.
const CardState* SyncState::Cache(CardState card) const {
  // A row this round put or removed is known by what it did, not by the file.
  if (dirty_.count(card.uid)) return nullptr;
  auto known = by_uid_.find(card.uid);
  if (known != by_uid_.end()) return &known->second;
  uid_by_href_[card.href] = card.uid;
  std::string uid = card.uid;
  return &(by_uid_[uid] = std::move(card));
}

// The query must take one parameter and select the six columns in the order of CardState's fields,
// as Cache is given them by position.
const CardState* SyncState::ReadRow(const char* sql, const std::string& key) const {
  if (!db_ || all_loaded_) return nullptr;
  Statement read(db_, sql);
  if (!read.compiled()) {
    ReadFailed();
    return nullptr;
  }
  read.BindText(1, key);
  int rc = read.Step();
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) ReadFailed();
    return nullptr;
  }
  return Cache({std::string(read.ColumnBytes(0)), std::string(read.ColumnBytes(1)),
                std::string(read.ColumnBytes(2)), std::string(read.ColumnBytes(3)),
                std::string(read.ColumnBytes(4)), std::string(read.ColumnBytes(5))});
}

// Asks the file alone and ignores the maps, because CardCount needs to know whether a change of
// this round adds to or takes from the file's rows.
bool SyncState::StoredRow(const std::string& uid) const {
  Statement read(db_, "SELECT 1 FROM cards WHERE uid = ?1");
  read.BindText(1, uid);
  int rc = read.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) ReadFailed();
  return rc == SQLITE_ROW;
}

const std::map<std::string, CardState>& SyncState::cards() const {
  LoadAll();
  return by_uid_;
}

// Counts without loading the cards. With 10 rows in the file, two new uids put, one stored uid put
// again and one stored uid removed, the result is 10 + 2 - 1 = 11.
size_t SyncState::CardCount() const {
  if (all_loaded_ || !db_) return by_uid_.size();
  Statement count(db_, "SELECT count(*) FROM cards");
  if (!count.compiled() || count.Step() != SQLITE_ROW) {
    ReadFailed();
    return by_uid_.size();
  }
  auto rows = static_cast<int64_t>(count.ColumnInt64(0));
  // The rows this round put or removed, against the file's.
  for (const auto& [uid, present] : dirty_) {
    bool stored = !cleared_ && StoredRow(uid);
    if (present && !stored) ++rows;
    if (!present && stored) --rows;
  }
  // A negative total would turn into a huge size_t.
  return static_cast<size_t>(std::max<int64_t>(rows, 0));
}

// Returns copies, so a caller can Put or Remove while going through them.
std::vector<CardState> SyncState::Unconfirmed() const {
  std::vector<CardState> out;
  if (db_ && !all_loaded_) {
    // The literal, so that the partial index on it serves the query.
    Statement read(
        db_, "SELECT uid, card_uid, href, etag, base, raw FROM cards WHERE etag = 'unconfirmed'");
    // The query's literal must match the constant that the filter below compares with, so changing
    // the constant stops the build here. The index in MakeSchema spells the same word and has to
    // change along with it.
    static_assert(std::string_view(kUnconfirmedEtag) == "unconfirmed");
    int rc = SQLITE_MISUSE;
    while (read.compiled() && (rc = read.Step()) == SQLITE_ROW) {
      // The return value is not used: the row only has to reach by_uid_, where the loop below
      // looks. A card confirmed this round is dirty, so its old row in the file does not bring it
      // back.
      Cache({std::string(read.ColumnBytes(0)), std::string(read.ColumnBytes(1)),
             std::string(read.ColumnBytes(2)), std::string(read.ColumnBytes(3)),
             std::string(read.ColumnBytes(4)), std::string(read.ColumnBytes(5))});
    }
    if (rc != SQLITE_DONE) ReadFailed();
  }
  // What was read, with the rows this round put.
  for (const auto& [uid, card] : by_uid_) {
    if (card.etag == kUnconfirmedEtag) out.push_back(card);
  }
  return out;
}

bool SyncState::IsGone(const std::string& uid) const {
  if (gone_.count(uid)) return true;
  // A uid in gone_dirty_ but not in gone_ was taken off the list this round, and its row in the
  // file is out of date.
  if (!db_ || all_loaded_ || gone_dirty_.count(uid)) return false;
  Statement read(db_, "SELECT 1 FROM gone WHERE uid = ?1");
  read.BindText(1, uid);
  int rc = read.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) ReadFailed();
  if (rc != SQLITE_ROW) return false;
  gone_.insert(uid);
  return true;
}

const CardState* SyncState::ByUid(const std::string& uid) const {
  auto it = by_uid_.find(uid);
  if (it != by_uid_.end()) return &it->second;
  if (dirty_.count(uid)) return nullptr;  // removed this round
  return ReadRow("SELECT uid, card_uid, href, etag, base, raw FROM cards WHERE uid = ?1", uid);
}

// An href that a card left this round is no longer in the map, so the file is asked. If u1 moved
// from /a to /b, the row for /a is still u1's, but u1 is dirty and Cache gives null.
const CardState* SyncState::ByHref(const std::string& href) const {
  auto it = uid_by_href_.find(href);
  if (it != uid_by_href_.end()) return ByUid(it->second);
  return ReadRow("SELECT uid, card_uid, href, etag, base, raw FROM cards WHERE href = ?1", href);
}

const std::string* SyncState::Sent(const std::string& uid) const {
  auto it = sent_.find(uid);
  return it == sent_.end() ? nullptr : &it->second;
}

void SyncState::SetSent(const std::string& uid, const std::string& card) {
  sent_[uid] = card;
  // Only marked here; the row is written by Commit. A later Put or Remove of the same uid turns
  // the mark into a deletion.
  sent_dirty_[uid] = true;
}

const std::string* SyncState::Received(const std::string& uid) const {
  auto it = received_.find(uid);
  return it == received_.end() ? nullptr : &it->second;
}

void SyncState::SetReceived(const std::string& uid, const std::string& card) {
  received_[uid] = card;
  received_dirty_[uid] = true;
}

void SyncState::ClearReceived() {
  // The marks come first because they need the keys that clear() drops. Deleting a row that was
  // never written does no harm.
  for (const auto& [uid, card] : received_) received_dirty_[uid] = false;
  received_.clear();
}

// A uid already on the list gets no new mark, so its row keeps the time it was first noted.
void SyncState::NoteGone(const std::string& uid) {
  if (IsGone(uid)) return;
  gone_.insert(uid);
  gone_dirty_[uid] = true;
}

// Copies are keyed by href, and one uid may have several, so this goes through the whole map.
std::vector<CardRef> SyncState::Copies(const std::string& uid) const {
  std::vector<CardRef> out;
  for (const auto& [href, copy] : copies_) {
    if (copy.first == uid) out.push_back({href, copy.second});
  }
  return out;
}

void SyncState::NoteCopy(const std::string& href, const std::string& uid, const std::string& etag) {
  copies_[href] = {uid, etag};
  copies_dirty_[href] = true;
}

void SyncState::ForgetCopy(const std::string& href) {
  if (copies_.erase(href) != 0) copies_dirty_[href] = false;
}

// Makes this card the one known state of its uid and its href. Notes that contradict it (a copy at
// the href, gone, sent, received) are dropped first, and the file changes at Commit.
void SyncState::Put(CardState card) {
  ForgetCopy(card.href);  // followed now
  // Synced again: no longer gone.
  if (IsGone(card.uid)) {
    gone_.erase(card.uid);
    gone_dirty_[card.uid] = false;
  }
  if (sent_.erase(card.uid) != 0) sent_dirty_[card.uid] = false;
  if (received_.erase(card.uid) != 0) received_dirty_[card.uid] = false;
  if (const CardState* old = ByUid(card.uid)) {
    // The old href goes before the new one is set, or a moved card would still be found at its
    // former place.
    uid_by_href_.erase(old->href);
    // An empty raw means that the caller has no new server text, so the one already known is kept.
    if (card.raw.empty()) card.raw = old->raw;
  }
  // A place on the server is one record's.
  if (const CardState* taken = ByHref(card.href); taken && taken->uid != card.uid) {
    // Passed as a copy: Remove still uses its argument after erasing the entry that taken points
    // into.
    Remove(std::string(taken->uid));
  }
  uid_by_href_[card.href] = card.uid;
  dirty_[card.uid] = true;
  std::string uid = card.uid;
  by_uid_[uid] = std::move(card);
}

// Does not put the uid on the gone list; that is left to NoteGone.
void SyncState::Remove(const std::string& uid) {
  if (sent_.erase(uid) != 0) sent_dirty_[uid] = false;
  if (received_.erase(uid) != 0) received_dirty_[uid] = false;
  ByUid(uid);  // read, when it was not yet
  auto it = by_uid_.find(uid);
  // Known to neither the maps nor the file, or already removed, so there is no card row to mark.
  // Its sent and received notes are dropped all the same.
  if (it == by_uid_.end()) return;
  uid_by_href_.erase(it->second.href);
  by_uid_.erase(it);
  dirty_[uid] = false;
}

// Forgets cards, notes, token, sequence and book stamp, but keeps the collection, user, auth and
// the two times. The file is untouched until Commit, which sees cleared_ and deletes the old rows
// before writing the new ones.
void SyncState::Clear() {
  by_uid_.clear();
  uid_by_href_.clear();
  dirty_.clear();
  sent_.clear();
  sent_dirty_.clear();
  received_.clear();
  received_dirty_.clear();
  gone_.clear();
  gone_dirty_.clear();
  copies_.clear();
  copies_dirty_.clear();
  token_.clear();
  seq_ = 0;
  book_stamp_.clear();
  cleared_ = true;
  all_loaded_ = true;  // nothing of the file's rows counts any more
}

bool SyncState::Commit(std::string* error) {
  if (!db_) return true;
  if (read_failed_) {
    *error = read_error_;
    return false;
  }
  // The state read since the last commit ends here; the next one begins after this one.
  Exec(db_, "COMMIT");
  // Started afresh instead of writing inside the read transaction: in WAL mode such an upgrade
  // fails at once, whatever the busy timeout, when another connection has written since the
  // snapshot.
  if (!Exec(db_, "BEGIN IMMEDIATE")) {
    Exec(db_, "BEGIN");
    *error = "the sync state cannot be written: " + std::string(sqlite3_errmsg(db_));
    return false;
  }
  bool ok = true;
  if (cleared_) {
    // The ranges select by prefix, as ';' is the character right after ':'. So 'sent:u1' lies
    // between 'sent:' and 'sent;'. They spell out the prefix constants and must change with them.
    ok = Exec(db_, "DELETE FROM cards") &&
         Exec(db_, "DELETE FROM meta WHERE key >= 'sent:' AND key < 'sent;'") &&
         Exec(db_, "DELETE FROM meta WHERE key >= 'received:' AND key < 'received;'") &&
         Exec(db_, "DELETE FROM meta WHERE key >= 'copy:' AND key < 'copy;'");
  }
  {
    Statement meta(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
    for (const auto& [key, value] : {std::pair<const char*, std::string>{"collection", collection_},
                                     {"user", user_},
                                     {"token", token_},
                                     {"auth", auth_},
                                     {"book", book_stamp_}}) {
      // SQLite refuses to bind values to a statement that has run and was not reset.
      meta.Reset();
      meta.BindText(1, key);
      meta.BindText(2, value);
      ok = ok && meta.Run();
    }
    meta.Reset();
    meta.BindText(1, "seq");
    meta.BindInt64(2, seq_);
    ok = ok && meta.Run();
    for (const auto& [key, at] :
         {std::pair<const char*, double>{"synced_at", synced_at_}, {"compared_at", compared_at_}}) {
      meta.Reset();
      meta.BindText(1, key);
      meta.BindDouble(2, at);
      ok = ok && meta.Run();
    }
    Statement forget(db_, "DELETE FROM meta WHERE key = ?1");
    for (auto [prefix, cards, dirty] :
         {std::tuple(kSentPrefix, &sent_, &sent_dirty_),
          std::tuple(kReceivedPrefix, &received_, &received_dirty_)}) {
      for (const auto& [uid, present] : *dirty) {
        if (!ok) break;
        std::string key = std::string(prefix) + uid;
        if (present) {
          meta.Reset();
          meta.BindText(1, key);
          // at() relies on a rule of the setters: a true mark goes with an entry in the map, and
          // erasing the entry turns the mark to false.
          meta.BindBlob(2, cards->at(uid));
          ok = meta.Run();
        } else {
          forget.Reset();
          forget.BindText(1, key);
          ok = forget.Run();
        }
      }
    }
    for (const auto& [href, present] : copies_dirty_) {
      if (!ok) break;
      std::string key = std::string(kCopyPrefix) + href;
      if (present) {
        const auto& [uid, etag] = copies_.at(href);
        meta.Reset();
        meta.BindText(1, key);
        meta.BindText(2, uid + "\n" + etag);
        ok = meta.Run();
      } else {
        forget.Reset();
        forget.BindText(1, key);
        ok = forget.Run();
      }
    }
  }
  if (cleared_) ok = ok && Exec(db_, "DELETE FROM gone");
  {
    Statement note(db_, "INSERT OR REPLACE INTO gone(uid, at) VALUES (?1, ?2)");
    Statement unnote(db_, "DELETE FROM gone WHERE uid = ?1");
    for (const auto& [uid, noted] : gone_dirty_) {
      if (!ok) break;
      Statement& statement = noted ? note : unnote;
      statement.Reset();
      statement.BindText(1, uid);
      // The time comes from synced_at_, so a caller that wants this round's time here has to set
      // it before Commit.
      if (noted) note.BindDouble(2, synced_at_);
      ok = statement.Run();
    }
  }
  Statement put(db_,
                "INSERT OR REPLACE INTO cards(uid, card_uid, href, etag, base, raw) VALUES "
                "(?1, ?2, ?3, ?4, ?5, ?6)");
  Statement remove(db_, "DELETE FROM cards WHERE uid = ?1");
  Statement remove_href(db_, "DELETE FROM cards WHERE href = ?1 AND uid <> ?2");
  for (const auto& [uid, present] : dirty_) {
    if (!ok) break;
    if (!present) {
      remove.Reset();
      remove.BindText(1, uid);
      ok = remove.Run();
      continue;
    }
    const CardState& card = by_uid_.at(uid);
    // The href column is UNIQUE, and the file may still give this href to a card whose own change
    // comes later in the loop. If u1 takes /b from u2, u2's old row goes here, before u1 is
    // written.
    remove_href.Reset();
    remove_href.BindText(1, card.href);
    remove_href.BindText(2, card.uid);
    ok = remove_href.Run();
    put.Reset();
    put.BindText(1, card.uid);
    put.BindText(2, card.card_uid);
    put.BindText(3, card.href);
    put.BindText(4, card.etag);
    put.BindBlob(5, card.base);
    put.BindBlob(6, card.raw);
    ok = ok && put.Run();
  }
  if (!ok || !Exec(db_, "COMMIT")) {
    *error = "the sync state cannot be written: " + std::string(sqlite3_errmsg(db_));
    // The dirty marks and cleared_ are kept, so a later Commit can try the same changes again. The
    // BEGIN restores the open read transaction that lookups and the next Commit expect.
    Exec(db_, "ROLLBACK");
    Exec(db_, "BEGIN");
    return false;
  }
  Exec(db_, "BEGIN");
  // Dropped only after the COMMIT succeeded: from here the file holds these changes, and lookups
  // may trust its rows for these uids again.
  dirty_.clear();
  sent_dirty_.clear();
  received_dirty_.clear();
  gone_dirty_.clear();
  copies_dirty_.clear();
  cleared_ = false;
  return true;
}

}  // namespace absync
