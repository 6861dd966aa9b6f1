#include "store/file/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "store/file/book_format.h"
#include "store/file/check.h"
#include "store/file/output_file.h"

namespace store {
namespace {

// The copy's file is written by SQLite one page at a time, in page order; the file system
// takes large writes far faster (a tenth of the time for a book of 100,000 persons). This
// VFS, over the default one, gathers writes that follow each other into a buffer and hands
// it on in one write, before any other call on the file.
constexpr size_t kGatherBytes = 4 << 20;

struct GatherFile {
  sqlite3_file base;   // methods: kGatherMethods
  sqlite3_file* real;  // the default VFS's file, in the bytes that follow
  std::string* buffer;
  sqlite3_int64 start;  // the file offset of buffer[0]
  int fd;  // the main file again, for writes of the whole buffer at once; -1: another file
};

// Through the default VFS, which writes at most 128 KB a call.
constexpr size_t kVfsWriteBytes = 64 << 10;

int Flush(GatherFile* file) {
  std::string& buffer = *file->buffer;
  int rc = SQLITE_OK;
  if (file->fd < 0) {
    for (size_t at = 0; at < buffer.size() && rc == SQLITE_OK; at += kVfsWriteBytes) {
      size_t size = std::min(kVfsWriteBytes, buffer.size() - at);
      rc = file->real->pMethods->xWrite(file->real, buffer.data() + at, static_cast<int>(size),
                                        file->start + static_cast<sqlite3_int64>(at));
    }
    buffer.clear();
    return rc;
  }
  for (size_t at = 0; at < buffer.size() && rc == SQLITE_OK;) {
    ssize_t put = pwrite(file->fd, buffer.data() + at, buffer.size() - at,
                         static_cast<off_t>(file->start + static_cast<sqlite3_int64>(at)));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) rc = put == 0 || errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    if (put > 0) at += static_cast<size_t>(put);
  }
  // The disk starts on these bytes now rather than at the sync at the end, which then has
  // less left to wait for (it still waits for all of them). A length of 0 would name the
  // rest of the file.
  if (rc == SQLITE_OK && !buffer.empty()) {
    sync_file_range(file->fd, static_cast<off_t>(file->start), static_cast<off_t>(buffer.size()),
                    SYNC_FILE_RANGE_WRITE);
  }
  buffer.clear();
  return rc;
}

GatherFile* Gather(sqlite3_file* file) { return reinterpret_cast<GatherFile*>(file); }

int GatherClose(sqlite3_file* f) {
  GatherFile* file = Gather(f);
  int rc = Flush(file);
  int closed =
      file->real->pMethods != nullptr ? file->real->pMethods->xClose(file->real) : SQLITE_OK;
  delete file->buffer;
  if (file->fd >= 0) close(file->fd);
  return rc != SQLITE_OK ? rc : closed;
}
int GatherWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  GatherFile* file = Gather(f);
  if (file->buffer->empty() ||
      file->start + static_cast<sqlite3_int64>(file->buffer->size()) != offset ||
      file->buffer->size() + static_cast<size_t>(amount) > kGatherBytes) {
    int rc = Flush(file);
    if (rc != SQLITE_OK) return rc;
    file->start = offset;
  }
  file->buffer->append(static_cast<const char*>(data), static_cast<size_t>(amount));
  return SQLITE_OK;
}
// Every other call hands on what is gathered first.
#define AB_FORWARD(name, signature, call)      \
  int Gather##name signature {                 \
    GatherFile* file = Gather(f);              \
    int rc = Flush(file);                      \
    if (rc != SQLITE_OK) return rc;            \
    return file->real->pMethods->x##name call; \
  }
AB_FORWARD(Read, (sqlite3_file * f, void* data, int amount, sqlite3_int64 offset),
           (file->real, data, amount, offset))
AB_FORWARD(Truncate, (sqlite3_file * f, sqlite3_int64 size), (file->real, size))
AB_FORWARD(Sync, (sqlite3_file * f, int flags), (file->real, flags))
AB_FORWARD(FileSize, (sqlite3_file * f, sqlite3_int64* size), (file->real, size))
AB_FORWARD(Lock, (sqlite3_file * f, int level), (file->real, level))
AB_FORWARD(Unlock, (sqlite3_file * f, int level), (file->real, level))
AB_FORWARD(CheckReservedLock, (sqlite3_file * f, int* out), (file->real, out))
#undef AB_FORWARD
int GatherFileControl(sqlite3_file* f, int op, void* arg) {
  GatherFile* file = Gather(f);
  // The size hint comes with every page SQLite hands on; it touches no bytes of the file.
  if (op != SQLITE_FCNTL_SIZE_HINT) {
    int rc = Flush(file);
    if (rc != SQLITE_OK) return rc;
  }
  return file->real->pMethods->xFileControl(file->real, op, arg);
}
int GatherSectorSize(sqlite3_file* f) {
  return Gather(f)->real->pMethods->xSectorSize(Gather(f)->real);
}
int GatherDeviceCharacteristics(sqlite3_file* f) {
  return Gather(f)->real->pMethods->xDeviceCharacteristics(Gather(f)->real);
}

