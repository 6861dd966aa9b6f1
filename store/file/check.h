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

// Looks at the file at `path` before SQLite reads it: an error naming what it is when it is
// missing, a directory or no regular file, cannot be read, is empty (no book yet: the store
// makes it a new book when a program opens it to write) or is no SQLite file. With `cut`, the sizes
// are checked too: `*cut` then says how the file was cut short (a size that is no whole number of
// pages, or fewer pages than its header counts), empty when it was not.
Status LookAtBookFile(const std::string& path, std::string* cut);

// Opens the address book file at `path` for reading only: never created, never written,
// never checkpointed on close (what the WAL holds is read through it), nothing left beside
// it that was not there before (an empty WAL and its index made for the reading go at the
// close, when no other program has the book open). A book this process may only read is
// read through the -wal and -shm beside it, or as a file nobody writes when there is no
// -wal. Fails when the file is missing, empty (an SQLite file with nothing in it too) or no
// address book. On success the caller closes *db with
// sqlite3_close.
// With `salvage`, a file cut short by whole pages is read as far as it goes (SQLite's
// writable_schema, on a connection that writes nothing), in place of refused as malformed.
Status OpenBookForReading(const std::string& path, Env* env, sqlite3** db, bool salvage = false);

// Whether SQLite's index of the WAL (the -shm) is beside the book at `path`.
bool HasWalIndex(const std::string& path);
// Removes the index of the WAL beside `path` when no program has the book open, for a
// reader that found none there and made it (this process having closed the book).
void RemoveUnusedWalIndex(const std::string& path);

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
// sound. A file cut short is a fault. An error only when the file cannot be read at all.
// `quick`: the file's size, SQLite's quick check in place of its integrity check (the
// indexes' content is not compared with the tables') and the schema, nothing of the rows.
Status CheckFile(const std::string& path, Env* env,
                 const std::function<void(const std::string&)>& problem,
                 const std::function<void(const CheckedRow&)>& row, bool quick = false);

}  // namespace store

#endif  // STORE_FILE_CHECK_H_
