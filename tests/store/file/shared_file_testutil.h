// Helpers for the tests of several books (and processes) on one file.
#ifndef TESTS_STORE_SHARED_FILE_TESTUTIL_H_
#define TESTS_STORE_SHARED_FILE_TESTUTIL_H_

#include <string>
#include <vector>

#include "tests/store/engine/book_testutil.h"

namespace store_test {

std::string UidOf(ABRecordRef record);
// The record of `book` with that identifier (null when none), read through the lookup.
Holder<ABRecordRef> RecordWithUid(ABAddressBookRef book, const std::string& uid);
// The identifiers of an array's records, sorted.
std::vector<std::string> SortedUids(CFArrayRef records);
// The first names (persons) or group names (groups) of a group's members and subgroups.
std::vector<std::string> MemberNames(ABRecordRef group);
std::vector<std::string> SubgroupNames(ABRecordRef group);

// "ok" when SQLite's integrity check passes and no row of the file names a record that the
// file does not hold (a membership, an image, the own person); else what is wrong.
std::string FileProblems(const std::string& path);

}  // namespace store_test

#endif  // TESTS_STORE_SHARED_FILE_TESTUTIL_H_
