/*
 * Helpers for tests that work on real address book files: one overwrites a page of an SQLite file,
 * one loads sample cards, a fixture supplies a scratch folder, and the rest edit or read a book.
 * The BookFile methods here each open their own Book on path_, find records by unique id, do one
 * job, and let the Book close at the end. Those that change something finish with ABSave, and
 * until then the change exists only in that Book. Records travel between calls as unique id
 * strings, never as references. Failure is shown by false, an empty string or an empty list.
 */
#include "tests/tools/abtool/sync/sync_testutil.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "store/book_sync.h"

namespace abtest {

void DamageMiddlePage(const std::string& path) {
  // The middle one of the leaf pages of the table `cards` when the file has one (so that a
  // reading of every row meets the damage, wherever the rows' keys put them), else the
  // file's middle page.
  int page_size = 4096;
  // SQLite numbers pages from 1, so 0 can stand for "no leaf found" and leads to the fallback
  // below.
  int64_t page = 0;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &select, nullptr) == SQLITE_OK &&
        sqlite3_step(select) == SQLITE_ROW) {
      page_size = sqlite3_column_int(select, 0);
    }
    // Runs even if the prepare failed, since finalizing a null statement does nothing. The same
    // holds for the second query, which cannot be prepared where SQLite was built without dbstat.
    sqlite3_finalize(select);
    std::vector<int64_t> leaves;
    if (sqlite3_prepare_v2(db,
                           "SELECT pageno FROM dbstat WHERE name = 'cards' AND pagetype = 'leaf' "
                           "ORDER BY pageno",
                           -1, &select, nullptr) == SQLITE_OK) {
      while (sqlite3_step(select) == SQLITE_ROW) leaves.push_back(sqlite3_column_int64(select, 0));
    }
    sqlite3_finalize(select);
    // With 5 leaves this takes index 2, the third; with 4 it also takes index 2.
    if (!leaves.empty()) page = leaves[leaves.size() / 2];
  }
  // The handle must be closed even after a failed open, and closing it here ends SQLite's use of
  // the file before the raw write.
  sqlite3_close(db);
  const auto size = static_cast<size_t>(page_size);
  // For a file of 40960 bytes with pages of 4096, this gives 40960 / 4096 / 2 + 1 = page 6.
  if (page == 0) page = static_cast<int64_t>(std::filesystem::file_size(path) / size / 2) + 1;
  // Asking for both in and out keeps the existing content; out alone would cut the file to
  // nothing.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file) << path;
  // Page 1 begins at offset 0, hence the minus one: page 6 of 4096 bytes starts at 20480. Exactly
  // one page is overwritten, so the file keeps its length.
  file.seekp(static_cast<std::streamoff>((page - 1) * page_size));
  std::string junk(size, '\xff');
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  ASSERT_TRUE(file.flush()) << path;
}

