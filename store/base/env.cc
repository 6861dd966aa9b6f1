/*
 * Asks the operating system for variables, the home directory, the time, the host's time zone and
 * file work, and turns failed directory and file creation into Status values that carry the path
 * and the system's own words. CurrentEnv gives the Env that SetEnvForTesting installed, or the
 * shared default one while that pointer is null. HomeDirectory reads HOME through the virtual
 * GetVariable, so it follows a replacement that overrides only the variables.
 */
#include "store/base/env.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace store {
namespace {

Status ErrnoStatus(const std::string& what, const std::string& path) {
  // Taken before the message is built, since building the strings may change errno.
  int error = errno;
  return Status::FromErrno(error, what + " " + path + ": " + std::strerror(error));
}

Env* g_env = nullptr;

// Lets CreateDirectories' climb end: "a/b" gives "a", then "."; "/a" gives "/", which is its own
// parent.
std::string ParentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Env* Env::Default() {
  static Env* env = new Env;
  return env;
}

Env* CurrentEnv() { return g_env != nullptr ? g_env : Env::Default(); }

void SetEnvForTesting(Env* env) { g_env = env; }

std::optional<std::string> Env::GetVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string Env::HomeDirectory() {
  std::optional<std::string> home = GetVariable("HOME");
  // An empty HOME counts as unset, so the password database is asked next.
  if (home && !home->empty()) return *home;
  if (const passwd* entry = getpwuid(getuid())) {
    if (entry->pw_dir != nullptr) return entry->pw_dir;
  }
  return "";
}

double Env::Now() {
  timeval now;
  gettimeofday(&now, nullptr);
  // Shifted to the 2001 epoch: 978307201 seconds and 500000 microseconds give 1.5.
  return static_cast<double>(now.tv_sec) - kUnixEpochToAbsolute + now.tv_usec / 1e6;
}

double Env::MonotonicSeconds() {
  const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since_start).count();
}

std::string Env::HostTimeZoneId() {
  static const std::string* id = [] {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    auto* found = new std::string;  // never destroyed: read until the process ends
    if (zone == nullptr || *zone == icu::TimeZone::getUnknown()) return found;
    icu::UnicodeString name;
    zone->getID(name);
    name.toUTF8String(*found);
    std::unique_ptr<icu::TimeZone> by_name(icu::TimeZone::createTimeZone(name));
    if (by_name == nullptr || *by_name == icu::TimeZone::getUnknown()) {
      // A zone the machine knows only by an abbreviation and its offset: named by the offset.
      const int32_t minutes = zone->getRawOffset() / 60000;
      char offset[16];
      // The sign is printed apart from the digits, so both numbers use the absolute value:
      // -12600000 ms is -210 minutes, 210 / 60 = 3 and 210 % 60 = 30, hence "GMT-03:30".
      std::snprintf(offset, sizeof offset, "GMT%c%02d:%02d", minutes < 0 ? '-' : '+',
                    std::abs(minutes) / 60, std::abs(minutes) % 60);
      *found = offset;
    }
    return found;
  }();
  return *id;
}

bool Env::FileExists(const std::string& path, uint64_t* size) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  if (size != nullptr) *size = static_cast<uint64_t>(info.st_size);
  return true;
}

Status Env::CreateDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return Status::InvalidArgument("empty directory path");
  struct stat info;
  if (stat(path.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? Status::Ok()
                                 : Status::InvalidArgument(path + " is not a directory");
  }
  // Parents come first, since mkdir makes only the last component. "a/b/" has the parent "a/b", so
  // its own mkdir then meets EEXIST, which counts as success.
  std::string parent = ParentDirectory(path);
  if (parent != path) {
    Status status = CreateDirectories(parent, mode);
    if (!status.ok()) return status;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    // Made meanwhile by someone else: theirs, and its mode stays.
    if (errno == EEXIST) return Status::Ok();
    return ErrnoStatus("cannot create directory", path);
  }
  // mkdir's mode is narrowed by the umask; the store's folders are its user's alone.
  chmod(path.c_str(), mode);
  return Status::Ok();
}

Status Env::CreateNewFile(const std::string& path, unsigned mode) {
  // O_EXCL makes the check and the creation one step, so an existing file is neither opened nor
  // emptied. fchmod then restores mode bits that the umask took away.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoStatus("cannot create", path);
  fchmod(fd, mode);
  close(fd);
  return Status::Ok();
}

bool Env::IsWritable(const std::string& path) {
  return access(path.c_str(), W_OK) == 0 && access(ParentDirectory(path).c_str(), W_OK) == 0;
}

}  // namespace store
