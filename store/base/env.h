// Internal to the store: everything the store touches outside memory (the environment
// variables, the file system, the clocks, the machine's time zone) goes through an Env, so
// that a test can replace it, set what the store reads and make a given operation fail. The SQLite
// file itself is read and written by SQLite, through the VFS that the Env names (the default one
// unless a test installs a shim).
#ifndef STORE_BASE_ENV_H_
#define STORE_BASE_ENV_H_

#include <optional>
#include <string>

#include "store/base/status.h"

namespace store {

// Seconds from the Unix epoch (1970-01-01 00:00:00 GMT) to the epoch of the store's dates
// (2001-01-01 00:00:00 GMT).
constexpr double kUnixEpochToAbsolute = 978307200.0;

class Env {
 public:
  virtual ~Env() = default;

  // The process's Env; never deleted.
  static Env* Default();

  // The value of an environment variable, or nullopt when it is unset.
  virtual std::optional<std::string> GetVariable(const char* name);
  // The current user's home directory ($HOME, else the password database), or "".
  virtual std::string HomeDirectory();
  // The current time, seconds since 2001-01-01 00:00:00 GMT, with fractions: the one clock
  // of the store's dates and of CFAbsoluteTimeGetCurrent.
  virtual double Now();
  // Seconds on a clock that never goes back (from an arbitrary start), for intervals.
  virtual double MonotonicSeconds();
  // The machine's time zone, the one the system zone is when TZ is unset: an id that ICU
  // knows (an Olson name, or "GMT+05:30" for a zone known only by its offset); "" when the
  // machine names none. Read once; the machine's zone does not change under a process.
  virtual std::string HostTimeZoneId();

  // True when `path` names an existing file system object; `size` (may be null) receives
  // its size in bytes.
  virtual bool FileExists(const std::string& path, uint64_t* size);
  // Creates every missing directory of `path` (itself included), each with `mode`.
  virtual Status CreateDirectories(const std::string& path, unsigned mode);
  // Creates `path` as a new empty file with `mode`; fails when it already exists.
  virtual Status CreateNewFile(const std::string& path, unsigned mode);
  // True when the process may write `path` and create files beside it (SQLite's journal).
  virtual bool IsWritable(const std::string& path);

  // The name of the SQLite VFS to open files with; null for SQLite's default. A fault
  // injection shim registers its VFS and names it here.
  virtual const char* SqliteVfsName() { return nullptr; }
  // How long a save waits for another process's lock before it fails, in milliseconds.
  virtual int SqliteBusyTimeoutMs() { return 2000; }
};

// The Env the store uses; Env::Default() unless a test set another.
Env* CurrentEnv();
// Makes `env` (not owned; null restores the default) the store's Env. For tests.
void SetEnvForTesting(Env* env);

}  // namespace store

#endif  // STORE_BASE_ENV_H_
