/*
 * Sorts SQLite results and errno values into the store's Status codes and puts a code into words.
 * FromSqlite and FromErrno build errors only: their helpers answer kOk for a value that says
 * nothing more exact, and both turn that into kIOError, so even SQLITE_DONE does not give an ok
 * Status. For a failed read, write or open, the SQLite mapping also consults the errno mapping.
 */
#include "store/base/status.h"

#include <sqlite3.h>

#include <cerrno>

namespace store {
namespace {

// The code of a system error, or kOk when it tells nothing more than an I/O error.
Status::Code CodeOfErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return Status::Code::kFull;
    case EROFS:
    case EACCES:
    case EPERM:
      return Status::Code::kReadOnly;
    case ENOENT:
    case ENOTDIR:
      return Status::Code::kNotFound;
    case EAGAIN:
    case EBUSY:
      return Status::Code::kBusy;
    case EINVAL:
    case ENAMETOOLONG:
      return Status::Code::kInvalidArgument;
    default:
      return Status::Code::kOk;
  }
}

Status::Code CodeOfSqlite(int result, int system_errno) {
  // The low byte is the primary code; extended codes add their detail above it. SQLITE_IOERR_WRITE
  // is 778, and 778 & 0xff is 10, SQLITE_IOERR.
  switch (result & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return Status::Code::kOk;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Status::Code::kBusy;
    case SQLITE_FULL:
      return Status::Code::kFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return Status::Code::kReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Status::Code::kCorruption;
    case SQLITE_NOTFOUND:
      return Status::Code::kNotFound;
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_CONSTRAINT:
      return Status::Code::kInvalidArgument;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: {
      // The file system's own answer says more: a full disk, a read-only mount, ...
      Status::Code code = system_errno != 0 ? CodeOfErrno(system_errno) : Status::Code::kOk;
      // ENOSPC gives kFull here; an errno of 0, or one that CodeOfErrno does not list, such as
      // EIO, gives kIOError.
      return code != Status::Code::kOk ? code : Status::Code::kIOError;
    }
    default:
      return Status::Code::kIOError;
  }
}

}  // namespace

Status Status::FromSqlite(int result, int system_errno, std::string message) {
  Code code = CodeOfSqlite(result, system_errno);
  return Status(code == Code::kOk ? Code::kIOError : code, std::move(message));
}

Status Status::FromErrno(int error, std::string message) {
  Code code = CodeOfErrno(error);
  return Status(code == Code::kOk ? Code::kIOError : code, std::move(message));
}

const char* CodeText(Status::Code code) {
  switch (code) {
    case Status::Code::kOk:
      return "";
    case Status::Code::kNotFound:
      return "not found";
    case Status::Code::kCorruption:
      return "the file is damaged";
    case Status::Code::kNotSupported:
      return "the file is not one this program writes";
    case Status::Code::kInvalidArgument:
      return "invalid argument";
    case Status::Code::kIOError:
      return "a read or write failed";
    case Status::Code::kBusy:
      return "another program holds it locked";
    case Status::Code::kReadOnly:
      return "it may not be written";
    case Status::Code::kFull:
      return "the disk is full";
    case Status::Code::kCounterSpent:
      return "its save counter is at its largest value";
  }
  // Reached only by a value outside the cases above, since the switch has no default.
  return "failed";
}

std::string Status::ToString() const {
  if (ok()) return "";
  std::string text = CodeText(code_);
  // kFull with the message "cannot create /a" reads "the disk is full (cannot create /a)"; without
  // a message the parentheses are left out.
  if (!message_.empty()) text += " (" + message_ + ")";
  return text;
}

}  // namespace store
