// The baseline: the same persons as rows of one plain SQLite table, in WAL mode with
// synchronous=FULL, with a NOCASE index on the last name.
#ifndef BENCH_BASELINE_TABLE_H_
#define BENCH_BASELINE_TABLE_H_

#include <sqlite3.h>

#include <string>

#include "bench/synthetic_book.h"

namespace bench {

// The table's columns, in order (for SELECT * and the report).
extern const char* const kBaselineSchema;

// Writes persons to a new database file at `path` (replacing one there), in one
// transaction per batch of rows.
class BaselineWriter {
 public:
  explicit BaselineWriter(const std::string& path);
  ~BaselineWriter();
  BaselineWriter(const BaselineWriter&) = delete;
  BaselineWriter& operator=(const BaselineWriter&) = delete;

  void Add(const Person& person);
  // Writes the groups, builds the index and closes the file.
  void Finish();

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* member_ = nullptr;
  int64_t rows_ = 0;
};

// Opens `path` with the journal and sync settings of the baseline; exits on failure.
sqlite3* OpenBaseline(const std::string& path, int flags);

// Prepares `sql`; exits with the error on failure.
sqlite3_stmt* Prepare(sqlite3* db, const char* sql);

// Runs `sql`; exits with the error on failure.
void Exec(sqlite3* db, const char* sql);

}  // namespace bench

#endif  // BENCH_BASELINE_TABLE_H_
