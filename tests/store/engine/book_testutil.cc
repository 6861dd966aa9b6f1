/*
 * Makes the records, values and temporary books that tests need, and turns results into plain
 * strings that can be compared and printed. A fixture counts the live store objects before a test
 * makes anything and counts again at the end, so a derived fixture must release its holders before
 * the base TearDown runs. Books opened without a path share one file in the test's directory,
 * which lets a test save through one book and read back through another.
 */
#include "tests/store/engine/book_testutil.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "store/cf/cf_types.h"

namespace store_test {

Str Text(const std::string& utf8) {
  return Str(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(utf8.data()),
                                     static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8,
                                     false));
}

// The two placeholders let a missing or wrongly typed value fail a comparison with readable
// output.
std::string TextOf(CFTypeRef value) {
  if (value == nullptr) return "<null>";
  const CFStringObject* s = store::As<CFStringObject>(value);
  return s ? s->ToUtf8() : "<not a string>";
}

// A record without a first name still gives an entry, so positions match the array's.
std::vector<std::string> FirstNames(CFArrayRef records) {
  std::vector<std::string> names;
  for (CFIndex i = 0; i < CFArrayGetCount(records); ++i) {
    names.push_back(ValueText(CFArrayGetValueAtIndex(records, i), kABFirstNameProperty));
  }
  return names;
}

std::string ValueText(ABRecordRef record, CFStringRef property) {
  Holder<CFTypeRef> value(ABRecordCopyValue(record, property));
  return TextOf(value.get());
}

Holder<ABMutableMultiValueRef> MultiString(
    const std::vector<std::pair<CFStringRef, std::string>>& entries) {
  Holder<ABMutableMultiValueRef> multi(ABMultiValueCreateMutable());
  for (const auto& [label, value] : entries) {
    // The temporary string is released when this statement ends, so the entry depends on the
    // multi-value's own hold of it.
    ABMultiValueAdd(multi.get(), Text(value).get(), label, nullptr);
  }
  return multi;
}

Holder<CFMutableDictionaryRef> Address(const std::string& street, const std::string& city,
                                       std::vector<Str>* keep) {
  // Null call-backs also mean that keys are compared by address, so a lookup needs the same key
  // constant, not an equal string.
  Holder<CFMutableDictionaryRef> address(CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr));
  // Growth of the vector moves the holders but not the strings, so pointers already in the
  // dictionary stay good while `keep` lives.
  keep->push_back(Text(street));
  CFDictionaryAddValue(address.get(), kABAddressStreetKey, keep->back().get());
  keep->push_back(Text(city));
  CFDictionaryAddValue(address.get(), kABAddressCityKey, keep->back().get());
  return address;
}

void BookTest::SetUp() {
  live_at_start_ = store::LiveObjectCount();
  std::string pattern = (std::filesystem::temp_directory_path() / "abstore-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the path is usable only after this
  // call.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void BookTest::TearDown() {
  EXPECT_EQ(store::LiveObjectCount(), live_at_start_) << "objects leaked or freed twice";
  std::error_code ignored;
  // A test may have taken rights away from the directory; without them its contents could not be
  // deleted.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(dir_, ignored);
}

Holder<ABAddressBookRef> BookTest::OpenBook(const std::string& path) {
  return Holder<ABAddressBookRef>(
      store::OpenBookForTesting((path.empty() ? BookPath() : path).c_str()));
}

Holder<ABPersonRef> BookTest::NewPerson(const std::string& first, const std::string& last,
                                        ABAddressBookRef book) {
  Holder<ABPersonRef> person(ABPersonCreate());
  // An empty name leaves the property unset instead of storing an empty string.
  if (!first.empty()) ABRecordSetValue(person.get(), kABFirstNameProperty, Text(first).get());
  if (!last.empty()) ABRecordSetValue(person.get(), kABLastNameProperty, Text(last).get());
  if (book != nullptr) {
    EXPECT_TRUE(ABAddRecord(book, person.get()));
  }
  return person;
}

Holder<ABGroupRef> BookTest::NewGroup(const std::string& name, ABAddressBookRef book) {
  Holder<ABGroupRef> group(ABGroupCreate());
  ABRecordSetValue(group.get(), kABGroupNameProperty, Text(name).get());
  if (book != nullptr) {
    EXPECT_TRUE(ABAddRecord(book, group.get()));
  }
  return group;
}

}  // namespace store_test
