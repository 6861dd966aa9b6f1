// The outcome of an operation that can fail: a code saying what kind of failure it is, so
// that a caller can act on it (wait for a lock, tell a person the disk is full), and a
// message for diagnostics. The Address Book functions themselves answer only true or false;
// programs beside the plug-in read the cause of a failed save through book_tools.h.
#ifndef STORE_BASE_STATUS_H_
#define STORE_BASE_STATUS_H_

#include <string>
#include <utility>

namespace store {

class Status {
 public:
  // Only the kinds of failure that the store tells apart.
  enum class Code {
    kOk,
    kNotFound,         // no such file or record
    kCorruption,       // the file is damaged, or no SQLite file at all
    kNotSupported,     // a file the store never writes (another program's, a newer schema)
    kInvalidArgument,  // what was asked makes no sense (a bad path, a refused value)
    kIOError,          // a read or write failed, for any other cause
    kBusy,             // another program holds the file locked
    kReadOnly,         // the file, its folder or the file system may not be written
    kFull,             // the disk (or the user's quota) is full
    kCounterSpent,     // the file's save counter is at its largest value: no more saves
  };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status NotFound(std::string message) {
    return Status(Code::kNotFound, std::move(message));
  }
  static Status Corruption(std::string message) {
    return Status(Code::kCorruption, std::move(message));
  }
  static Status NotSupported(std::string message) {
    return Status(Code::kNotSupported, std::move(message));
  }
  static Status InvalidArgument(std::string message) {
    return Status(Code::kInvalidArgument, std::move(message));
  }
  static Status IOError(std::string message) { return Status(Code::kIOError, std::move(message)); }
  static Status Busy(std::string message) { return Status(Code::kBusy, std::move(message)); }
  static Status ReadOnly(std::string message) {
    return Status(Code::kReadOnly, std::move(message));
  }
  static Status Full(std::string message) { return Status(Code::kFull, std::move(message)); }
  static Status CounterSpent(std::string message) {
    return Status(Code::kCounterSpent, std::move(message));
  }
  // A failure not told apart further (an I/O error).
  static Status Error(std::string message) { return IOError(std::move(message)); }

  // The one place that turns the failures of SQLite and of the system into codes.
  // `result` is an SQLite result code, primary or extended; `system_errno` the errno behind
  // it when SQLite gives one (sqlite3_system_errno), else 0. Always a failure: a `result`
  // that names none (SQLITE_OK) gives kIOError.
  static Status FromSqlite(int result, int system_errno, std::string message);
  // A failure of the system: `error` is its errno value.
  static Status FromErrno(int error, std::string message);

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // The kind of failure in a few words ("another program holds it locked", "the disk is
  // full", ...), then the message: one line for a person. "" for Ok.
  std::string ToString() const;

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::string message_;
};

// The words ToString() gives `code`.
const char* CodeText(Status::Code code);

}  // namespace store

#endif  // STORE_BASE_STATUS_H_
