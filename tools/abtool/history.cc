// abtool history and abtool undo: the journal's entries, and one of them put back.
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "store/address_book.h"
#include "store/book_tools.h"
#include "store/holder.h"
#include "tools/abtool/command.h"
#include "tools/abtool/journal.h"

namespace abtool {
namespace {

using store::Holder;
using store::tools::Utf8Of;

std::string TimeText(int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &utc);
  return text;
}

// An entry's ID from the command line; false when it is no positive number.
bool ParseId(const std::string& text, int64_t* id) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *id = std::strtoll(text.c_str(), nullptr, 10);
  return *id > 0;
}

// The name a card shows (its FN line, as written), for the listing of an entry.
std::string NameOnCard(const std::string& card) {
  for (const char* head : {"\nFN:", "\nFN;"}) {
    size_t at = card.find(head);
    if (at == std::string::npos) continue;
    size_t colon = card.find(':', at);
    size_t end = card.find_first_of("\r\n", colon);
    return card.substr(colon + 1, end == std::string::npos ? end : end - colon - 1);
  }
  return "";
}

ABRecordRef CopyRecord(ABAddressBookRef book, const std::string& uid) {
  Holder<CFStringRef> text(store::tools::CreateStringFromUtf8(uid));
  return text ? ABCopyRecordForUniqueId(book, text.get()) : nullptr;
}

ABGroupRef AsGroup(ABRecordRef record) {
  return static_cast<ABGroupRef>(const_cast<void*>(record));
}

// Opens the journal of the shared book; null with a line printed, or with `none` when the
// book has no journal.
std::unique_ptr<Journal> OpenForCommand(const char* command, bool* none) {
  std::string path = Journal::PathFor(store::tools::SharedBookFilePath());
  std::string error;
  std::unique_ptr<Journal> journal = Journal::Open(path, false, &error);
  *none = !journal && error.empty();
  if (!journal && !error.empty()) std::cerr << "abtool " << command << ": " << error << "\n";
  return journal;
}

bool IsGroup(ABRecordRef record) {
  Holder<CFStringRef> type(ABRecordCopyRecordType(record));
  return type && CFEqual(type.get(), kABGroupRecordType);
}

// Makes `group`'s members (persons, then subgroups) those of `wanted` that are in the book,
// in that order.
void SetMembers(ABAddressBookRef book, ABRecordRef group, const std::vector<std::string>& wanted) {
  std::vector<ABRecordRef> members;
  std::vector<std::string> found;
  for (const std::string& uid : wanted) {
    if (ABRecordRef member = CopyRecord(book, uid)) {
      members.push_back(member);
      found.push_back(uid);
    }
  }
  if (RecordBefore(group).members != found) {
    // Taken out first, so that they come back in their old order.
    store::tools::SetGroupMembers(AsGroup(group), {}, nullptr);
    store::tools::SetGroupMembers(AsGroup(group), members, nullptr);
  }
  for (ABRecordRef member : members) CFRelease(member);
}

// Puts `record` back into the groups of `wanted` that are in the book. A group that held it
// and no longer does was changed, and its own list of members says so; but a group that only
// lost it when it was deleted was not: this puts it back there.
void RejoinGroups(ABAddressBookRef book, ABRecordRef record,
                  const std::vector<std::string>& wanted) {
  bool group = IsGroup(record);
  auto* member = static_cast<ABRecordObject*>(const_cast<void*>(record));
  for (const std::string& uid : wanted) {
    Holder<ABRecordRef> parent(CopyRecord(book, uid));
    if (!parent) continue;
    if (group) {
      ABGroupAddGroup(AsGroup(parent.get()), member);  // false when it is one already
    } else {
      ABGroupAddMember(AsGroup(parent.get()), member);
    }
  }
}

}  // namespace

int RunHistory(const std::vector<std::string>& args) {
  const Command& command = *FindCommand("history");
  if (args.size() > 1) return UsageError(command, "takes at most one entry ID");
  int64_t id = 0;
  if (args.size() == 1 && !ParseId(args[0], &id)) {
    return UsageError(command, "no entry ID: " + args[0]);
  }
  bool none = false;
  std::unique_ptr<Journal> journal = OpenForCommand("history", &none);
  if (!journal && !none) return kFailed;
  std::string error;
  if (id == 0) {
    std::vector<JournalEntry> entries;
    if (journal && !journal->List(&entries, &error)) {
      std::cerr << "abtool history: " << error << "\n";
      return kFailed;
    }
    for (const JournalEntry& e : entries) {
      std::cout << e.id << "  " << TimeText(e.time) << "  " << e.what << "  changed " << e.changed
                << ", deleted " << e.deleted << ", made " << e.made
                << (e.confirmed ? "" : " (its save was not confirmed)") << "\n";
    }
    return kOk;
  }
  JournalEntry entry;
  std::vector<JournalRecord> records;
  if (!journal || !journal->Read(id, &entry, &records, &error)) {
    if (!error.empty()) {
      std::cerr << "abtool history: " << error << "\n";
    } else {
      std::cerr << "abtool history: no entry " << id << " in the journal (abtool history lists "
                << "them)\n";
    }
    return kFailed;
  }
  std::cout << entry.id << "  " << TimeText(entry.time) << "  " << entry.what << "\n";
  for (const JournalRecord& r : records) {
    std::string name = NameOnCard(r.card);
    std::cout << "  " << ChangeName(r.change) << "  " << (r.group ? "group" : "person") << "  "
              << r.uid << (name.empty() ? "" : "  " + name) << "\n";
  }
  return kOk;
}

