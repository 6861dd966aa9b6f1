/*
 * Reads the shared address book through plug-in commands and gathers it in one JSON document.
 * DumpBook gets the book reference, then goes through the people, the "me" record and the groups,
 * finding each command's selector by name and calling it through the given host. Values by code
 * are read from a result row, while the company, birthday, image and group lists need a record
 * reference, looked up from the row's unique identifier. Results travel back either as the
 * command's result number or in a variable that the command fills.
 */
#include "tests/4DPlugin/book_dump_testutil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "4DPlugin/frame/command_table.h"

namespace abtest {
namespace {

using host::Variable;

// Table entries without a name are skipped, since strcmp must not get a null pointer. An unknown
// name ends the whole process, so a misspelt command can't pass for one that returned 0.
int32_t Selector(const char* name) {
  for (const CommandEntry& entry : kCommandTable) {
    if (entry.name != nullptr && std::strcmp(entry.name, name) == 0) return entry.selector;
  }
  std::fprintf(stderr, "no command %s\n", name);
  std::abort();
}

// A command that gives no result counts as 0, so a missing row count makes the loops below run
// zero times.
int32_t ResultOf(host::Host& host, const char* name, std::vector<Variable*> args) {
  return host.Call(Selector(name), args).result.value_or(0);
}

int32_t ResultOf(host::Host& host, const char* name, int32_t ref) {
  Variable r = Variable::Longint(ref);
  return ResultOf(host, name, {&r});
}

std::string ValueAt(host::Host& host, int32_t array, int32_t row, int16_t code) {
  Variable a = Variable::Longint(array);
  Variable r = Variable::Longint(row);
  Variable c = Variable::Integer(code);
  // Starts empty, so a command that writes nothing reads the same as an empty value.
  Variable out = Variable::String("");
  host.Call(Selector("KOV_AB_GetValue"), {&a, &r, &c, &out});
  return out.bytes();
}

// The unique identifiers of the rows of a result, sorted.
std::vector<std::string> UidsOf(host::Host& host, int32_t array) {
  std::vector<std::string> uids;
  int32_t rows = ResultOf(host, "KOV_AB_GetRowCount", array);
  for (int32_t row = 0; row < rows; ++row) uids.push_back(Printable(ValueAt(host, array, row, 35)));
  // JSON arrays compare in order, so without the sort the same members in another row order would
  // count as a difference.
  std::sort(uids.begin(), uids.end());
  return uids;
}

}  // namespace

const std::vector<int16_t>& DumpedCodes() {
  static const std::vector<int16_t> codes = [] {
    std::vector<int16_t> c;
    for (int16_t code = 0; code <= 35; ++code) c.push_back(code);
    c.push_back(40);
    return c;
  }();
  return codes;
}

std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // The backslash is escaped too, as \x5C, so that different bytes can't give the same text.
    // Pure ASCII also keeps the JSON valid, as bytes such as 0x8E alone are not UTF-8.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // Four characters, such as \x8E, and the closing null fill the five bytes exactly.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

std::string ImageText(const std::vector<char>& bytes) {
  if (bytes.empty()) return "";
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  // Without the cast a signed char of 0x80 or more would be sign-extended and change the upper
  // bits of the hash. The product wraps modulo 2 to the 64th, as FNV-1a expects.
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char text[48];
  std::snprintf(text, sizeof text, "%zu:%016llx", bytes.size(),
                static_cast<unsigned long long>(hash));
  return text;
}

nlohmann::json PersonExtras(host::Host& host, int32_t person) {
  nlohmann::json extras;
  extras["company"] = std::to_string(ResultOf(host, "KOV_AB_IsACompany", person));
  Variable r = Variable::Longint(person);
  Variable date = Variable::Date(0, 0, 0);
  host.Call(Selector("KOV_AB_GetBirthdayDate"), {&r, &date});
  PA_Date d = date.date();
  // Only a date with all three fields 0 counts as no birthday. Numbers are not padded: 2 March
  // 1980 becomes "1980-3-2".
  extras["birthday"] =
      d.fDay == 0 && d.fMonth == 0 && d.fYear == 0
          ? std::string()
          : std::to_string(d.fYear) + "-" + std::to_string(d.fMonth) + "-" + std::to_string(d.fDay);
  Variable blob = Variable::Blob({});
  host.Call(Selector("KOV_AB_GetContactImage"), {&r, &blob});
  extras["image"] = ImageText(blob.blob_bytes());
  return extras;
}

nlohmann::json DumpBook(host::Host& host) {
  nlohmann::json doc;
  doc["people"] = nlohmann::json::object();
  doc["groups"] = nlohmann::json::object();
  int32_t book = ResultOf(host, "KOV_AB_GetABRef", {});

  int32_t people = ResultOf(host, "KOV_AB_SelectAllPeople", book);
  int32_t rows = ResultOf(host, "KOV_AB_GetRowCount", people);
  for (int32_t row = 0; row < rows; ++row) {
    nlohmann::json values = nlohmann::json::object();
    for (int16_t code : DumpedCodes()) {
      values[std::to_string(code)] = Printable(ValueAt(host, people, row, code));
    }
    // The raw bytes are kept for the lookup, as an escaped identifier would not match; only the
    // JSON key is made printable.
    std::string uid = ValueAt(host, people, row, 35);
    Variable b = Variable::Longint(book);
    Variable u = Variable::String(uid);
    // The extra keys are words and the codes are digits, so the merge overwrites nothing.
    values.update(PersonExtras(host, ResultOf(host, "KOV_AB_GetRecRefFromUID", {&b, &u})));
    doc["people"][Printable(uid)] = values;
  }
  int32_t me = ResultOf(host, "KOV_AB_GetMe", book);
  doc["me"] = me == 0 ? std::string() : Printable([&] {
    Variable r = Variable::Longint(me);
    Variable c = Variable::Integer(35);
    Variable out = Variable::String("");
    host.Call(Selector("KOV_AB_GetValueFromRecord"), {&r, &c, &out});
    return out.bytes();
  }());

  int32_t groups = ResultOf(host, "KOV_AB_GetAllGroups", book);
  rows = ResultOf(host, "KOV_AB_GetRowCount", groups);
  for (int32_t row = 0; row < rows; ++row) {
    std::string uid = ValueAt(host, groups, row, 35);
    Variable b = Variable::Longint(book);
    Variable u = Variable::String(uid);
    // The member and subgroup commands take the group's record reference, not its row.
    int32_t group = ResultOf(host, "KOV_AB_GetRecRefFromUID", {&b, &u});
    nlohmann::json entry;
    entry["name"] = Printable(ValueAt(host, groups, row, 40));
    entry["members"] = UidsOf(host, ResultOf(host, "KOV_AB_GetAllGroupMembers", group));
    entry["subgroups"] = UidsOf(host, ResultOf(host, "KOV_AB_GetAllSubgroups", group));
    doc["groups"][Printable(uid)] = entry;
  }
  return doc;
}

}  // namespace abtest
