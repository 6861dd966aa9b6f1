// The journal beside the book (journal.h).
#include "tools/abtool/journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "store/book_tools.h"
#include "store/holder.h"

namespace abtool {

namespace {

using store::Holder;
using store::tools::Utf8Of;

// The tables are tied only by value: record.entry holds an entry.id with no foreign key, so
// whatever removes an entry must remove its rows too, as Prune and Drop do. Column n keeps an
// entry's rows in the order they were written, and groups and members hold one uid a line, as
// Joined makes them.
const char kSchema[] =
    "CREATE TABLE entry("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"  // never reused: an ID names one entry for good
    " at INTEGER NOT NULL,"
    " what TEXT NOT NULL,"
    " confirmed INTEGER NOT NULL DEFAULT 0,"
    " bytes INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE record("
    " entry INTEGER NOT NULL,"
    " n INTEGER NOT NULL,"
    " uid TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " change TEXT NOT NULL,"
    " card TEXT NOT NULL,"
    " groups TEXT NOT NULL,"
    " members TEXT NOT NULL,"
    " PRIMARY KEY(entry, n));";

// Split undoes this for uids that are not empty and hold no newline. An empty list becomes an
// empty text, which Split turns back into an empty list.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\nb" gives "a" from 0 to 1, then "b" from 2 to 3, and start at 4 ends the loop. An empty
  // text never enters it, so the result is no lines rather than one empty line.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string Column(sqlite3_stmt* statement, int column) {
  // The text is asked for before its length, so that sqlite3_column_bytes counts the UTF-8 form
  // just returned. A NULL column reads as an empty string.
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(statement, column)))
              : std::string();
}

