// The store's side of a sync program (store/book_sync.h).
#include "store/book_sync.h"

#include <set>

#include "store/cf/object.h"
#include "store/engine/book.h"
#include "store/engine/codec.h"
#include "store/engine/record.h"
#include "store/file/env.h"
#include "store/vcard/vcard_reader.h"
#include "store/vcard/vcard_writer.h"

namespace store::sync {

std::string DefaultBookPath() { return SharedBookPath(); }

ABAddressBookRef OpenBookAt(const std::string& path) {
  if (path.empty()) return nullptr;
  return OpenBook(path);
}

bool BookWritable(ABAddressBookRef ref) {
  ABAddressBookObject* book = BookOf(ref);
  return book != nullptr && book->db_ != nullptr && Writable(book->file_state_);
}

bool ChangesSince(ABAddressBookRef ref, int64_t after, std::vector<std::string>* written,
                  std::vector<std::string>* deleted, int64_t* now) {
  written->clear();
  deleted->clear();
  *now = 0;
  ABAddressBookObject* book = BookOf(ref);
  if (book == nullptr) return false;
  Refresh(book);
  Database* db = book->db_.get();
  if (db == nullptr) return true;
  if (!db->BeginRead().ok()) return false;
  int64_t data_version = 0;
  std::set<std::string> seen;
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
  return ok;
}

ABRecordRef AddRecordWithUid(ABAddressBookRef ref, const std::string& uid, bool group) {
  ABAddressBookObject* book = BookOf(ref);
  if (book == nullptr || uid.empty()) return nullptr;
  Refresh(book);
  if (book->Find(uid) != nullptr) return nullptr;
  auto* record = new ABRecordObject(group ? RecordKind::kGroup : RecordKind::kPerson, uid,
                                    CurrentEnv()->Now());
  bool added = ABAddRecord(ref, record);
  CFRelease(record);
  return added ? record : nullptr;
}

bool ApplyCardToPerson(ABRecordRef ref, std::string_view card) {
  ABRecordObject* person = RecordOf(ref);
  if (person == nullptr || !person->is_person()) return false;
  Holder<CFDataRef> bytes(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(card.data()),
                                       static_cast<CFIndex>(card.size())));
  Holder<ABPersonRef> read(ABPersonCreateWithVCardRepresentation(bytes.get()));
  ABRecordObject* source = RecordOf(read.get());
  if (source == nullptr) return false;

  std::vector<std::pair<PropertyKey, std::string>> theirs, ours;
  ForEachField(source->props_, [&](const PropertyKey& key, std::string_view value) {
    theirs.emplace_back(key, std::string(value));
  });
  ForEachField(person->props_, [&](const PropertyKey& key, std::string_view value) {
    ours.emplace_back(key, std::string(value));
  });
  for (const auto& [key, value] : theirs) {
    std::string_view existing;
    if (FindField(person->props_, key, &existing) && existing == value) continue;
    std::string props(person->props_.view());
    std::string_view view(value);
    SetField(&props, key, &view);
    person->props_.Assign(props);
    NoteChange(person, &key);
  }
  for (const auto& [key, value] : ours) {
    std::string_view ignored;
    if (FindField(source->props_, key, &ignored)) continue;
    std::string props(person->props_.view());
    SetField(&props, key, nullptr);
    person->props_.Assign(props);
    NoteChange(person, &key);
  }

  Holder<CFDataRef> image(ABPersonCopyImageData(read.get()));
  Holder<CFDataRef> current(ABPersonCopyImageData(person));
  bool same = (!image && !current) || (image && current && CFEqual(image.get(), current.get()));
  if (!same) ABPersonSetImageData(person, image.get());
  return true;
}

bool ReadCardLines(std::string_view card, std::string* version, std::vector<CardLine>* lines) {
  lines->clear();
  std::optional<vcard::Card> read = vcard::ReadFirstCard(card);
  if (!read) return false;
  *version = read->version;
  for (const vcard::Line& line : read->lines) {
    lines->push_back({line.group, line.name, line.text, line.Text()});
  }
  return true;
}

std::string WriteCard(const std::vector<std::string>& line_texts) {
  vcard::CardWriter writer;
  for (const std::string& text : line_texts) writer.AddVerbatim(text);
  return writer.Finish();
}

}  // namespace store::sync
