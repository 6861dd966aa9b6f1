/*
 * Turns records and the database file into plain strings that tests can compare in one check.
 * Record arrays become identifiers or names, read through the book's own calls. FileProblems goes
 * round the books: it opens a separate read-only connection and queries the tables, so it sees
 * only committed data. Nothing is kept between calls.
 */
#include "tests/store/file/shared_file_testutil.h"

#include <sqlite3.h>

#include <algorithm>

namespace store_test {

std::string UidOf(ABRecordRef record) {
  Str uid(ABRecordCopyUniqueId(record));
  return TextOf(uid.get());
}

Holder<ABRecordRef> RecordWithUid(ABAddressBookRef book, const std::string& uid) {
  return Holder<ABRecordRef>(ABCopyRecordForUniqueId(book, Text(uid).get()));
}

std::vector<std::string> SortedUids(CFArrayRef records) {
  std::vector<std::string> uids;
  for (CFIndex i = 0; i < CFArrayGetCount(records); ++i) {
    uids.push_back(UidOf(CFArrayGetValueAtIndex(records, i)));
  }
  // Sorting drops the array's order, so an expected list must be sorted the same way before
  // comparing.
  std::sort(uids.begin(), uids.end());
  return uids;
}

namespace {

std::vector<std::string> Names(CFArrayRef records) {
  std::vector<std::string> names;
  for (CFIndex i = 0; i < CFArrayGetCount(records); ++i) {
    ABRecordRef record = CFArrayGetValueAtIndex(records, i);
    Str type(ABRecordCopyRecordType(record));
    bool group = CFEqual(type.get(), kABGroupRecordType);
    names.push_back(ValueText(record, group ? kABGroupNameProperty : kABFirstNameProperty));
  }
  return names;
}

}  // namespace

std::vector<std::string> MemberNames(ABRecordRef group) {
  Holder<CFArrayRef> members(ABGroupCopyArrayOfAllMembers(AsPerson(group)));
  // A null array gives one placeholder entry, so it can't pass for a group without members, which
  // gives an empty list.
  return members ? Names(members.get()) : std::vector<std::string>{"<null>"};
}

std::vector<std::string> SubgroupNames(ABRecordRef group) {
  Holder<CFArrayRef> subgroups(ABGroupCopyArrayOfAllSubgroups(AsPerson(group)));
  return subgroups ? Names(subgroups.get()) : std::vector<std::string>{"<null>"};
}

std::string FileProblems(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually allocates a handle even when opening fails, and it still has to be closed.
    sqlite3_close(db);
    return "cannot open " + path;
  }
  std::string problems;
  auto each = [&](const char* sql, const char* what) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      // A query that can't be prepared, say for a missing table, counts as a problem rather than
      // as no rows.
      problems += std::string(what) + ": " + sqlite3_errmsg(db) + "\n";
    } else {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        std::string row = text ? reinterpret_cast<const char*>(text) : "";
        // integrity_check reports a sound file as the single row ok; other rows each add a line, a
        // null column as empty text.
        if (row != "ok") problems += std::string(what) + ": " + row + "\n";
      }
    }
    sqlite3_finalize(statement);
  };
  each("PRAGMA integrity_check", "integrity");
  each(
      "SELECT group_uid || ' > ' || member_uid FROM memberships WHERE "
      "group_uid NOT IN (SELECT uid FROM records) OR member_uid NOT IN (SELECT uid FROM records)",
      "membership of a missing record");
  each("SELECT uid FROM images WHERE uid NOT IN (SELECT uid FROM records)",
       "image of a missing record");
  // An own person that is unset, by a null value or no row, is not a problem.
  each(
      "SELECT value FROM meta WHERE key = 'me' AND value IS NOT NULL AND "
      "value NOT IN (SELECT uid FROM records)",
      "own person missing");
  each("SELECT uid FROM tombstones WHERE uid IN (SELECT uid FROM records)",
       "deleted record present");
  sqlite3_close(db);
  return problems.empty() ? "ok" : problems;
}

}  // namespace store_test
