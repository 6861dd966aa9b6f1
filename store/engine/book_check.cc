// The store's check of a book file (book_tools.h): the file's own checks (file/check.h)
// and, for each record, whether its encoded properties decode as properties of its kind.
#include <string>

#include "store/book_tools.h"
#include "store/engine/book.h"
#include "store/engine/codec.h"
#include "store/engine/properties.h"
#include "store/engine/record.h"
#include "store/file/check.h"
#include "store/file/persistence.h"

namespace store::tools {
namespace {

// Id 0 gives the custom name as stored. A number that the property table does not have gives "#"
// and the number, since there is no name to read.
std::string NameOf(const PropertyKey& key) {
  if (key.id == 0) return key.custom_name;
  const PropertyInfo* info = PropertyById(key.id);
  return info != nullptr ? Utf8Of(info->name) : "#" + std::to_string(key.id);
}

}  // namespace

// The row callback returns nothing to CheckFile, so what it finds in a record reaches the caller
// through `problem` alone, not through the returned status. `error` may be null and is left as it
// was on success.
bool CheckBookFile(const std::string& book_path, const std::function<void(const Problem&)>& problem,
                   std::string* error) {
  auto say = [&](const std::string& what) { problem(Problem{what}); };
  Status status = CheckFile(book_path, CurrentEnv(), say, [&](const CheckedRow& row) {
    std::string name = "record \"" + std::string(row.uid) + "\"";
    bool person = row.kind == kFileKindPerson;
    bool whole = ForEachField(row.props, [&](const PropertyKey& key, std::string_view value) {
      const PropertyInfo* info = key.id != 0 ? PropertyById(key.id) : nullptr;
      // The first test that matches ends the chain, so a field gives one problem at most. The
      // order matters: the later tests read `info` and the value's type, which mean something only
      // once the number is known and the value decodes.
      if (key.id != 0 && info == nullptr) {
        say(name + ": unknown property #" + std::to_string(key.id));
      } else if (!IsDecodable(value)) {
        say(name + ": property " + NameOf(key) + " does not decode");
      } else if (info != nullptr && !(person ? info->person : info->group)) {
        say(name + ": property " + NameOf(key) + " is not one of a " +
            (person ? "person" : "group"));
      } else if (info != nullptr && !EncodedFits(value, info->type)) {
        say(name + ": property " + NameOf(key) + " holds a value of another type");
      } else if (info == nullptr && (!person || !EncodedFits(value, kABStringProperty))) {
        // A custom property needs both a person and a string: on a group it is reported even when
        // it holds text.
        say(name + ": custom property " + NameOf(key) + " is no text of a person");
      }
    });
    // Fields visited before the malformed bytes have had their own problems reported by now.
    if (!whole) say(name + ": its properties do not decode");
  });
  if (!status.ok() && error != nullptr) *error = status.message();
  return status.ok();
}

}  // namespace store::tools

namespace store::tools {

bool QuickCheckBookFile(const std::string& book_path,
                        const std::function<void(const Problem&)>& problem, std::string* error) {
  // The row callback is empty, so no record's properties are decoded here.
  Status status = CheckFile(
      book_path, CurrentEnv(), [&](const std::string& what) { problem(Problem{what}); },
      [](const CheckedRow&) {}, true);
  if (!status.ok() && error != nullptr) *error = status.message();
  return status.ok();
}

// Looks at form only, not at whether a property suits the record's kind or type. The visitor
// cannot stop the walk, so after a first failure `decodes` stays false and later values are passed
// over untested.
bool RecordReadsWhole(ABRecordRef ref) {
  const ABRecordObject* record = RecordOf(ref);
  if (record == nullptr) return false;
  bool decodes = true;
  bool whole = ForEachField(record->props(), [&](const PropertyKey&, std::string_view value) {
    decodes = decodes && IsDecodable(value);
  });
  return whole && decodes;
}

ABAddressBookRef CopyBookForReading(const std::string& path, std::string* error, bool salvage) {
  Status why;
  ABAddressBookObject* book = ABAddressBookObject::OpenForReading(path, &why, salvage);
  if (!why.ok() && error != nullptr) *error = why.message();
  return book;
}

}  // namespace store::tools
