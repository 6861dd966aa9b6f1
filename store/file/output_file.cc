#include "store/file/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace store {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel follows at most 40

Status SystemError(const std::string& what, const std::string& path) {
  return Status::Error(what + " " + path + ": " + std::strerror(errno));
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The prefix of the names of this process's content files for `final`.
std::string TempPrefix(const std::string& final, pid_t pid) {
  return final + ".tmp-" + std::to_string(pid) + "-";
}

std::string RandomSuffix() {
  static std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
  return suffix;
}

// Removes the content files NAME.tmp-PID-XXXXXX of `final` that this user's processes left
// when they were killed: a file of a process that is gone, never one of a live process.
void RemoveStaleFiles(const std::string& final) {
  const std::string folder = FolderOf(final), lead = BaseOf(final) + ".tmp-";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.compare(0, lead.size(), lead) != 0) continue;
    size_t dash = name.find('-', lead.size());
    if (dash == std::string::npos || dash == lead.size() || name.size() != dash + 7) continue;
    std::string digits = name.substr(lead.size(), dash - lead.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    pid_t pid = static_cast<pid_t>(std::atol(digits.c_str()));
    if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    std::string path = folder + "/" + name;
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
      stale.push_back(path);
    }
  }
  closedir(dir);
  for (const std::string& path : stale) unlink(path.c_str());
}

// Whether `path` is a descriptor's entry in /proc (/proc/PID/fd/N, or a task's), its
// folder's links followed (/dev/fd is /proc/self/fd); then its process and descriptor.
bool DescriptorEntry(const std::string& path, int* process, int* descriptor) {
  char* real = realpath(FolderOf(path).c_str(), nullptr);
  if (real == nullptr) return false;
  std::string folder = real;
  std::free(real);
  auto number = [](const std::string& text, int* value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos)
      return false;
    *value = std::atoi(text.c_str());
    return true;
  };
  if (!number(BaseOf(path), descriptor) || BaseOf(folder) != "fd") return false;
  std::string owner = FolderOf(folder);  // /proc/PID or /proc/PID/task/TID
  if (FolderOf(owner) != "/proc" && BaseOf(FolderOf(owner)) == "task") {
    owner = FolderOf(FolderOf(owner));
  }
  return FolderOf(owner) == "/proc" && number(BaseOf(owner), process);
}

// Whether a file made by this process may be given `uid` and `gid`, as a file replaced keeps.
bool CanGive(uid_t uid, gid_t gid) {
  if (geteuid() == 0) return true;
  if (uid != geteuid()) return false;
  if (gid == getegid()) return true;
  int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(count > 0 ? count : 0));
  count = getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

bool NoTmpfile(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

int OpenAnonymousFile(const std::string& folder) {
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || !NoTmpfile(errno)) return fd;
  std::string name = folder + "/abtool-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

OutputFile::~OutputFile() { Abandon(); }

void OutputFile::Abandon() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (kind_ == Kind::kNamed && !temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  kind_ = Kind::kNone;
}

std::string OutputFile::content_path() const {
  switch (kind_) {
    case Kind::kAnonymous:
      return ProcPath(fd_);
    case Kind::kNamed:
      return temp_;
    default:
      return "";
  }
}

Status OutputFile::Open(const std::string& path, bool replace) {
  Abandon();
  replace_ = replace;
  std::string at = path;
  for (int links = 0;; ++links) {
    if (links > kMaxLinks) return Status::Error(path + ": too many levels of symbolic links");
    // A descriptor's entry in /proc (/dev/stdout, /dev/fd/N, a shell's >(...)) is the
    // descriptor, whatever its link's text says: written into, never reopened.
    int process = -1, descriptor = -1;
    if (DescriptorEntry(at, &process, &descriptor)) {
      return OpenDescriptor(path, at, process, descriptor);
    }
    struct stat info {};
    if (lstat(at.c_str(), &info) != 0) {
      if (errno != ENOENT) return SystemError("cannot write", path);
      return OpenFile(at, false, 0600, -1, -1);
    }
    if (S_ISLNK(info.st_mode)) {
      std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 2);
      ssize_t size = readlink(at.c_str(), target.data(), target.size() - 1);
      if (size < 0) return SystemError("cannot follow", path);
      std::string next(target.data(), static_cast<size_t>(size));
      at = !next.empty() && next[0] == '/' ? next : FolderOf(at) + "/" + next;
      continue;
    }
    if (S_ISDIR(info.st_mode)) return Status::Error(path + " is a directory");
    // A FIFO, device or socket replaces nothing: it takes the content as it comes.
    if (!S_ISREG(info.st_mode)) return OpenStream(at);
    if (!replace) return Status::Error(path + " exists (replace it with --force)");
    // A file that a new one could not stand in for (another's, one of several names, or in
    // a folder this user may not write) is written into where it is, as cp does.
    if (info.st_nlink > 1 || !CanGive(info.st_uid, info.st_gid) ||
        access(FolderOf(at).c_str(), W_OK) != 0) {
      return OpenInPlace(at);
    }
    return OpenFile(at, true, info.st_mode & 07777, static_cast<int>(info.st_uid),
                    static_cast<int>(info.st_gid));
  }
}

