#include "tests/testutil/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace testutil {
namespace {

// This process's environment with `changes` applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& change : changes) {
    std::string name = change.substr(0, change.find('='));
    std::erase_if(
        env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// `program` itself when it names a path, else the first executable file of that name in
// the PATH of `env`; empty when there is none.
std::string ProgramPath(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  size_t begin = 0;
  for (;;) {
    size_t end = path.find(':', begin);
    std::string folder = path.substr(begin, end == std::string::npos ? end : end - begin);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return "";
    begin = end + 1;
  }
}

// In the child: `path` made afresh on `fd` (and on `also`, when not -1). False on failure.
bool OpenOnto(const std::string& path, int fd, int also) {
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (file < 0 || dup2(file, fd) < 0 || (also >= 0 && dup2(file, also) < 0)) return false;
  if (file != fd && file != also) close(file);
  return true;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    Kill(SIGKILL);
    Wait(10000);
  }
  CloseFd(&in_);
  CloseFd(&out_);
  CloseFd(&err_);
}

bool ChildProcess::Launch(const std::function<void()>& in_child, bool pipes, bool terminal) {
  // A child that ends before reading its input must not end the test.
  signal(SIGPIPE, SIG_IGN);
  reaped_ = false;
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  int master = -1, slave = -1;
  if (terminal) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    // Close-on-exec: a second child must not hold the first one's terminal open.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    pipes = false;
  }
  // Close-on-exec: a second child must not hold the first one's pipes open.
  if (pipes &&
      (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0)) {
    return false;
  }
  // What a forked copy writes must not be written a second time by it.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    if (terminal) {
      close(master);
      close(slave);
    }
    return false;
  }
  if (pid_ == 0) {
    if (pipes) {
      dup2(pin[0], 0);
      dup2(pout[1], 1);
      dup2(perr[1], 2);
    }
    if (terminal) {
      // The terminal becomes the controlling one of a session of the child's own.
      if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(125);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
    }
    in_child();
    _exit(127);
  }
  if (pipes) {
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    in_ = pin[1];
    out_ = pout[0];
    err_ = perr[0];
  }
  if (terminal) {
    close(slave);
    out_ = master;
  }
  return true;
}

bool ChildProcess::Start(const std::string& program, const ChildOptions& options) {
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> env = EnvironmentWith(options.environment);
  std::string path = ProgramPath(program, env);
  if (path.empty()) return false;
  std::vector<std::string> args = {program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  int user = options.user, group = options.group;
  pid_t parent = getpid();
  const ChildOptions& o = options;
  bool same_file = !o.output_file.empty() && o.output_file == o.error_file;
  if (!Launch(
          [&] {
            if (group >= 0 && (setgroups(0, nullptr) != 0 || setgid(group) != 0)) _exit(126);
            if (user >= 0 && setuid(user) != 0) _exit(126);
            if (o.own_group && !o.terminal) setpgid(0, 0);
            // After the change of user, which clears it; a parent gone already is not waited for.
            if (o.dies_with_test &&
                (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) {
              _exit(124);
            }
            if (!o.output_file.empty() && !OpenOnto(o.output_file, 1, same_file ? 2 : -1)) {
              _exit(125);
            }
            if (!o.error_file.empty() && !same_file && !OpenOnto(o.error_file, 2, -1)) _exit(125);
            execve(path.c_str(), argv.data(), envp.data());
          },
          options.pipes, options.terminal)) {
    return false;
  }
  group_ = options.own_group || options.terminal;
  // Made here too, so that a kill of the group cannot come before the child made it.
  if (options.own_group && !options.terminal) setpgid(pid_, pid_);
  return true;
}

bool ChildProcess::StartFunction(const std::function<int()>& body, bool pipes) {
  group_ = false;
  return Launch([&] { _exit(body()); }, pipes, false);
}

bool ChildProcess::Write(const std::string& bytes) {
  size_t done = 0;
  while (in_ >= 0 && done < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == bytes.size();
}

void ChildProcess::CloseInput() { CloseFd(&in_); }

std::string ChildProcess::ReadLine(int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    int64_t left = deadline - NowMs();
    struct pollfd fd = {out_, POLLIN, 0};
    if (out_ < 0 || left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) return "";
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return "";
    out_buffer_.append(buf, static_cast<size_t>(n));
  }
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  reaped_ = true;
  reaped_status_ = done == pid_ ? status : -1;
  return false;
}

void ChildProcess::Kill(int signal) {
  if (pid_ <= 0 || reaped_) return;
  if (group_) kill(-pid_, signal);
  kill(pid_, signal);
}

ChildResult ChildProcess::Wait(int timeout_ms) {
  ChildResult result;
  if (pid_ <= 0) return result;
  int64_t deadline = NowMs() + timeout_ms;
  result.out = std::move(out_buffer_);
  out_buffer_.clear();
  size_t fed = 0;
  if (feed_.empty()) CloseInput();
  if (in_ >= 0) fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
  struct pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int64_t left = deadline - NowMs();
    if (left <= 0 || poll(fds, 3, static_cast<int>(left)) <= 0) {
      result.timed_out = true;
      break;
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in_, feed_.data() + fed, feed_.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      if (n <= 0 || fed == feed_.size()) {
        CloseInput();
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  feed_.clear();
  CloseInput();
  CloseFd(&out_);
  CloseFd(&err_);
  int status = 0;
  bool known = true;
  // Without pipes, or with a child that closed them early: its end, within the bound.
  for (;;) {
    if (reaped_) {
      status = reaped_status_;
      known = reaped_status_ != -1;
      break;
    }
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0) {
      known = false;
      break;
    }
    if (result.timed_out || NowMs() >= deadline) {
      result.timed_out = true;
      Kill(SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(1000);
  }
  pid_ = -1;
  reaped_ = false;
  group_ = false;
  if (!known) return result;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ChildResult RunChild(const std::string& program, const ChildOptions& options,
                     const std::string& input, int timeout_ms) {
  ChildProcess child;
  if (!child.Start(program, options)) return ChildResult();
  if (options.pipes) child.Feed(input);
  return child.Wait(timeout_ms);
}

}  // namespace testutil
