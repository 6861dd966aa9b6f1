// The file a command writes whole (book_tools.h), over the file layer's.
#include <memory>
#include <string>

#include "store/book_tools.h"
#include "store/file/output_file.h"

namespace store::tools {

// Forwards the tools' OutputFile to the file layer's class of the same name, held through a type
// defined only here, and turns each Status into a bool and a message.
class OutputFile::Impl {
 public:
  store::OutputFile file;
};

OutputFile::OutputFile() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because unique_ptr can delete an Impl only where its type is complete.
OutputFile::~OutputFile() = default;

bool OutputFile::Open(const std::string& path, bool replace, std::string* error) {
  Status status = impl_->file.Open(path, replace);
  // A null `error` drops the message; on success the caller's string stays untouched.
  if (!status.ok() && error != nullptr) *error = status.message();
  return status.ok();
}

int OutputFile::fd() const { return impl_->file.fd(); }
bool OutputFile::is_stream() const { return impl_->file.is_stream(); }

bool OutputFile::Commit(std::string* error) {
  Status status = impl_->file.Commit();
  if (!status.ok() && error != nullptr) *error = status.message();
  return status.ok();
}

}  // namespace store::tools
