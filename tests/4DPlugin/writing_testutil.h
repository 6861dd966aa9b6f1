// A fixture for the commands that write a person's values: ways to give a person entries
// with any labels straight through the store, to read them back whole, and to check that a
// command leaves no store object behind.
#ifndef TESTS_4DPLUGIN_WRITING_TESTUTIL_H_
#define TESTS_4DPLUGIN_WRITING_TESTUTIL_H_

#include <gmock/gmock.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/address_book.h"
#include "tests/4DPlugin/plugin_testutil.h"

namespace abtest {

// Label texts as 4D code and the store's label constants carry them.
inline constexpr const char* kHome = "_$!<Home>!$_";
inline constexpr const char* kWork = "_$!<Work>!$_";
inline constexpr const char* kMobile = "_$!<Mobile>!$_";
inline constexpr const char* kMain = "_$!<Main>!$_";
inline constexpr const char* kHomeFax = "_$!<HomeFAX>!$_";
inline constexpr const char* kWorkFax = "_$!<WorkFAX>!$_";
inline constexpr const char* kPager = "_$!<Pager>!$_";
inline constexpr const char* kOther = "_$!<Other>!$_";

// (label, value) of one entry, both as UTF-8.
using Entry = std::pair<std::string, std::string>;
using Entries = std::vector<Entry>;
// An address: field key text -> value, as UTF-8.
using Fields = std::map<std::string, std::string>;
using Address = std::pair<std::string, Fields>;
using Addresses = std::vector<Address>;

// The UTF-8 text of a store string ("<null>" for none, "<not a string>" for another type).
std::string Utf8(CFTypeRef string);
// The text of an address key constant, as Fields hold it.
std::string Key(CFStringRef key);
// A new string from UTF-8 text, owned by the caller.
CFStringRef NewString(const std::string& utf8);

// A code of the entries of a multi-valued property, as replacing and removing take them.
struct EntryCode {
  int16_t code;
  CFStringRef property;
  const char* tag;
};
// Codes 6 to 24: 18 is the home phone, 19 the work one.
std::vector<EntryCode> EntryCodes();

// A label that is not `tag`.
const char* OtherThan(const char* tag);

class WritingTest : public PluginTest {
 protected:
  ABRecordRef Record(int32_t ref);

  // Whether the record holds a value for `property` at all.
  bool HasValue(int32_t person, CFStringRef property);
  // Every entry of a multi-string property, in order; empty when the record has none.
  Entries EntriesOf(int32_t person, CFStringRef property);
  Addresses AddressesOf(int32_t person);
  // Sets the property straight through the store, whatever the labels.
  void GiveEntries(int32_t person, CFStringRef property, const Entries& entries);
  void GiveAddresses(
      int32_t person,
      const std::vector<std::pair<std::string, std::map<CFStringRef, std::string>>>& addresses);
  // A person with a value under every code that the writing commands know.
  int32_t PersonWithEverything();
  // Every value the writing commands can touch, as one text, to show that nothing changed.
  std::string Snapshot(int32_t person);

  // The commands, by their arguments.
  host::CallOutcome SetPair(const std::string& command, int32_t person, const std::string& home,
                            const std::string& work);
  host::CallOutcome SetPhones(int32_t person, Variable phones);
  host::CallOutcome SetAddresses(int32_t person, Variable home, Variable work);
  // KOV_AB_SetValue or KOV_AB_ReplaceValue.
  host::CallOutcome WriteByCode(const std::string& command, int32_t person, int16_t code,
                                const std::string& value);
  host::CallOutcome RemoveByCode(int32_t person, int32_t code);

  // Runs `step` twice and expects the second run to leave exactly as many store objects alive
  // as the first did: a step that ends in the same state each time must not leak.
  void ExpectNoLeak(const std::function<void()>& step);

  // Sets the application text encoding for the rest of the test.
  void UseApplicationEncoding(const char* name);
};

}  // namespace abtest

#endif  // TESTS_4DPLUGIN_WRITING_TESTUTIL_H_