// A prepared statement, finalized on every path.
class Statement {
 public:
  // A failed prepare leaves statement_ null. Callers see that through ok(), or from a step that
  // does not return the code they expect.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return statement_; }
  bool ok() const { return statement_ != nullptr; }
  // SQLite takes its own copy here, so the text may change or go right after the call.
  void Text(int index, const std::string& text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  // Text that stays as it is until the statement's next step has run: not copied.
  void KeptText(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  void Int(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// The reverse of ChangeName. The names are stored in the journal, and List counts rows by the same
// literals, so a renamed change must be renamed in all three places and would still miss rows
// already written. A name not known here reads as changed.
Change ChangeOf(const std::string& name) {
  if (name == "deleted") return Change::kDeleted;
  if (name == "made") return Change::kMade;
  return Change::kChanged;
}

// A null list gives no uids. The array keeps its records, so only the copied uid is released here.
// The order of the list is kept, and BeforeSave compares these lists element by element.
std::vector<std::string> UidsOf(CFArrayRef list) {
  std::vector<std::string> uids;
  for (CFIndex i = 0; list != nullptr && i < CFArrayGetCount(list); ++i) {
    auto record = static_cast<ABRecordRef>(CFArrayGetValueAtIndex(list, i));
    Holder<CFStringRef> uid(ABRecordCopyUniqueId(record));
    uids.push_back(Utf8Of(uid.get()));
  }
  return uids;
}

bool IsGroup(ABRecordRef record) {
  Holder<CFStringRef> type(ABRecordCopyRecordType(record));
  return type && CFEqual(type.get(), kABGroupRecordType);
}

}  // namespace

const char* ChangeName(Change change) {
  switch (change) {
    case Change::kChanged:
      return "changed";
    case Change::kDeleted:
      return "deleted";
    case Change::kMade:
      return "made";
  }
  return "changed";
}

std::string Journal::PathFor(const std::string& book_path) { return book_path + ".journal"; }

std::unique_ptr<Journal> Journal::Open(const std::string& path, bool create, std::string* error) {
  error->clear();
  // With create false, a journal that is not there gives null and an empty error. That is how a
  // caller tells "no journal yet" from one that failed to open.
  if (!create && access(path.c_str(), F_OK) != 0) return nullptr;
  // Made 0600 before SQLite opens it: its own rollback journal takes the same mode.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "the journal " + path + " cannot be opened: " + std::strerror(errno);
    return nullptr;
  }
  fchmod(fd, 0600);
  // Closed before SQLite opens the file, since under POSIX closing any descriptor of a file drops
  // the locks the process holds on it.
  close(fd);
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_CREATE is needed, as the open above has already made the file. An empty file is
  // a valid empty database to SQLite.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error = "the journal " + path + " cannot be opened: " + sqlite3_errmsg(db);
    // SQLite usually hands back a handle even when the open fails. It carries the message read
    // above and still has to be closed.
    sqlite3_close(db);
    return nullptr;
  }
  // From here the Journal owns the handle, so each early return below closes it.
  std::unique_ptr<Journal> journal(new Journal(db, path));
  // Waits up to five seconds for another process's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  int version = -1;
  {
    Statement read(db, "PRAGMA user_version");
    if (read.ok() && sqlite3_step(read.get()) == SQLITE_ROW) {
      version = sqlite3_column_int(read.get(), 0);
    }
  }
  if (version < 0) {
    *error = "the journal " + path + " is no journal (" + sqlite3_errmsg(db) + ")";
    return nullptr;
  }
  if (version > kJournalVersion) {
    *error = "the journal " + path + " is of a newer version (" + std::to_string(version) +
             ") than this abtool knows (" + std::to_string(kJournalVersion) +
             "): it is left as it is";
    return nullptr;
  }
  // The version is set inside the same transaction as the tables, so both are there or neither is.
  // After a failure the file still reads as version 0, and the next Open tries again.
  if (version == 0) {
    // auto_vacuum before the first table, so that dropped entries give their pages back.
    std::string sql = std::string("PRAGMA auto_vacuum=FULL; BEGIN IMMEDIATE;") + kSchema +
                      "PRAGMA user_version=" + std::to_string(kJournalVersion) + "; COMMIT;";
    std::string ignored;
    if (!journal->Exec(sql.c_str(), error)) {
      // sqlite3_exec stops at the first statement that fails, which can leave the transaction
      // open. The rollback's own message goes to ignored so that error keeps the first cause.
      journal->Exec("ROLLBACK", &ignored);
      return nullptr;
    }
  }
  return journal;
}

// sqlite3_close refuses while a statement is not finalized. Each Statement here is local to a
// method, so none outlives its call.
Journal::~Journal() { sqlite3_close(db_); }

// Reads the message of the latest SQLite call on this handle, so it has to be called before a
// ROLLBACK or any other call replaces it.
std::string Journal::Failure(const char* doing) const {
  return std::string("the journal ") + path_ + " cannot be " + doing + ": " + sqlite3_errmsg(db_);
}

// May run several statements in one text. It does not roll back by itself: a caller whose text or
// earlier call began a transaction does that when this returns false.
bool Journal::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = "the journal " + path_ + ": " + (message ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return false;
}

// Runs inside the transaction of Add or Append, which undoes the rows if any step fails. The
// pointer record_at returns must stay good until the batch's step, because its texts are bound
// without a copy.
bool Journal::InsertRecords(int64_t id, size_t count, const RecordAt& record_at,
                            std::string* error) {
  int64_t n = 0, bytes = 0;
  {
    // Numbering goes on from the entry's last row. After 150 rows an Append starts at 151, which
    // keeps the key (entry, n) unique; a new entry starts at 1.
    Statement last(db_, "SELECT COALESCE(MAX(n), 0) FROM record WHERE entry = ?");
    if (!last.ok()) return *error = Failure("read"), false;
    last.Int(1, id);
    if (sqlite3_step(last.get()) == SQLITE_ROW) n = sqlite3_column_int64(last.get(), 0);
  }
  // Many rows a statement: an import's entry holds a row for each card, and a statement's
  // own start and end cost SQLite as much as the row it writes.
  constexpr size_t kRowsAStatement = 64;
  auto insert_sql = [](size_t rows) {
    std::string sql =
        "INSERT INTO record(entry, n, uid, kind, change, card, groups, members) VALUES";
    for (size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?)";
    return sql;
  };
  std::unique_ptr<Statement> full;
  std::vector<std::string> joined;  // each row's groups and members, bound until the step
  joined.reserve(2 * kRowsAStatement);
  std::vector<JournalRecord> scratch(kRowsAStatement);  // rows given filled in, until the step
  // 150 rows go as 64, 64 and 22. The full statement is prepared once and run twice, and a tail
  // statement is prepared for the last 22. A full batch binds 512 parameters, which stays below
  // the limit of 999 that older SQLite builds have by default.
  for (size_t start = 0; start < count; start += kRowsAStatement) {
    const size_t rows = std::min(kRowsAStatement, count - start);
    std::unique_ptr<Statement> tail;
    if (rows == kRowsAStatement && !full) {
      full = std::make_unique<Statement>(db_, insert_sql(rows).c_str());
    } else if (rows < kRowsAStatement) {
      tail = std::make_unique<Statement>(db_, insert_sql(rows).c_str());
    }
    Statement& insert = tail ? *tail : *full;
    if (!insert.ok()) return *error = Failure("written"), false;
    joined.clear();
    for (size_t i = 0; i < rows; ++i) {
      const JournalRecord& record = *record_at(start + i, &scratch[i]);
      // Row i has the parameters 8i+1 to 8i+8; for i = 2 that is 17 to 24. Groups and members, the
      // last two, are bound in the second loop.
      const int at = static_cast<int>(i * 8);
      joined.push_back(Joined(record.groups));
      joined.push_back(Joined(record.members));
      insert.Int(at + 1, id);
      insert.Int(at + 2, ++n);
      insert.KeptText(at + 3, record.uid);
      insert.KeptText(at + 4, record.group ? "group" : "person");
      insert.KeptText(at + 5, ChangeName(record.change));
      insert.KeptText(at + 6, record.card);
      // An estimate for Prune, not the size on disk: a uid of 45 bytes, a card of 300 and no
      // groups or members count as 45 + 300 + 64 = 409.
      bytes += static_cast<int64_t>(record.uid.size() + record.card.size() + joined[2 * i].size() +
                                    joined[2 * i + 1].size() + 64);
    }
    // Bound once the vector holds them all: it does not move them any more.
    for (size_t i = 0; i < rows; ++i) {
      insert.KeptText(static_cast<int>(i * 8 + 7), joined[2 * i]);
      insert.KeptText(static_cast<int>(i * 8 + 8), joined[2 * i + 1]);
    }
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return *error = Failure("written"), false;
    // The full statement must be reset before the next batch can bind to it again.
    sqlite3_reset(insert.get());
  }
  // Added to rather than set, so that the rows of each Append count toward the entry's size as
  // well.
  Statement grow(db_, "UPDATE entry SET bytes = bytes + ? WHERE id = ?");
  grow.Int(1, bytes);
  grow.Int(2, id);
  if (!grow.ok() || sqlite3_step(grow.get()) != SQLITE_DONE) {
    return *error = Failure("written"), false;
  }
  return true;
}

// Drops by age first, then by size, and clears the orphaned rows last. It runs inside Add's
// transaction, with keep_id the entry just inserted.
bool Journal::Prune(int64_t keep_id, int64_t now, std::string* error) {
  Statement old(db_, "DELETE FROM entry WHERE at < ? AND id <> ?");
  old.Int(1, now - kKeepSeconds);
  old.Int(2, keep_id);
  if (!old.ok() || sqlite3_step(old.get()) != SQLITE_DONE)
    return *error = Failure("written"), false;
  // The oldest go while the whole is over the bound; the newest stays, whatever its size.
  int64_t total = 0;
  std::vector<std::pair<int64_t, int64_t>> by_age;  // id, bytes; oldest first
  {
    Statement list(db_, "SELECT id, bytes FROM entry ORDER BY id");
    if (!list.ok()) return *error = Failure("read"), false;
    while (sqlite3_step(list.get()) == SQLITE_ROW) {
      by_age.emplace_back(sqlite3_column_int64(list.get(), 0), sqlite3_column_int64(list.get(), 1));
      total += by_age.back().second;
    }
  }
  Statement drop(db_, "DELETE FROM entry WHERE id = ?");
  // With a bound of 100 and entries of 60, 50 and a new one of 30, the total is 140. Dropping the
  // 60 leaves 80, and the loop stops. Ids grow with each entry, so keep_id comes last and is
  // reached only once all the others are gone.
  for (const auto& [id, bytes] : by_age) {
    if (total <= kMaxBytes || id == keep_id) break;
    drop.Int(1, id);
    if (sqlite3_step(drop.get()) != SQLITE_DONE) return *error = Failure("written"), false;
    sqlite3_reset(drop.get());
    total -= bytes;
  }
  // One sweep for both kinds of deletion above, as neither touches the record table.
  return Exec("DELETE FROM record WHERE entry NOT IN (SELECT id FROM entry)", error);
}

bool Journal::Add(const std::string& what, size_t count, const RecordAt& record_at, int64_t now,
                  int64_t* id, std::string* error) {
  std::string ignored;
  // IMMEDIATE takes the write lock at once, so a journal busy elsewhere fails here, before
  // anything is written.
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
  Statement insert(db_, "INSERT INTO entry(at, what) VALUES(?, ?)");
  bool ok = insert.ok();
  if (ok) {
    insert.Int(1, now);
    insert.Text(2, what);
    ok = sqlite3_step(insert.get()) == SQLITE_DONE;
    if (!ok) *error = Failure("written");
  } else {
    *error = Failure("written");
  }
  if (ok) {
    *id = sqlite3_last_insert_rowid(db_);
    // The entry, its rows, the pruning and the commit stand or fall together. The first that fails
    // skips the rest and leaves its message in error.
    ok = InsertRecords(*id, count, record_at, error) && Prune(*id, now, error) &&
         Exec("COMMIT", error);
  }
  if (!ok) Exec("ROLLBACK", &ignored);
  return ok;
}

// Adds rows to an entry that an earlier save began. Nothing is pruned here; the size it adds is
// weighed at the next Add.
bool Journal::Append(int64_t id, size_t count, const RecordAt& record_at, std::string* error) {
  std::string ignored;
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
  if (InsertRecords(id, count, record_at, error) && Exec("COMMIT", error)) return true;
  Exec("ROLLBACK", &ignored);
  return false;
}

// A single statement, so SQLite commits it by itself. Until it runs the entry stays at confirmed
// 0: written, but not known to have reached the book.
bool Journal::Confirm(int64_t id, std::string* error) {
  Statement update(db_, "UPDATE entry SET confirmed = 1 WHERE id = ?");
  update.Int(1, id);
  if (update.ok() && sqlite3_step(update.get()) == SQLITE_DONE) return true;
  *error = Failure("written");
  return false;
}

bool Journal::Drop(int64_t id, std::string* error) {
  // sqlite3_exec binds no parameters, so the id is written into the text; being an integer, it
  // needs no quoting.
  std::string sql = "BEGIN; DELETE FROM record WHERE entry = " + std::to_string(id) +
                    "; DELETE FROM entry WHERE id = " + std::to_string(id) + "; COMMIT;";
  std::string ignored;
  if (Exec(sql.c_str(), error)) return true;
  Exec("ROLLBACK", &ignored);
  return false;
}

bool Journal::List(std::vector<JournalEntry>* entries, std::string* error) {
  entries->clear();
  // Newest first. In the subqueries entry is the column of record, while id can only be that of
  // the outer entry row, since record has no column of that name.
  Statement list(db_,
                 "SELECT id, at, what, confirmed,"
                 " (SELECT COUNT(*) FROM record WHERE entry = id AND change = 'changed'),"
                 " (SELECT COUNT(*) FROM record WHERE entry = id AND change = 'deleted'),"
                 " (SELECT COUNT(*) FROM record WHERE entry = id AND change = 'made')"
                 " FROM entry ORDER BY id DESC");
  if (!list.ok()) return *error = Failure("read"), false;
  int step;
  while ((step = sqlite3_step(list.get())) == SQLITE_ROW) {
    JournalEntry entry;
    entry.id = sqlite3_column_int64(list.get(), 0);
    entry.time = sqlite3_column_int64(list.get(), 1);
    entry.what = Column(list.get(), 2);
    entry.confirmed = sqlite3_column_int(list.get(), 3) != 0;
    entry.changed = sqlite3_column_int64(list.get(), 4);
    entry.deleted = sqlite3_column_int64(list.get(), 5);
    entry.made = sqlite3_column_int64(list.get(), 6);
    entries->push_back(std::move(entry));
  }
  // The loop also ends on an error. Only SQLITE_DONE means that the list is whole.
  if (step != SQLITE_DONE) return *error = Failure("read"), false;
  return true;
}

// False with an empty error means there is no such entry; false with a message means the journal
// could not be read. The entry comes from List, so that its counts are worked out in one place.
bool Journal::Read(int64_t id, JournalEntry* entry, std::vector<JournalRecord>* records,
                   std::string* error) {
  error->clear();
  records->clear();
  std::vector<JournalEntry> entries;
  if (!List(&entries, error)) return false;
  bool found = false;
  for (JournalEntry& e : entries) {
    if (e.id == id) *entry = std::move(e), found = true;
  }
  if (!found) return false;
  Statement read(db_,
                 "SELECT uid, kind, change, card, groups, members FROM record"
                 " WHERE entry = ? ORDER BY n");
  if (!read.ok()) return *error = Failure("read"), false;
  read.Int(1, id);
  int step;
  while ((step = sqlite3_step(read.get())) == SQLITE_ROW) {
    JournalRecord record;
    record.uid = Column(read.get(), 0);
    record.group = Column(read.get(), 1) == "group";
    record.change = ChangeOf(Column(read.get(), 2));
    record.card = Column(read.get(), 3);
    record.groups = Split(Column(read.get(), 4));
    record.members = Split(Column(read.get(), 5));
    records->push_back(std::move(record));
  }
  if (step != SQLITE_DONE) return *error = Failure("read"), false;
  return true;
}

// --- ChangeRecorder ----------------------------------------------------------------------

JournalRecord RecordBefore(ABRecordRef record) {
  // Everything is read from the record as it stands now, so this has to run before the change.
  // BeforeSave runs it again and compares, so whatever is added here must come out the same for an
  // unchanged record.
  JournalRecord before;
  Holder<CFStringRef> uid(ABRecordCopyUniqueId(record));
  before.uid = Utf8Of(uid.get());
  before.group = IsGroup(record);
  before.card = store::tools::CopyCardOfRecord(record);
  auto* as_group = static_cast<ABGroupRef>(const_cast<void*>(record));
  Holder<CFArrayRef> parents(ABGroupCopyParentGroups(as_group));
  before.groups = UidsOf(parents.get());
  if (before.group) {
    // Persons first, then subgroups, in one list. Split gives that order back when the entry is
    // read.
    Holder<CFArrayRef> persons(ABGroupCopyArrayOfAllMembers(as_group));
    Holder<CFArrayRef> subgroups(ABGroupCopyArrayOfAllSubgroups(as_group));
    before.members = UidsOf(persons.get());
    std::vector<std::string> more = UidsOf(subgroups.get());
    before.members.insert(before.members.end(), more.begin(), more.end());
  }
  return before;
}

ChangeRecorder::ChangeRecorder(std::string book_path, std::string what)
    : book_path_(std::move(book_path)), what_(std::move(what)) {}

ChangeRecorder::~ChangeRecorder() { NewEntry(); }

namespace {

constexpr std::string_view kPersonSuffix = ":ABPerson";
constexpr std::string_view kGroupSuffix = ":ABGroup";
constexpr size_t kUuidText = 36;

// The 16 bytes of `uid` when it has the usual form of a record of that kind (8-4-4-4-12
// upper-case hex digits and :ABPerson or :ABGroup), which UsualUid gives back as it was.
bool ParseUsualUid(std::string_view uid, bool group, uint8_t* uuid) {
  // The value of each upper-case hex digit; -1 for any other byte.
  static constexpr auto kDigit = [] {
    std::array<int8_t, 256> digit{};
    digit.fill(-1);
    for (int c = 0; c < 10; ++c) digit['0' + c] = static_cast<int8_t>(c);
    for (int c = 0; c < 6; ++c) digit['A' + c] = static_cast<int8_t>(10 + c);
    return digit;
  }();
  // Where each byte's two digits start.
  static constexpr uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  std::string_view suffix = group ? kGroupSuffix : kPersonSuffix;
  // The length is checked first, so the fixed positions read below are all inside the text: 45
  // bytes for a person, 44 for a group.
  if (uid.size() != kUuidText + suffix.size() || uid.substr(kUuidText) != suffix) return false;
  if (uid[8] != '-' || uid[13] != '-' || uid[18] != '-' || uid[23] != '-') return false;
  int bad = 0;
  for (int byte = 0; byte < 16; ++byte) {
    int high = kDigit[static_cast<unsigned char>(uid[kAt[byte]])];
    int low = kDigit[static_cast<unsigned char>(uid[kAt[byte] + 1])];
    // -1 has all its bits set, so one bad digit keeps bad negative whatever is or-ed in later. For
    // "A7", high is 10 and low is 7, which makes the byte 0xA7.
    bad |= high | low;  // negative when either is no digit
    uuid[byte] = static_cast<uint8_t>((high & 15) << 4 | (low & 15));
  }
  return bad >= 0;
}

// Must give back exactly what ParseUsualUid accepted, because Find compares this text with the uid
// asked for.
std::string UsualUid(const uint8_t* uuid, bool group) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string uid;
  uid.reserve(kUuidText + kPersonSuffix.size());
  for (int byte = 0; byte < 16; ++byte) {
    // Dashes before bytes 4, 6, 8 and 10 make the groups of 8, 4, 4, 4 and 12 digits.
    if (byte == 4 || byte == 6 || byte == 8 || byte == 10) uid += '-';
    uid += kDigits[uuid[byte] >> 4];
    uid += kDigits[uuid[byte] & 15];
  }
  uid += group ? kGroupSuffix : kPersonSuffix;
  return uid;
}

}  // namespace

