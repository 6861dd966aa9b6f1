// Internal to the store: a consistent copy of a book file in one new file.
#ifndef STORE_FILE_BACKUP_H_
#define STORE_FILE_BACKUP_H_

#include <string>

#include "store/base/env.h"
#include "store/base/status.h"

namespace store {

// Copies the address book file at `book_path`, with what its WAL holds, into a new
// self-contained SQLite file at `target` (mode 0600), as one state of the book: SQLite's
// online backup, under a read transaction, so that other connections go on reading and
// saving meanwhile. The copy is written to a new file beside `target`, synced, and then
// linked into place: an existing `target` is replaced only with `overwrite`, and a failure
// leaves it as it was. Fails when the book file is missing or is no address book. The book
// file is never written.
Status BackupFile(const std::string& book_path, const std::string& target, bool overwrite,
                  Env* env);

}  // namespace store

#endif  // STORE_FILE_BACKUP_H_
