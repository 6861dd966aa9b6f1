// The one mapping of SQLite's and the system's failures into the status codes: extended
// result codes count as their primary one, and an I/O error says more by its errno.
#include "store/base/status.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

namespace {

using Code = store::Status::Code;

TEST(StatusTest, SqliteResultsAndTheirErrnoMapToCodes) {
  struct Case {
    int result;
    int system_errno;
    Code code;
  };
  const Case cases[] = {
      {SQLITE_BUSY, 0, Code::kBusy},
      {SQLITE_BUSY_SNAPSHOT, 0, Code::kBusy},
      {SQLITE_LOCKED_SHAREDCACHE, 0, Code::kBusy},
      {SQLITE_FULL, 0, Code::kFull},
      {SQLITE_IOERR_WRITE, ENOSPC, Code::kFull},
      {SQLITE_IOERR_FSYNC, EDQUOT, Code::kFull},
      {SQLITE_READONLY, 0, Code::kReadOnly},
      {SQLITE_READONLY_DBMOVED, 0, Code::kReadOnly},
      {SQLITE_IOERR_WRITE, EROFS, Code::kReadOnly},
      {SQLITE_CANTOPEN, EACCES, Code::kReadOnly},
      {SQLITE_CORRUPT, 0, Code::kCorruption},
      {SQLITE_CORRUPT_INDEX, 0, Code::kCorruption},
      {SQLITE_NOTADB, 0, Code::kCorruption},
      {SQLITE_CANTOPEN, ENOENT, Code::kNotFound},
      {SQLITE_IOERR_READ, EIO, Code::kIOError},
      {SQLITE_IOERR_LOCK, 0, Code::kIOError},
      {SQLITE_CANTOPEN, 0, Code::kIOError},
      {SQLITE_CONSTRAINT_UNIQUE, 0, Code::kInvalidArgument},
      // An errno left over from another call says nothing of a lock or a full disk.
      {SQLITE_BUSY, ENOSPC, Code::kBusy},
      {SQLITE_FULL, EROFS, Code::kFull},
      // Never a success, whatever the caller passed.
      {SQLITE_OK, 0, Code::kIOError},
      {SQLITE_DONE, 0, Code::kIOError},
  };
  for (const Case& c : cases) {
    store::Status status = store::Status::FromSqlite(c.result, c.system_errno, "what failed");
    SCOPED_TRACE(sqlite3_errstr(c.result) + std::string(" / errno ") +
                 std::to_string(c.system_errno) + " (result " + std::to_string(c.result) + ")");
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), "what failed");
  }
}

TEST(StatusTest, ErrnoMapsToCodesAndAnyOtherIsAnIOError) {
  const std::pair<int, Code> cases[] = {
      {ENOSPC, Code::kFull},      {EDQUOT, Code::kFull},
      {EROFS, Code::kReadOnly},   {EACCES, Code::kReadOnly},
      {EPERM, Code::kReadOnly},   {ENOENT, Code::kNotFound},
      {ENOTDIR, Code::kNotFound}, {EIO, Code::kIOError},
      {0, Code::kIOError},        {EINVAL, Code::kInvalidArgument},
  };
  for (const auto& [error, code] : cases) {
    store::Status status = store::Status::FromErrno(error, "x");
    EXPECT_FALSE(status.ok()) << error;
    EXPECT_EQ(status.code(), code) << error;
  }
}

TEST(StatusTest, ToStringGivesTheKindThenTheMessage) {
  EXPECT_EQ(store::Status::Ok().ToString(), "");
  EXPECT_EQ(store::Status::Busy("BEGIN IMMEDIATE: database is locked").ToString(),
            "another program holds it locked (BEGIN IMMEDIATE: database is locked)");
  EXPECT_EQ(store::Status::Full("").ToString(), "the disk is full");
}

}  // namespace