// Looks under AB_SOURCE_DIR, or under the current directory when that is unset. A file that cannot
// be opened yields an empty string, not a test failure.
std::string ReadData(const std::string& relative) {
  const char* root = std::getenv("AB_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/data/vcards/" + relative,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void ScratchFolderTest::SetUp() {
  std::string pattern = ::testing::TempDir() + "/" + prefix_ + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
  // pattern holds the real folder name afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void ScratchFolderTest::TearDown() {
  // dir_ is set only once the folder exists. GoogleTest calls TearDown even after a fatal failure
  // in SetUp, and the check then avoids removing an empty path.
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

namespace {

// Owns an open book, plus one reference for each record that Find hands out. The destructor
// releases the book alone; the records are given back by ReleaseHeld, after which pointers from
// Find must not be used. Copying is barred because two copies would release the same book twice.
class Book {
 public:
  explicit Book(const std::string& path) : book_(store::sync::OpenBookAt(path)) {}
  ~Book() {
    if (book_) CFRelease(book_);
  }
  ABAddressBookRef get() const { return book_; }
  ABRecordRef Find(const std::string& uid) {
    CFStringRef text = NewText(uid);
    ABRecordRef record = ABCopyRecordForUniqueId(book_, text);
    CFRelease(text);
    // The copy call returns a reference the caller owns. Finding the same uid twice stores it
    // twice, which matches the two references to release.
    if (record) held_.push_back(record);
    return record;
  }

 private:
  ABAddressBookRef book_;
  std::vector<ABRecordRef> held_;

 public:
  Book(const Book&) = delete;
  void ReleaseHeld() {
    for (ABRecordRef r : held_) CFRelease(r);
    held_.clear();
  }
};

// A bare cast with no check of the record's kind. It is used for groups as well as persons, so the
// caller must know which one it holds.
ABPersonRef AsPerson(ABRecordRef record) {
  return static_cast<ABPersonRef>(const_cast<void*>(record));
}

}  // namespace

std::string BookFile::AddPerson(const std::string& first, const std::string& last,
                                const std::string& email) {
  Book book(path_);
  ABPersonRef person = ABPersonCreate();
  CFStringRef f = NewText(first), l = NewText(last);
  ABRecordSetValue(person, kABFirstNameProperty, f);
  ABRecordSetValue(person, kABLastNameProperty, l);
  CFRelease(f);
  CFRelease(l);
  // An empty email leaves the property unset instead of storing an empty entry.
  if (!email.empty()) {
    ABMutableMultiValueRef emails = ABMultiValueCreateMutable();
    CFStringRef e = NewText(email);
    CFStringRef id = nullptr;
    ABMultiValueAdd(emails, e, kABEmailWorkLabel, &id);
    if (id) CFRelease(id);
    ABRecordSetValue(person, kABEmailProperty, emails);
    CFRelease(e);
    CFRelease(emails);
  }
  ABAddRecord(book.get(), person);
  // The id is available once the record exists, before the save, so it is read while person is
  // still held. It is returned only if the save succeeds.
  CFStringRef uid = ABRecordCopyUniqueId(person);
  std::string out = Utf8Of(uid);
  CFRelease(uid);
  CFRelease(person);
  if (!ABSave(book.get())) return "";
  return out;
}

std::string BookFile::ImportCard(const std::string& card) {
  Book book(path_);
  CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(card.data()),
                                static_cast<CFIndex>(card.size()));
  ABPersonRef person = ABPersonCreateWithVCardRepresentation(data);
  CFRelease(data);
  // Data that gives no person ends here, before the book has been changed.
  if (!person) return "";
  ABAddRecord(book.get(), person);
  CFStringRef uid = ABRecordCopyUniqueId(person);
  std::string out = Utf8Of(uid);
  CFRelease(uid);
  CFRelease(person);
  return ABSave(book.get()) ? out : "";
}

// Adds all the persons under a single save, so a failed save returns no uids at all. The uid at
// index i belongs to last name i: a count of 3 with prefix "P" makes "P 0", "P 1" and "P 2".
std::vector<std::string> BookFile::AddPersons(int count, const std::string& prefix) {
  Book book(path_);
  std::vector<std::string> uids;
  for (int i = 0; i < count; ++i) {
    ABPersonRef person = ABPersonCreate();
    CFStringRef f = NewText(prefix), l = NewText(std::to_string(i));
    ABRecordSetValue(person, kABFirstNameProperty, f);
    ABRecordSetValue(person, kABLastNameProperty, l);
    CFRelease(f);
    CFRelease(l);
    ABAddRecord(book.get(), person);
    CFStringRef uid = ABRecordCopyUniqueId(person);
    uids.push_back(Utf8Of(uid));
    CFRelease(uid);
    CFRelease(person);
  }
  if (!ABSave(book.get())) uids.clear();
  return uids;
}

bool BookFile::SetText(const std::string& uid, CFStringRef property, const std::string& value) {
  Book book(path_);
  ABRecordRef record = book.Find(uid);
  if (!record) return false;
  CFStringRef text = NewText(value);
  // The save is tried only if the value was accepted, so true means that both steps worked.
  bool ok = ABRecordSetValue(record, property, text) && ABSave(book.get());
  CFRelease(text);
  book.ReleaseHeld();
  return ok;
}

bool BookFile::SetImage(const std::string& uid, const std::string& bytes) {
  Book book(path_);
  ABRecordRef record = book.Find(uid);
  if (!record) return false;
  CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                static_cast<CFIndex>(bytes.size()));
  bool ok = ABPersonSetImageData(AsPerson(record), data) && ABSave(book.get());
  CFRelease(data);
  book.ReleaseHeld();
  return ok;
}

bool BookFile::Remove(const std::string& uid) {
  Book book(path_);
  ABRecordRef record = book.Find(uid);
  // An unknown uid stops the chain at once: nothing is removed or saved, and the result is false.
  bool ok = record && ABRemoveRecord(book.get(), record) && ABSave(book.get());
  book.ReleaseHeld();
  return ok;
}

std::string BookFile::Text(const std::string& uid, CFStringRef property) {
  Book book(path_);
  ABRecordRef record = book.Find(uid);
  if (!record) return "";
  CFTypeRef value = ABRecordCopyValue(record, property);
  // The cast is unchecked, so property must be one that holds a string. A missing record, an unset
  // property and an empty text all come back as "".
  std::string out = value ? Utf8Of(static_cast<CFStringRef>(value)) : "";
  if (value) CFRelease(value);
  book.ReleaseHeld();
  return out;
}

std::string BookFile::Image(const std::string& uid) {
  Book book(path_);
  ABRecordRef record = book.Find(uid);
  if (!record) return "";
  CFDataRef data = ABPersonCopyImageData(AsPerson(record));
  std::string out;
  if (data) {
    // The byte pointer is valid only while data lives, so the bytes are copied out before the
    // release.
    out.assign(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
               static_cast<size_t>(CFDataGetLength(data)));
    CFRelease(data);
  }
  book.ReleaseHeld();
  return out;
}

std::vector<std::string> BookFile::PersonUids() {
  Book book(path_);
  CFArrayRef people = ABCopyArrayOfAllPeople(book.get());
  std::vector<std::string> out;
  for (CFIndex i = 0; people && i < CFArrayGetCount(people); ++i) {
    CFStringRef uid =
        ABRecordCopyUniqueId(static_cast<ABRecordRef>(CFArrayGetValueAtIndex(people, i)));
    out.push_back(Utf8Of(uid));
    CFRelease(uid);
  }
  if (people) CFRelease(people);
  // Sorted so that callers can compare lists without depending on the order the book returns.
  std::sort(out.begin(), out.end());
  return out;
}

// Maps each person's uid to the vCard text, less the lines that start with one of four prefixes.
// Two books can then be compared by content, without differences in ids, producer or revision
// stamps.
std::map<std::string, std::string> BookFile::Cards() {
  Book book(path_);
  CFArrayRef people = ABCopyArrayOfAllPeople(book.get());
  std::map<std::string, std::string> out;
  for (CFIndex i = 0; people && i < CFArrayGetCount(people); ++i) {
    auto record = static_cast<ABRecordRef>(CFArrayGetValueAtIndex(people, i));
    CFStringRef uid = ABRecordCopyUniqueId(record);
    CFDataRef card = ABPersonCopyVCardRepresentation(AsPerson(record));
    std::string text(reinterpret_cast<const char*>(CFDataGetBytePtr(card)),
                     static_cast<size_t>(CFDataGetLength(card)));
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("X-ABUID") || line.starts_with("PRODID") || line.starts_with("REV") ||
          line.starts_with("UID")) {
        continue;
      }
      // getline removes only the line feed, so a carriage return before it stays in the text. The
      // last line gains a line feed even if it had none.
      kept += line + "\n";
    }
    out[Utf8Of(uid)] = kept;
    CFRelease(card);
    CFRelease(uid);
  }
  if (people) CFRelease(people);
  return out;
}

