#include "store/file/check.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "store/file/book_format.h"

namespace store {
namespace {

// One statement, finalized on every path.
class Query {
 public:
  Query(sqlite3* db, const char* sql) {
    // If preparing fails, the statement stays null: Step() then gives no row, and finalizing null
    // does nothing.
    ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK;
  }
  ~Query() { sqlite3_finalize(stmt_); }
  bool ok() const { return ok_; }
  // False at the end of the rows, on an error and for a statement that was not prepared alike;
  // ok() tells the last case apart.
  bool Step() { return ok_ && sqlite3_step(stmt_) == SQLITE_ROW; }
  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string_view Text(int column) {
    // The text is fetched before its length, so that the length is that of the UTF-8 form. The
    // view is good only until the next Step() or the end of the Query.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text == nullptr
               ? std::string_view()
               : std::string_view(reinterpret_cast<const char*>(text),
                                  static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::string_view Blob(int column) {
    // SQLite returns null for an empty blob as well as for NULL, and both become an empty view.
    // The view lasts no longer than one from Text().
    const void* blob = sqlite3_column_blob(stmt_, column);
    return blob == nullptr
               ? std::string_view()
               : std::string_view(static_cast<const char*>(blob),
                                  static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

bool QueryInt(sqlite3* db, const char* sql, int64_t* value) {
  Query query(db, sql);
  // Without a row `value` is left untouched, so callers set their default beforehand.
  if (!query.Step()) return false;
  *value = query.Int(0);
  return true;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// An identifier of the form the store makes for a record of `kind`: a UUID (8-4-4-4-12 hex
// digits) and ":ABPerson" or ":ABGroup".
bool WellFormedUid(std::string_view uid, int kind) {
  std::string_view suffix = kind == 1 ? ":ABPerson" : ":ABGroup";
  // A person's identifier has 36 + 9 = 45 characters, a group's 36 + 8 = 44. The size is tested
  // first, which keeps substr and the indexes below in range.
  if (uid.size() != 36 + suffix.size() || uid.substr(36) != suffix) return false;
  for (size_t i = 0; i < 36; ++i) {
    // The dashes of 8-4-4-4-12 fall at 8, 8+1+4 = 13, 18 and 23.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uid[i] != '-' : !IsHex(uid[i])) return false;
  }
  return true;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and being
    // escaped. A newline comes out as \x0a, so a message stays on one line.
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An SQLite file's header, as far as the checks before opening need it.
constexpr size_t kHeaderBytes = 100;
constexpr char kSqliteMagic[] = "SQLite format 3";  // and its NUL: 16 bytes

uint32_t BigEndian(const unsigned char* bytes, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// What a WAL's valid frames hold, as SQLite reads them: the frames up to its last commit
// whose salts are the header's and whose checksums run on unbroken.
struct WalPages {
  uint32_t database_pages = 0;  // the size of the book after the last commit; 0: none
  std::vector<bool> held;       // held[p]: page p is in a frame
};

WalPages ReadWal(const std::string& path, uint32_t page_size) {
  WalPages wal;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return wal;
  unsigned char header[32];
  uint32_t magic = 0;
  if (pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header)) {
    magic = BigEndian(header, 4);
  }
  if ((magic != 0x377f0682 && magic != 0x377f0683) || BigEndian(header + 8, 4) != page_size) {
    close(fd);
    return wal;
  }
  // The checksum runs over 32-bit words, big-endian or little-endian as the magic says.
  const bool big = (magic & 1) != 0;
  uint32_t s0 = 0, s1 = 0;
  auto sum = [&](const unsigned char* bytes, size_t size) {
    for (size_t i = 0; i + 8 <= size; i += 8) {
      uint32_t a = big ? BigEndian(bytes + i, 4)
                       : bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                             static_cast<uint32_t>(bytes[i + 3]) << 24;
      uint32_t b = big ? BigEndian(bytes + i + 4, 4)
                       : bytes[i + 4] | bytes[i + 5] << 8 | bytes[i + 6] << 16 |
                             static_cast<uint32_t>(bytes[i + 7]) << 24;
      s0 += a + s1;
      s1 += b + s0;
    }
  };
  sum(header, 24);
  if (s0 != BigEndian(header + 24, 4) || s1 != BigEndian(header + 28, 4)) {
    close(fd);
    return wal;
  }
  std::vector<unsigned char> frame(24 + size_t{page_size});
  std::vector<uint32_t> pending;  // pages of frames after the last commit so far
  for (off_t at = 32;; at += static_cast<off_t>(frame.size())) {
    if (pread(fd, frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size())) break;
    if (std::memcmp(frame.data() + 8, header + 16, 8) != 0) break;
    sum(frame.data(), 8);
    sum(frame.data() + 24, page_size);
    if (s0 != BigEndian(frame.data() + 16, 4) || s1 != BigEndian(frame.data() + 20, 4)) break;
    uint32_t page = BigEndian(frame.data(), 4);
    if (page == 0) break;
    pending.push_back(page);
    uint32_t commit = BigEndian(frame.data() + 4, 4);
    if (commit == 0) continue;
    wal.database_pages = commit;
    for (uint32_t p : pending) {
      if (wal.held.size() <= p) wal.held.resize(size_t{p} + 1);
      wal.held[p] = true;
    }
    pending.clear();
  }
  close(fd);
  return wal;
}

// "file:" URI of `path` for SQLite: every byte but the unreserved ones and '/' escaped, so
// that no '?' or '#' of the name is read as a parameter; relative to the working folder made
// absolute, so that no name is read as an authority.
std::string FileUri(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    std::vector<char> cwd(4096);
    if (getcwd(cwd.data(), cwd.size()) != nullptr) absolute = std::string(cwd.data()) + "/" + path;
  }
  std::string uri = "file://";
  for (unsigned char c : absolute) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  return uri;
}

// Opens the file at `path` so that nothing of it changes and nothing is left beside it.
// Each case is the one SQLite can read soundly:
// - a book this process may write: read-write, so that the WAL index is used as other
//   connections use it, but query_only; a WAL that holds frames (another program's, or a
//   crash's) is left as it is, and an empty one goes with its index when this connection is
//   the last (SQLite's own clean-up at close);
// - a book it may only read, while a -wal and its -shm are beside it (a program has it
//   open, or one was killed): read-only, through them;
// - a book it may only read, with no -wal beside it: no program has it open, and the main
//   file holds every save. It is read as a file nobody writes (SQLite's immutable), which
//   needs no -shm; a program that starts saving it meanwhile is not seen.
Status OpenWithoutWriting(const std::string& path, Env* env, sqlite3** db, std::string* cut) {
  *db = nullptr;
  Status looked = LookAtBookFile(path, cut);
  if (!looked.ok()) return looked;
  uint64_t wal_bytes = 0;
  bool wal = env->FileExists(path + "-wal", &wal_bytes);
  bool writable = env->IsWritable(path);
  std::string name = path;
  int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  if (!writable && !wal) {
    name = FileUri(path) + "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  }
  int rc = sqlite3_open_v2(name.c_str(), db, flags, env->SqliteVfsName());
  if (rc != SQLITE_OK) {
    std::string message = *db != nullptr ? sqlite3_errmsg(*db) : "out of memory";
    sqlite3_close(*db);
    *db = nullptr;
    return Status::Error("cannot open " + path + ": " + message);
  }
  sqlite3_db_config(*db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, wal_bytes > 0 ? 1 : 0, nullptr);
  sqlite3_busy_timeout(*db, env->SqliteBusyTimeoutMs());
  sqlite3_exec(*db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
  return Status::Ok();
}

}  // namespace

bool HasWalIndex(const std::string& path) { return access((path + "-shm").c_str(), F_OK) == 0; }

void RemoveUnusedWalIndex(const std::string& path) {
  // Every connection to the book holds a read lock on one byte of the index (SQLite's
  // "DMS" byte, 128) while it has the book open: when this process can lock it for
  // writing, no other has the book open, and the index goes while it is held.
  const std::string index = path + "-shm";
  int fd = open(index.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 128;
  lock.l_len = 1;
  if (fcntl(fd, F_SETLK, &lock) == 0) unlink(index.c_str());
  close(fd);
}

Status LookAtBookFile(const std::string& path, std::string* cut) {
  if (cut != nullptr) cut->clear();
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Status::Error("no book at " + path);
    return Status::Error("cannot read " + path + ": " + std::strerror(errno));
  }
  if (S_ISDIR(info.st_mode)) return Status::Error(path + " is a directory, not a book");
  if (!S_ISREG(info.st_mode)) return Status::Error(path + " is no regular file, not a book");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("cannot read " + path + ": " + std::strerror(errno));
  unsigned char header[kHeaderBytes];
  ssize_t got = pread(fd, header, sizeof header, 0);
  int read_error = errno;
  close(fd);
  if (got < 0) return Status::Error("cannot read " + path + ": " + std::strerror(read_error));
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  // A book not yet written (the store makes it a new book when a program first opens it to
  // write), unless its WAL holds what was saved to it.
  struct stat wal_info {};
  if (size == 0 && (stat((path + "-wal").c_str(), &wal_info) != 0 || wal_info.st_size == 0)) {
    return Status::Error(path + " is an empty file: no address book yet");
  }
  if (size == 0) return Status::Ok();
  if (static_cast<size_t>(got) < kHeaderBytes ||
      std::memcmp(header, kSqliteMagic, sizeof kSqliteMagic) != 0) {
    return Status::Error(path + " is no address book: not an SQLite file");
  }
  uint32_t page_size = BigEndian(header + 16, 2);
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return Status::Error(path + " is damaged: its header names no page size (" +
                         std::to_string(page_size) + ")");
  }
  if (cut == nullptr) return Status::Ok();
  // SQLite writes whole pages, its checkpoints included: a file of another size was cut.
  if (size % page_size != 0) {
    *cut = "the file is cut short: its " + std::to_string(size) + " bytes are no whole number of " +
           std::to_string(page_size) + "-byte pages";
    return Status::Ok();
  }
  // The page count of the header, when it is valid (written by the version that last
  // changed the file), against the file. A WAL with committed frames holds the book's size
  // at its last commit instead, and may hold the pages past the main file's end (saved but
  // not yet copied back): each of those must be in it.
  const uint64_t file_pages = size / page_size;
  WalPages wal = ReadWal(path + "-wal", page_size);
  if (wal.database_pages > 0) {
    for (uint64_t page = file_pages + 1; page <= wal.database_pages; ++page) {
      if (page >= wal.held.size() || !wal.held[page]) {
        *cut = "the file is cut short: it holds " + std::to_string(file_pages) +
               " pages, and its WAL not page " + std::to_string(page) + " of the " +
               std::to_string(wal.database_pages) + " its last save counts";
        break;
      }
    }
    return Status::Ok();
  }
  uint32_t pages = BigEndian(header + 28, 4);
  bool count_valid = pages != 0 && std::memcmp(header + 24, header + 92, 4) == 0;
  if (count_valid && uint64_t{pages} > file_pages) {
    *cut = "the file is cut short: its header counts " + std::to_string(pages) +
           " pages, the file holds " + std::to_string(file_pages);
  }
  return Status::Ok();
}

Status OpenBookForReading(const std::string& path, Env* env, sqlite3** db, bool salvage) {
  Status status = OpenWithoutWriting(path, env, db, nullptr);
  if (!status.ok()) return status;
  if (salvage) sqlite3_exec(*db, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
  int64_t application_id = 0, tables = 0;
  if (!QueryInt(*db, "PRAGMA application_id", &application_id) ||
      !QueryInt(*db, "SELECT count(*) FROM sqlite_schema", &tables)) {
    std::string message = sqlite3_errmsg(*db);
    sqlite3_close(*db);
    *db = nullptr;
    return Status::Error(path + " is no address book: " + message);
  }
  if (tables == 0 && application_id == 0) {
    sqlite3_close(*db);
    *db = nullptr;
    return Status::Error(path + " is an empty SQLite file: no address book yet");
  }
  if (application_id != kBookApplicationId) {
    sqlite3_close(*db);
    *db = nullptr;
    return Status::Error(path + " is no address book");
  }
  return Status::Ok();
}

Status CheckFile(const std::string& path, Env* env,
                 const std::function<void(const std::string&)>& problem,
                 const std::function<void(const CheckedRow&)>& row, bool quick) {
  sqlite3* db = nullptr;
  std::string cut;
  const bool had_index = HasWalIndex(path);
  Status opened = OpenWithoutWriting(path, env, &db, &cut);
  if (!opened.ok()) return opened;
  if (!cut.empty()) problem(cut);
  struct Closer {
    sqlite3* db;
    const std::string& path;
    bool had_index;
    ~Closer() {
      sqlite3_close(db);
      if (!had_index) RemoveUnusedWalIndex(path);
    }
  } closer{db, path, had_index};

  int64_t application_id = 0, version = 0, tables = 0;
  if (!QueryInt(db, "PRAGMA application_id", &application_id) ||
      !QueryInt(db, "PRAGMA user_version", &version) ||
      !QueryInt(db, "SELECT count(*) FROM sqlite_schema", &tables)) {
    return Status::Error(path + " cannot be read: " + sqlite3_errmsg(db));
  }
  if (tables == 0 && application_id == 0 && version == 0) {
    return Status::Error(path + " is an empty SQLite file: no address book yet");
  }
  {
    Query integrity(db, quick ? "PRAGMA quick_check" : "PRAGMA integrity_check");
    if (!integrity.ok())
      problem(std::string("SQLite's integrity check cannot run: ") + sqlite3_errmsg(db));
    while (integrity.Step()) {
      std::string_view line = integrity.Text(0);
      if (line != "ok") problem("SQLite: " + std::string(line));
    }
  }
  if (application_id != kBookApplicationId) {
    problem("the file is no address book (application_id " + std::to_string(application_id) + ")");
    return Status::Ok();
  }
  if (version > kBookSchemaVersion) {
    problem("the book is of a newer schema (version " + std::to_string(version) +
            "; this program knows version " + std::to_string(kBookSchemaVersion) + ")");
    return Status::Ok();
  }
  if (version < kBookSchemaVersion) {
    problem("the book has no schema version (user_version " + std::to_string(version) + ")");
  }
  if (quick) return Status::Ok();
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Status::Error(path + " cannot be read: " + sqlite3_errmsg(db));
  }

  // Every record by identifier (its kind), and the highest stamp of a row.
  std::unordered_map<std::string, int> kinds;
  int64_t top_stamp = 0;
  std::string top_stamp_of;
  {
    Query records(db, "SELECT id, uid, kind, props, seq FROM records ORDER BY id");
    if (!records.ok()) problem(std::string("the records cannot be read: ") + sqlite3_errmsg(db));
    while (records.Step()) {
      int64_t id = records.Int(0);
      std::string_view uid = records.Text(1);
      int64_t kind = records.Int(2);
      std::string name = uid.empty() ? "record #" + std::to_string(id) : "record " + Quoted(uid);
      if (records.IsNull(1) || uid.empty()) {
        problem(name + ": empty identifier");
        continue;
      }
      if (kind != 1 && kind != 2) {
        problem(name + ": unknown kind " + std::to_string(kind));
        continue;
      }
      kinds.emplace(std::string(uid), static_cast<int>(kind));
      if (!WellFormedUid(uid, static_cast<int>(kind))) {
        problem(name + ": malformed identifier (not UUID:" +
                (kind == 1 ? std::string("ABPerson") : std::string("ABGroup")) + ")");
      }
      int64_t stamp = records.Int(4);
      if (stamp > top_stamp) {
        top_stamp = stamp;
        top_stamp_of = name;
      }
      row(CheckedRow{id, uid, static_cast<int>(kind), records.Blob(3)});
    }
  }
  {
    Query tombstones(db, "SELECT uid, seq FROM tombstones");
    while (tombstones.Step()) {
      if (tombstones.Int(1) > top_stamp) {
        top_stamp = tombstones.Int(1);
        top_stamp_of = "the deletion of " + Quoted(tombstones.Text(0));
      }
    }
  }
  int64_t counter = 0;
  {
    Query seq(db, "SELECT value FROM meta WHERE key = 'seq'");
    if (seq.Step()) counter = seq.Int(0);
  }
  if (top_stamp > counter) {
    problem("the save counter (" + std::to_string(counter) + ") is below the stamp " +
            std::to_string(top_stamp) + " of " + top_stamp_of);
  }
  {
    Query me(db, "SELECT value FROM meta WHERE key = 'me'");
    if (me.Step()) {
      std::string uid(me.Text(0));
      auto it = kinds.find(uid);
      if (!uid.empty() && it == kinds.end()) {
        problem("the own person names a missing record " + Quoted(uid));
      } else if (!uid.empty() && it->second != 1) {
        problem("the own person " + Quoted(uid) + " is no person");
      }
    }
  }
  {
    Query images(db, "SELECT uid FROM images");
    while (images.Step()) {
      if (kinds.find(std::string(images.Text(0))) == kinds.end()) {
        problem("an image names a missing record " + Quoted(images.Text(0)));
      }
    }
  }

  // Memberships: both ends in the book, the holder a group; subgroups form no cycle.
  std::unordered_map<std::string, std::vector<std::string>> subgroups;
  {
    Query memberships(db, "SELECT group_uid, member_uid FROM memberships ORDER BY id");
    if (!memberships.ok())
      problem(std::string("the memberships cannot be read: ") + sqlite3_errmsg(db));
    while (memberships.Step()) {
      std::string group(memberships.Text(0)), member(memberships.Text(1));
      auto holder = kinds.find(group);
      auto held = kinds.find(member);
      if (holder == kinds.end()) {
        problem("a membership names a missing group " + Quoted(group));
      } else if (holder->second != 2) {
        problem("a membership makes " + Quoted(group) + ", no group, hold " + Quoted(member));
      }
      if (held == kinds.end()) {
        problem("group " + Quoted(group) + " holds a missing record " + Quoted(member));
      }
      if (holder != kinds.end() && held != kinds.end() && holder->second == 2 &&
          held->second == 2) {
        subgroups[group].push_back(member);
      }
    }
  }
  // Depth first, without recursion: 0 unseen, 1 on the path, 2 done.
  std::unordered_map<std::string, int> state;
  for (const auto& [start, unused] : subgroups) {
    if (state[start] != 0) continue;
    struct Frame {
      const std::string* group;
      size_t next;
    };
    std::vector<Frame> path{{&start, 0}};
    state[start] = 1;
    while (!path.empty()) {
      Frame& frame = path.back();
      auto it = subgroups.find(*frame.group);
      if (it == subgroups.end() || frame.next == it->second.size()) {
        state[*frame.group] = 2;
        path.pop_back();
        continue;
      }
      const std::string& child = it->second[frame.next++];
      int& seen = state[child];
      if (seen == 1) {
        std::string cycle;
        bool in = false;
        for (const Frame& f : path) {
          if (*f.group == child) in = true;
          if (in) cycle += Quoted(*f.group) + " > ";
        }
        problem("groups hold each other in a cycle: " + cycle + Quoted(child));
      } else if (seen == 0) {
        seen = 1;
        path.push_back({&child, 0});
      }
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return Status::Ok();
}

}  // namespace store
