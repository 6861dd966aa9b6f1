// The child process of the crash test: it changes the book at BOOK and saves it, again and
// again, until it is killed. Before each save it appends to LOG what the save holds, and
// after it whether it returned true, each entry synced to disk before going on:
//   OPENED              the book as this process found it ...
//   END
//   SAVE n              the book as save n writes it ...
//   END n
//   DONE n 1|0          save n returned true (1) or false (0)
// Usage: ab_crash_child BOOK LOG SEED [CRASH_AT SAVES]
// With CRASH_AT, the process kills itself just before its CRASH_AT-th call to SQLite's file
// system layer that can change something (see FaultVfs::CrashAt); it makes SAVES saves, then
// closes the book and ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/address_book.h"
#include "store/cf/object.h"
#include "store/store_testing.h"
#include "tests/store/engine/book_dump_testutil.h"
#include "tests/store/file/fault_vfs_testutil.h"

namespace {

using store::Holder;

int g_log = -1;
unsigned g_seed = 1;

void Append(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(g_log, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<size_t>(n);
  }
  if (fsync(g_log) != 0) std::exit(3);
}

unsigned Random(unsigned below) { return below == 0 ? 0 : rand_r(&g_seed) % below; }

Holder<CFStringRef> Text(const std::string& utf8) {
  return Holder<CFStringRef>(
      CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(utf8.data()),
                              static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false));
}

std::string Word() {
  static const char* const kWords[] = {"Ann", "Bob", "Cy",  "Dee", "Élodie", "Zoë", "Øyvind",
                                       "Lee", "Ray", "Orr", "Fox", "Smith",  "Ng",  "Kowalski"};
  return kWords[Random(sizeof kWords / sizeof kWords[0])] + std::to_string(Random(1000));
}

// A text of `length` bytes, so that some values fill more than a page of the file.
std::string Filler(size_t length) {
  std::string text;
  while (text.size() < length) text += Word() + " ";
  return text.substr(0, length);
}

std::vector<ABRecordRef> All(CFArrayRef array) {
  std::vector<ABRecordRef> records;
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    records.push_back(CFArrayGetValueAtIndex(array, i));
  }
  return records;
}

ABRecordObject* Mutable(ABRecordRef record) {
  return static_cast<ABRecordObject*>(const_cast<void*>(record));
}

void SetText(ABRecordRef record, CFStringRef property, const std::string& value) {
  ABRecordSetValue(record, property, Text(value).get());
}

// One change of a random kind to the book.
void Change(ABAddressBookRef book) {
  Holder<CFArrayRef> people_array(ABCopyArrayOfAllPeople(book));
  Holder<CFArrayRef> groups_array(ABCopyArrayOfAllGroups(book));
  std::vector<ABRecordRef> people = All(people_array.get());
  std::vector<ABRecordRef> groups = All(groups_array.get());
  ABRecordRef person = people.empty() ? nullptr : people[Random(people.size())];
  ABRecordRef group = groups.empty() ? nullptr : groups[Random(groups.size())];
  unsigned what = Random(12);
  if (person == nullptr || (what == 0 && people.size() < 40)) {
    Holder<ABPersonRef> added(ABPersonCreate());
    SetText(added.get(), kABFirstNameProperty, Word());
    SetText(added.get(), kABLastNameProperty, Word());
    ABAddRecord(book, added.get());
    return;
  }
  switch (what) {
    case 1:
      SetText(person, kABFirstNameProperty, Word());
      break;
    case 2:
      SetText(person, kABOrganizationProperty, Word());
      break;
    case 3:
      SetText(person, kABNoteProperty, Filler(Random(3) == 0 ? 5000 + Random(20000) : 40));
      break;
    case 4: {
      Holder<ABMutableMultiValueRef> phones(ABMultiValueCreateMutable());
      for (unsigned i = Random(4); i > 0; --i) {
        ABMultiValueAdd(phones.get(), Text("+47 " + std::to_string(Random(100000))).get(),
                        Random(2) ? kABPhoneWorkLabel : kABPhoneMobileLabel, nullptr);
      }
      ABRecordSetValue(person, kABPhoneProperty, phones.get());
      break;
    }
    case 5: {
      Holder<CFDateRef> birthday(CFDateCreate(nullptr, -1e9 + Random(2000000000) + 0.5));
      ABRecordSetValue(person, kABBirthdayProperty, birthday.get());
      break;
    }
    case 6: {
      std::vector<UInt8> bytes(200 + Random(30000));
      for (UInt8& byte : bytes) byte = static_cast<UInt8>(Random(256));
      Holder<CFDataRef> image(
          CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
      ABPersonSetImageData(Mutable(person), image.get());
      break;
    }
    case 7:
      if (people.size() > 5) ABRemoveRecord(book, person);
      break;
    case 8:
      if (groups.size() < 4) {
        Holder<ABGroupRef> added(ABGroupCreate());
        SetText(added.get(), kABGroupNameProperty, Word());
        ABAddRecord(book, added.get());
      } else if (group != nullptr) {
        ABRemoveRecord(book, group);
      }
      break;
    case 9:
      if (group != nullptr) ABGroupAddMember(Mutable(group), Mutable(person));
      break;
    case 10:
      if (group != nullptr) ABGroupRemoveMember(Mutable(group), Mutable(person));
      break;
    default:
      if (groups.size() >= 2) {
        ABGroupAddGroup(Mutable(groups[0]), Mutable(groups[1]));
      }
      ABSetMe(book, Mutable(person));
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s BOOK LOG SEED [CRASH_AT SAVES]\n", argv[0]);
    return 2;
  }
  g_seed = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  int saves = 100000;
  if (argc == 6) {
    store_test::FaultVfs::Install();
    store_test::FaultVfs::CrashAt(std::atoi(argv[4]));
    saves = std::atoi(argv[5]);
  }
  g_log = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_log < 0) return 3;
  ABAddressBookRef book = store::OpenBookForTesting(argv[1]);
  if (book == nullptr) return 4;
  Append("OPENED\n" + store_test::DumpBook(book) + "END\n");
  const pid_t parent = getppid();
  // Until killed; a child whose test is gone stops by itself.
  for (int n = 1; n <= saves && getppid() == parent; ++n) {
    for (unsigned changes = 1 + Random(3); changes > 0; --changes) Change(book);
    std::string label = std::to_string(n);
    Append("SAVE " + label + "\n" + store_test::DumpBook(book) + "END " + label + "\n");
    bool saved = ABSave(book);
    Append("DONE " + label + (saved ? " 1\n" : " 0\n"));
  }
  CFRelease(book);
  return 0;
}
