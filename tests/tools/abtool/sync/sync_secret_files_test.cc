// The files the sync reads secrets from: the netrc file, read by the sync itself (which
// entry gives a password to which login, its words as the format writes them), and files
// that are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/tools/abtool/sync/carddav_server_testutil.h"
#include "tools/abtool/sync/sync.h"

namespace absync {
namespace {

class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = abtest::MakeTempDir("netrc"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A netrc file holding `text`, 0600; its path.
  std::string NetrcWith(const std::string& text) {
    std::string path = dir_ + "/netrc";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), 0600);
    return path;
  }

  std::string dir_;
};

// libcurl's matching gave `--user alice` the password of bob's entry: a password goes only
// with the login it belongs to.
TEST_F(SecretFileTest, AnEntryGivesItsPasswordOnlyToItsLogin) {
  const struct {
    const char* name;
    std::string netrc;
    std::string user;
    std::string login;     // expected; empty: no credentials
    std::string password;  // expected
    std::string host = "127.0.0.1";
  } cases[] = {
      {"another login only", "machine 127.0.0.1 login bob password BOBPW\n", "alice", "", ""},
      {"the user's among others",
       "machine 127.0.0.1 login bob password BOBPW\nmachine 127.0.0.1 login alice password AL\n",
       "alice", "alice", "AL"},
      {"no user: the machine's first login",
       "machine 127.0.0.1 login bob password BOBPW\nmachine 127.0.0.1 login alice password AL\n",
       "", "bob", "BOBPW"},
      {"another machine's", "machine example.com login alice password EX\n", "alice", "", ""},
      {"host in another case", "machine LocalHost login alice password LH\n", "", "alice", "LH",
       "localhost"},
      {"the default last",
       "machine example.com login alice password EX\ndefault login alice password DF\n", "alice",
       "alice", "DF"},
      {"the machine before the default",
       "default login alice password DF\nmachine 127.0.0.1 login alice password M\n", "", "alice",
       "M"},
      {"an entry without a login", "machine 127.0.0.1 password NOLOGIN\n", "", "", ""},
      {"one line, many lines",
       "machine\n127.0.0.1\n  login\talice\n\n password   P1 account acct\n", "alice", "alice",
       "P1"},
      {"quoted words", "machine 127.0.0.1 login \"alice\" password \"a b\\\"c\\\\d\"\n", "alice",
       "alice", "a b\"c\\d"},
      {"comment lines",
       "# machine 127.0.0.1 login alice password COMMENT\nmachine 127.0.0.1 login alice "
       "password #hash\n",
       "alice", "alice", "#hash"},
      {"a macro's lines skipped",
       "macdef init\nmachine 127.0.0.1 login alice password MACRO\ncd /pub\n\n"
       "machine 127.0.0.1 login alice password REAL\n",
       "alice", "alice", "REAL"},
      {"CRLF lines", "machine 127.0.0.1\r\nlogin alice\r\npassword CR\r\n", "alice", "alice", "CR"},
      {"a keyword in quotes is a value",
       "machine 127.0.0.1 login \"default\" password \"machine\"\n", "", "default", "machine"},
      {"a macro between entries",
       "machine 127.0.0.1 login alice password P2\nmacdef init\ncd /\n\ndefault login x "
       "password D\n",
       "alice", "alice", "P2"},
  };
  for (const auto& c : cases) {
    std::string login = "x", password = "x", error;
    ASSERT_TRUE(ReadNetrc(NetrcWith(c.netrc), c.host, c.user, &login, &password, &error))
        << c.name << ": " << error;
    EXPECT_EQ(login, c.login) << c.name;
    EXPECT_EQ(password, c.password) << c.name;
  }
}

// A password left without its value took the next entry's `machine` as it, and that
// entry's words then fell into the host's entry: another host's password went to this one.
// A file whose entries are unsure (a word twice in one, a quote left open, a control
// character in what is sent) is refused whole, with its line, and no password goes.
TEST_F(SecretFileTest, AFileWhoseEntriesAreUnsureGivesNoPassword) {
  const struct {
    const char* name;
    std::string netrc;
    std::string user;
    int line;  // of the error
  } cases[] = {
      {"a password without its value",
       "machine 127.0.0.1 login alice password\nmachine evil login x password Y\n", "", 1},
      {"a login without its value", "machine 127.0.0.1 login\ndefault login x password Y\n", "", 1},
      {"a machine without its name", "machine\ndefault login alice password Y\n", "alice", 1},
      {"a quoted machine is a value only",
       "machine 127.0.0.1 login alice password \"machine\"\nlogin bob password B\n", "bob", 2},
      {"a second login", "machine 127.0.0.1 login alice password A login bob\n", "bob", 1},
      {"a second password",
       "machine 127.0.0.1 login alice\npassword A\npassword B\nmachine x login y password Z\n",
       "alice", 3},
      {"an unclosed quote",
       "machine 127.0.0.1 login alice password \"P\nmachine evil login alice password E\n", "alice",
       1},
      {"an unclosed quote after a macro",
       "macdef init\ncd /pub\n\nmachine 127.0.0.1 login \"alice password P\n", "", 4},
      {"a line break in a password", "machine 127.0.0.1 login alice password \"a\\nb\"\n", "alice",
       1},
      {"a carriage return in a login",
       "machine 127.0.0.1\nlogin \"alice\\rX-Evil: 1\" password P\n", "", 2},
      {"a control character in another host's password",
       "machine 127.0.0.1 login alice password P\nmachine other login bob password a\x01"
       "b\n",
       "alice", 2},
      {"the value after a comment line",
       "machine 127.0.0.1 login alice password\n# a comment\nmachine evil password Y\n", "", 1},
  };
  for (const auto& c : cases) {
    std::string login = "x", password = "x", error;
    bool read = ReadNetrc(NetrcWith(c.netrc), "127.0.0.1", c.user, &login, &password, &error);
    EXPECT_FALSE(read) << c.name << ": gave " << login << " " << password;
    EXPECT_NE(error.find(" line " + std::to_string(c.line) + ": "), std::string::npos)
        << c.name << ": " << error;
    EXPECT_EQ(password, "") << c.name;
  }
}

TEST_F(SecretFileTest, FilesThatAreRefusedAndOneThatIsMissing) {
  std::string login, password, error;
  EXPECT_TRUE(ReadNetrc(dir_ + "/none", "127.0.0.1", "alice", &login, &password, &error));
  EXPECT_EQ(login, "");

  std::string readable = NetrcWith("machine 127.0.0.1 login alice password P\n");
  chmod(readable.c_str(), 0644);
  EXPECT_FALSE(ReadNetrc(readable, "127.0.0.1", "alice", &login, &password, &error));
  EXPECT_NE(error.find("may be read or written by others"), std::string::npos) << error;

  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ReadNetrc(fifo, "127.0.0.1", "alice", &login, &password, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

  std::string large = NetrcWith(std::string(kMaxNetrcFile + 1, ' '));
  EXPECT_FALSE(ReadNetrc(large, "127.0.0.1", "alice", &login, &password, &error));
  EXPECT_NE(error.find("longer than"), std::string::npos) << error;
}

// A password file that was a FIFO blocked the sync for ever in its open: any file that is
// not a regular one is refused at once.
TEST_F(SecretFileTest, APasswordFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir_}) {
    std::string password, error;
    EXPECT_FALSE(ReadPasswordFile(path, &password, &error)) << path;
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace absync
