// abhost: runs 4D methods against the AddressBook plug-in, as 4D would call it.
//
//   abhost [--plugin BUNDLE] [--book PATH] [--text-encoding NAME] [FILE.4dm]
//   abhost --help | --version
//
// With a file it runs the method; without one it reads statements from standard input and
// runs each as soon as it is complete (a prompt when standard input is a terminal).
// Exit status: 0 when the method ran to its end, 1 on a syntax or run-time error, 2 for a
// bad command line or a plug-in that cannot be loaded.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/abhost/evaluator.h"
#include "tools/abhost/parser.h"
#include "tools/abhost/plugin.h"
#include "tools/abhost/text_codec.h"

namespace {

constexpr int kUsageError = 2;

int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "abhost: " << problem << "\n";
  std::cerr << "usage: abhost [--plugin BUNDLE] [--book PATH] [--text-encoding NAME] [FILE.4dm]\n";
  return kUsageError;
}

void Report(const std::string& file, const abhost::MethodError& e) {
  std::cerr << file << ":" << e.line << ": " << e.what() << "\n";
  std::cerr.flush();
}

// Reads statements line by line and runs each once it is complete.
int RunInteractive(abhost::Interpreter& interpreter) {
  bool terminal = isatty(STDIN_FILENO) != 0;
  std::string pending;
  int pending_first = 1;
  int line_number = 0;
  std::string line;
  for (;;) {
    if (terminal) {
      std::cout << (pending.empty() ? "abhost> " : "...> ") << std::flush;
    }
    if (!std::getline(std::cin, line)) break;
    ++line_number;
    if (pending.empty()) pending_first = line_number;
    pending += line;
    pending += "\n";
    try {
      abhost::ParseResult parsed = abhost::Parse(pending, pending_first, interpreter.names());
      if (parsed.incomplete) continue;
      pending.clear();
      interpreter.Run(parsed.statements);
    } catch (const abhost::MethodError& e) {
      pending.clear();
      Report("stdin", e);
      if (!terminal) return 1;
    }
    std::cout.flush();
  }
  if (!pending.empty()) {
    try {
      interpreter.RunSource(pending, pending_first);
    } catch (const abhost::MethodError& e) {
      Report("stdin", e);
      return 1;
    }
  }
  if (terminal) std::cout << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin_path, book, encoding, file;
  bool have_book = false, have_encoding = false, have_file = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* option) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)option;
      return argv[++i];
    };
    if (arg == "--plugin" || arg == "--book" || arg == "--text-encoding") {
      const char* v = value(arg.c_str());
      if (v == nullptr) return Usage(arg + " needs a value");
      if (arg == "--plugin") plugin_path = v;
      if (arg == "--book") {
        book = v;
        have_book = true;
      }
      if (arg == "--text-encoding") {
        encoding = v;
        have_encoding = true;
      }
    } else if (arg == "-h" || arg == "--help") {
      Usage("");
      return 0;
    } else if (arg == "--version") {
      std::cout << "abhost " << AB_VERSION << "\n";
      return 0;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Usage("unknown option " + arg);
    } else if (have_file) {
      return Usage("only one method file can be run");
    } else {
      file = arg;
      have_file = true;
    }
  }
  if (have_encoding && abhost::ApplicationConverterName(encoding).empty()) {
    return Usage("unknown text encoding " + encoding);
  }

  std::string source;
  if (have_file && file != "-") {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Usage("cannot read " + file);
    std::stringstream text;
    text << in.rdbuf();
    source = text.str();
  }

  // The plug-in reads these when it first needs them, so they are set before it loads.
  if (have_book) setenv("ADDRESS_BOOK_FILE", book.c_str(), 1);
  if (have_encoding) setenv("APPLICATION_TEXT_ENCODING", encoding.c_str(), 1);
  const char* env_encoding = std::getenv("APPLICATION_TEXT_ENCODING");
  std::string text_encoding = env_encoding != nullptr ? env_encoding : "MacRoman";

  if (plugin_path.empty()) plugin_path = abhost::DefaultBundlePath();
  if (plugin_path.empty())
    return Usage("no AddressBook.bundle beside the program; name one with --plugin");
  std::string error;
  std::unique_ptr<abhost::Plugin> plugin = abhost::Plugin::Load(plugin_path, &error);
  if (!plugin) return Usage(error);

  abhost::Interpreter interpreter(std::cout, std::cerr);
  interpreter.AttachPlugin(plugin.get(), text_encoding);
  plugin->Init();
  int status = 0;
  if (have_file && file != "-") {
    try {
      interpreter.RunSource(source, 1);
    } catch (const abhost::MethodError& e) {
      Report(file, e);
      status = 1;
    }
  } else {
    status = RunInteractive(interpreter);
  }
  std::cout.flush();
  plugin->Deinit();
  return status;
}