Status OutputFile::OpenDescriptor(const std::string& path, const std::string& entry, int process,
                                  int descriptor) {
  // One of this process's own: the same open file, at its offset (a shell's '>>' appends);
  // another's: opened again, appending, so that nothing it holds is overwritten.
  if (process == static_cast<int>(getpid())) {
    fd_ = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  } else {
    fd_ = open(entry.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
  }
  if (fd_ < 0) return SystemError("cannot write", path);
  kind_ = Kind::kStream;
  return Status::Ok();
}

Status OutputFile::OpenInPlace(const std::string& path) {
  final_ = path;
  fd_ = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return SystemError("cannot write", path);
  kind_ = Kind::kInPlace;
  return Status::Ok();
}

Status OutputFile::OpenStream(const std::string& path) {
  // No O_CREAT: the thing is there; a FIFO waits here for its reader, as for any writer.
  fd_ = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return SystemError("cannot write", path);
  kind_ = Kind::kStream;
  return Status::Ok();
}

Status OutputFile::OpenFile(const std::string& final, bool existing, unsigned mode, int uid,
                            int gid) {
  final_ = final;
  RemoveStaleFiles(final);
  fd_ = open(FolderOf(final).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  kind_ = Kind::kAnonymous;
  if (fd_ < 0 && NoTmpfile(errno)) {
    for (int tries = 0; tries < 100 && fd_ < 0; ++tries) {
      temp_ = TempPrefix(final, getpid()) + RandomSuffix();
      fd_ = open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    kind_ = Kind::kNamed;
    if (fd_ < 0) temp_.clear();
  }
  if (fd_ < 0) {
    kind_ = Kind::kNone;
    return SystemError("cannot create a file beside", final);
  }
  if (existing) {
    // The file replaced keeps its owner (when this process may give it) and its mode.
    if (uid >= 0 &&
        (static_cast<uid_t>(uid) != geteuid() || static_cast<gid_t>(gid) != getegid())) {
      (void)!fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    }
    if (fchmod(fd_, mode) != 0) {
      Status status = SystemError("cannot set the mode of", final);
      Abandon();
      return status;
    }
  }
  return Status::Ok();
}

int OutputFile::LinkAnonymous(const std::string& name) {
  return linkat(AT_FDCWD, ProcPath(fd_).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0
             ? 0
             : errno;
}

Status OutputFile::Commit() {
  if (kind_ == Kind::kNone) return Status::Error("nothing to write");
  if (kind_ == Kind::kInPlace) {
    bool synced = fsync(fd_) == 0;
    int closed = close(fd_);
    fd_ = -1;
    kind_ = Kind::kNone;
    return synced && closed == 0 ? Status::Ok() : SystemError("cannot write", final_);
  }
  if (kind_ == Kind::kStream) {
    // A stream of a device or FIFO cannot be synced; a regular file behind it can.
    fsync(fd_);
    int closed = close(fd_);
    fd_ = -1;
    kind_ = Kind::kNone;
    return closed == 0 ? Status::Ok() : SystemError("cannot write", "the output");
  }
  if (fsync(fd_) != 0) {
    Status status = SystemError("cannot write", final_);
    Abandon();
    return status;
  }
  Status status;
  auto exists = [&] { return Status::Error(final_ + " exists (replace it with --force)"); };
  if (kind_ == Kind::kAnonymous && !replace_) {
    // link() refuses an existing name: a file made meanwhile is never replaced.
    int error = LinkAnonymous(final_);
    errno = error;
    if (error != 0) status = error == EEXIST ? exists() : SystemError("cannot write", final_);
  } else if (kind_ == Kind::kAnonymous) {
    // A name for a moment, then renamed over the old file in one step.
    int error = EEXIST;
    for (int tries = 0; tries < 100 && error == EEXIST; ++tries) {
      temp_ = TempPrefix(final_, getpid()) + RandomSuffix();
      error = LinkAnonymous(temp_);
    }
    errno = error;
    if (error != 0) {
      temp_.clear();
      status = SystemError("cannot write", final_);
    } else {
      kind_ = Kind::kNamed;
      if (rename(temp_.c_str(), final_.c_str()) != 0) status = SystemError("cannot write", final_);
    }
  } else if (!replace_) {
    if (link(temp_.c_str(), final_.c_str()) != 0) {
      status = errno == EEXIST ? exists() : SystemError("cannot write", final_);
    }
    unlink(temp_.c_str());
  } else if (rename(temp_.c_str(), final_.c_str()) != 0) {
    status = SystemError("cannot write", final_);
  }
  if (status.ok()) temp_.clear();  // renamed: the name is the final one now
  Abandon();
  if (!status.ok()) return status;
  int folder = open(FolderOf(final_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return SystemError("cannot open", FolderOf(final_));
  bool synced = fsync(folder) == 0;
  close(folder);
  return synced ? Status::Ok() : SystemError("cannot sync", FolderOf(final_));
}

}  // namespace store
