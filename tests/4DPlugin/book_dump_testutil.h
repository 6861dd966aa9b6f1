// Everything the shared book holds, read through the plug-in's commands only (SelectAllPeople,
// GetValue by code, GetAllGroups, GetRecRefFromUID, the member and subgroup lists), as one
// JSON document. The model check writes it in a child process that opened the file afresh
// and compares it with what it expects; the parent reads its own book the same way.
//
//   {"people": {UID: {"0": value, "1": value, ..., "company": "0" or "1",
//                     "birthday": "Y-M-D" or "", "image": "SIZE:HASH" or ""}},
//    "groups": {UID: {"name": value, "members": [UID...], "subgroups": [UID...]}},
//    "me": UID or ""}
//
// Values are the bytes the commands wrote back (Mac OS Roman), made printable by Printable.
// Member and subgroup lists are sorted; dates (codes 36 and 37) are left out.
#ifndef TESTS_4DPLUGIN_BOOK_DUMP_TESTUTIL_H_
#define TESTS_4DPLUGIN_BOOK_DUMP_TESTUTIL_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/host_side.h"

namespace abtest {

// The codes read for each person: 0 to 35 and 40.
const std::vector<int16_t>& DumpedCodes();

// Printable ASCII stays; a backslash and every other byte become \xNN.
std::string Printable(const std::string& bytes);

// What a person shows beyond its values by code, read from its record reference: whether it
// shows as a company, its birthday and its image. Keys as in the person's entry above.
nlohmann::json PersonExtras(host::Host& host, int32_t person);
// The "image" text of these bytes.
std::string ImageText(const std::vector<char>& bytes);

// Reads the shared book through `host` (initialised).
nlohmann::json DumpBook(host::Host& host);

}  // namespace abtest

#endif  // TESTS_4DPLUGIN_BOOK_DUMP_TESTUTIL_H_
