/*
 * Makes the folder a test works in and runs abtool as a program on a book inside it. The fixtures'
 * Abtool wrappers put --book and a path built from dir_ or book_ ahead of the test's own
 * arguments, so SetUp or MakeFolder has to come first. Folders named after the test are cleared
 * before use, because the same name comes back on the next run, while mkdtemp gives a new name
 * each time.
 */
#include "tests/tools/abtool/abtool_testutil.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace abtest {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Sql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error != nullptr ? error : "") << " in " << sql;
  // The message is still null when the statement succeeded, and sqlite3_free does nothing on null.
  sqlite3_free(error);
  sqlite3_close(db);
}

void BookFolderTest::SetUp() {
  dir_ = TempDir() + "/" + prefix_ + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

Outcome BookFolderTest::ImportText(const std::string& name, const std::string& text) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before abtool reads it.
  std::ofstream(Path(name), std::ios::binary) << text;
  return Abtool({"import", Path(name)});
}

Outcome BookFolderTest::Abtool(std::vector<std::string> args) {
  args.insert(args.begin(), {"--book", Path("book.sqlite")});
  return RunProgram(AbtoolPath(), args, "");
}

std::string BookFolderTest::Exported() {
  Outcome out = Abtool({"export"});
  EXPECT_EQ(out.status, 0) << out.err;
  return out.out;
}

void AbtoolBookTest::MakeFolder(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, hence the writable string. dir_ is set
  // only once this succeeds.
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  dir_ = templ;
  book_ = dir_ + "/book.sqlite";
}

void AbtoolBookTest::TearDown() {
  std::error_code ignored;
  // With dir_ empty no folder was made, so there is nothing to remove.
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

testutil::ChildResult AbtoolBookTest::Abtool(std::vector<std::string> args, int user) {
  testutil::ChildOptions options;
  options.args = {"--book", book_};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.user = user;
  options.group = user;
  return testutil::RunChild(AbtoolPath(), options, "", 60000);
}

void MachinesSyncTest::SetUp() {
  dir_ = TempDir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::remove_all(dir_);
  std::string error;
  server_ = CardDavServer::Start(ServerKind::kRadicale, Auth::kBasic, &error);
  ASSERT_TRUE(server_) << error;
}

void MachinesSyncTest::TearDown() { fs::remove_all(dir_); }

Outcome MachinesSyncTest::Abtool(const std::string& machine, std::vector<std::string> args,
                                 const std::string& input) {
  args.insert(args.begin(), {"--book", dir_ + "/" + machine + "/AddressBook.sqlite"});
  return RunProgram(AbtoolPath(), args, input);
}

}  // namespace abtest
