#include "tests/4DPlugin/book_dump_testutil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "4DPlugin/frame/command_table.h"

namespace abtest {
namespace {

using host::Variable;

int32_t Selector(const char* name) {
  for (const CommandEntry& entry : kCommandTable) {
    if (entry.name != nullptr && std::strcmp(entry.name, name) == 0) return entry.selector;
  }
  std::fprintf(stderr, "no command %s\n", name);
  std::abort();
}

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
  Variable out = Variable::String("");
  host.Call(Selector("KOV_AB_GetValue"), {&a, &r, &c, &out});
  return out.bytes();
}

// The unique identifiers of the rows of a result, sorted.
std::vector<std::string> UidsOf(host::Host& host, int32_t array) {
  std::vector<std::string> uids;
  int32_t rows = ResultOf(host, "KOV_AB_GetRowCount", array);
  for (int32_t row = 0; row < rows; ++row) uids.push_back(Printable(ValueAt(host, array, row, 35)));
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
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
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
    doc["people"][values["35"].get<std::string>()] = values;
  }

  int32_t groups = ResultOf(host, "KOV_AB_GetAllGroups", book);
  rows = ResultOf(host, "KOV_AB_GetRowCount", groups);
  for (int32_t row = 0; row < rows; ++row) {
    std::string uid = ValueAt(host, groups, row, 35);
    Variable b = Variable::Longint(book);
    Variable u = Variable::String(uid);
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