// A record kept without a state is one that Made took in with a usual uid. Its 16 bytes and its
// kind are enough to build the text again.
std::string ChangeRecorder::UidOf(const Kept& kept) {
  return kept.state ? kept.state->uid : UsualUid(kept.uuid, kept.group);
}

// Open addressing with linear probing. The search may stop at the first empty slot because slots
// are never freed one by one, only all together in NewEntry. Comparing the stored hash first
// spares building the uid for most slots that do not match.
size_t ChangeRecorder::Find(std::string_view uid, uint64_t hash) const {
  if (slots_.empty()) return kNotKept;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.place == kNotKept) return kNotKept;
    if (slot.hash == hash && UidOf(kept_[slot.place]) == uid) return slot.place;
  }
}

void ChangeRecorder::Index(uint64_t hash, size_t place) {
  // Keeps the table at most half full, so a probe always meets an empty slot. The 33rd record
  // needs 66 > 64 and doubles it to 128. Sizes stay powers of two, which the masks rely on.
  if ((kept_.size() + 1) * 2 > slots_.size()) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.resize(std::max<size_t>(64, old.size() * 2));
    for (const Slot& slot : old) {
      // Puts the old slots into the larger table by their stored hashes. The size test above
      // cannot hold again here, so this goes only one level deep.
      if (slot.place != kNotKept) Index(slot.hash, slot.place);
    }
  }
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].place != kNotKept) i = (i + 1) & mask;
  slots_[i] = Slot{hash, place};
}

