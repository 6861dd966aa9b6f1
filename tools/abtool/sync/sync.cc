#include "tools/abtool/sync/sync.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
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
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f) {
        escape_byte(byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence, checked whole: its length, its continuation bytes, no overlong
    // form, no surrogate, nothing past U+10FFFF.
    size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 0;
    char32_t code = length == 4 ? byte & 0x07 : length == 3 ? byte & 0x0f : byte & 0x1f;
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3f);
    }
    static const char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    valid =
        valid && code >= kLeast[length] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
    if (!valid) {
      escape_byte(byte);
      ++i;
      continue;
    }
    // C1 controls, and the marks that reorder, hide or break what a terminal shows.
    bool hidden = (code >= 0x80 && code <= 0x9f) || code == 0x061c || code == 0x180e ||
                  (code >= 0x200b && code <= 0x200f) || (code >= 0x2028 && code <= 0x202e) ||
                  (code >= 0x2060 && code <= 0x2069) || code == 0xfeff;
    if (hidden) {
      char escaped[12];
      snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(code));
      out += escaped;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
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

  // The next word, or null at the end; valid until the next call.
  const std::string* Next() {
    explicit_bzero(word_.data(), word_.size());
    word_.clear();
    for (;;) {
      while (at_ < text_.size() && IsBlank(text_[at_])) {
        if (text_[at_] == '\n') line_start_ = true;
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
    if (text_[at_] == '"') {
      for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
        char c = text_[at_];
        if (c == '\\' && at_ + 1 < text_.size()) {
          c = text_[++at_];
          if (c == 'n') c = '\n';
          if (c == 'r') c = '\r';
          if (c == 't') c = '\t';
        }
        word_ += c;
      }
      if (at_ < text_.size()) ++at_;  // the closing quote
    } else {
      while (at_ < text_.size() && !IsBlank(text_[at_])) word_ += text_[at_++];
    }
    return &word_;
  }

  // Skips the rest of the line and the lines after it up to an empty one (a macro's body).
  void SkipMacro() {
    SkipLine();
    while (at_ < text_.size()) {
      size_t end = text_.find('\n', at_);
      std::string_view line = text_.substr(at_, end == std::string_view::npos ? end : end - at_);
      at_ = end == std::string_view::npos ? text_.size() : end + 1;
      if (line.empty() || line == "\r") break;
    }
    line_start_ = true;
  }

 private:
  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void SkipLine() {
    size_t end = text_.find('\n', at_);
    at_ = end == std::string_view::npos ? text_.size() : end + 1;
    line_start_ = true;
  }

  std::string_view text_;
  size_t at_ = 0;
  bool line_start_ = true;
  std::string word_;
};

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
    Secret password;
    bool has_password = false;
  };
  std::vector<Entry> entries;
  NetrcWords words(text);
  auto lower = [](std::string word) {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
  };
  while (const std::string* word = words.Next()) {
    if (*word == "machine" || *word == "default") {
      Entry entry;
      entry.is_default = *word == "default";
      if (!entry.is_default) {
        const std::string* name = words.Next();
        if (!name) break;
        entry.matches = lower(*name) == host;
      }
      entries.push_back(std::move(entry));
    } else if (*word == "macdef") {
      words.SkipMacro();
    } else if (*word == "login" || *word == "password" || *word == "account") {
      std::string key = *word;
      const std::string* value = words.Next();
      if (!value) break;
      if (entries.empty()) continue;  // a word before any machine belongs to none
      if (key == "login") entries.back().login = *value;
      if (key == "password") {
        entries.back().password = Secret(*value);
        entries.back().has_password = true;
      }
    }
  }
  explicit_bzero(text.data(), text.size());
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
  std::string collection;
  // A dry run with no book runs on an empty book of this scratch folder, removed after.
  std::string scratch;
  std::string book_path;  // the book the round opens: `book_path`, or the scratch one
  // When discovery found several address books: a line for each, printed after the error.
  std::vector<std::string> choices;

  // The book released and the scratch folder removed (the client and the state stay until
  // the place goes).
  void Close() {
    if (book) CFRelease(book);
    book = nullptr;
    if (!scratch.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(scratch, ignored);
    }
  }
};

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
  bool paired_before = access(state_path.c_str(), F_OK) == 0;
  if (!paired_before && !Discover(options, "", place, error)) return false;
  bool ok = true;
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
  if (ok) {
    place->book = store::sync::OpenBookAt(place->book_path);
    if (!place->book) {
      *error = "the book " + book_path + " cannot be written";
      ok = false;
    }
  }
  if (ok) {
    place->state = options.dry_run && (!paired_before || !place->scratch.empty())
                       ? SyncState::Empty()
                       : SyncState::Open(state_path, error);
    ok = place->state != nullptr;
  }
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
  if (options.before_write) syncer.set_before_write(options.before_write);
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
  bool handlers = options.every_seconds > 0;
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
    place.Close();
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
