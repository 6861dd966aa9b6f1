#include "tools/abtool/sync/sync.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string_view>
#include <thread>
#include <vector>

#include "store/book_sync.h"
#include "store/book_tools.h"
#include "tools/abtool/sync/dav_client.h"
#include "tools/abtool/sync/http_client.h"
#include "tools/abtool/sync/sync_state.h"
#include "tools/abtool/sync/syncer.h"

namespace absync {

namespace {

std::atomic<bool> g_signalled{false};

// The fewest cards of a round that show a progress bar.
constexpr size_t kProgressFrom = 200;

void OnSignal(int) { g_signalled = true; }

bool Stopped(const SyncOptions& options) {
  return g_signalled || (options.stop && options.stop->load());
}

// Waits `seconds`, waking early when stopped.
void Pause(const SyncOptions& options, long seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!Stopped(options) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool ParseSeconds(const std::string& text, long* seconds) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *seconds = std::strtol(text.c_str(), nullptr, 10);
  return *seconds > 0;
}

}  // namespace

const char* SyncUsage() {
  return "usage: abtool [--book PATH] sync --url URL [--user NAME] [--password-file FILE]\n"
         "                            [--every SECONDS] [--dry-run] [--verbose] [--allow-http]\n"
         "                            [--allow-mass-delete]\n"
         "Keeps the book and one CardDAV address book in step, both ways.\n"
         "  --url URL             the address book, or the server or principal to find it from\n"
         "  --user NAME           the account; its password comes from --password-file or a\n"
         "                        netrc file\n"
         "  --password-file FILE  a file holding the password (readable by its owner only)\n"
         "  --every SECONDS       sync again every SECONDS until SIGINT or SIGTERM\n"
         "  --dry-run             say what would be done, change nothing\n"
         "  --verbose             one line for each card received, sent or deleted\n"
         "  --allow-http          allow plain http to a host that is not this machine (the\n"
         "                        password then travels in the clear)\n"
         "  --allow-mass-delete   let this sync delete more than half of the cards (and more\n"
         "                        than 10) on either side; without it such a sync stops\n";
}

bool ParseSyncArgs(const std::vector<std::string>& args, SyncOptions* options, bool* help,
                   std::string* error) {
  *help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        *error = arg + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return true;
    } else if (arg == "--url") {
      if (!value(&options->url)) return false;
    } else if (arg == "--user") {
      if (!value(&options->user)) return false;
    } else if (arg == "--password-file") {
      if (!value(&options->password_file)) return false;
    } else if (arg == "--every") {
      std::string text;
      if (!value(&text)) return false;
      if (!ParseSeconds(text, &options->every_seconds)) {
        *error = "--every needs a number of seconds above 0, not \"" + text + "\"";
        return false;
      }
    } else if (arg == "--dry-run") {
      options->dry_run = true;
    } else if (arg == "--verbose") {
      options->verbose = true;
    } else if (arg == "--allow-mass-delete") {
      options->allow_mass_delete = true;
    } else if (arg == "--allow-http") {
      options->allow_http = true;
    } else if (arg == "--password" || arg.starts_with("--password=")) {
      *error = "the password is never given on the command line: use --password-file or netrc";
      return false;
    } else {
      *error = "unknown option \"" + arg + "\"";
      return false;
    }
  }
  if (options->url.empty()) {
    *error = "sync needs --url";
    return false;
  }
  if (!options->password_file.empty() && options->user.empty()) {
    *error = "--password-file needs --user";
    return false;
  }
  return true;
}

