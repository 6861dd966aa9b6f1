// One compiled SQLite statement, finalized when it goes: the store's file layer runs every
// statement through it, and so may the programs beside the plug-in that keep SQLite files of
// their own (a sync's state). Every value is bound, never written into the SQL.
#ifndef STORE_BASE_SQLITE_STATEMENT_H_
#define STORE_BASE_SQLITE_STATEMENT_H_

#include <cstdint>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace store {

class SqliteStatement {
 public:
  SqliteStatement() = default;
  // Compiles `sql` (one statement) on `db`; compiled() says whether that went.
  SqliteStatement(sqlite3* db, const char* sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Takes a statement that a cache keeps: it is reset, not finalized, when this goes, and
  // `*in_use` made false.
  void Borrow(sqlite3_stmt* statement, bool* in_use);
  // Takes `statement` to finalize it.
  void Own(sqlite3_stmt* statement);

  bool compiled() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }

  void BindText(int index, std::string_view text);
  // An empty value is bound as a blob of no bytes, never as NULL.
  void BindBlob(int index, std::string_view bytes);
  // As BindBlob, without SQLite's copy: the bytes stay alive and unchanged until Reset.
  void BindUnchangingBlob(int index, std::string_view bytes);
  void BindInt64(int index, int64_t value);
  void BindDouble(int index, double value);
  void BindNull(int index);

  // One step: SQLITE_ROW, SQLITE_DONE, or the error (SQLITE_MISUSE when not compiled).
  int Step();
  // Steps to the end, past any rows: true when it got there.
  bool Run();
  // A column of the row stepped to: its bytes (text or blob; empty for NULL), as a number.
  // The bytes stay valid until the next step or reset.
  std::string_view ColumnBytes(int index) const;
  int64_t ColumnInt64(int index) const;
  double ColumnDouble(int index) const;
  bool ColumnIsNull(int index) const;

  // For the next bindings and steps.
  void Reset();

 private:
  void Release();
  sqlite3_stmt* statement_ = nullptr;
  bool* in_use_ = nullptr;  // the cache's flag, for a borrowed statement
};

}  // namespace store

#endif  // STORE_BASE_SQLITE_STATEMENT_H_
