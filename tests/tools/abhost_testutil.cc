/*
 * Runs a program as a child process with its three standard streams on pipes, so that a test can
 * look at what it prints and how it exits. Spawn builds the pipes, arguments and environment,
 * Drain collects output and errors side by side, and WaitStatus reaps the process. RunProgram goes
 * through these steps in one call, while Child keeps the pipes open between them, so that a test
 * can alternate Send and ReadLine before Finish. RunMethod starts no process: it runs the source
 * in an interpreter that writes to string streams.
 */
#include "tests/tools/abhost_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tools/abhost/evaluator.h"

extern char** environ;

namespace abtest {
namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset and gives the fallback.
  return v != nullptr && *v ? v : fallback;
}

// The result points into the strings of `args`, so these must outlive it and stay unchanged until
// the spawn. The null at the end is how posix_spawn finds the end of the array.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

int Spawn(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& environment, int* in, int* out, int* err) {
  int pin[2], pout[2], perr[2];
  // Close-on-exec: a second child must not hold the first one's standard input open.
  if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pin[0], 0);
  posix_spawn_file_actions_adddup2(&actions, pout[1], 1);
  posix_spawn_file_actions_adddup2(&actions, perr[1], 2);
  // File actions run in the order they were added, so the pipe ends are closed only after their
  // copies on 0, 1 and 2 exist.
  for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<std::string> full = {program};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv = Argv(full);
  // Tests never touch the user's own address book.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    // The compared length includes the equals sign, so a longer name that merely begins the same
    // is passed on.
    if (std::strncmp(*e, "ADDRESS_BOOK_FILE=", 18) == 0) continue;
    if (std::strncmp(*e, "APPLICATION_TEXT_ENCODING=", 26) == 0) continue;
    env_strings.push_back(*e);
  }
  env_strings.push_back("ADDRESS_BOOK_FILE=" + TempDir() + "/book.sqlite");
  env_strings.insert(env_strings.end(), environment.begin(), environment.end());
  std::vector<char*> envp = Argv(env_strings);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends: while it held a write end itself, Drain would never
  // see the end of the output.
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  if (rc != 0) return -1;
  *in = pin[1];
  *out = pout[0];
  *err = perr[0];
  return pid;
}

// Reads both pipes until both end.
void Drain(int out, int err, std::string* out_text, std::string* err_text) {
  struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // The ten seconds start anew each round, so they limit silence and not the whole run.
    if (poll(fds, 2, 10000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data must also lead to a read, because the read returning 0 is what
      // closes the pipe and counts it off.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the other pipe can be waited for alone.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? out_text : err_text)->append(buf, static_cast<size_t>(n));
      }
    }
  }
}

int WaitStatus(int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal gives -1, which no exit status can be, so a crash stays
  // distinguishable.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string BinaryDir() { return Env("AB_BINARY_DIR", AB_DEFAULT_BINARY_DIR); }
std::string SourceDir() { return Env("AB_SOURCE_DIR", AB_DEFAULT_SOURCE_DIR); }
std::string AbhostPath() { return BinaryDir() + "/abhost"; }
std::string AbtoolPath() { return BinaryDir() + "/abtool"; }
std::string ProbeBundle() { return BinaryDir() + "/tests/Probe.bundle"; }
std::string RealBundle() { return BinaryDir() + "/AddressBook.bundle"; }

std::string TempDir() {
  static std::string dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "abhost_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, hence the writable string.
    char* made = mkdtemp(templ.data());
    return std::string(made ? made : "/tmp");
  }();
  // A test that removed it when it ended gets it back for the next one.
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

Outcome RunAbhost(const std::vector<std::string>& args, const std::string& input,
                  const std::vector<std::string>& environment) {
  return RunProgram(AbhostPath(), args, input, environment);
}

Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input, const std::vector<std::string>& environment) {
  Outcome o;
  int in = -1, out = -1, err = -1;
  signal(SIGPIPE, SIG_IGN);
  int pid = Spawn(program, args, environment, &in, &out, &err);
  if (pid < 0) return o;
  if (!input.empty()) {
    ssize_t ignored = write(in, input.data(), input.size());
    (void)ignored;
  }
  // A program that reads to the end of its input finishes only after this close, so it must come
  // before Drain.
  close(in);
  Drain(out, err, &o.out, &o.err);
  o.status = WaitStatus(pid);
  return o;
}

Child::Child(const std::vector<std::string>& args, const std::string& program) {
  signal(SIGPIPE, SIG_IGN);
  pid_ = Spawn(program.empty() ? AbhostPath() : program, args, {}, &in_, &out_, &err_);
}

Child::~Child() {
  if (pid_ > 0) Finish();
}

void Child::Send(const std::string& line) {
  std::string l = line + "\n";
  ssize_t ignored = write(in_, l.data(), l.size());
  (void)ignored;
}

std::string Child::ReadLine(int timeout_ms) {
  for (;;) {
    // One read may bring several lines: after "a\nb\n" this call returns "a" and the next finds
    // "b" here without polling.
    size_t nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    struct pollfd fd = {out_, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0) return std::string();
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    // An unfinished last line stays in the buffer, and Finish hands it out.
    if (n <= 0) return std::string();
    out_buffer_.append(buf, static_cast<size_t>(n));
  }
}

Outcome Child::Finish() {
  Outcome o;
  if (pid_ <= 0) return o;
  close(in_);
  o.out = out_buffer_;
  Drain(out_, err_, &o.out, &o.err);
  o.status = WaitStatus(pid_);
  // Makes a second Finish, and the one in the destructor, do nothing.
  pid_ = -1;
  return o;
}

MethodRun RunMethod(const std::string& source) {
  std::ostringstream out, err;
  abhost::Interpreter interpreter(out, err);
  MethodRun run;
  try {
    interpreter.RunSource(source, 1);
  } catch (const abhost::MethodError& e) {
    run.error = std::to_string(e.line) + ": " + e.what();
  }
  run.out = out.str();
  run.err = err.str();
  return run;
}

}  // namespace abtest