int RunUndo(const std::vector<std::string>& args) {
  const Command& command = *FindCommand("undo");
  if (args.size() != 1) return UsageError(command, "takes one entry ID");
  int64_t id = 0;
  if (!ParseId(args[0], &id)) return UsageError(command, "no entry ID: " + args[0]);
  bool none = false;
  std::unique_ptr<Journal> journal = OpenForCommand("undo", &none);
  if (!journal && !none) return kFailed;
  JournalEntry entry;
  std::vector<JournalRecord> records;
  std::string error;
  if (!journal || !journal->Read(id, &entry, &records, &error)) {
    if (!error.empty()) {
      std::cerr << "abtool undo: " << error << "\n";
    } else {
      std::cerr << "abtool undo: no entry " << id
                << " in the journal (abtool history lists them)\n";
    }
    return kFailed;
  }
  journal.reset();

  ABAddressBookRef book = ABGetSharedAddressBook();
  // The undo is a change of the book like any other: journaled, so that it can be undone.
  ChangeRecorder recorder(store::tools::SharedBookFilePath(), "undo " + std::to_string(id));
  int set_back = 0, made_again = 0, removed = 0, failed = 0;
  // What every record is now, before any changes: a group's members change with others.
  for (const JournalRecord& r : records) {
    Holder<ABRecordRef> existing(CopyRecord(book, r.uid));
    if (existing) recorder.BeforeChange(existing.get(), r.change == Change::kMade);
  }
  // The records first, then their places in groups, once every group is back.
  std::vector<const JournalRecord*> placed;
  for (const JournalRecord& r : records) {
    Holder<ABRecordRef> existing(CopyRecord(book, r.uid));
    if (r.change == Change::kMade) {
      if (existing && ABRemoveRecord(book, existing.get())) ++removed;
      continue;
    }
    store::tools::CardFacts facts;
    if (existing) {
      bool done;
      if (r.group) {
        done = store::tools::ApplyCard(book, r.card, r.uid, &facts, nullptr) ==
               store::tools::Applied::kUpdated;
      } else {
        Holder<ABPersonRef> from(store::tools::CreatePersonFromCard(r.card, &facts));
        done = from && store::tools::UpdatePersonFrom(
                           static_cast<ABPersonRef>(const_cast<void*>(existing.get())), from.get());
      }
      if (!done) {
        std::cerr << "abtool undo: " << r.uid << " could not be set back\n";
        ++failed;
        continue;
      }
      ++set_back;
    } else {
      ABRecordRef made = nullptr;
      if (store::tools::ApplyCard(book, r.card, r.uid, &facts, &made) !=
          store::tools::Applied::kMade) {
        std::cerr << "abtool undo: " << r.uid << " could not be made again\n";
        ++failed;
        continue;
      }
      recorder.Made(made);
      ++made_again;
    }
    placed.push_back(&r);
  }
  for (const JournalRecord* r : placed) {
    Holder<ABRecordRef> record(CopyRecord(book, r->uid));
    if (record && r->group) SetMembers(book, record.get(), r->members);
  }
  for (const JournalRecord* r : placed) {
    Holder<ABRecordRef> record(CopyRecord(book, r->uid));
    if (record) RejoinGroups(book, record.get(), r->groups);
  }
  if (ABHasUnsavedChanges(book)) {
    if (!recorder.BeforeSave(&error)) {
      std::cerr << "abtool undo: " << error << ": nothing was undone\n";
      return kFailed;
    }
    bool saved = ABSave(book);
    recorder.AfterSave(saved);
    if (!saved) {
      std::cerr << "abtool undo: could not save the book " << store::tools::SharedBookFilePath()
                << ": nothing was undone\n";
      return kFailed;
    }
  }
  std::cout << "undo " << id << ": set back " << set_back << ", made again " << made_again
            << ", removed " << removed << "\n";
  return failed == 0 ? kOk : kFailed;
}

}  // namespace abtool