void ChangeRecorder::Keep(Kept kept, uint64_t hash) {
  // The record is held until BeforeSave has written it or NewEntry lets it go, so that its state
  // can still be read at the save.
  CFRetain(kept.record);
  // Indexed before the push, while kept_.size() is still the place this record will get.
  Index(hash, kept_.size());
  kept_.push_back(std::move(kept));
}

// Must be called before the change is made. Only the first call for a record takes its state, so
// several edits before a save are journaled as one change from where they began.
void ChangeRecorder::BeforeChange(ABRecordRef record, bool deleting) {
  if (record == nullptr) return;
  Holder<CFStringRef> uid(ABRecordCopyUniqueId(record));
  std::string key = Utf8Of(uid.get());
  uint64_t hash = std::hash<std::string_view>()(key);
  if (size_t place = Find(key, hash); place != kNotKept) {
    Kept& kept = kept_[place];
    // The state from before the first edit stays, and only the kind of change turns to deleted. A
    // record made in this entry stays made, and one already written is left as it is.
    if (deleting && kept.state && kept.state->change == Change::kChanged && !kept.written) {
      kept.state->change = Change::kDeleted;
    }
    return;
  }
  Kept kept;
  kept.record = record;
  kept.state = std::make_unique<JournalRecord>(RecordBefore(record));
  kept.group = kept.state->group;
  if (deleting) kept.state->change = Change::kDeleted;
  Keep(std::move(kept), hash);
}

