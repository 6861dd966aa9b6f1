// abtool export: the whole book as vCard 3.0, persons first, then groups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "store/address_book.h"
#include "store/book_tools.h"
#include "tools/abtool/command.h"
#include "tools/abtool/progress.h"

namespace abtool {
namespace {

// Writes to a file descriptor through a buffer; remembers the first failure. With
// `start_write_back` (a file that is synced at the end), the disk is started on each
// piece as it is written, so that the sync has little left to wait for.
class Output {
 public:
  Output(int fd, bool start_write_back) : fd_(fd), start_write_back_(start_write_back) {
    buffer_.reserve(kSize);
  }
  void Write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kSize) Flush();
    if (bytes.size() >= kSize) {
      WriteAll(bytes);
    } else {
      buffer_.append(bytes);
    }
  }
  bool Flush() {
    WriteAll(buffer_);
    buffer_.clear();
    return error_ == 0;
  }
  int error() const { return error_; }

 private:
  static constexpr size_t kSize = 1 << 20;
  void WriteAll(std::string_view bytes) {
    while (!bytes.empty() && error_ == 0) {
      ssize_t put = write(fd_, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        error_ = errno;
        break;
      }
      if (start_write_back_) {
        sync_file_range(fd_, offset_, static_cast<off_t>(put), SYNC_FILE_RANGE_WRITE);
      }
      offset_ += static_cast<off_t>(put);
      bytes.remove_prefix(static_cast<size_t>(put));
    }
  }
  int fd_;
  bool start_write_back_;
  off_t offset_ = 0;
  int error_ = 0;
  std::string buffer_;
};

}  // namespace

int RunExport(const std::vector<std::string>& args) {
  const Command& command = *FindCommand("export");
  std::string file;
  bool options = true;
  for (const std::string& arg : args) {
    if (options && arg == "--") {
      options = false;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return UsageError(command, "unknown option " + arg);
    } else if (!file.empty()) {
      return UsageError(command, "only one file can be written");
    } else {
      file = arg;
    }
  }
  bool to_stdout = file.empty() || file == "-";
  // A file is written under another name beside it and renamed once complete, so that a
  // failed export never leaves half a book where a whole one was.
  std::string temp = file + ".tmp-XXXXXX";
  int fd = STDOUT_FILENO;
  if (!to_stdout) {
    fd = mkstemp(temp.data());
    if (fd < 0) {
      std::cerr << "abtool export: " << file << ": cannot create: " << std::strerror(errno) << "\n";
      return kFailed;
    }
  }
  ABAddressBookRef book = ABGetSharedAddressBook();
  CFArrayRef people = ABCopyArrayOfAllPeople(book);
  CFArrayRef groups = ABCopyArrayOfAllGroups(book);
  CFIndex persons = CFArrayGetCount(people), group_count = CFArrayGetCount(groups);
  double total = static_cast<double>(persons + group_count);
  Output out(fd, !to_stdout);
  Progress progress("export");
  uint64_t done = 0;
  for (CFIndex i = 0; i < persons && out.error() == 0; ++i) {
    // A person's card is the store's vCard as it stands, with a UID for other programs.
    out.Write(store::tools::CopyCardOfRecord(CFArrayGetValueAtIndex(people, i)));
    ++done;
    progress.Update(done, static_cast<double>(done) / total);
  }
  for (CFIndex i = 0; i < group_count && out.error() == 0; ++i) {
    out.Write(store::tools::CopyCardOfRecord(CFArrayGetValueAtIndex(groups, i)));
    ++done;
    progress.Update(done, static_cast<double>(done) / total);
  }
  CFRelease(people);
  CFRelease(groups);
  progress.Clear();
  bool ok = out.Flush();
  int error = out.error();
  if (!to_stdout) {
    if (ok && fsync(fd) != 0) ok = false, error = errno;
    if (close(fd) != 0 && ok) ok = false, error = errno;
    if (ok && rename(temp.c_str(), file.c_str()) != 0) ok = false, error = errno;
    if (!ok) unlink(temp.c_str());
  }
  if (!ok) {
    std::cerr << "abtool export: " << (to_stdout ? "<stdout>" : file)
              << ": cannot write: " << std::strerror(error) << "\n";
    return kFailed;
  }
  (to_stdout ? std::cerr : std::cout)
      << "exported " << persons << " persons, " << group_count << " groups\n";
  return kOk;
}

}  // namespace abtool
