// abtool import: the cards of vCard files into the book, in one save.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "store/address_book.h"
#include "store/book_tools.h"
#include "tools/abtool/command.h"
#include "tools/abtool/progress.h"

namespace abtool {
namespace {

// A card longer than this is skipped: the store would hold it whole, several times over,
// while it is read.
constexpr size_t kMaxCardBytes = 64 << 20;
constexpr size_t kChunk = 256 << 10;
// The cards without END named one a line in each file; the rest are counted in one line.
constexpr uint64_t kCutCardsNamed = 10;

using store::tools::Utf8Of;

// A large import writes its records into the save's one transaction so many cards at a time,
// as they come, rather than gather them all for the save at the end.
constexpr uint64_t kCardsAPart = 10000;

// A group card read, whose members are resolved once every card is in.
struct GroupCard {
  std::string where;  // "FILE:LINE: card N"
  ABGroupRef group;   // retained
  std::vector<std::string> members;
};

class Importer {
 public:
  explicit Importer(ABAddressBookRef book) : book_(book), progress_("import") {}
  // Gives back the references that Card took on the groups.
  ~Importer() {
    for (GroupCard& card : groups_) CFRelease(card.group);
  }

  // Reads one file ("-": standard input); false when it cannot be read to its end.
  bool ReadFile(const std::string& name) {
    bool stdin_file = name == "-";
    std::string shown = stdin_file ? "<stdin>" : name;
    int fd = stdin_file ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::cerr << "abtool import: " << shown << ": cannot open: " << std::strerror(errno) << "\n";
      return false;
    }
    struct stat info {};
    uint64_t size = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : 0;
    file_ = shown;
    cut_in_file_ = 0;
    store::tools::CardStream stream(
        kMaxCardBytes, [&](const store::tools::CardText& card) { Card(card); },
        [&](uint64_t line) { Skip(line, 0, "no card (text outside BEGIN:VCARD ... END:VCARD)"); });
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    bool ok = true;
    for (;;) {
      ssize_t got = read(fd, buffer.get(), kChunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        std::cerr << "abtool import: " << shown << ": cannot read: " << std::strerror(errno)
                  << "\n";
        ok = false;
        break;
      }
      if (got == 0) break;
      stream.Feed(std::string_view(buffer.get(), static_cast<size_t>(got)));
      base_done_fraction_ = size > 0 ? static_cast<double>(stream.bytes_fed()) / size : 0.0;
      progress_.Update(cards_, base_done_fraction_);
    }
    stream.Finish();
    if (cut_in_file_ > kCutCardsNamed) {
      std::cerr << shown << ": " << cut_in_file_ - kCutCardsNamed
                << " more cards without END:VCARD skipped\n";
    }
    if (!stdin_file) close(fd);
    return ok;
  }

  // Members are resolved, then everything is saved at once.
  bool Finish() {
    for (GroupCard& card : groups_) {
      std::vector<ABRecordRef> members;
      for (const std::string& reference : card.members) {
        ABRecordRef found = store::tools::CopyRecordForMember(book_, reference);
        if (found == nullptr) {
          std::cerr << card.where << ": member " << reference << " names no record; left out\n";
          continue;
        }
        members.push_back(found);
      }
      std::vector<ABRecordRef> refused;
      store::tools::SetGroupMembers(card.group, members, &refused);
      for (ABRecordRef record : refused) {
        CFStringRef uid = ABRecordCopyUniqueId(record);
        std::cerr << card.where << ": subgroup " << Utf8Of(uid)
                  << " would make the group hold itself; left out\n";
        CFRelease(uid);
      }
      for (ABRecordRef record : members) CFRelease(record);
    }
    progress_.Clear();
    if (ABHasUnsavedChanges(book_) && !ABSave(book_)) {
      // The real cause: a lock, a full disk, a read-only file, a save counter at its end.
      std::cerr << "abtool import: could not save the book " << store::tools::SharedBookFilePath()
                << ": " << store::tools::LastSaveError(book_) << "; nothing was imported\n";
      return false;
    }
    return true;
  }

  uint64_t imported() const { return imported_; }
  uint64_t updated() const { return updated_; }
  uint64_t groups() const { return groups_made_; }
  uint64_t skipped() const { return skipped_; }

