// Helpers for the host program's tests: paths of the built program and bundles, a method
// run in process, and abhost run as a child process.
#ifndef TESTS_TOOLS_ABHOST_TESTUTIL_H_
#define TESTS_TOOLS_ABHOST_TESTUTIL_H_

#include <memory>
#include <string>
#include <vector>

namespace testutil {
class ChildProcess;
}

namespace abtest {

// $AB_BINARY_DIR when set, or the configured build folder; the source tree of
// tests/testutil/source_dir.h.
std::string BinaryDir();
std::string SourceDir();
std::string AbhostPath();
std::string AbtoolPath();
std::string ProbeBundle();
std::string RealBundle();
// The temporary directory of this test binary (made again when a test removed it).
std::string TempDir();

struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs abhost with `args` and `input` on its standard input. The environment is this
// process's without APPLICATION_TEXT_ENCODING, with ADDRESS_BOOK_FILE naming a book in
// TempDir() (--book in `args` names another), and then `environment` ("NAME=value" each).
Outcome RunAbhost(const std::vector<std::string>& args, const std::string& input = "",
                  const std::vector<std::string>& environment = {});
// Runs `program` (a path) the same way.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input = "", const std::vector<std::string>& environment = {});

// abhost (or `program`) as a child process driven line by line, in the environment of
// RunAbhost.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::string& program = "");
  ~Child();
  void Send(const std::string& line);  // a line and its newline
  // The next line of standard output (without its newline); empty on time-out or end.
  std::string ReadLine(int timeout_ms = 5000);
  // Closes standard input and waits; returns the exit status and what remains.
  Outcome Finish();

 private:
  std::unique_ptr<testutil::ChildProcess> process_;
};

// The interpreter without a plug-in: runs `source` as a method named "test.4dm".
// `error` is "LINE: message" for a method that stopped on an error, empty otherwise.
struct MethodRun {
  std::string out;
  std::string err;
  std::string error;
};
MethodRun RunMethod(const std::string& source);

}  // namespace abtest

#endif  // TESTS_TOOLS_ABHOST_TESTUTIL_H_