std::string PrintableText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape_byte = [&](unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 code;
    // ICU's decoder: a sequence of the wrong length or with a wrong continuation, an
    // overlong form, a surrogate or a code point past U+10FFFF comes back negative, past
    // the bytes that began it, each of which is then escaped.
    U8_NEXT(bytes, i, length, code);
    if (code < 0 || code < 0x20 || code == 0x7f) {
      for (int32_t k = start; k < i; ++k) escape_byte(bytes[k]);
      continue;
    }
    // C1 controls, and what reorders, hides or breaks what a terminal shows: format
    // characters (bidi and zero-width marks, the soft hyphen, tags), line and paragraph
    // separators, and the letters that show as nothing (the Hangul fillers).
    int8_t type = u_charType(code);
    bool hidden = type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
                  type == U_PARAGRAPH_SEPARATOR || (code >= 0x2060 && code <= 0x206f) ||
                  code == 0x115f || code == 0x1160 || code == 0x3164 || code == 0xffa0 ||
                  (code >= 0xe0000 && code <= 0xe007f);
    if (hidden) {
      char escaped[12];
      snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(code));
      out += escaped;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

namespace {

// Reads the whole of a file that holds a secret into `text` (at most `max` bytes). It must be
// a regular file that only its owner may read or write; it is opened without blocking, so
// that a FIFO or a device in its place is refused, never waited on. False with `error`
// (naming the file as `what`); `*missing` set, and no error, when `missing` is given and
// there is no file.
bool ReadSecretFile(const std::string& path, const std::string& what, size_t max, bool* missing,
                    std::string* text, std::string* error) {
  if (missing) *missing = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (missing && errno == ENOENT) {
      *missing = true;
      return false;
    }
    *error = what + " " + path + " cannot be read";
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = what + " " + path + " is not a regular file";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    close(fd);
    *error = what + " " + path + " may be read or written by others (chmod 600 it)";
    return false;
  }
  // One byte more than the bound, to tell a longer file from one that fills it.
  std::string buffer(max + 1, '\0');
  size_t n = 0;
  while (n < buffer.size()) {
    ssize_t got = read(fd, buffer.data() + n, buffer.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      explicit_bzero(buffer.data(), buffer.size());
      *error = what + " " + path + " cannot be read";
      return false;
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  close(fd);
  if (n > max) {
    explicit_bzero(buffer.data(), buffer.size());
    *error = what + " " + path + " is longer than " + std::to_string(max) + " bytes";
    return false;
  }
  explicit_bzero(buffer.data() + n, buffer.size() - n);
  buffer.resize(n);
  *text = std::move(buffer);
  return true;
}

// The words of a netrc file: separated by blanks and line breaks, a word in double quotes
// holding blanks and \" \\ \n \r \t; a line whose first word starts with '#' is a comment,
// and the lines after `macdef NAME` up to an empty line are a macro's, skipped.
class NetrcWords {
 public:
  explicit NetrcWords(std::string_view text) : text_(text) {}
  ~NetrcWords() { explicit_bzero(word_.data(), word_.size()); }

  // The next word, or null at the end or at a quote that is not closed (then `unclosed()`);
  // valid until the next call.
  const std::string* Next() {
    explicit_bzero(word_.data(), word_.size());
    word_.clear();
    quoted_ = false;
    for (;;) {
      while (at_ < text_.size() && IsBlank(text_[at_])) {
        if (text_[at_] == '\n') NewLine();
        ++at_;
      }
      if (at_ >= text_.size()) return nullptr;
      if (line_start_ && text_[at_] == '#') {
        SkipLine();
        continue;
      }
      break;
    }
    line_start_ = false;
    word_line_ = line_;
    if (text_[at_] == '"') {
      quoted_ = true;
      for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
        char c = text_[at_];
        if (c == '\n') ++line_;
        if (c == '\\' && at_ + 1 < text_.size()) {
          c = text_[++at_];
          if (c == '\n') ++line_;
          if (c == 'n') c = '\n';
          if (c == 'r') c = '\r';
          if (c == 't') c = '\t';
        }
        word_ += c;
      }
      if (at_ >= text_.size()) {
        unclosed_ = true;
        return nullptr;
      }
      ++at_;  // the closing quote
    } else {
      while (at_ < text_.size() && !IsBlank(text_[at_])) word_ += text_[at_++];
    }
    return &word_;
  }

  // Whether the last word was in quotes: a quoted word is never a keyword.
  bool quoted() const { return quoted_; }
  // Whether the file ended inside a quoted word.
  bool unclosed() const { return unclosed_; }
  // The line (from 1) where the last word began.
  int line() const { return word_line_; }

  // Skips the rest of the line and the lines after it up to an empty one (a macro's body).
  void SkipMacro() {
    SkipLine();
    while (at_ < text_.size()) {
      size_t end = text_.find('\n', at_);
      std::string_view line = text_.substr(at_, end == std::string_view::npos ? end : end - at_);
      at_ = end == std::string_view::npos ? text_.size() : end + 1;
      if (end != std::string_view::npos) ++line_;
      if (line.empty() || line == "\r") break;
    }
    line_start_ = true;
  }

 private:
  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void NewLine() {
    line_start_ = true;
    ++line_;
  }
  void SkipLine() {
    size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) {
      at_ = text_.size();
    } else {
      at_ = end + 1;
      ++line_;
    }
    line_start_ = true;
  }

  std::string_view text_;
  size_t at_ = 0;
  bool line_start_ = true;
  int line_ = 1;
  int word_line_ = 1;
  bool quoted_ = false;
  bool unclosed_ = false;
  std::string word_;
};

// Whether `text` holds a control character (a line break, a tab, DEL...).
bool HasControl(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  std::string text;
  if (!ReadSecretFile(path, "the password file", kMaxPasswordFile, nullptr, &text, error)) {
    return false;
  }
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) {
    explicit_bzero(text.data() + end, text.size() - end);
    text.resize(end);
  }
  if (text.empty()) {
    *error = "the password file " + path + " holds no password";
    return false;
  }
  *password = std::move(text);
  return true;
}

