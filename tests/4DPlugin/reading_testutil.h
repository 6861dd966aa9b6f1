// Helpers for the tests of the text setters, the search and the reading commands: calls of
// those commands by what they do, and store-side set-up for what no command on this path
// makes (multi-values with chosen labels, groups, strings held as UTF-16).
#ifndef TESTS_4DPLUGIN_READING_TESTUTIL_H_
#define TESTS_4DPLUGIN_READING_TESTUTIL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/address_book.h"
#include "tests/4DPlugin/plugin_testutil.h"

namespace abtest {

// A store string from UTF-8 bytes, owned by the caller.
CFStringRef CreateUtf8String(const std::string& utf8);
// The characters of a store string as UTF-8 ("" for null).
std::string Utf8Of(CFStringRef string);

// One labelled entry of a multi-value: its label and its value, both UTF-8.
struct LabelledValue {
  std::string label;
  std::string value;
};
// One address field: its key and its value (UTF-8).
using AddressField = std::pair<CFStringRef, std::string>;

// Where each criteria code from 6 to 34 searches: the property, the label's text and, for
// address fields, the key. Written out here, apart from the plug-in's own table.
struct SearchTarget {
  int16_t code;
  const CFStringRef* property;
  const char* label;
  const CFStringRef* key;  // null for entries that are not address fields
};
extern const std::vector<SearchTarget> kSearchTargets;

// The value a person made by AddedPersonWithEveryEntry holds where criteria code `code`
// searches: "v" and the code.
std::string EntryValueFor(int16_t code);

class ReadingTest : public PluginTest {
 protected:
  // Sets APPLICATION_TEXT_ENCODING in the test's environment for the rest of the test.
  void SetApplicationEncoding(const char* name);

  // Runs a setter that takes a record reference and a string ("KOV_AB_SetLastName"), or the
  // note's text; returns the alerts it showed.
  std::vector<std::string> SetString(const std::string& command, int32_t record,
                                     const std::string& bytes);
  std::vector<std::string> SetNote(int32_t record, const std::string& bytes);

  int32_t Search(int16_t criteria, const std::string& value, int16_t compare);
  int32_t SelectAllPeople();
  int32_t RowCount(int32_t result);
  // The text KOV_AB_GetValue writes for a row (the variable starts as "unchanged").
  std::string RowValue(int32_t result, int32_t row, int16_t code);
  // The first names of every row of a result, in row order (Mac OS Roman bytes).
  std::vector<std::string> FirstNamesOf(int32_t result);

  // Store side. The record that a reference names (failing the test when none).
  ABRecordRef RecordOf(int32_t record);
  // Replaces `property` with a multi-value of these entries.
  void SetEntries(int32_t record, CFStringRef property, const std::vector<LabelledValue>& entries);
  // Adds an address entry under `label` with these fields (keeping the addresses before it).
  void AddAddress(int32_t record, CFStringRef label, const std::vector<AddressField>& fields);
  // Sets a string property directly, from UTF-16 characters (a string that keeps no Mac OS
  // Roman bytes of its own).
  void SetUtf16Value(int32_t record, CFStringRef property, const std::u16string& characters);
  // The stored value of a string property as UTF-8, or none when the record has none.
  std::optional<std::string> StoredText(int32_t record, CFStringRef property);
  // A person "Full" "Person", added to the book, with an entry for every target of
  // kSearchTargets holding EntryValueFor(its code).
  int32_t AddedPersonWithEveryEntry();
  // A new group with this name, added to the book, handed out as a record reference.
  int32_t AddedGroup(const std::string& name);
};

}  // namespace abtest

#endif  // TESTS_4DPLUGIN_READING_TESTUTIL_H_
