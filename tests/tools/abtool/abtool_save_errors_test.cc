// A failed import says why the save failed, through the built abtool: another program
// holding the book locked, a file it may not write, a save counter at its end. Each time
// nothing is imported and the book is as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "tests/testutil/child_process.h"
#include "tests/tools/abtool/abtool_testutil.h"

namespace {

namespace fs = std::filesystem;

// The user a test running as root runs abtool as, so that file modes hold for it.
constexpr int kNobody = 65534;

const char kAnn[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ann-1\r\nN:Side;Ann;;;\r\nFN:Ann Side\r\nEND:VCARD\r\n";
const char kBo[] = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:New;Bo;;;\r\nFN:Bo New\r\nEND:VCARD\r\n";

class AbtoolSaveErrorsTest : public abtest::AbtoolBookTest {
 protected:
  void SetUp() override {
    // A folder of its own that another user may enter and read, not write.
    ASSERT_NO_FATAL_FAILURE(MakeFolder("abtool_save"));
    chmod(dir_.c_str(), 0755);
    std::ofstream(dir_ + "/ann.vcf", std::ios::binary) << kAnn;
    std::ofstream(dir_ + "/bo.vcf", std::ios::binary) << kBo;
    chmod((dir_ + "/bo.vcf").c_str(), 0644);
    ASSERT_TRUE(Abtool({"import", dir_ + "/ann.vcf"}).exited(0));
  }

  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(book_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
};

TEST_F(AbtoolSaveErrorsTest, AFailedImportSaysWhyAndImportsNothing) {
  struct Case {
    const char* what;
    const char* says;
    // Sets the cause up; returns what ends it. `user` receives the user to run abtool as.
    std::function<std::function<void()>(int* user)> cause;
  };
  const Case cases[] = {
      {"another program holds the lock", "another program holds it locked",
       [this](int*) -> std::function<void()> {
         sqlite3* locker = nullptr;
         sqlite3_open(book_.c_str(), &locker);
         EXPECT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
         return [locker] {
           sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
           sqlite3_close(locker);
         };
       }},
      {"a read-only file", "it may not be written",
       [this](int* user) -> std::function<void()> {
         chmod(book_.c_str(), 0444);
         if (geteuid() == 0) *user = kNobody;
         return [this] { chmod(book_.c_str(), 0600); };
       }},
      {"a save counter at its end", "its save counter is at its largest value",
       [this](int*) -> std::function<void()> {
         Sql("UPDATE meta SET value = " + std::to_string(std::numeric_limits<int64_t>::max()) +
             " WHERE key = 'seq'");
         return [this] { Sql("UPDATE meta SET value = 1 WHERE key = 'seq'"); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = Abtool({"export"}).out;
    ASSERT_NE(before.find("FN:Ann Side"), std::string::npos);
    int user = -1;
    std::function<void()> end = c.cause(&user);
    testutil::ChildResult failed = Abtool({"import", dir_ + "/bo.vcf"}, user);
    end();
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(failed.err.find("could not save the book " + book_ + ": " + c.says),
              std::string::npos)
        << failed.err;
    EXPECT_NE(failed.err.find("nothing was imported"), std::string::npos) << failed.err;
    EXPECT_EQ(failed.out.find("imported 1"), std::string::npos) << failed.out;
    EXPECT_EQ(Abtool({"export"}).out, before) << "the book changed";
  }
  // Once the causes are gone, the same import goes in.
  EXPECT_TRUE(Abtool({"import", dir_ + "/bo.vcf"}).exited(0));
  EXPECT_NE(Abtool({"export"}).out.find("FN:Bo New"), std::string::npos);
}

}  // namespace