bool ReadNetrc(const std::string& path, const std::string& host, const std::string& user,
               std::string* login, std::string* password, std::string* error) {
  login->clear();
  password->clear();
  std::string file = path;
  if (file.empty()) {
    const char* home = getenv("HOME");
    if (!home || !*home) return true;  // no default netrc
    file = std::string(home) + "/.netrc";
  }
  std::string text;
  bool missing = false;
  if (!ReadSecretFile(file, "the netrc file", kMaxNetrcFile, &missing, &text, error)) {
    return missing;
  }
  struct Entry {
    bool is_default = false;
    bool matches = false;
    std::string login;
    bool has_login = false;
    Secret password;
    bool has_password = false;
  };
  std::vector<Entry> entries;
  NetrcWords words(text);
  auto lower = [](std::string word) {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
  };
  // A fault of the file makes it unusable whole: which entry a word belongs to is then
  // unsure, and a password that goes to the wrong host or login is worse than none.
  std::string fault;
  auto fail = [&](int line, const std::string& what) {
    fault = "the netrc file " + file + " line " + std::to_string(line) + ": " + what;
  };
  auto is_start = [&](const std::string& word) {
    return !words.quoted() && (word == "machine" || word == "default");
  };
  // `machine` or `default` where a name or a value was due begins an entry: a fault.
  const std::string* word = words.Next();
  while (word && fault.empty()) {
    if (words.quoted()) {
      word = words.Next();
      continue;
    }
    if (*word == "machine" || *word == "default") {
      Entry entry;
      entry.is_default = *word == "default";
      if (!entry.is_default) {
        int line = words.line();
        const std::string* name = words.Next();
        if (!name || is_start(*name)) {
          if (!words.unclosed()) fail(line, "machine without a name");
          break;
        }
        entry.matches = lower(*name) == host;
      }
      entries.push_back(std::move(entry));
    } else if (*word == "macdef") {
      words.SkipMacro();
    } else if (*word == "login" || *word == "password" || *word == "account") {
      std::string key = *word;
      int line = words.line();
      const std::string* value = words.Next();
      if (!value || is_start(*value)) {
        if (!words.unclosed()) fail(line, key + " without a value");
        break;
      }
      if (key != "account" && HasControl(*value)) {
        fail(words.line(), "a " + key + " holding a control character");
        break;
      }
      if (!entries.empty()) {  // a word before any machine belongs to none
        Entry& entry = entries.back();
        if (key == "login") {
          if (entry.has_login) {
            fail(line, "a second login in one entry");
            break;
          }
          entry.login = *value;
          entry.has_login = true;
        }
        if (key == "password") {
          if (entry.has_password) {
            fail(line, "a second password in one entry");
            break;
          }
          entry.password = Secret(*value);
          entry.has_password = true;
        }
      }
    }
    word = words.Next();
  }
  if (fault.empty() && words.unclosed()) fail(words.line(), "a quote that is not closed");
  explicit_bzero(text.data(), text.size());
  if (!fault.empty()) {
    *error = fault;
    return false;
  }
  // The host's entries in their order, then the default: with a user, the first of that
  // login (another login's password never goes); without, the first with a login.
  for (bool defaults : {false, true}) {
    for (Entry& entry : entries) {
      if (defaults ? !entry.is_default : !entry.matches) continue;
      if (!entry.has_password || entry.login.empty()) continue;
      if (!user.empty() && entry.login != user) continue;
      *login = entry.login;
      *password = entry.password.value();
      return true;
    }
  }
  return true;
}