void ChangeRecorder::Made(ABRecordRef record) {
  if (record == nullptr) return;
  Holder<CFStringRef> uid(ABRecordCopyUniqueId(record));
  std::string key = Utf8Of(uid.get());
  uint64_t hash = std::hash<std::string_view>()(key);
  if (Find(key, hash) != kNotKept) return;
  Kept kept;
  kept.record = record;
  kept.group = IsGroup(record);
  // A usual uid is kept as 16 bytes with no JournalRecord, which saves memory when an import makes
  // many records. Any other uid needs a state to hold its text.
  if (!ParseUsualUid(key, kept.group, kept.uuid)) {
    kept.state = std::make_unique<JournalRecord>();
    kept.state->uid = std::move(key);
    kept.state->group = kept.group;
    kept.state->change = Change::kMade;
  }
  Keep(std::move(kept), hash);
}

bool ChangeRecorder::BeforeSave(std::string* error) {
  std::vector<size_t> going;  // places in kept_ of the records to write
  going.reserve(kept_.size());
  for (size_t i = 0; i < kept_.size(); ++i) {
    Kept& kept = kept_[i];
    // Already in the journal from an earlier save of this entry.
    if (kept.written) continue;
    if (kept.state && kept.state->change == Change::kChanged) {
      // Told of a change that left the record as it was (so far): nothing to undo.
      JournalRecord now = RecordBefore(kept.record);
      if (now.card == kept.state->card && now.groups == kept.state->groups &&
          now.members == kept.state->members) {
        // Left unwritten but still kept, so a later save looks at it again.
        continue;
      }
    }
    going.push_back(i);
  }
  // Returns before the journal is opened, so a save that changed nothing creates no file.
  if (going.empty()) return true;
  // A book this process may not write takes no save, which says why itself: there is then
  // nothing to journal.
  if (!journal_ && access(book_path_.c_str(), W_OK) != 0 && errno != ENOENT) return true;
  if (!journal_) {
    journal_ = Journal::Open(Journal::PathFor(book_path_), true, error);
    if (!journal_) return false;
  }
  // The kept states themselves are written, and a record made without one is filled in
  // when its row is: no copy of the whole entry first.
  Journal::RecordAt record_at = [&](size_t place, JournalRecord* scratch) -> const JournalRecord* {
    const Kept& kept = kept_[going[place]];
    if (kept.state) return kept.state.get();
    // Only these three fields are set. Card, groups and members stay empty in each scratch record,
    // even when it is used again for a later batch.
    scratch->uid = UsualUid(kept.uuid, kept.group);
    scratch->group = kept.group;
    scratch->change = Change::kMade;
    return scratch;
  };
  // The first save makes the entry, and later ones of the same command add to it, so a command
  // that saves several times still has one entry.
  bool ok = entry_id_ == 0
                ? journal_->Add(what_, going.size(), record_at,
                                static_cast<int64_t>(std::time(nullptr)), &entry_id_, error)
                : journal_->Append(entry_id_, going.size(), record_at, error);
  if (!ok) return false;
  // Written: those records are needed no more (a book may go before its recorder).
  for (size_t i : going) {
    Kept& kept = kept_[i];
    kept.written = true;
    CFRelease(kept.record);
    kept.record = nullptr;
    if (kept.state) {
      JournalRecord& state = *kept.state;
      // The uid and the kind of change stay, since Find and BeforeChange still need them. The card
      // and the lists are dropped to free their memory.
      state = JournalRecord{std::move(state.uid), state.group, state.change, {}, {}, {}};
    }
  }
  return true;
}

// Called after each save with its result. The first save that succeeds confirms the entry. A later
// failure leaves a confirmed entry in place, because part of it is in the book.
void ChangeRecorder::AfterSave(bool saved) {
  if (!journal_ || entry_id_ == 0) return;
  std::string ignored;
  if (saved) {
    if (!confirmed_) confirmed_ = journal_->Confirm(entry_id_, &ignored);
  } else if (!confirmed_) {
    // Nothing of the entry reached the book (and the command stops there).
    journal_->Drop(entry_id_, &ignored);
    entry_id_ = 0;
  }
}

// Forgets all the records, so the next save begins a new entry, in which a record seen before is
// recorded afresh. The journal itself stays open. Records already written were released in
// BeforeSave and are null here.
void ChangeRecorder::NewEntry() {
  for (Kept& kept : kept_) {
    if (kept.record != nullptr) CFRelease(kept.record);
  }
  kept_.clear();
  slots_.clear();
  entry_id_ = 0;
  confirmed_ = false;
}

}  // namespace abtool
