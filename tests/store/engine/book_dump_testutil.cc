/*
 * Turns a book into text that two tests can compare as plain strings, and asks SQLite whether a
 * database file is intact. DumpBook walks the people, then the groups, then the own person, and
 * builds its lines from small helpers that write "-" for a missing value and quotes around text,
 * so absent and empty stay apart. Results of Copy functions go into holders that release them,
 * while array elements and the own person are borrowed and used while their owner lives.
 * IntegrityCheck does not go through the book at all and opens the file by itself.
 */
#include "tests/store/engine/book_dump_testutil.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>

#include "store/cf/cf_types.h"
#include "store/cf/object.h"

namespace store_test {
namespace {

using store::Holder;

// FNV-1a: enough to tell values apart.
uint64_t Hash(const UInt8* bytes, size_t length) {
  uint64_t hash = 1469598103934665603ull;
  // The product wraps at 64 bits, which is defined for unsigned numbers. No bytes at all give the
  // starting value, so the length in the summary is what marks empty data.
  for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

std::string Summary(const UInt8* bytes, size_t length) {
  char text[64];
  // The longest result is 45 characters (20 digits for the length, 16 for the hash), so 64 bytes
  // are never exceeded. The cast is there because uint64_t need not be the type that %llx expects.
  std::snprintf(text, sizeof text, "<%zu bytes %016llx>", length,
                static_cast<unsigned long long>(Hash(bytes, length)));
  return text;
}

// A string in quotes; a long one by its length and hash.
std::string Utf8(CFTypeRef value) {
  if (value == nullptr) return "-";
  const CFStringObject* text = store::As<CFStringObject>(value);
  // A value of another kind shows as a fixed text instead of being read as a string, which matters
  // for multi-values, whose entries may hold something else.
  if (text == nullptr) return "<not a string>";
  std::string utf8 = text->ToUtf8();
  // The limit counts UTF-8 bytes, not characters: 33 times "é" is 66 bytes and already becomes a
  // summary.
  if (utf8.size() > 64) return Summary(reinterpret_cast<const UInt8*>(utf8.data()), utf8.size());
  return "\"" + utf8 + "\"";
}

// Seventeen significant digits are enough to tell any two doubles apart, so dates that differ in
// the last bit give different dumps.
std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string Date(CFTypeRef value) {
  if (value == nullptr) return "-";
  // The kind is not checked here, so the caller must pass the value of a date property or null.
  return Number(CFDateGetAbsoluteTime(static_cast<CFDateRef>(value)));
}

std::string Uid(ABRecordRef record) {
  Holder<CFStringRef> uid(ABRecordCopyUniqueId(record));
  return Utf8(uid.get());
}

// Writes the primary identifier first, then each entry as identifier, label and value, for example
// [primary "A" ("A" "home" "555")]. A property that is not set gives "-" without brackets.
std::string Multi(ABRecordRef record, CFStringRef property) {
  Holder<CFTypeRef> value(ABRecordCopyValue(record, property));
  if (!value) return "-";
  // Borrowed from the holder above, which must stay alive until the loop is done.
  auto multi = static_cast<ABMultiValueRef>(value.get());
  Holder<CFStringRef> primary(ABMultiValueCopyPrimaryIdentifier(multi));
  std::string text = "[primary " + Utf8(primary.get());
  for (CFIndex i = 0; i < static_cast<CFIndex>(ABMultiValueCount(multi)); ++i) {
    Holder<CFStringRef> label(ABMultiValueCopyLabelAtIndex(multi, i));
    Holder<CFStringRef> id(ABMultiValueCopyIdentifierAtIndex(multi, i));
    Holder<CFTypeRef> entry(ABMultiValueCopyValueAtIndex(multi, i));
    text += " (" + Utf8(id.get()) + " " + Utf8(label.get()) + " " + Utf8(entry.get()) + ")";
  }
  return text + "]";
}

std::string Image(ABPersonRef person) {
  Holder<CFDataRef> data(ABPersonCopyImageData(person));
  if (!data) return "-";
  // Always a length and a hash, even for a few bytes, since an image may contain bytes that would
  // break a line of text.
  return Summary(CFDataGetBytePtr(data.get()), static_cast<size_t>(CFDataGetLength(data.get())));
}

std::string Value(ABRecordRef record, CFStringRef property) {
  Holder<CFTypeRef> value(ABRecordCopyValue(record, property));
  return Utf8(value.get());
}

std::string Uids(CFArrayRef records) {
  std::string text;
  for (CFIndex i = 0; i < CFArrayGetCount(records); ++i) {
    // The space comes before each identifier, so an empty list adds nothing and the caller's line
    // ends after its own word.
    text += " " + Uid(CFArrayGetValueAtIndex(records, i));
  }
  return text;
}

}  // namespace

std::string DumpBook(ABAddressBookRef book) {
  std::string text;
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book));
  // A null array skips the loop, so a book that cannot be listed gives no person lines instead of
  // a crash.
  for (CFIndex i = 0; people && i < CFArrayGetCount(people.get()); ++i) {
    ABRecordRef person = CFArrayGetValueAtIndex(people.get(), i);
    Holder<CFTypeRef> created(ABRecordCopyValue(person, kABCreationDateProperty));
    Holder<CFTypeRef> modified(ABRecordCopyValue(person, kABModificationDateProperty));
    Holder<CFTypeRef> birthday(ABRecordCopyValue(person, kABBirthdayProperty));
    text += "person " + Uid(person) + " created " + Date(created.get()) + " modified " +
            Date(modified.get()) + "\n";
    text += "  name " + Value(person, kABFirstNameProperty) + " " +
            Value(person, kABLastNameProperty) + " org " + Value(person, kABOrganizationProperty) +
            " note " + Value(person, kABNoteProperty) + " birthday " + Date(birthday.get()) + "\n";
    text += "  phones " + Multi(person, kABPhoneProperty) + " email " +
            Multi(person, kABEmailProperty) + "\n";
    // Arrays hand out pointers to const, while the image function takes a person that is not
    // const; the cast changes nothing in the object.
    text += "  image " + Image(static_cast<ABPersonRef>(const_cast<void*>(person))) + "\n";
  }
  Holder<CFArrayRef> groups(ABCopyArrayOfAllGroups(book));
  for (CFIndex i = 0; groups && i < CFArrayGetCount(groups.get()); ++i) {
    auto group =
        static_cast<ABGroupRef>(const_cast<void*>(CFArrayGetValueAtIndex(groups.get(), i)));
    Holder<CFArrayRef> members(ABGroupCopyArrayOfAllMembers(group));
    Holder<CFArrayRef> subgroups(ABGroupCopyArrayOfAllSubgroups(group));
    text += "group " + Uid(group) + " " + Value(group, kABGroupNameProperty) + "\n";
    text += "  members" + Uids(members.get()) + "\n";
    text += "  subgroups" + Uids(subgroups.get()) + "\n";
  }
  // Not put in a holder: a Get function gives no reference to release, and an extra release would
  // free the person too early.
  ABPersonRef me = ABGetMe(book);
  text += "me " + (me != nullptr ? Uid(me) : std::string("-")) + "\n";
  return text;
}

std::string IntegrityCheck(const std::string& path, bool writable) {
  sqlite3* db = nullptr;
  // The result names the last stage reached: it stays "cannot open" or "cannot check" until SQLite
  // returns a row, which keeps these failures apart from a damaged file.
  std::string result = "cannot open";
  // Neither mode includes the flag for creating, so a missing file is reported as "cannot open"
  // instead of being replaced by a new, empty and perfectly sound database.
  int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    result = "cannot check";
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW) {
      // Copied into the string now, because the text belongs to the statement and is gone once
      // that is finalized. The first row is enough: it is "ok" or the first problem found.
      result = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    }
    sqlite3_finalize(check);
  }
  // Runs after a failed open as well, since SQLite usually hands back a handle then too; closing a
  // null one does nothing.
  sqlite3_close_v2(db);
  return result;
}

}  // namespace store_test
