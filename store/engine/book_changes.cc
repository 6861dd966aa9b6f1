// What a sync program reads of a book file through the engine (store/book_sync.h): a book
// opened on a file of its choosing, and the records that saves after a given one wrote or
// deleted.
#include <set>

#include "store/base/env.h"
#include "store/book_sync.h"
#include "store/engine/book.h"
#include "store/file/persistence.h"

namespace store::sync {

ABAddressBookRef OpenBookAt(const std::string& path) {
  if (path.empty()) return nullptr;
  return ABAddressBookObject::Open(path);
}

ChangesOutcome ChangesSince(const std::string& path, int64_t after,
                            std::vector<std::string>* written, std::vector<std::string>* deleted,
                            int64_t* now) {
  written->clear();
  deleted->clear();
  *now = 0;
  FileState state = FileState::kMissing;
  std::unique_ptr<Database> db = Database::Open(path, CurrentEnv(), &state);
  if (!db || !Writable(state)) return ChangesOutcome::kNotWritable;
  if (!db->BeginRead().ok()) return ChangesOutcome::kFailed;
  int64_t data_version = 0;
  std::set<std::string, std::less<>> seen;
  bool ok = db->ReadVersion(&data_version, now).ok() &&
            db->LoadRecords(
                  [&](const LoadedRecord& row) {
                    if (seen.emplace(row.uid).second) written->emplace_back(row.uid);
                  },
                  after)
                .ok() &&
            db->LoadTombstones(after, [&](std::string_view uid) {
                // A record deleted and made again since is a record written.
                if (seen.emplace(uid).second) deleted->emplace_back(uid);
              }).ok();
  db->EndRead();
  return ok ? ChangesOutcome::kRead : ChangesOutcome::kFailed;
}

ChangesOutcome CountRecords(const std::string& path, int64_t* now, int64_t* records,
                            std::string* first_uid, std::string* last_uid) {
  *now = 0;
  *records = 0;
  first_uid->clear();
  last_uid->clear();
  FileState state = FileState::kMissing;
  std::unique_ptr<Database> db = Database::Open(path, CurrentEnv(), &state);
  if (!db || !Writable(state)) return ChangesOutcome::kNotWritable;
  if (!db->BeginRead().ok()) return ChangesOutcome::kFailed;
  int64_t data_version = 0;
  bool ok = db->ReadVersion(&data_version, now).ok() &&
            db->CountRecords(records, first_uid, last_uid).ok();
  db->EndRead();
  return ok ? ChangesOutcome::kRead : ChangesOutcome::kFailed;
}

}  // namespace store::sync