namespace {

// No core dump while the process holds a password (it would be written into the dump):
// off for the object's life, as it was after.
class NoCoreDumps {
 public:
  NoCoreDumps() : before_(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
  ~NoCoreDumps() {
    if (before_ > 0) prctl(PR_SET_DUMPABLE, before_, 0, 0, 0);
  }
  NoCoreDumps(const NoCoreDumps&) = delete;
  NoCoreDumps& operator=(const NoCoreDumps&) = delete;

 private:
  int before_;
};

// The HTTP settings of every round from the options: false, with the exit code in `*code`,
// when they are unusable.
bool SettingsFor(const SyncOptions& options, std::ostream& err, HttpSettings* settings, int* code) {
  bool plain_http = false;
  std::string error;
  if (!CheckUrl(options.url, options.allow_http, &plain_http, &error)) {
    err << "abtool sync: " << PrintableText(error) << "\n";
    *code = kSyncUsage;
    return false;
  }
  // Whatever the server names, nothing goes to another scheme, host or port than --url's.
  settings->origin = options.url;
  settings->allow_http = options.allow_http;
  settings->user = options.user;
  settings->stall_timeout_s = options.stall_timeout_s;
  settings->total_timeout_s = options.total_timeout_s;
  if (!options.password_file.empty()) {
    std::string password;
    if (!ReadPasswordFile(options.password_file, &password, &error)) {
      err << "abtool sync: " << PrintableText(error) << "\n";
      *code = kSyncFailed;
      return false;
    }
    settings->password = Secret(std::move(password));
  } else {
    std::string login, password;
    if (!ReadNetrc(options.netrc_file, UrlHost(options.url), options.user, &login, &password,
                   &error)) {
      err << "abtool sync: " << PrintableText(error) << "\n";
      *code = kSyncFailed;
      return false;
    }
    if (!login.empty()) settings->user = login;
    settings->password = Secret(std::move(password));
  }
  if (plain_http && !IsLoopbackUrl(options.url)) {
    err << "abtool sync: warning: plain http: the password and the cards travel in the clear\n";
  }
  return true;
}

// What one round opens: the client, the book, the state and the collection found.
struct RoundPlace {
  // The client of every round (RunSync's), so that what it learnt of the server's
  // authentication holds from one round to the next.
  HttpClient* http = nullptr;
  int requests_before = 0;  // the client's requests before the round
  std::unique_ptr<SyncState> state;
  ABAddressBookRef book = nullptr;
  bool open_later = false;  // the book opened by the round, when it needs it
  std::string collection;
  // A dry run with no book runs on an empty book of this scratch folder, removed after.
  std::string scratch;
  std::string book_path;  // the book the round opens: `book_path`, or the scratch one
  // When discovery found several address books: a line for each, printed after the error.
  std::vector<std::string> choices;
  // A first sync into no book runs on a book and a state of a scratch folder beside the
  // book's path, moved into place when the round succeeded: one that fails leaves no book
  // where there was none, and no state. The paths they go to (empty: the file is opened in
  // place), and the folders made for them, removed again on a failure.
  std::string first_dir;
  std::string final_book;
  std::string final_state;
  std::string state_path;  // the state the round opens: the final one, or the scratch one
  std::vector<std::string> made_folders;
  // A first sync of a book that was there makes its state in place (a kill must leave what
  // the round sent and received known to the next): removed after a failure when it
  // records nothing of the kind.
  bool new_state_in_place = false;

