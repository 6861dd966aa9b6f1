// The one way the tests start a child process: a built program (abhost, abtool, a test's
// child, a server) or a function of the test binary in a process of its own, with its
// standard streams as pipes to the test, files, a terminal or left as the test's, in an
// environment the test adjusts, kept running in the background or waited for, and never
// waited for without a bound.
#ifndef TESTS_TESTUTIL_CHILD_PROCESS_H_
#define TESTS_TESTUTIL_CHILD_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testutil {

struct ChildOptions {
  // After the program's own name.
  std::vector<std::string> args;
  // Applied in order over this process's environment: "NAME=value" sets NAME, a bare
  // "NAME" removes it.
  std::vector<std::string> environment;
  // Standard input, output and error are pipes to the test (else the test's own).
  bool pipes = true;
  // Run as this user and group (a test running as root giving up its rights); -1: as the test.
  int user = -1;
  int group = -1;
  // Standard output and error into these files in place of a pipe or the test's own, made
  // afresh (mode 0600) by the child once it runs as `user`; one path for both makes one file.
  std::string output_file;
  std::string error_file;
  // Standard input, output and error on a terminal of its own (a new session), which the
  // test reads as the child's standard output; in place of pipes.
  bool terminal = false;
  // A process group of its own, which Kill and the end of a wait signal whole (a server
  // with the workers it starts).
  bool own_group = false;
  // Killed (SIGKILL) when the test's thread that started it ends, even when the test is
  // killed: for a server that must not outlive the test.
  bool dies_with_test = false;
};

struct ChildResult {
  int status = -1;         // the exit status; -1 when the child did not exit normally
  int signal = 0;          // the signal that ended it, or 0
  bool timed_out = false;  // killed at the end of the wait
  std::string out;
  std::string err;
  bool exited(int code) const { return status == code; }
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // Kills a child still running, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program`: a path, or a name looked up in the PATH of the child's environment.
  // False when it could not be started.
  bool Start(const std::string& program, const ChildOptions& options = {});
  // Runs `body` in a forked copy of this process, which exits with what it returns.
  bool StartFunction(const std::function<int()>& body, bool pipes = false);

  // The child's process id until Wait reaps it; -1 before and after.
  pid_t pid() const { return pid_; }
  // True while the child runs; once it has ended, false, and Wait gives its end at once.
  bool Running();
  // Writes to the child's standard input now; CloseInput ends it.
  bool Write(const std::string& bytes);
  void CloseInput();
  // Given to the child's standard input while Wait reads its output (so that neither
  // side waits on a full pipe), then ended.
  void Feed(std::string bytes) { feed_ += std::move(bytes); }
  // The next line of standard output, without its line break; "" at the end or after
  // `timeout_ms`.
  std::string ReadLine(int timeout_ms = 5000);
  // Sends `signal` to the child (to its group with `own_group`); nothing once it has ended.
  void Kill(int signal);
  // Gives what was fed and closes standard input, reads standard output and error to their end and
  // reaps the child; one still running after `timeout_ms` is killed (timed_out).
  ChildResult Wait(int timeout_ms = 300000);

 private:
  bool Launch(const std::function<void()>& in_child, bool pipes, bool terminal);
  pid_t pid_ = -1;
  bool group_ = false;
  // Set by Running once it reaped the child: its wait status, or -1 when it was lost.
  bool reaped_ = false;
  int reaped_status_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buffer_;
  std::string feed_;
};

// Starts `program`, gives it `input` and waits for it (at most `timeout_ms`).
ChildResult RunChild(const std::string& program, const ChildOptions& options = {},
                     const std::string& input = "", int timeout_ms = 300000);

}  // namespace testutil

#endif  // TESTS_TESTUTIL_CHILD_PROCESS_H_
