// What abtool's check, export and backup say of a book that is no whole book, through the
// built program: one cut short beside a WAL, an empty file, damage only the store's own
// checks see; and that a check leaves nothing beside the book that was not there.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/testutil/child_process.h"
#include "tests/tools/abtool/abtool_testutil.h"

namespace {

namespace fs = std::filesystem;

const char kAnn[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ann-1\r\nN:Side;Ann;;;\r\nFN:Ann Side\r\nEND:VCARD\r\n";

// Rows enough for a few dozen pages of their own.
const char kPad[] =
    "CREATE TABLE IF NOT EXISTS pad(x);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
    "INSERT INTO pad SELECT randomblob(3000) FROM n";

class AbtoolCheckTest : public abtest::AbtoolBookTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeFolder("abtool_check"));
    std::ofstream(dir_ + "/ann.vcf", std::ios::binary) << kAnn;
    FreshBook();
  }
  // The book afresh, holding Ann alone.
  void FreshBook() {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(book_ + suffix);
    ASSERT_TRUE(Abtool({"import", dir_ + "/ann.vcf"}).exited(0));
  }

  // Runs `sql` on the book; with `keep_wal`, what it saves stays in the WAL (no checkpoint,
  // the -wal left at the close, as a program killed after its save leaves it).
  void Sql(const std::string& sql, bool keep_wal = false) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(book_.c_str(), &db), SQLITE_OK);
    if (keep_wal) {
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }

  uint64_t Size(const std::string& path) { return fs::file_size(path); }
  // The page size the book's header gives (a new book's is not SQLite's default).
  uint64_t PageSize() {
    std::ifstream in(book_, std::ios::binary);
    unsigned char header[18] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    uint64_t size = (uint64_t{header[16]} << 8) | header[17];
    return size == 1 ? 65536 : size;
  }
};

