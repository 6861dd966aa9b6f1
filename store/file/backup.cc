#include "store/file/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "store/file/book_format.h"
#include "store/file/check.h"

namespace store {
namespace {

Status SystemError(const std::string& what, const std::string& path) {
  return Status::Error(what + " " + path + ": " + std::strerror(errno));
}

Status SqliteError(sqlite3* db, const std::string& what) {
  return Status::Error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// Syncs the file at `path` (a folder too) to disk.
Status SyncPath(const std::string& path, bool folder) {
  int fd = open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return SystemError("cannot open", path);
  bool synced = fsync(fd) == 0;
  int saved = errno;
  close(fd);
  errno = saved;
  return synced ? Status::Ok() : SystemError("cannot sync", path);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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

}  // namespace

Status BackupFile(const std::string& book_path, const std::string& target, bool overwrite,
                  Env* env) {
  if (!overwrite && env->FileExists(target, nullptr)) {
    return Status::Error(target + " exists (replace it with --force)");
  }
  sqlite3* source = nullptr;
  Status status = OpenBookForReading(book_path, env, &source);
  if (!status.ok()) return status;

  // The copy goes to a new file of our own beside the target (0600, as mkstemp makes it).
  std::string temp = target + ".tmp-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    sqlite3_close(source);
    return SystemError("cannot create a file beside", target);
  }
  close(fd);
  sqlite3* dest = nullptr;
  int rc = sqlite3_open_v2(temp.c_str(), &dest, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    // Nothing of the copy is worth keeping until it is whole: no journal, one sync at the end.
    sqlite3_exec(dest, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr,
                 nullptr);
    status = CopyPages(source, dest);
  } else {
    status = SqliteError(dest, "cannot open " + temp);
  }
  if (sqlite3_close(dest) != SQLITE_OK && status.ok())
    status = Status::Error("cannot close the copy");
  sqlite3_close(source);
  if (status.ok()) status = SyncPath(temp, false);
  if (status.ok()) {
    // link() refuses an existing name, so that a target made meanwhile is never replaced
    // without `overwrite`; rename() replaces it in one step.
    int done =
        overwrite ? rename(temp.c_str(), target.c_str()) : link(temp.c_str(), target.c_str());
    if (done != 0) {
      status = errno == EEXIST ? Status::Error(target + " exists (replace it with --force)")
                               : SystemError("cannot write", target);
    }
  }
  unlink(temp.c_str());  // after link(), the copy's second name; after a failure, the copy
  if (status.ok()) status = SyncPath(FolderOf(target), true);
  return status;
}

}  // namespace store