  // The book released and the scratch folders removed (the client and the state stay until
  // the place goes, but for a first sync's state, closed here).
  void Close() {
    if (book) CFRelease(book);
    book = nullptr;
    if (!first_dir.empty()) state.reset();
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
    if (!first_dir.empty()) std::filesystem::remove_all(first_dir, ignored);
    first_dir.clear();
    for (auto folder = made_folders.rbegin(); folder != made_folders.rend(); ++folder) {
      rmdir(folder->c_str());  // only when empty: what another process put there stays
    }
    made_folders.clear();
  }
};

// Makes sure the SQLite file at `path` holds all it wrote, with no WAL beside it: the last
// connection's close checkpoints and removes it, and a WAL still there (a close that
// could not) is checkpointed by a connection of our own. False when one remains.
bool SettleWal(const std::string& path) {
  std::string wal = path + "-wal";
  if (access(wal.c_str(), F_OK) != 0) return true;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  sqlite3_close(db);
  struct stat st {};
  return stat(wal.c_str(), &st) != 0 || st.st_size == 0;
}

// Removes the state file at `path` (with its WAL and index) when it records nothing a next
// round needs: no card, no deletion, nothing about to be sent or received, no token; only
// the address book it was made for. Another state is kept as it is.
void RemoveStateOfNothing(const std::string& path) {
  sqlite3* db = nullptr;
  bool nothing = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    const char kRecorded[] =
        "SELECT (SELECT count(*) FROM cards) + (SELECT count(*) FROM gone) + "
        "(SELECT count(*) FROM meta WHERE key <> 'collection' AND value NOT IN ('', 0, '0'))";
    if (sqlite3_prepare_v2(db, kRecorded, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      nothing = sqlite3_column_int64(statement, 0) == 0;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  if (!nothing) return;
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

// Puts `from` at `to` unless a file is there (one that appeared during the round is never
// replaced): false with `error` when it cannot.
bool PlaceFile(const std::string& from, const std::string& to, const std::string& what,
               std::string* error) {
  if (link(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST) {
    *error = what + " " + to + " was made by another program during the first sync; nothing " +
             "of this sync was kept here (sync again)";
  } else {
    *error = what + " " + to + " cannot be made: " + strerror(errno);
  }
  return false;
}

// Ends a round of a first sync that succeeded: its book and state closed, and moved from
// the scratch folder into place (the book first, so that a state never pairs a book that
// is not there). False with `error`, and nothing placed, when they cannot be.
bool PlaceFirstSync(RoundPlace* place, std::string* error) {
  if (place->first_dir.empty()) return true;
  if (place->book) CFRelease(place->book);
  place->book = nullptr;
  place->state.reset();
  if ((!place->final_book.empty() && !SettleWal(place->book_path)) ||
      (!place->final_state.empty() && !SettleWal(place->state_path))) {
    *error = "the first sync's files could not be completed in " + place->first_dir;
    return false;
  }
  if (!place->final_book.empty() &&
      !PlaceFile(place->book_path, place->final_book, "the book", error)) {
    return false;
  }
  if (!place->final_state.empty() &&
      !PlaceFile(place->state_path, place->final_state, "the sync's state", error)) {
    if (!place->final_book.empty()) unlink(place->final_book.c_str());
    return false;
  }
  // Both in place for good: their folder's entries on the disk.
  std::string folder =
      std::filesystem::path(place->final_book.empty() ? place->final_state : place->final_book)
          .parent_path()
          .string();
  int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  place->made_folders.clear();  // they hold the book now
  return true;
}

// Makes the scratch folder of a first sync beside `book_path` (and the book's folders when
// missing, 0700 as the store makes them): false with `error` when it cannot.
bool MakeFirstSyncFolder(const std::string& book_path, RoundPlace* place, std::string* error) {
  std::filesystem::path folder = std::filesystem::path(book_path).parent_path();
  std::vector<std::string> missing;
  for (std::filesystem::path at = folder; !at.empty() && access(at.c_str(), F_OK) != 0;
       at = at.parent_path()) {
    missing.push_back(at.string());
    if (at == at.parent_path()) break;
  }
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    if (mkdir(made->c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "the book's folder " + *made + " cannot be made: " + strerror(errno);
      return false;
    }
    chmod(made->c_str(), 0700);
    place->made_folders.push_back(*made);
  }
  std::string pattern = book_path + ".first-sync-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    *error = "no scratch folder for the first sync beside " + book_path + ": " + strerror(errno);
    return false;
  }
  place->first_dir = pattern;
  return true;
}

// True when `collection` is `url` or lies below it (the same origin, `url`'s path a folder
// of its path).
bool Above(const std::string& url, const std::string& collection) {
  if (!SameOrigin(url, collection)) return false;
  std::string folder = UrlPath(url);
  if (folder.empty()) return false;
  if (!folder.ends_with("/")) folder += '/';
  return UrlPath(collection).starts_with(folder);
}

// Finds the address book from --url into `place->collection`, the one `paired` names (the
// state's) when it is among several: false with `error` (and the address books to choose
// from in `place->choices` when there are several and none is paired).
bool Discover(const SyncOptions& options, const std::string& paired, RoundPlace* place,
              std::string* error) {
  std::vector<AddressBookInfo> found;
  if (DiscoverAddressBook(place->http, options.url, &place->collection, &found, error)) {
    return true;
  }
  for (const AddressBookInfo& info : found) {
    if (!paired.empty() && info.url == paired) {
      place->collection = paired;
      return true;
    }
  }
  if (found.size() > 1) {
    *error = "several address books; choose one with --url:";
    // One line each, what the server named in them escaped.
    for (const AddressBookInfo& info : found) {
      place->choices.push_back(PrintableText(info.url) +
                               (info.name.empty() ? "" : "  (" + PrintableText(info.name) + ")"));
    }
  }
  return false;
}

// Opens what a round needs, `place->collection` found by discovery unless the state knows
// it: false with `error` when something cannot be opened. A first sync (no state yet) asks
// the server before it makes anything here, so that one that fails (a wrong password, a
// server down) leaves neither a book nor a state behind.
bool OpenRound(const SyncOptions& options, const std::string& book_path,
               const std::string& state_path, RoundPlace* place, std::string* error) {
  place->requests_before = place->http->requests();
  place->book_path = book_path;
  place->state_path = state_path;
  bool paired_before = access(state_path.c_str(), F_OK) == 0;
  if (!paired_before && !Discover(options, "", place, error)) return false;
  bool ok = true;
  bool book_before = access(book_path.c_str(), F_OK) == 0;
  if (!options.dry_run && !book_before) {
    if (!MakeFirstSyncFolder(book_path, place, error)) return false;
    std::string name = std::filesystem::path(book_path).filename().string();
    place->book_path = place->first_dir + "/" + name;
    place->final_book = book_path;
    if (!paired_before) {
      place->state_path = place->first_dir + "/" + name + ".sync";
      place->final_state = state_path;
    }
  }
  place->new_state_in_place = !options.dry_run && book_before && !paired_before;
  // The book first: opening it makes its folder, where the state then goes. A dry run
  // with no book makes none: it runs on an empty book of a scratch folder, removed after.
  if (options.dry_run && access(book_path.c_str(), F_OK) != 0) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "abtool-sync-dry-XXXXXX").string();
    if (mkdtemp(pattern.data())) {
      place->scratch = pattern;
      place->book_path = place->scratch + "/book.sqlite";
    } else {
      *error = "no scratch folder for the dry run";
      ok = false;
    }
  }
  // A book paired before is opened by the round when it has work for it (SyncOnce); a new
  // one here, so that the file is made.
  place->open_later = paired_before && book_before && place->scratch.empty();
  if (ok && !place->open_later) {
    place->book = store::sync::OpenBookAt(place->book_path);
    if (!place->book) {
      *error = "the book " + book_path + " cannot be written";
      ok = false;
    }
  }
  if (ok) {
    place->state = options.dry_run && (!paired_before || !place->scratch.empty())
                       ? SyncState::Empty()
                       : SyncState::Open(place->state_path, error);
    ok = place->state != nullptr;
  }
  // The scheme an earlier sync learnt of this origin: Basic goes with the first request.
  if (ok) place->http->UseLearntScheme(place->state->auth());
  if (!ok || !paired_before) return ok;
  const std::string& paired = place->state->collection();
  if (!paired.empty() && Above(options.url, paired) &&
      (place->state->user().empty() || place->state->user() == place->http->user())) {
    // The address book found before, named or below the server, principal or home that
    // --url names: no discovery, so that a sync with nothing to do costs one request, and
    // a second address book made there since changes nothing.
    place->collection = paired;
  } else if (!Discover(options, paired, place, error)) {
    return false;
  }
  if (!place->state->collection().empty() && place->state->collection() != place->collection) {
    *error = "the book is synced with " + place->state->collection() + "; to sync it with " +
             place->collection + " instead, remove " + state_path + " first";
    return false;
  }
  return true;
}

// Runs the round on what OpenRound opened, and prints its summary: false with `error` when
// it could not complete.
bool SyncOnce(const SyncOptions& options, RoundPlace* place, std::ostream& out, std::ostream& err,
              std::string* error) {
  SyncState* state = place->state.get();
  state->SetCollection(place->collection);
  Bounds bounds;
  bounds.max_card = options.max_card;
  bounds.multiget_batch = options.multiget_batch;
  DavClient dav(place->http, place->collection, bounds);
  bool show = options.verbose || options.dry_run;
  Syncer syncer(place->book, place->book_path, &dav, state, options.dry_run,
                [&](const std::string& line) {
                  // A line may hold what a server chose (an href): printed escaped.
                  if (show || line.starts_with("warning:")) {
                    err << "abtool sync: " << PrintableText(line) << "\n";
                  }
                });
  if (place->open_later) {
    syncer.set_open_book([place] {
      if (!place->book) place->book = store::sync::OpenBookAt(place->book_path);
      return place->book;
    });
  }
  if (options.before_write) syncer.set_before_write(options.before_write);
  syncer.set_changes(options.changes);
  syncer.set_allow_mass_delete(options.allow_mass_delete);
  syncer.set_stop([&options] { return Stopped(options); });
  // A progress bar on a terminal, for rounds of many cards (a first sync).
  bool bar = options.progress_bar.value_or(isatty(2) == 1) && !show;
  if (bar) {
    syncer.set_progress([&err](const char* what, size_t done, size_t total) {
      if (total < kProgressFrom) return;
      int filled = static_cast<int>(30 * done / total);
      err << "\r" << what << " [" << std::string(filled, '#') << std::string(30 - filled, ' ')
          << "] " << done << "/" << total << (done == total ? "\n" : "") << std::flush;
    });
  }
  SyncSummary summary;
  bool ok = syncer.Run(&summary, error);
  // Kept for the next sync, once a round went through with it.
  std::string learnt = place->http->LearntScheme();
  if (ok && !options.dry_run && !learnt.empty() && learnt != state->auth()) {
    state->SetAuth(learnt);
    ok = state->Commit(error);
  }
  // The round's requests, discovery included.
  if (options.round_requests) {
    options.round_requests(place->http->requests() - place->requests_before);
  }
  if (ok) {
    out << (options.dry_run ? "would have: " : "") << SummaryLine(summary) << "\n";
    out.flush();
  }
  return ok;
}

}  // namespace

int RunSync(const SyncOptions& options, std::ostream& out, std::ostream& err) {
  NoCoreDumps no_core_dumps;
  HttpSettings settings;
  int code = kSyncOk;
  if (!SettingsFor(options, err, &settings, &code)) return code;
  // One client for every round: the credentials go with the first request of each round
  // once the first has learnt the server's scheme, to --url's origin only.
  std::string error;
  bool no_password = settings.password.empty();
  settings.stopped = [&options] { return Stopped(options); };
  std::unique_ptr<HttpClient> http = HttpClient::Create(std::move(settings), &error);
  if (!http) {
    err << "abtool sync: " << error << "\n";
    return kSyncFailed;
  }

  std::string book_path =
      options.book_path.empty() ? store::tools::SharedBookFilePath() : options.book_path;
  std::string state_path = book_path + ".sync";

  struct sigaction action {
  }, old_int{}, old_term{};
  // With --every; and for a first sync, so that one stopped removes what it made.
  bool handlers = options.every_seconds > 0 ||
                  (!options.dry_run &&
                   (access(state_path.c_str(), F_OK) != 0 || access(book_path.c_str(), F_OK) != 0));
  if (handlers) {
    g_signalled = false;
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);
  }
  int result = kSyncOk;
  // One round, then with --every one more each period until stopped.
  for (;;) {
    RoundPlace place;
    place.http = http.get();
    int challenges_before = http->challenges();
    bool ok = OpenRound(options, book_path, state_path, &place, &error);
    if (ok) ok = SyncOnce(options, &place, out, err, &error);
    if (ok) ok = PlaceFirstSync(&place, &error);
    bool state_of_nothing = !ok && place.new_state_in_place;
    place.state.reset();
    place.Close();
    if (state_of_nothing) RemoveStateOfNothing(state_path);
    if (!ok && no_password && http->challenges() > challenges_before) {
      // The server wants a password and none was given: say where one is read from.
      error = "no password given: use --password-file FILE or a netrc entry for " +
              UrlHost(options.url);
      place.choices.clear();
    }
    if (!ok) {
      err << "abtool sync: " << PrintableText(error) << "\n";
      for (const std::string& choice : place.choices) err << "  " << choice << "\n";
    }
    result = ok ? kSyncOk : kSyncFailed;
    if (options.every_seconds <= 0 || Stopped(options)) break;
    Pause(options, options.every_seconds);
    if (Stopped(options)) break;
  }
  if (handlers) {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
  }
  return result;
}

}  // namespace absync
