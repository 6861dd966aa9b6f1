// Fixtures and helpers for the Address Book engine's tests.
#ifndef TESTS_STORE_BOOK_TESTUTIL_H_
#define TESTS_STORE_BOOK_TESTUTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/address_book.h"
#include "store/cf/object.h"
#include "store/store_testing.h"

namespace store_test {

using store::Holder;
using Str = Holder<CFStringRef>;

// A record reference as the person (or group) type the functions take.
inline ABPersonRef AsPerson(ABRecordRef record) {
  return static_cast<ABPersonRef>(const_cast<void*>(record));
}

// A CFString from UTF-8 text, owned by the holder.
Str Text(const std::string& utf8);
// The UTF-8 text of a string value, or "<null>" / "<not a string>".
std::string TextOf(CFTypeRef value);
// The first name of each record of an array, in order.
std::vector<std::string> FirstNames(CFArrayRef records);
// A record's string value as UTF-8 ("<null>" when none).
std::string ValueText(ABRecordRef record, CFStringRef property);

// A mutable multi-value of (label, value) strings; a null label gives an entry without one.
Holder<ABMutableMultiValueRef> MultiString(
    const std::vector<std::pair<CFStringRef, std::string>>& entries);
// An address dictionary as the plug-in makes it: no call-backs, the store's key constants.
// Its strings are kept by `keep`, since the dictionary does not retain them.
Holder<CFMutableDictionaryRef> Address(const std::string& street, const std::string& city,
                                       std::vector<Str>* keep);

// Each test runs in a fresh temporary directory, and leaves no object alive that it made.
class BookTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The file every book of the test opens by default.
  std::string BookPath() const { return Path("book.sqlite"); }
  // A new book on BookPath() (or `path`), owned by the holder.
  Holder<ABAddressBookRef> OpenBook(const std::string& path = "");

  // A new person with those names, added to `book` when given. Owned by the holder.
  Holder<ABPersonRef> NewPerson(const std::string& first, const std::string& last,
                                ABAddressBookRef book = nullptr);
  Holder<ABGroupRef> NewGroup(const std::string& name, ABAddressBookRef book = nullptr);

  std::string dir_;

 private:
  int64_t live_at_start_ = 0;
};

}  // namespace store_test

#endif  // TESTS_STORE_BOOK_TESTUTIL_H_