TEST_F(AbtoolCheckTest, ABookCutShortBesideAWalWithFramesIsCalledSo) {
  struct Case {
    const char* what;
    bool pad_in_main;  // the padding is copied back into the main file before the cut
    int cut_pages;     // pages cut off the main file's end
    bool cut;          // check calls it cut short
  };
  const Case cases[] = {
      // Saved pages past the main file's end, all in the WAL: a whole book.
      {"grown in the WAL", false, 0, false},
      // The main file cut, the WAL holding only a later small save.
      {"cut, the WAL holding other pages", true, 2, true},
      // The last page is the one the later save changed: the WAL holds it, nothing is lost.
      {"cut by the one page the WAL holds", true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshBook();
    fs::remove(dir_ + "/out.vcf");
    if (c.pad_in_main) Sql(kPad);
    Sql(c.pad_in_main ? "INSERT INTO pad VALUES (1)" : kPad, true);
    fs::remove(book_ + "-shm");
    ASSERT_GT(Size(book_ + "-wal"), 0u);
    if (c.cut_pages > 0) fs::resize_file(book_, Size(book_) - PageSize() * c.cut_pages);
    testutil::ChildResult check = Abtool({"check"});
    testutil::ChildResult exported = Abtool({"export", dir_ + "/out.vcf"});
    if (c.cut) {
      EXPECT_EQ(check.status, 1) << check.out << check.err;
      EXPECT_NE(check.out.find("cut short"), std::string::npos) << check.out;
      EXPECT_EQ(exported.status, 1) << exported.out;
      EXPECT_NE(exported.err.find("cut short"), std::string::npos) << exported.err;
      EXPECT_FALSE(fs::exists(dir_ + "/out.vcf"));
    } else {
      EXPECT_TRUE(check.exited(0)) << check.out << check.err;
      EXPECT_NE(check.out.find("healthy"), std::string::npos) << check.out;
      EXPECT_TRUE(exported.exited(0)) << exported.err;
    }
  }
}

TEST_F(AbtoolCheckTest, AnEmptyFileIsNoBookYetToEveryReader) {
  struct Case {
    const char* what;
    const char* sql;  // makes the file from none; null: a 0-byte file
    const char* says;
  };
  const Case cases[] = {
      {"a 0-byte file", nullptr, " is an empty file: no address book yet"},
      {"an SQLite file with nothing in it", "CREATE TABLE t(x); DROP TABLE t",
       " is an empty SQLite file: no address book yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(book_ + suffix);
    if (c.sql == nullptr) {
      std::ofstream(book_).close();
    } else {
      Sql(c.sql);
    }
    const std::string says = c.says;
    testutil::ChildResult check = Abtool({"check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out.find("healthy"), std::string::npos) << check.out;
    EXPECT_NE(check.err.find(book_ + says), std::string::npos) << check.err;
    testutil::ChildResult backup = Abtool({"backup", dir_ + "/copy.sqlite"});
    EXPECT_EQ(backup.status, 1);
    EXPECT_NE(backup.err.find(book_ + says), std::string::npos) << backup.err;
    EXPECT_FALSE(fs::exists(dir_ + "/copy.sqlite"));
    testutil::ChildResult exported = Abtool({"export", dir_ + "/out.vcf"});
    EXPECT_EQ(exported.status, 1);
    EXPECT_NE(exported.err.find(book_ + says), std::string::npos) << exported.err;
    EXPECT_FALSE(fs::exists(dir_ + "/out.vcf"));
    exported = Abtool({"export"});
    EXPECT_EQ(exported.status, 1);
    EXPECT_EQ(exported.out, "");
  }
}

TEST_F(AbtoolCheckTest, ExportRefusesWhatTheStoresChecksCallAFault) {
  Sql("INSERT INTO memberships(group_uid, member_uid) VALUES('no-group', 'no-member')");
  testutil::ChildResult check = Abtool({"check"});
  EXPECT_EQ(check.status, 1);
  const std::string fault = "a membership names a missing group \"no-group\"";
  ASSERT_NE(check.out.find(fault), std::string::npos) << check.out;

  testutil::ChildResult exported = Abtool({"export", dir_ + "/out.vcf"});
  EXPECT_EQ(exported.status, 1);
  EXPECT_NE(exported.err.find(fault), std::string::npos) << exported.err;
  EXPECT_NE(exported.err.find("is damaged"), std::string::npos) << exported.err;
  EXPECT_FALSE(fs::exists(dir_ + "/out.vcf"));

  // Asked for what can still be read: written, counted, the fault named, still exit 1.
  testutil::ChildResult salvaged = Abtool({"export", "--salvage", dir_ + "/out.vcf"});
  EXPECT_EQ(salvaged.status, 1);
  EXPECT_NE(salvaged.err.find(fault), std::string::npos) << salvaged.err;
  std::ifstream in(dir_ + "/out.vcf");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("FN:Ann Side"), std::string::npos);
}

TEST_F(AbtoolCheckTest, ReadersLeaveNoIndexBesideABookThatHadOnlyAWal) {
  // A book copied with its -wal and without its -shm.
  Sql(kPad, true);
  fs::remove(book_ + "-shm");
  const uint64_t wal = Size(book_ + "-wal");
  ASSERT_GT(wal, 0u);
  for (const char* command : {"check", "backup", "export"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command};
    if (std::string(command) == "backup") args.push_back(dir_ + "/copy.sqlite");
    if (std::string(command) == "export") args.push_back(dir_ + "/copy.vcf");
    testutil::ChildResult run = Abtool(args);
    EXPECT_TRUE(run.exited(0)) << run.out << run.err;
    EXPECT_FALSE(fs::exists(book_ + "-shm"));
    EXPECT_EQ(Size(book_ + "-wal"), wal) << "the WAL changed";
  }

  // While another connection has the book open, its index stays.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(book_.c_str(), &other), SQLITE_OK);
  sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM pad", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(fs::exists(book_ + "-shm"));
  EXPECT_TRUE(Abtool({"check"}).exited(0));
  EXPECT_TRUE(fs::exists(book_ + "-shm"));
  sqlite3_close(other);
}

}  // namespace
