// Internal to the store: the outcome of an operation that can fail, with a message for
// diagnostics (the Address Book functions themselves answer only true or false).
#ifndef STORE_BASE_STATUS_H_
#define STORE_BASE_STATUS_H_

#include <string>
#include <utility>

namespace store {

class Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

}  // namespace store

#endif  // STORE_BASE_STATUS_H_
