// `abtool sync`: keeps a book file and one CardDAV address book in step, both ways.
//
//   abtool [--book PATH] sync --url URL [--user NAME] [--password-file FILE] [--every SECONDS]
//                             [--dry-run] [--verbose] [--allow-http] [--allow-mass-delete]
//
// abtool parses its own options (--book) and hands the words after `sync` to ParseSyncArgs,
// then calls RunSync with the options and the book's path.
#ifndef TOOLS_ABTOOL_SYNC_SYNC_H_
#define TOOLS_ABTOOL_SYNC_SYNC_H_

#include <atomic>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace absync {

struct SyncOptions {
  std::string book_path;  // empty: the shared book's file (ADDRESS_BOOK_FILE, else the default)
  std::string url;
  std::string user;
  std::string password_file;  // empty: a netrc file, if any, gives the credentials (the
                              // password of --user's login when --user is given)
  std::string netrc_file;     // empty: ~/.netrc
  long every_seconds = 0;     // 0: one sync
  bool dry_run = false;
  bool verbose = false;
  bool allow_http = false;
  bool allow_mass_delete = false;  // a round may delete more than half of either side
  // Bounds the tests make small; the command line leaves them as they are.
  long stall_timeout_s = 30;
  long total_timeout_s = 600;
  size_t max_card = 4u << 20;
  size_t multiget_batch = 100;
  // Set (by a signal handler, say) to stop a sync every N seconds after the round in
  // progress; null: only SIGINT and SIGTERM, which RunSync catches itself with --every.
  std::atomic<bool>* stop = nullptr;
  // For the tests: called before each PUT and DELETE with its href (another client may then
  // change the card, so that the write meets a 412); and given the number of HTTP requests
  // of each round.
  std::function<void(const std::string& href)> before_write;
  std::function<void(int requests)> round_requests;
  // A progress bar on the error stream for rounds of many cards: by default when it is a
  // terminal (and not with --verbose or --dry-run, whose lines it would break).
  std::optional<bool> progress_bar;
};

// Exit codes.
constexpr int kSyncOk = 0;
constexpr int kSyncFailed = 1;
constexpr int kSyncUsage = 2;

// Reads the words after `sync`. False with `error` (one line) on a bad command line; true
// with `help` set for --help, `options` of no meaning then.
bool ParseSyncArgs(const std::vector<std::string>& args, SyncOptions* options, bool* help,
                   std::string* error);
// The usage text of the command.
const char* SyncUsage();

// Runs the sync (once, or every N seconds until stopped): one summary line a sync on `out`,
// warnings and the one line of a failure on `err`. Returns kSyncOk after complete syncs,
// kSyncFailed when the last one failed. A first sync into no book runs on a book and a state
// of a scratch folder beside the book's path (BOOK.first-sync-XXXXXX), moved into place
// only when it succeeded (never over a file made meanwhile), so that one that fails leaves
// neither; a first sync of a book that was there syncs it in place, and one that fails
// before recording anything leaves no state. SIGINT and SIGTERM stop a first sync cleanly.
int RunSync(const SyncOptions& options, std::ostream& out, std::ostream& err);

// `text` as a line may print it: control characters (line breaks included) and each byte
// of what is no UTF-8 (overlong forms, surrogates, past U+10FFFF, lead bytes of no
// sequence) as \xNN; C1 controls and the characters that reorder, hide or break text
// (format characters such as U+202E, U+200B, U+2066, U+00AD and the tags U+E0000-E007F,
// line and paragraph separators, the Hangul fillers U+115F, U+1160, U+3164, U+FFA0) as
// \uNNNN; everything else as it is. For what a server chose (hrefs, names).
std::string PrintableText(std::string_view text);

// The longest password file read.
constexpr size_t kMaxPasswordFile = 4096;

// Reads a password file: its first line. False (and `error`) when it cannot be read, is not
// a regular file (a FIFO is refused, never waited on), is longer than kMaxPasswordFile, or
// group or others may read or write it.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

// The longest netrc file read.
constexpr size_t kMaxNetrcFile = 256u << 10;

// Looks up the credentials for `host` (lower case, as UrlHost gives it) in the netrc file at
// `path` (empty: ~/.netrc): the entries of `machine HOST` in their order, then `default`.
// With `user` set, only an entry of that login gives its password; without, the first entry
// with a login gives both. True with `login` and `password` set, or both empty when the
// file is missing or holds no such entry; false with `error` when the file cannot be read,
// is not a regular file, is too long, or group or others may read or write it, and false
// with `error` naming the line when its entries are unsure: `machine` or `default` where a
// name or a value was due (they always begin an entry), a second login or password in one
// entry, a quote left open, or a login or password holding a control character.
bool ReadNetrc(const std::string& path, const std::string& host, const std::string& user,
               std::string* login, std::string* password, std::string* error);

}  // namespace absync

#endif  // TOOLS_ABTOOL_SYNC_SYNC_H_
