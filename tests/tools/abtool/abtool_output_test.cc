// Where abtool's export and backup put what they write, through the built program: a
// descriptor of its own (standard output, /dev/fd/N) is written into as it stands, a stream
// replaces nothing, and a file a new one could not stand in for is written in place.
// Standard output is always a file or pipe of the test's own, in the test's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/testutil/child_process.h"
#include "tests/tools/abtool/abtool_testutil.h"

namespace {

namespace fs = std::filesystem;
using abtest::Read;

// The user a test running as root runs abtool as, so that owners and modes hold for it.
constexpr int kNobody = 65534;

const char kAnn[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ann-1\r\nN:Side;Ann;;;\r\nFN:Ann Side\r\nEND:VCARD\r\n";

class AbtoolOutputTest : public abtest::AbtoolBookTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeFolder("abtool_output"));
    chmod(dir_.c_str(), 0755);
    std::ofstream(dir_ + "/ann.vcf", std::ios::binary) << kAnn;
    ASSERT_TRUE(Abtool({"import", dir_ + "/ann.vcf"}).exited(0));
  }

  // Runs `script` in bash in the test's folder; "$AB" is abtool on the test's book.
  testutil::ChildResult Shell(const std::string& script) {
    testutil::ChildOptions options;
    options.args = {"-c", "cd \"$DIR\" && " + script};
    options.environment = {"DIR=" + dir_, "AB=" + abtest::AbtoolPath() + " --book " + book_};
    return testutil::RunChild("/bin/bash", options, "", 60000);
  }
};

TEST_F(AbtoolOutputTest, ADescriptorOfItsOwnIsWrittenIntoAsItStands) {
  struct Case {
    const char* script;
    const char* file;    // what the test reads afterwards, in its folder
    bool keeps_header;   // the file's "HDR" line stays before the content
    const char* starts;  // the content's first bytes
  };
  const Case cases[] = {
      {"echo HDR > out; $AB export /dev/stdout >> out", "out", true, "BEGIN:VCARD"},
      {"echo HDR > out; $AB export /proc/self/fd/1 >> out", "out", true, "BEGIN:VCARD"},
      {"echo HDR > out; $AB export /dev/fd/3 3>>out", "out", true, "BEGIN:VCARD"},
      {"$AB export /dev/fd/3 3>&1 | cat > out", "out", false, "BEGIN:VCARD"},
      {"$AB export >(cat > out); wait $!", "out", false, "BEGIN:VCARD"},
      {"echo HDR > out; $AB backup --force /dev/stdout >> out", "out", true, "SQLite format 3"},
      // A stream replaces nothing: no --force is asked for.
      {"$AB backup /dev/stdout | cat > out", "out", false, "SQLite format 3"},
      {"$AB backup /dev/fd/3 3>&1 | cat > out", "out", false, "SQLite format 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    fs::remove(dir_ + "/out");
    testutil::ChildResult run = Shell(c.script);
    EXPECT_TRUE(run.exited(0)) << run.err;
    std::string out = Read(dir_ + "/" + c.file);
    std::string content = out;
    if (c.keeps_header) {
      ASSERT_EQ(out.compare(0, 4, "HDR\n"), 0) << out.substr(0, 40);
      content = out.substr(4);
    }
    EXPECT_EQ(content.compare(0, std::string(c.starts).size(), c.starts), 0)
        << content.substr(0, 40);
    if (c.starts[0] == 'B') {
      EXPECT_NE(content.find("FN:Ann Side"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/out"));
  }
}

TEST_F(AbtoolOutputTest, AFileANewOneCannotStandInForIsWrittenInPlace) {
  // A hard link: both names keep naming one file, which now holds the export.
  std::ofstream(dir_ + "/a.vcf") << "old\n";
  ASSERT_EQ(link((dir_ + "/a.vcf").c_str(), (dir_ + "/b.vcf").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(stat((dir_ + "/a.vcf").c_str(), &before), 0);
  testutil::ChildResult run = Abtool({"export", dir_ + "/a.vcf"});
  EXPECT_TRUE(run.exited(0)) << run.err;
  struct stat after {};
  ASSERT_EQ(stat((dir_ + "/a.vcf").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_NE(Read(dir_ + "/b.vcf").find("FN:Ann Side"), std::string::npos);
  EXPECT_EQ(Read(dir_ + "/b.vcf").find("old"), std::string::npos);

  if (geteuid() != 0) GTEST_SKIP() << "the other cases need another user";
  // Another's file, writable to all: in a folder the user may write (its owner could not be
  // kept by a new file), and in one it may not (no new file can be made there).
  chmod(book_.c_str(), 0644);
  struct Case {
    const char* what;
    mode_t folder_mode;
  };
  const Case cases[] = {{"a folder the user may write", 0777}, {"a folder it may not", 0755}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder = dir_ + "/f" + std::to_string(c.folder_mode);
    fs::create_directory(folder);
    chmod(folder.c_str(), c.folder_mode);
    for (const char* command : {"export", "backup"}) {
      SCOPED_TRACE(command);
      std::string target = folder + "/" + command + ".out";
      std::ofstream(target) << "old\n";
      chmod(target.c_str(), 0666);
      ASSERT_EQ(stat(target.c_str(), &before), 0);
      std::vector<std::string> args = {command};
      if (std::string(command) == "backup") args.push_back("--force");
      args.push_back(target);
      run = Abtool(args, kNobody);
      EXPECT_TRUE(run.exited(0)) << run.err;
      ASSERT_EQ(stat(target.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, 0u) << "the owner changed";
      EXPECT_EQ(after.st_mode & 07777, 0666u);
      std::string content = Read(target);
      EXPECT_EQ(content.find("old\n"), std::string::npos);
      EXPECT_TRUE(content.find("FN:Ann Side") != std::string::npos ||
                  content.compare(0, 15, "SQLite format 3") == 0)
          << content.substr(0, 40);
    }
    // The folder holds nothing else: no file of the write was left.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, 2);
  }
}

}  // namespace
