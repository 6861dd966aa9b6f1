// The statement wrapper that the file layer and the tools share: what it binds, and that a
// statement borrowed from a cache goes back reset and free.
#include "store/base/sqlite_statement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

// Runs the statement wrapper against a table in a private in-memory database that each test opens
// and closes. The tests drive a statement through its life: compile, bind, step, read, reset and
// bind again. One of them lends the wrapper a statement that the test prepared itself, and then
// looks at that statement through SQLite's own functions.
class SqliteStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db_, "CREATE TABLE t(k TEXT, v BLOB)", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // sqlite3_close refuses while a statement is unfinalized, so a test's statements must be gone by
  // now.
  void TearDown() override { sqlite3_close(db_); }
  sqlite3* db_ = nullptr;
};

TEST_F(SqliteStatementTest, BindsTextAndBlobsAsGivenAndAnEmptyBlobIsNoNull) {
  // The explicit length keeps the zero byte; a plain literal would end at "a".
  const std::string with_zero("a\0b", 3);
  {
    store::SqliteStatement insert(db_, "INSERT INTO t(k, v) VALUES(?1, ?2)");
    ASSERT_TRUE(insert.compiled());
    insert.BindText(1, "full");
    insert.BindBlob(2, with_zero);
    EXPECT_TRUE(insert.Run());
    insert.Reset();
    insert.BindText(1, "empty");
    // This view's data pointer is null, which sqlite3_bind_blob would store as NULL.
    insert.BindBlob(2, std::string_view());
    EXPECT_TRUE(insert.Run());
  }
  store::SqliteStatement select(db_, "SELECT v FROM t WHERE k = ?1");
  select.BindText(1, "full");
  ASSERT_EQ(select.Step(), SQLITE_ROW);
  EXPECT_EQ(select.ColumnBytes(0), with_zero);
  select.Reset();
  select.BindText(1, "empty");
  ASSERT_EQ(select.Step(), SQLITE_ROW);
  EXPECT_FALSE(select.ColumnIsNull(0));
  EXPECT_EQ(select.ColumnBytes(0), "");
}

TEST_F(SqliteStatementTest, BadSqlCompilesToNothingThatRuns) {
  store::SqliteStatement bad(db_, "SELECT FROM nowhere");
  EXPECT_FALSE(bad.compiled());
  EXPECT_EQ(bad.Step(), SQLITE_MISUSE);
  EXPECT_FALSE(bad.Run());
}

TEST_F(SqliteStatementTest, ABorrowedStatementGoesBackResetAndFree) {
  sqlite3_stmt* cached = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT ?1", -1, &cached, nullptr), SQLITE_OK);
  bool in_use = true;
  {
    store::SqliteStatement borrowed;
    borrowed.Borrow(cached, &in_use);
    borrowed.BindInt64(1, 42);
    ASSERT_EQ(borrowed.Step(), SQLITE_ROW);
    EXPECT_EQ(borrowed.ColumnInt64(0), 42);
  }
  EXPECT_FALSE(in_use);
  // Reset, its binding cleared, and not finalized: it runs again.
  ASSERT_EQ(sqlite3_step(cached), SQLITE_ROW);
  // sqlite3_reset keeps bindings, so without a separate clearing the 42 would still show here.
  EXPECT_EQ(sqlite3_column_type(cached, 0), SQLITE_NULL);
  sqlite3_finalize(cached);
}

}  // namespace
