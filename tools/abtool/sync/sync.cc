#include "tools/abtool/sync/sync.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <thread>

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

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = "the password file " + path + " cannot be read";
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = "the password file " + path + " is not a regular file";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    close(fd);
    *error = "the password file " + path + " may be read or written by others (chmod 600 it)";
    return false;
  }
  // One byte more than the bound, to tell a longer file from one that fills it.
  char buffer[kMaxPasswordFile + 1];
  size_t n = 0;
  while (n < sizeof buffer) {
    ssize_t got = read(fd, buffer + n, sizeof buffer - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      explicit_bzero(buffer, sizeof buffer);
      *error = "the password file " + path + " cannot be read";
      return false;
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  close(fd);
  if (n > kMaxPasswordFile) {
    explicit_bzero(buffer, sizeof buffer);
    *error = "the password file " + path + " is longer than " + std::to_string(kMaxPasswordFile) +
             " bytes";
    return false;
  }
  std::string text(buffer, n);
  explicit_bzero(buffer, sizeof buffer);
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

bool CheckNetrcFile(const std::string& path, std::string* error) {
  std::string file = path;
  if (file.empty()) {
    const char* home = getenv("HOME");
    if (!home || !*home) return true;  // no default netrc, and none for libcurl either
    file = std::string(home) + "/.netrc";
  }
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return true;  // no netrc: no credentials from it
  if ((st.st_mode & 077) != 0) {
    *error = "the netrc file " + file + " may be read or written by others (chmod 600 it)";
    return false;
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
    err << "abtool sync: " << error << "\n";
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
      err << "abtool sync: " << error << "\n";
      *code = kSyncFailed;
      return false;
    }
    settings->password = Secret(std::move(password));
  } else {
    settings->use_netrc = true;
    settings->netrc_file = options.netrc_file;
    if (!CheckNetrcFile(options.netrc_file, &error)) {
      err << "abtool sync: " << error << "\n";
      *code = kSyncFailed;
      return false;
    }
  }
  if (plain_http && !IsLoopbackUrl(options.url)) {
    err << "abtool sync: warning: plain http: the password and the cards travel in the clear\n";
  }
  return true;
}

// What one round opens: the client, the book, the state and the collection found.
struct RoundPlace {
  std::unique_ptr<HttpClient> http;
  std::unique_ptr<SyncState> state;
  ABAddressBookRef book = nullptr;
  std::string collection;
  // A dry run with no book runs on an empty book of this scratch folder, removed after.
  std::string scratch;
  std::string book_path;  // the book the round opens: `book_path`, or the scratch one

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

// Opens what a round needs, `place->collection` found by discovery unless the state knows
// it: false with `error` when something cannot be opened.
bool OpenRound(const SyncOptions& options, const HttpSettings& settings,
               const std::string& book_path, const std::string& state_path, RoundPlace* place,
               std::string* error) {
  place->http = HttpClient::Create(
      HttpSettings{settings.origin, settings.allow_http, settings.user,
                   Secret(settings.password.value()), settings.use_netrc, settings.netrc_file,
                   settings.ca_file, settings.connect_timeout_ms, settings.stall_timeout_s,
                   settings.total_timeout_s, [&options] { return Stopped(options); }},
      error);
  bool ok = place->http != nullptr;
  // The book first: opening it makes its folder, where the state then goes. A dry run
  // with no book makes none: it runs on an empty book of a scratch folder, removed after.
  place->book_path = book_path;
  if (ok && options.dry_run && access(book_path.c_str(), F_OK) != 0) {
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
    bool exists = access(state_path.c_str(), F_OK) == 0;
    place->state = options.dry_run && (!exists || !place->scratch.empty())
                       ? SyncState::Empty()
                       : SyncState::Open(state_path, error);
    ok = place->state != nullptr;
  }
  std::string url_with_slash = options.url.ends_with("/") ? options.url : options.url + "/";
  if (ok && place->state->collection() == url_with_slash) {
    // The address book found before: no discovery, so that a sync with nothing to do
    // costs one request.
    place->collection = url_with_slash;
  } else if (ok) {
    std::vector<AddressBookInfo> found;
    ok = DiscoverAddressBook(place->http.get(), options.url, &place->collection, &found, error);
    if (!ok && found.size() > 1) {
      *error = "several address books; choose one with --url:";
      for (const AddressBookInfo& info : found) {
        *error += "\n  " + info.url + (info.name.empty() ? "" : "  (" + info.name + ")");
      }
    }
  }
  if (ok && !place->state->collection().empty() &&
      place->state->collection() != place->collection) {
    *error = "the book is synced with " + place->state->collection() + "; to sync it with " +
             place->collection + " instead, remove " + state_path + " first";
    ok = false;
  }
  return ok;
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
  DavClient dav(place->http.get(), place->collection, bounds);
  bool show = options.verbose || options.dry_run;
  Syncer syncer(place->book, place->book_path, &dav, state, options.dry_run,
                [&](const std::string& line) {
                  if (show || line.starts_with("warning:")) err << "abtool sync: " << line << "\n";
                });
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
  // Discovery included: a client is made for each round.
  if (options.round_requests) options.round_requests(place->http->requests());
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
  std::string error;
  int result = kSyncOk;
  // One round, then with --every one more each period until stopped.
  for (;;) {
    RoundPlace place;
    bool ok = OpenRound(options, settings, book_path, state_path, &place, &error);
    if (ok) ok = SyncOnce(options, &place, out, err, &error);
    place.Close();
    if (!ok) err << "abtool sync: " << error << "\n";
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