const sqlite3_io_methods kGatherMethods = {1,
                                           GatherClose,
                                           GatherRead,
                                           GatherWrite,
                                           GatherTruncate,
                                           GatherSync,
                                           GatherFileSize,
                                           GatherLock,
                                           GatherUnlock,
                                           GatherCheckReservedLock,
                                           GatherFileControl,
                                           GatherSectorSize,
                                           GatherDeviceCharacteristics,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr};

// The copy into a file of no name, named by its entry in /proc/self/fd (OutputFile): the
// default VFS opens no such entry (it follows no link), and nothing else knows the file, so
// that it needs no locks. Under the gathering file, in place of the default VFS's.
struct DescriptorFile {
  sqlite3_file base;  // methods: kDescriptorMethods
  int fd;
};

constexpr char kDescriptorPrefix[] = "/proc/self/fd/";

DescriptorFile* Descriptor(sqlite3_file* file) { return reinterpret_cast<DescriptorFile*>(file); }

int DescriptorClose(sqlite3_file* f) {
  close(Descriptor(f)->fd);
  return SQLITE_OK;
}
int DescriptorRead(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  char* into = static_cast<char*>(data);
  for (int got = 0; got < amount;) {
    ssize_t n = pread(Descriptor(f)->fd, into + got, static_cast<size_t>(amount - got),
                      static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SQLITE_IOERR_READ;
    if (n == 0) {
      std::memset(into + got, 0, static_cast<size_t>(amount - got));
      return SQLITE_IOERR_SHORT_READ;
    }
    got += static_cast<int>(n);
  }
  return SQLITE_OK;
}
int DescriptorWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  const char* from = static_cast<const char*>(data);
  for (int put = 0; put < amount;) {
    ssize_t n = pwrite(Descriptor(f)->fd, from + put, static_cast<size_t>(amount - put),
                       static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 || errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    put += static_cast<int>(n);
  }
  return SQLITE_OK;
}
int DescriptorTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return ftruncate(Descriptor(f)->fd, static_cast<off_t>(size)) == 0 ? SQLITE_OK
                                                                     : SQLITE_IOERR_TRUNCATE;
}
int DescriptorSync(sqlite3_file* f, int) {
  return fdatasync(Descriptor(f)->fd) == 0 ? SQLITE_OK : SQLITE_IOERR_FSYNC;
}
int DescriptorFileSize(sqlite3_file* f, sqlite3_int64* size) {
  struct stat info {};
  if (fstat(Descriptor(f)->fd, &info) != 0) return SQLITE_IOERR_FSTAT;
  *size = info.st_size;
  return SQLITE_OK;
}
int DescriptorLock(sqlite3_file*, int) { return SQLITE_OK; }
int DescriptorCheckReservedLock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int DescriptorFileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int DescriptorSectorSize(sqlite3_file*) { return 4096; }
int DescriptorDeviceCharacteristics(sqlite3_file*) { return 0; }

const sqlite3_io_methods kDescriptorMethods = {1,
                                               DescriptorClose,
                                               DescriptorRead,
                                               DescriptorWrite,
                                               DescriptorTruncate,
                                               DescriptorSync,
                                               DescriptorFileSize,
                                               DescriptorLock,
                                               DescriptorLock,
                                               DescriptorCheckReservedLock,
                                               DescriptorFileControl,
                                               DescriptorSectorSize,
                                               DescriptorDeviceCharacteristics,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr};

// The descriptor that `name` names in /proc/self/fd, or -1.
int DescriptorOfName(const char* name) {
  if (name == nullptr || std::strncmp(name, kDescriptorPrefix, sizeof kDescriptorPrefix - 1) != 0)
    return -1;
  const char* digits = name + sizeof kDescriptorPrefix - 1;
  if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits)) return -1;
  return std::atoi(digits);
}

// The gathering file's own part, once its descriptor is open.
int StartGathering(GatherFile* file) {
  file->buffer = new std::string;
  file->buffer->reserve(kGatherBytes);
  file->start = 0;
  file->base.pMethods = &kGatherMethods;
  return SQLITE_OK;
}

int GatherOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  GatherFile* file = Gather(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->base.pMethods = nullptr;
  int descriptor = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? DescriptorOfName(name) : -1;
  if (descriptor >= 0) {
    auto* own = Descriptor(file->real);
    own->fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (own->fd < 0) return SQLITE_CANTOPEN;
    own->base.pMethods = &kDescriptorMethods;
    if (out_flags != nullptr) *out_flags = flags;
    file->fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (file->fd < 0) {
      DescriptorClose(file->real);
      return SQLITE_CANTOPEN;
    }
    return StartGathering(file);
  }
  int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  // Closed only after the default VFS's descriptor (GatherClose), so that the POSIX locks
  // SQLite holds on the file are never dropped by closing this one.
  file->fd = -1;
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
    file->fd = open(name, O_WRONLY | O_CLOEXEC);
    if (file->fd < 0) {
      file->real->pMethods->xClose(file->real);
      return SQLITE_CANTOPEN;
    }
  }
  return StartGathering(file);
}

