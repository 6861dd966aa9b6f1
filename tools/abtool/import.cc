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

std::string Utf8(CFStringRef text) {
  if (text == nullptr) return std::string();
  CFIndex length = CFStringGetLength(text);
  CFIndex size = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(text, out.data(), size, kCFStringEncodingUTF8)) return std::string();
  out.resize(std::strlen(out.c_str()));
  return out;
}

CFStringRef MakeString(const std::string& utf8) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8.data()),
                                 static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false);
}

// The record of the book with that identifier, owned by the caller, or null.
ABRecordRef FindRecord(ABAddressBookRef book, const std::string& uid) {
  if (uid.empty()) return nullptr;
  CFStringRef text = MakeString(uid);
  ABRecordRef record = ABCopyRecordForUniqueId(book, text);
  CFRelease(text);
  return record;
}

bool IsKind(ABRecordRef record, CFStringRef type) {
  CFStringRef kind = ABRecordCopyRecordType(record);
  bool same = kind != nullptr && CFEqual(kind, type);
  if (kind != nullptr) CFRelease(kind);
  return same;
}

// A group card read, whose members are resolved once every card is in.
struct GroupCard {
  std::string where;  // "FILE:LINE: card N"
  ABGroupRef group;   // retained
  std::vector<std::string> members;
};

class Importer {
 public:
  explicit Importer(ABAddressBookRef book) : book_(book), progress_("import") {}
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
    if (!stdin_file) close(fd);
    return ok;
  }

  // Members are resolved, then everything is saved at once.
  bool Finish() {
    for (GroupCard& card : groups_) {
      std::vector<ABRecordRef> members;
      for (const std::string& reference : card.members) {
        ABRecordRef found = nullptr;
        for (const std::string& uid : store::tools::MemberRecordUids(reference)) {
          if ((found = FindRecord(book_, uid)) != nullptr) break;
        }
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
        std::cerr << card.where << ": subgroup " << Utf8(uid)
                  << " would make the group hold itself; left out\n";
        CFRelease(uid);
      }
      for (ABRecordRef record : members) CFRelease(record);
    }
    progress_.Clear();
    if (ABHasUnsavedChanges(book_) && !ABSave(book_)) {
      std::cerr << "abtool import: could not save the book " << store::tools::SharedBookFilePath()
                << ": nothing was imported\n";
      return false;
    }
    return true;
  }

  uint64_t imported() const { return imported_; }
  uint64_t updated() const { return updated_; }
  uint64_t groups() const { return groups_made_; }
  uint64_t skipped() const { return skipped_; }

 private:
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
    if (card.too_large) {
      Skip(card.line, card.number,
           "too large (more than " + std::to_string(kMaxCardBytes >> 20) + " MB)");
      return;
    }
    store::tools::CardFacts facts;
    ABPersonRef person = store::tools::CreatePersonFromCard(card.bytes, &facts);
    switch (facts.kind) {
      case store::tools::CardKind::kOther:
        Skip(card.line, card.number,
             facts.kind_text.empty() ? "no card" : "not a person (KIND:" + facts.kind_text + ")");
        break;
      case store::tools::CardKind::kGroup:
        Group(card, facts);
        break;
      case store::tools::CardKind::kPerson:
        if (person == nullptr) {
          Skip(card.line, card.number, "no card");
          break;
        }
        Person(card, facts, person);
        break;
    }
    if (person != nullptr) CFRelease(person);
  }

  void Person(const store::tools::CardText& card, const store::tools::CardFacts& facts,
              ABPersonRef person) {
    ABRecordRef existing = FindRecord(book_, facts.record_uid);
    if (existing != nullptr) {
      store::tools::UpdatePersonFrom(static_cast<ABPersonRef>(const_cast<void*>(existing)), person);
      CFRelease(existing);
      ++updated_;
      return;
    }
    if (!ABAddRecord(book_, person)) {
      Skip(card.line, card.number, "the book refused the person");
      return;
    }
    ++imported_;
  }

  void Group(const store::tools::CardText& card, const store::tools::CardFacts& facts) {
    ABRecordRef existing = FindRecord(book_, facts.record_uid);
    ABGroupRef group = nullptr;
    if (existing != nullptr && IsKind(existing, kABGroupRecordType)) {
      group = static_cast<ABGroupRef>(const_cast<void*>(existing));
    } else {
      if (existing != nullptr) CFRelease(existing);
      group = store::tools::CreateGroupWithUniqueId(facts.record_uid);
      if (group == nullptr || !ABAddRecord(book_, group)) {
        if (group != nullptr) CFRelease(group);
        Skip(card.line, card.number, "the book refused the group");
        return;
      }
    }
    CFStringRef name = MakeString(facts.group_name);
    CFStringRef old_name = static_cast<CFStringRef>(ABRecordCopyValue(group, kABGroupNameProperty));
    if (old_name == nullptr || name == nullptr || !CFEqual(old_name, name)) {
      if (facts.group_name.empty()) {
        ABRecordRemoveValue(group, kABGroupNameProperty);
      } else if (name != nullptr) {
        ABRecordSetValue(group, kABGroupNameProperty, name);
      }
    }
    if (old_name != nullptr) CFRelease(old_name);
    if (name != nullptr) CFRelease(name);
    groups_.push_back(GroupCard{Where(card.line, card.number), group, facts.members});
    ++groups_made_;
  }

  ABAddressBookRef book_;
  Progress progress_;
  std::string file_;
  std::vector<GroupCard> groups_;
  uint64_t cards_ = 0, imported_ = 0, updated_ = 0, groups_made_ = 0, skipped_ = 0;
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
  for (const std::string& file : files) read_all = importer.ReadFile(file) && read_all;
  if (!importer.Finish()) return kFailed;
  std::cout << "imported " << importer.imported() << ", updated " << importer.updated()
            << ", groups " << importer.groups() << ", skipped " << importer.skipped() << "\n";
  return read_all && importer.skipped() == 0 ? kOk : kFailed;
}

}  // namespace abtool
