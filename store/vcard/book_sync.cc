// The store's side of a sync program (store/book_sync.h).
#include "store/book_sync.h"

#include <set>

#include "store/engine/book.h"
#include "store/file/env.h"
#include "store/file/persistence.h"
#include "store/vcard/vcard_reader.h"
#include "store/vcard/vcard_writer.h"

namespace store::sync {

ABAddressBookRef OpenBookAt(const std::string& path) {
  if (path.empty()) return nullptr;
  return ABAddressBookObject::Open(path);
}

// Both lists are replaced, not added to. When the result is kFailed they may hold the part read
// before the failure, so use them only after kRead.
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
  // Shared by both loads, so a uid is listed once in all. Rows must load before tombstones: the
  // other way round, a uid found in both would be reported as deleted.
  std::set<std::string, std::less<>> seen;
  // The first step that fails skips the rest, yet control still reaches EndRead. The version is
  // read within the same BeginRead and EndRead as the lists, so that they belong together.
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

bool ReadCardLines(std::string_view card, std::string* version, std::vector<CardLine>* lines) {
  lines->clear();
  // A server's card, read as the tools read files and servers' cards (book_tools.h).
  std::optional<vcard::Card> read = vcard::ReadFirstCard(card, vcard::LegacyText::kWindows1252);
  // On false, lines is already empty but version keeps its old value.
  if (!read) return false;
  *version = read->version;
  for (const vcard::Line& line : read->lines) {
    // text is the whole unfolded line, parameters included; Text() gives its value alone.
    lines->push_back({line.group, line.name, line.text, line.Text()});
  }
  return true;
}

// Lines are written in the order given and nothing is escaped here, so values must arrive escaped.
std::string WriteCard(const std::vector<std::string>& line_texts) {
  vcard::CardWriter writer;
  for (const std::string& text : line_texts) writer.AddVerbatim(text);
  return writer.Finish();
}

}  // namespace store::sync