 private:
  // Gives "a.vcf:12: card 3", or just "a.vcf:12" for number 0, which stands for text outside any
  // card.
  std::string Where(uint64_t line, uint64_t number) const {
    std::string where = file_ + ":" + std::to_string(line);
    if (number > 0) where += ": card " + std::to_string(number);
    return where;
  }

  void Skip(uint64_t line, uint64_t number, const std::string& why) {
    ++skipped_;
    std::cerr << Where(line, number) << ": skipped: " << why << "\n";
  }

  void Card(const store::tools::CardText& card) {
    ++cards_;
    progress_.Update(cards_, base_done_fraction_);
    if (card.cut) {
      // What a cut card holds is not all of its record: it neither makes nor updates one.
      ++skipped_;
      if (++cut_in_file_ <= kCutCardsNamed) {
        std::cerr << Where(card.line, card.number) << ": no END:VCARD (file cut short?)\n";
      }
      return;
    }
    if (card.too_large) {
      Skip(card.line, card.number,
           "too large (more than " + std::to_string(kMaxCardBytes >> 20) + " MB)");
      return;
    }
    store::tools::CardFacts facts;
    ABRecordRef record = nullptr;
    using store::tools::Applied;
    switch (store::tools::ApplyCard(book_, card.bytes, "", &facts, &record)) {
      case Applied::kNoCard:
        Skip(card.line, card.number, "no card");
        return;
      case Applied::kNotAPerson:
        Skip(card.line, card.number, "not a person (KIND:" + facts.kind_text + ")");
        return;
      case Applied::kRefused:
        Skip(card.line, card.number, "its identifier " + facts.record_uid + " is another record's");
        return;
      case Applied::kMade:
        if (facts.kind == store::tools::CardKind::kPerson) ++imported_;
        break;
      case Applied::kUpdated:
        if (facts.kind == store::tools::CardKind::kPerson) ++updated_;
        break;
    }
    if (facts.legacy_text) {
      std::cerr << Where(card.line, card.number)
                << ": warning: 8-bit text without CHARSET that is no UTF-8, read as Windows-1252\n";
    }
    if (facts.kind == store::tools::CardKind::kGroup) {
      CFRetain(record);
      groups_.push_back(GroupCard{Where(card.line, card.number),
                                  static_cast<ABGroupRef>(const_cast<void*>(record)),
                                  std::move(facts.members)});
      ++groups_made_;
    }
    if (++since_part_ >= kCardsAPart) SavePart();
  }

  // The first part takes the book's write lock for the rest of the import; when it cannot,
  // the import goes on and saves everything at the end, which says why it fails if it does.
  void SavePart() {
    since_part_ = 0;
    if (!parts_) return;
    if (!in_parts_) {
      in_parts_ = store::tools::BeginSaveInParts(book_);
      parts_ = in_parts_;
      if (!in_parts_) return;
    }
    // A part that fails fails the save at the end.
    parts_ = store::tools::SavePart(book_);
  }

  ABAddressBookRef book_;
  bool parts_ = true;      // parts may still be written
  bool in_parts_ = false;  // the save in parts has begun
  uint64_t since_part_ = 0;
  Progress progress_;
  std::string file_;
  std::vector<GroupCard> groups_;
  uint64_t cards_ = 0, imported_ = 0, updated_ = 0, groups_made_ = 0, skipped_ = 0;
  uint64_t cut_in_file_ = 0;  // cards without END in the file being read
  double base_done_fraction_ = 0;
};

}  // namespace

int RunImport(const std::vector<std::string>& args) {
  const Command& command = *FindCommand("import");
  std::vector<std::string> files;
  bool options = true;
  for (const std::string& arg : args) {
    if (options && arg == "--") {
      options = false;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return UsageError(command, "unknown option " + arg);
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty())
    return UsageError(command, "no file to import (name one, or - for standard input)");
  ABAddressBookRef book = ABGetSharedAddressBook();
  Importer importer(book);
  bool read_all = true;
  // ReadFile stands first so that it runs for each file; the other way round, && would skip all
  // files after the first failure.
  for (const std::string& file : files) read_all = importer.ReadFile(file) && read_all;
  if (!importer.Finish()) return kFailed;
  std::cout << "imported " << importer.imported() << ", updated " << importer.updated()
            << ", groups " << importer.groups() << ", skipped " << importer.skipped() << "\n";
  // A single skipped card makes the status kFailed, although the other cards have been saved by
  // then.
  return read_all && importer.skipped() == 0 ? kOk : kFailed;
}

}  // namespace abtool
