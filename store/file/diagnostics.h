// Internal to the store: the causes of failures, for a person to read. The Address Book
// functions answer only true or false, and the plug-in shows its one alert; with the
// environment variable ADDRESS_BOOK_DEBUG set (to anything but "" or "0"), the store also
// writes why a save failed, or why the book's file opened as something it may not write,
// as one line on standard error. Unset, it writes nothing.
#ifndef STORE_FILE_DIAGNOSTICS_H_
#define STORE_FILE_DIAGNOSTICS_H_

#include <string>

#include "store/base/env.h"
#include "store/base/status.h"

namespace store {

// Whether `env` has ADDRESS_BOOK_DEBUG set.
bool DiagnosticsOn(Env* env);

// Writes "address book: `what`: `status`'s message" and a line break to standard error when
// DiagnosticsOn(env) and `status` is a failure; nothing otherwise.
void ReportFailure(Env* env, const std::string& what, const Status& status);

}  // namespace store

#endif  // STORE_FILE_DIAGNOSTICS_H_