// A new file of no name is opened by its entry in /proc/self/fd, which the default VFS
// would resolve to the name the file does not have.
int GatherFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  if (DescriptorOfName(name) >= 0 && std::strlen(name) < static_cast<size_t>(size)) {
    std::strcpy(out, name);
    return SQLITE_OK;
  }
  auto* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return real_vfs->xFullPathname(real_vfs, name, size, out);
}

// The VFS's name, registered once, over SQLite's default VFS.
const char* GatherVfs() {
  static const char* const name = [] {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    auto* vfs = new sqlite3_vfs(*real);
    vfs->zName = "ab-backup-gather";
    vfs->pAppData = real;
    vfs->szOsFile = static_cast<int>(sizeof(GatherFile)) +
                    std::max(real->szOsFile, static_cast<int>(sizeof(DescriptorFile)));
    vfs->xOpen = GatherOpen;
    vfs->xFullPathname = GatherFullPathname;
    vfs->pNext = nullptr;
    return sqlite3_vfs_register(vfs, 0) == SQLITE_OK ? vfs->zName : nullptr;
  }();
  return name;
}

Status SystemError(const std::string& what, const std::string& path) {
  return Status::Error(what + " " + path + ": " + std::strerror(errno));
}

Status SqliteError(sqlite3* db, const std::string& what) {
  return Status::Error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// Copies every page of `source` into `dest` in one step (one read transaction of the
// source), waiting a while when the source is being recovered or checkpointed.
Status CopyPages(sqlite3* source, sqlite3* dest) {
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
  if (backup == nullptr) return SqliteError(dest, "cannot start the copy");
  int rc;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    return Status::Error(std::string("the copy failed: ") + sqlite3_errstr(rc));
  }
  if (finished != SQLITE_OK) return SqliteError(dest, "the copy failed");
  return Status::Ok();
}

// Copies the bytes of `from` (from its start) to `to`.
Status CopyBytes(int from, int to) {
  std::string buffer(1 << 20, '\0');
  for (off_t at = 0;;) {
    ssize_t got = pread(from, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return SystemError("cannot read", "the copy");
    if (got == 0) return Status::Ok();
    at += got;
    for (ssize_t put = 0; put < got;) {
      ssize_t n = write(to, buffer.data() + put, static_cast<size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SystemError("cannot write", "the output");
      put += n;
    }
  }
}

}  // namespace

Status BackupFile(const std::string& book_path, const std::string& target, bool overwrite,
                  Env* env) {
  struct stat book_info {
  }, target_info{};
  if (stat(book_path.c_str(), &book_info) == 0 && stat(target.c_str(), &target_info) == 0 &&
      book_info.st_dev == target_info.st_dev && book_info.st_ino == target_info.st_ino) {
    return Status::Error(target + " is the book itself");
  }
  sqlite3* source = nullptr;
  const bool had_index = HasWalIndex(book_path);
  Status status = OpenBookForReading(book_path, env, &source);
  if (!status.ok()) return status;
  // The pages are read through a mapping of the file rather than a call each.
  sqlite3_exec(source, "PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr);

  // The copy goes to a new file of our own (0600) that Commit puts in place; for a FIFO,
  // device or a file written in place, to a file of no name whose bytes are then written
  // into it.
  OutputFile output;
  status = output.Open(target, overwrite);
  int anonymous = -1;
  std::string copy = output.content_path();
  if (status.ok() && (output.is_stream() || output.in_place())) {
    anonymous = OpenAnonymousFile(TemporaryFolder());
    if (anonymous < 0) status = SystemError("cannot create a file in", TemporaryFolder());
    copy = "/proc/self/fd/" + std::to_string(anonymous);
  }
  auto close_source = [&] {
    sqlite3_close(source);
    if (!had_index) RemoveUnusedWalIndex(book_path);
  };
  if (!status.ok()) {
    close_source();
    return status;
  }
  sqlite3* dest = nullptr;
  int rc = sqlite3_open_v2(copy.c_str(), &dest, SQLITE_OPEN_READWRITE, GatherVfs());
  if (rc == SQLITE_OK) {
    // Nothing of the copy is worth keeping until it is whole: no journal, one sync at the end.
    sqlite3_exec(dest, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr,
                 nullptr);
    status = CopyPages(source, dest);
  } else {
    status = SqliteError(dest, "cannot open the copy");
  }
  if (sqlite3_close(dest) != SQLITE_OK && status.ok())
    status = Status::Error("cannot close the copy");
  close_source();
  if (anonymous >= 0) {
    if (status.ok()) status = CopyBytes(anonymous, output.fd());
    close(anonymous);
  } else if (status.ok()) {
    // A -wal or -shm beside the target belongs to a file that was there before (or is a
    // leftover): SQLite would read that WAL into the copy when it is opened.
    const std::string& final = output.final_path();
    for (const char* suffix : {"-wal", "-shm"}) {
      if (unlink((final + suffix).c_str()) != 0 && errno != ENOENT) {
        status = SystemError("cannot remove", final + suffix);
      }
    }
  }
  if (status.ok()) status = output.Commit();
  return status;
}

}  // namespace store
