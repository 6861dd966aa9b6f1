/*
 * Wraps one prepared statement: bind values, step through the rows, read columns, then reset for
 * another round. The statement is either owned, and finalized at the end, or borrowed from a
 * cache, and then reset and handed back through the cache's flag; a non-null in_use_ tells the two
 * apart. Borrow and Own first release whatever was held before.
 */
#include "store/base/sqlite_statement.h"

#include <sqlite3.h>

namespace store {

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
}

SqliteStatement::~SqliteStatement() { Release(); }

void SqliteStatement::Release() {
  if (in_use_ != nullptr) {
    // Reset before the flag is cleared, so that the cache does not get back a statement that is
    // mid-query or still bound.
    Reset();
    *in_use_ = false;
  } else {
    sqlite3_finalize(statement_);
  }
  statement_ = nullptr;
  in_use_ = nullptr;
}

void SqliteStatement::Borrow(sqlite3_stmt* statement, bool* in_use) {
  Release();
  statement_ = statement;
  in_use_ = in_use;
}

void SqliteStatement::Own(sqlite3_stmt* statement) {
  Release();
  statement_ = statement;
}

void SqliteStatement::BindText(int index, std::string_view text) {
  sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

void SqliteStatement::BindBlob(int index, std::string_view bytes) {
  // SQLite binds NULL for a null pointer whatever the length, so an empty view without data passes
  // "" with size 0.
  sqlite3_bind_blob(statement_, index, bytes.data() != nullptr ? bytes.data() : "",
                    static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::BindUnchangingBlob(int index, std::string_view bytes) {
  sqlite3_bind_blob(statement_, index, bytes.data() != nullptr ? bytes.data() : "",
                    static_cast<int>(bytes.size()), SQLITE_STATIC);
}

void SqliteStatement::BindInt64(int index, int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
}

void SqliteStatement::BindDouble(int index, double value) {
  sqlite3_bind_double(statement_, index, value);
}

void SqliteStatement::BindNull(int index) { sqlite3_bind_null(statement_, index); }

int SqliteStatement::Step() {
  return statement_ != nullptr ? sqlite3_step(statement_) : SQLITE_MISUSE;
}

bool SqliteStatement::Run() {
  int rc;
  while ((rc = Step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

std::string_view SqliteStatement::ColumnBytes(int index) const {
  const void* data = sqlite3_column_blob(statement_, index);
  int size = sqlite3_column_bytes(statement_, index);
  // SQLite gives a null pointer for a blob of no bytes too, so NULL and empty look alike here;
  // ColumnIsNull tells them apart.
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

int64_t SqliteStatement::ColumnInt64(int index) const {
  return sqlite3_column_int64(statement_, index);
}

double SqliteStatement::ColumnDouble(int index) const {
  return sqlite3_column_double(statement_, index);
}

bool SqliteStatement::ColumnIsNull(int index) const {
  return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

void SqliteStatement::Reset() {
  if (statement_ == nullptr) return;
  sqlite3_reset(statement_);
  // sqlite3_reset alone keeps the bindings. Clearing them makes a parameter left unbound next time
  // NULL and drops the pointers BindUnchangingBlob gave.
  sqlite3_clear_bindings(statement_);
}

}  // namespace store