std::string BookFile::AddGroup(const std::string& name, const std::vector<std::string>& members) {
  Book book(path_);
  ABGroupRef group = ABGroupCreate();
  CFStringRef text = NewText(name);
  ABRecordSetValue(group, kABGroupNameProperty, text);
  CFRelease(text);
  ABAddRecord(book.get(), group);
  for (const std::string& uid : members) {
    ABRecordRef member = book.Find(uid);
    // Unknown uids are skipped silently, so a returned group uid does not prove that every member
    // was added.
    if (!member) continue;
    auto other = AsPerson(member);
    // Persons and subgroups are added through different calls, so the record's own type decides
    // which one applies.
    CFStringRef type = ABRecordCopyRecordType(member);
    if (CFEqual(type, kABPersonRecordType)) {
      ABGroupAddMember(group, other);
    } else {
      ABGroupAddGroup(group, other);
    }
    CFRelease(type);
  }
  CFStringRef uid = ABRecordCopyUniqueId(group);
  std::string out = Utf8Of(uid);
  CFRelease(uid);
  CFRelease(group);
  book.ReleaseHeld();
  if (!ABSave(book.get())) return "";
  return out;
}

bool BookFile::SetMembership(const std::string& group_uid, const std::string& member_uid, bool in) {
  Book book(path_);
  ABRecordRef group = book.Find(group_uid);
  ABRecordRef member = book.Find(member_uid);
  if (!group || !member) return false;
  CFStringRef type = ABRecordCopyRecordType(member);
  bool person = CFEqual(type, kABPersonRecordType);
  CFRelease(type);
  // The member's type picks the row and the flag picks the call: a subgroup with in set to false
  // goes to ABGroupRemoveGroup. Both records come from the same Book, the one saved below.
  bool ok = person ? (in ? ABGroupAddMember(AsPerson(group), AsPerson(member))
                         : ABGroupRemoveMember(AsPerson(group), AsPerson(member)))
                   : (in ? ABGroupAddGroup(AsPerson(group), AsPerson(member))
                         : ABGroupRemoveGroup(AsPerson(group), AsPerson(member)));
  ok = ok && ABSave(book.get());
  book.ReleaseHeld();
  return ok;
}

