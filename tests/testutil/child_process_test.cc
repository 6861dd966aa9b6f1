// The tests' one way of starting a child process: where its output goes, a terminal, its
// process group, a program found on PATH, and ends that are neither lost nor waited for
// without a bound.
#include "tests/testutil/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testutil {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True once process `pid` is gone or a zombie, looked at for up to ten seconds.
bool Ends(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0)) {
      return true;
    }
    usleep(10 * 1000);
  }
  return false;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "child-process-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

ChildOptions Shell(const std::string& script) {
  ChildOptions options;
  options.args = {"-c", script};
  return options;
}

// Standard output and error into files, into one file, or one of them into a file and the
// other still a pipe.
TEST_F(ChildProcessTest, OutputGoesWhereItIsSent) {
  struct Case {
    const char* name;
    std::string output_file, error_file;
    std::string in_out, in_err;        // the files' text
    std::string piped_out, piped_err;  // what the pipes gave
  } cases[] = {
      {"two files", "out", "err", "one\nthree\n", "two\n", "", ""},
      {"one file", "both", "both", "one\ntwo\nthree\n", "one\ntwo\nthree\n", "", ""},
      {"output alone", "out", "", "one\nthree\n", "", "", "two\n"},
      {"error alone", "", "err", "", "two\n", "one\nthree\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions options = Shell("echo one; echo two >&2; echo three");
    if (!c.output_file.empty()) options.output_file = Path(c.output_file);
    if (!c.error_file.empty()) options.error_file = Path(c.error_file);
    ChildResult result = RunChild("/bin/sh", options, "", 60000);
    EXPECT_TRUE(result.exited(0));
    EXPECT_EQ(result.out, c.piped_out);
    EXPECT_EQ(result.err, c.piped_err);
    auto file = [&](const std::string& name) { return name.empty() ? "" : Read(Path(name)); };
    EXPECT_EQ(file(c.output_file), c.in_out);
    EXPECT_EQ(file(c.error_file), c.in_err);
    // A second run makes the files afresh.
    EXPECT_TRUE(RunChild("/bin/sh", options, "", 60000).exited(0));
    EXPECT_EQ(file(c.output_file), c.in_out);
    fs::remove(Path("out"));
    fs::remove(Path("err"));
    fs::remove(Path("both"));
  }
}

// On a terminal all three streams are one, and the child leads a session of its own.
TEST_F(ChildProcessTest, ATerminalIsTheChildsThreeStreams) {
  ChildOptions options =
      Shell("test -t 0 && test -t 1 && test -t 2 && echo terminal; echo error >&2");
  options.terminal = true;
  ChildResult result = RunChild("/bin/sh", options, "", 60000);
  EXPECT_TRUE(result.exited(0));
  EXPECT_EQ(result.out, "terminal\r\nerror\r\n");
  EXPECT_EQ(result.err, "");

  ChildResult piped = RunChild("/bin/sh", Shell("test -t 1 || echo pipe"), "", 60000);
  EXPECT_EQ(piped.out, "pipe\n");
}

// A kill of a child with a group of its own reaches what it started; one without stops at
// the child.
TEST_F(ChildProcessTest, AKillReachesTheGroup) {
  for (bool own_group : {true, false}) {
    SCOPED_TRACE(own_group ? "own group" : "the test's group");
    // The sleeper's output goes to a file, so that only the shell holds the pipe.
    ChildOptions options = Shell("sleep 60 >\"$1\" 2>&1 & echo $!; wait");
    options.args.insert(options.args.end(), {"sh", Path("sleep.out")});
    options.own_group = own_group;
    ChildProcess child;
    ASSERT_TRUE(child.Start("/bin/sh", options));
    pid_t sleeper = std::atoi(child.ReadLine(10000).c_str());
    ASSERT_GT(sleeper, 0);
    child.Kill(SIGTERM);
    ChildResult result = child.Wait(10000);
    EXPECT_EQ(result.signal, SIGTERM);
    if (own_group) {
      EXPECT_TRUE(Ends(sleeper)) << "the group's other process lives on";
    } else {
      EXPECT_EQ(kill(sleeper, 0), 0);
      kill(sleeper, SIGKILL);
    }
  }
}

// A child started with dies_with_test is killed when its starter ends, and lives on
// without.
TEST_F(ChildProcessTest, AChildTiedToTheTestDiesWithIt) {
  for (bool tied : {true, false}) {
    SCOPED_TRACE(tied ? "tied" : "not tied");
    ChildProcess starter;
    ASSERT_TRUE(starter.StartFunction(
        [tied, out = Path("sleep.out")] {
          ChildOptions options;
          options.args = {"60"};
          options.pipes = false;
          // Not the starter's pipe, which would stay open while the sleeper lives.
          options.output_file = out;
          options.error_file = out;
          options.dies_with_test = tied;
          ChildProcess sleeper;
          if (!sleeper.Start("/bin/sleep", options)) return 1;
          printf("%d\n", static_cast<int>(sleeper.pid()));
          fflush(stdout);
          // Ends without the destructor's kill.
          _exit(0);
        },
        true));
    pid_t sleeper = std::atoi(starter.ReadLine(10000).c_str());
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(starter.Wait(10000).exited(0));
    if (tied) {
      EXPECT_TRUE(Ends(sleeper)) << "the child outlived the process that started it";
    } else {
      EXPECT_EQ(kill(sleeper, 0), 0);
      kill(sleeper, SIGKILL);
    }
  }
}

// A name is looked up in the PATH of the child's environment; a path is taken as it is.
TEST_F(ChildProcessTest, AProgramIsFoundOnThePathOfTheChild) {
  fs::create_directories(Path("bin"));
  std::ofstream(Path("bin/here")) << "#!/bin/sh\nexit 7\n";
  chmod(Path("bin/here").c_str(), 0755);
  std::ofstream(Path("bin/plain")) << "#!/bin/sh\nexit 8\n";
  chmod(Path("bin/plain").c_str(), 0644);
  struct Case {
    std::string program, path;
    bool starts;
    int status;
  } cases[] = {
      {"here", Path("bin"), true, 7},
      {"here", "/nonexistent:" + Path("bin"), true, 7},
      {"here", "/bin:/usr/bin", false, 0},
      {"plain", Path("bin"), false, 0},  // not executable
      {"bin", dir_, false, 0},           // a folder
      {Path("bin/here"), "/bin", true, 7},
      {"no-such-program", "/bin:/usr/bin", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " on " + c.path);
    ChildOptions options;
    options.environment = {"PATH=" + c.path};
    ChildProcess child;
    ASSERT_EQ(child.Start(c.program, options), c.starts);
    if (c.starts) {
      EXPECT_EQ(child.Wait(60000).status, c.status);
    }
  }
}

// An end seen by Running is the one Wait gives; a wait that runs out kills the child.
TEST_F(ChildProcessTest, EndsAreKeptAndWaitsAreBounded) {
  ChildProcess ended;
  ASSERT_TRUE(ended.Start("/bin/sh", Shell("exit 3")));
  bool running = true;
  for (int i = 0; i < 1000 && running; ++i) {
    running = ended.Running();
    if (running) usleep(10 * 1000);
  }
  ASSERT_FALSE(running);
  EXPECT_FALSE(ended.Running());
  ended.Kill(SIGKILL);  // nothing to signal any more
  ChildResult result = ended.Wait(60000);
  EXPECT_TRUE(result.exited(3));
  EXPECT_FALSE(result.timed_out);

  ChildProcess sleeper;
  ChildOptions options;
  options.args = {"60"};
  options.pipes = false;
  ASSERT_TRUE(sleeper.Start("/bin/sleep", options));
  EXPECT_TRUE(sleeper.Running());
  ChildResult cut = sleeper.Wait(100);
  EXPECT_TRUE(cut.timed_out);
  EXPECT_EQ(cut.signal, SIGKILL);
  EXPECT_EQ(cut.status, -1);
}

}  // namespace
}  // namespace testutil
