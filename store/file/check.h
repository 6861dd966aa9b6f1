// Internal to the store: reading a book file without writing to it, and the checks of it
// that need no knowledge of the records' encoding.
#ifndef STORE_FILE_CHECK_H_
#define STORE_FILE_CHECK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "store/base/env.h"
#include "store/base/status.h"

struct sqlite3;

namespace store {

// Opens the address book file at `path` for reading only: never created, never written,
// never checkpointed on close (what the WAL holds is read through it). Fails when the
// file is missing or no SQLite file. On success the caller closes *db with sqlite3_close.
Status OpenBookForReading(const std::string& path, Env* env, sqlite3** db);

// A row of the records table, for the checks of its encoded properties.
struct CheckedRow {
  int64_t id;  // its rowid
  std::string_view uid;
  int kind;
  std::string_view props;
};

// Checks the book file at `path`: SQLite's integrity check, the schema (an address book,
// not of a newer version), each record's kind and identifier, memberships naming missing
// records, records of no group as groups, or forming a cycle, the own person, images of
// missing records, and the save counter against the stamps of the rows. Calls `problem`
// with one line for each fault, and `row` for each record whose kind and identifier are
// sound. An error only when the file cannot be read at all.
Status CheckFile(const std::string& path, Env* env,
                 const std::function<void(const std::string&)>& problem,
                 const std::function<void(const CheckedRow&)>& row);

}  // namespace store

#endif  // STORE_FILE_CHECK_H_
