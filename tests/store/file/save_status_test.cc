// Why a save failed, as programs beside the plug-in read it (book_tools.h): each cause a
// save really meets gives its own code, and a later save that goes through clears it.
#include <sqlite3.h>

#include <functional>
#include <limits>
#include <string>

#include "store/base/env.h"
#include "store/book_tools.h"
#include "tests/store/engine/book_testutil.h"
#include "tests/store/file/fault_vfs_testutil.h"

namespace store_test {
namespace {

using Code = store::Status::Code;

void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

// Waits a moment only for a lock, and says the file may not be written when told so.
struct SaveEnv : store::Env {
  int SqliteBusyTimeoutMs() override { return 50; }
  bool IsWritable(const std::string& path) override {
    return !read_only && store::Env::IsWritable(path);
  }
  bool read_only = false;
};

class SaveStatusTest : public BookTest {
 protected:
  void SetUp() override {
    BookTest::SetUp();
    FaultVfs::Install();
    store::SetEnvForTesting(&env_);
  }
  void TearDown() override {
    FaultVfs::Disarm();
    store::SetEnvForTesting(nullptr);
    BookTest::TearDown();
  }
  SaveEnv env_;
};

TEST_F(SaveStatusTest, EachCauseOfAFailedSaveHasItsCode) {
  struct Case {
    const char* what;
    Code code;
    const char* says;  // in LastSaveError
    // Makes the next save of a book opened afterwards on `path` fail; returns what ends it.
    std::function<std::function<void()>(const std::string& path, SaveEnv* env)> cause;
    bool reopen;  // the cause is seen when the book opens (else at the save)
  };
  const Case cases[] = {
      {"another program holds the lock", Code::kBusy, "another program holds it locked",
       [](const std::string& path, SaveEnv*) -> std::function<void()> {
         sqlite3* locker = nullptr;
         sqlite3_open(path.c_str(), &locker);
         EXPECT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
         return [locker] {
           sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
           sqlite3_close(locker);
         };
       },
       false},
      {"a full disk", Code::kFull, "the disk is full",
       [](const std::string&, SaveEnv*) -> std::function<void()> {
         FaultVfs::Arm(Fault::kDiskFull, 1);
         return [] { FaultVfs::Disarm(); };
       },
       false},
      {"a file that may not be written", Code::kReadOnly, "it may not be written",
       [](const std::string&, SaveEnv* env) -> std::function<void()> {
         env->read_only = true;
         return [env] { env->read_only = false; };
       },
       true},
      {"a save counter at its end", Code::kCounterSpent, "save counter",
       [](const std::string& path, SaveEnv*) -> std::function<void()> {
         Sql(path, "UPDATE meta SET value = " +
                       std::to_string(std::numeric_limits<int64_t>::max()) + " WHERE key = 'seq'");
         return [path] { Sql(path, "UPDATE meta SET value = 5 WHERE key = 'seq'"); };
       },
       true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Path("book-" + std::to_string(++number) + ".sqlite");
    Holder<ABAddressBookRef> book = OpenBook(path);
    NewPerson("Ann", "", book.get());
    ASSERT_TRUE(ABSave(book.get()));
    EXPECT_TRUE(store::tools::LastSaveStatus(book.get()).ok());

    std::function<void()> end = c.cause(path, &env_);
    if (c.reopen) book = OpenBook(path);
    NewPerson("Bob", "", book.get());
    EXPECT_FALSE(ABSave(book.get()));
    store::Status status = store::tools::LastSaveStatus(book.get());
    EXPECT_EQ(status.code(), c.code) << status.ToString();
    std::string line = store::tools::LastSaveError(book.get());
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;

    end();
    if (c.reopen) {
      book = OpenBook(path);
      NewPerson("Bob", "", book.get());
    }
    EXPECT_TRUE(ABSave(book.get())) << "once the cause is gone";
    EXPECT_TRUE(store::tools::LastSaveStatus(book.get()).ok());
    EXPECT_EQ(store::tools::LastSaveError(book.get()), "");
  }
}

TEST_F(SaveStatusTest, NoBookAndNoSaveHaveNoCause) {
  EXPECT_TRUE(store::tools::LastSaveStatus(nullptr).ok());
  Holder<ABAddressBookRef> book = OpenBook();
  EXPECT_EQ(store::tools::LastSaveError(book.get()), "");
}

}  // namespace
}  // namespace store_test
