#include "store/file/diagnostics.h"

#include <cstdio>

namespace store {

bool DiagnosticsOn(Env* env) {
  std::optional<std::string> value = env->GetVariable("ADDRESS_BOOK_DEBUG");
  return value && !value->empty() && *value != "0";
}

void ReportFailure(Env* env, const std::string& what, const Status& status) {
  if (status.ok() || !DiagnosticsOn(env)) return;
  std::string line = "address book: " + what + ": " + status.message() + "\n";
  // One write, so that the line is not interleaved with the host's own output.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace store
