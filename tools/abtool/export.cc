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

// Prints the faults of the damaged book at `path` as check names them, on standard error;
// returns how many there were.
uint64_t ReportDamage(const std::string& path) {
  uint64_t faults = 0;
  std::string error;
  bool read = store::tools::CheckBookFile(
      path,
      [&](const store::tools::Problem& problem) {
        ++faults;
        std::cerr << path << ": " << problem.what << "\n";
      },
      &error);
  if (!read) {
    ++faults;
    std::cerr << path << ": " << error << "\n";
  }
  return faults;
}

}  // namespace

int RunExport(const std::vector<std::string>& args) {
  const Command& command = *FindCommand("export");
  std::string file;
  bool options = true, salvage = false;
  for (const std::string& arg : args) {
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--salvage") {
      salvage = true;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return UsageError(command, "unknown option " + arg);
    } else if (!file.empty()) {
      return UsageError(command, "only one file can be written");
    } else {
      file = arg;
    }
  }
  // The book is read, never made or written: a missing or damaged one is an error before
  // anything is written, unless what can still be read is asked for.
  const std::string path = store::tools::SharedBookFilePath();
  UnseenChanges unseen(path);
  std::string error;
  uint64_t faults = 0;
  bool read = store::tools::QuickCheckBookFile(
      path, [&](const store::tools::Problem&) { ++faults; }, &error);
  if (!read && faults == 0) {  // no book to read at all: missing, a directory, no SQLite file
    std::cerr << "abtool export: " << error << "\n";
    return kFailed;
  }
  // What check calls a fault of the store's own (a membership naming a missing record, a
  // save counter below a stamp, ...) is looked for once the file itself is sound.
  if (faults == 0) {
    read = store::tools::CheckBookFile(
        path, [&](const store::tools::Problem&) { ++faults; }, &error);
    if (!read && faults == 0) {
      std::cerr << "abtool export: " << error << "\n";
      return kFailed;
    }
  }
  auto refuse = [&] {
    ReportDamage(path);
    std::cerr << "abtool export: " << path
              << " is damaged; nothing exported ('export --salvage' writes what can still be "
                 "read)\n";
    return kFailed;
  };
  if (faults > 0 && !salvage) return refuse();
  error.clear();
  ABAddressBookRef book = store::tools::CopyBookForReading(path, &error, salvage);
  if (book == nullptr) {
    std::cerr << "abtool export: " << error << "\n";
    return kFailed;
  }
  if (!error.empty()) {  // the reading stopped at damage
    if (!salvage) {
      CFRelease(book);
      return refuse();
    }
    ++faults;
  }
  bool to_stdout = file.empty() || file == "-";
  // A file is written whole beside its place and put there once complete, so that a failed
  // export never leaves half a book where a whole one was; a FIFO or device is written into.
  store::tools::OutputFile output;
  int fd = STDOUT_FILENO;
  struct stat book_info {
  }, file_info{};
  if (!to_stdout && stat(path.c_str(), &book_info) == 0 && stat(file.c_str(), &file_info) == 0 &&
      book_info.st_dev == file_info.st_dev && book_info.st_ino == file_info.st_ino) {
    std::cerr << "abtool export: " << file << " is the book itself\n";
    CFRelease(book);
    return kFailed;
  }
  if (!to_stdout) {
    if (!output.Open(file, true, &error)) {
      std::cerr << "abtool export: " << error << "\n";
      CFRelease(book);
      return kFailed;
    }
    fd = output.fd();
  }
  CFArrayRef people = ABCopyArrayOfAllPeople(book);
  CFArrayRef groups = ABCopyArrayOfAllGroups(book);
  CFIndex persons = CFArrayGetCount(people), group_count = CFArrayGetCount(groups);
  double total = static_cast<double>(persons + group_count);
  const bool stream = to_stdout || output.is_stream();
  Output out(fd, !stream);
  Progress progress("export");
  uint64_t done = 0;
  uint64_t damaged = 0;  // records whose properties do not all decode
  for (CFIndex i = 0; i < persons && out.error() == 0; ++i) {
    ABRecordRef person = CFArrayGetValueAtIndex(people, i);
    if (!store::tools::RecordReadsWhole(person)) {
      ++damaged;
      if (!salvage) break;
    }
    // A person's card is the store's vCard as it stands, with a UID for other programs.
    out.Write(store::tools::CopyCardOfRecord(person));
    ++done;
    progress.Update(done, static_cast<double>(done) / total);
  }
  for (CFIndex i = 0; i < group_count && out.error() == 0 && (damaged == 0 || salvage); ++i) {
    if (!store::tools::RecordReadsWhole(CFArrayGetValueAtIndex(groups, i))) {
      ++damaged;
      if (!salvage) break;
    }
    out.Write(store::tools::CopyCardOfRecord(CFArrayGetValueAtIndex(groups, i)));
    ++done;
    progress.Update(done, static_cast<double>(done) / total);
  }
  CFRelease(people);
  CFRelease(groups);
  CFRelease(book);
  progress.Clear();
  // What is still in the buffer never goes out; a file is left as it was.
  if (damaged > 0 && !salvage) return refuse();
  faults += damaged;
  bool ok = out.Flush();
  if (!ok) {
    std::cerr << "abtool export: " << (to_stdout ? "<stdout>" : file)
              << ": cannot write: " << std::strerror(out.error()) << "\n";
    return kFailed;  // the output's new content goes with it
  }
  if (unseen.Happened()) {
    std::cerr << "abtool export: " << path
              << " was saved by another program while it was read; the export may not be one "
                 "state of it (a file is left as it was): export it again\n";
    return kFailed;
  }
  if (!to_stdout && !output.Commit(&error)) {
    std::cerr << "abtool export: " << error << "\n";
    return kFailed;
  }
  // Standard output may be the export itself (/dev/stdout, a FIFO read beside it).
  std::ostream& report = stream ? std::cerr : std::cout;
  report << "exported " << persons << " persons, " << group_count << " groups";
  if (faults == 0) {
    report << "\n";
    return kOk;
  }
  // What could not be read is named by the check's lines after the count.
  report << " of a damaged book: what could still be read";
  if (damaged > 0) report << " (" << damaged << " with properties that do not decode)";
  report << "\n";
  report.flush();
  ReportDamage(path);
  return kFailed;
}

}  // namespace abtool
