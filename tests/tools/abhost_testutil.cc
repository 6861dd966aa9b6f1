/*
 * Runs programs as child processes for tests, in one blocking call or line by line, and interprets
 * method source inside the test process. Both child routes take their options from OptionsFor and
 * hand their result back through OutcomeOf, so they share one environment setup. That setup calls
 * TempDir, whose folder is chosen once and then kept for the whole process.
 */
#include "tests/tools/abhost_testutil.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/testutil/child_process.h"
#include "tests/testutil/source_dir.h"
#include "tools/abhost/evaluator.h"

namespace abtest {
namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset, so AB_BINARY_DIR= still gives the fallback.
  return v != nullptr && *v ? v : fallback;
}

// The environment of a run: tests never touch the user's own address book.
testutil::ChildOptions OptionsFor(const std::vector<std::string>& args,
                                  const std::vector<std::string>& environment) {
  testutil::ChildOptions options;
  options.args = args;
  // The entry without "=" takes that variable out of the child's environment.
  options.environment = {"APPLICATION_TEXT_ENCODING",
                         "ADDRESS_BOOK_FILE=" + TempDir() + "/book.sqlite"};
  options.environment.insert(options.environment.end(), environment.begin(), environment.end());
  return options;
}

Outcome OutcomeOf(testutil::ChildResult result) {
  Outcome o;
  o.status = result.status;
  o.out = std::move(result.out);
  o.err = std::move(result.err);
  return o;
}

}  // namespace

std::string BinaryDir() { return Env("AB_BINARY_DIR", AB_DEFAULT_BINARY_DIR); }
std::string SourceDir() { return testutil::SourceDir(); }
std::string AbhostPath() { return BinaryDir() + "/abhost"; }
std::string AbtoolPath() { return BinaryDir() + "/abtool"; }
std::string ProbeBundle() { return BinaryDir() + "/tests/Probe.bundle"; }
std::string RealBundle() { return BinaryDir() + "/AddressBook.bundle"; }

std::string TempDir() {
  static std::string dir = [] {
    // mkdtemp writes the final name over the X's in place, so it needs this writable string.
    std::string templ = (std::filesystem::temp_directory_path() / "abhost_test.XXXXXX").string();
    char* made = mkdtemp(templ.data());
    // Returning before the atexit call keeps a shared /tmp from being deleted at exit.
    if (made == nullptr) return std::string("/tmp");
    // Each test program makes one; it goes when the program ends (every test of it is done).
    static const std::string* const kMade = new std::string(made);
    // The handler reads kMade, which is allocated and never freed, so it stays valid however late
    // in the exit the handler runs.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*kMade, ignored);
    });
    return *kMade;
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
  return OutcomeOf(testutil::RunChild(program, OptionsFor(args, environment), input));
}

Child::Child(const std::vector<std::string>& args, const std::string& program)
    : process_(std::make_unique<testutil::ChildProcess>()) {
  process_->Start(program.empty() ? AbhostPath() : program, OptionsFor(args, {}));
}

// Also runs after a test has called Finish itself, so Wait must bear a second call.
Child::~Child() { Finish(); }

void Child::Send(const std::string& line) { process_->Write(line + "\n"); }

std::string Child::ReadLine(int timeout_ms) { return process_->ReadLine(timeout_ms); }

Outcome Child::Finish() { return OutcomeOf(process_->Wait()); }

MethodRun RunMethod(const std::string& source) {
  std::ostringstream out, err;
  abhost::Interpreter interpreter(out, err);
  MethodRun run;
  // Only MethodError becomes a result; other exceptions reach the test. The streams are read after
  // the catch, so output written before the error is kept.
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