std::vector<std::string> BookFile::Members(const std::string& group_uid) {
  Book book(path_);
  std::vector<std::string> out;
  ABRecordRef group = book.Find(group_uid);
  if (!group) return out;
  // Both arrays are copied before the first pass, and each is released at the end of its own pass.
  // Persons and subgroups end up in one sorted list, with nothing to tell them apart. An unknown
  // group gives the same empty list as a group without members.
  for (CFArrayRef list : {ABGroupCopyArrayOfAllMembers(AsPerson(group)),
                          ABGroupCopyArrayOfAllSubgroups(AsPerson(group))}) {
    for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i) {
      CFStringRef uid =
          ABRecordCopyUniqueId(static_cast<ABRecordRef>(CFArrayGetValueAtIndex(list, i)));
      out.push_back(Utf8Of(uid));
      CFRelease(uid);
    }
    if (list) CFRelease(list);
  }
  book.ReleaseHeld();
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> BookFile::GroupUids() {
  Book book(path_);
  CFArrayRef groups = ABCopyArrayOfAllGroups(book.get());
  std::vector<std::string> out;
  for (CFIndex i = 0; groups && i < CFArrayGetCount(groups); ++i) {
    CFStringRef uid =
        ABRecordCopyUniqueId(static_cast<ABRecordRef>(CFArrayGetValueAtIndex(groups, i)));
    out.push_back(Utf8Of(uid));
    CFRelease(uid);
  }
  if (groups) CFRelease(groups);
  std::sort(out.begin(), out.end());
  return out;
}

bool BookFile::SetMe(const std::string& uid) {
  Book book(path_);
  ABRecordRef record = book.Find(uid);
  if (!record) return false;
  ABSetMe(book.get(), AsPerson(record));
  // The result reflects the save alone, as nothing is read back from ABSetMe.
  bool ok = ABSave(book.get());
  book.ReleaseHeld();
  return ok;
}

}  // namespace abtest
