// Records made and updated for programs beside the plug-in (book_tools.h): a record under a
// given identifier, a person updated property by property from another, a group's members
// set as a whole.
#include "store/engine/tool_records.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/book_tools.h"
#include "store/cf/object.h"
#include "store/engine/book.h"
#include "store/engine/codec.h"
#include "store/engine/multi_value.h"
#include "store/engine/properties.h"
#include "store/engine/record.h"
#include "store/file/backup.h"

namespace store {
namespace {

// The fields of encoded properties by their key's bytes.
std::map<std::string, std::pair<PropertyKey, std::string_view>> FieldsOf(std::string_view props) {
  // The values stay views, so whoever calls this keeps the encoded bytes alive and unchanged for
  // as long as the map is used.
  std::map<std::string, std::pair<PropertyKey, std::string_view>> fields;
  ForEachField(props, [&](const PropertyKey& key, std::string_view value) {
    // Should a key come twice, emplace keeps the first field and drops the later one.
    fields.emplace(EncodeKey(key), std::make_pair(key, value));
  });
  return fields;
}

// The property's name as the Address Book functions take it (owned by the caller), or null.
CFStringRef CopyNameOf(const PropertyKey& key) {
  // A nonzero id is looked up in the property table, and an id the table lacks gives null. The
  // name found there is retained, so that the caller releases it just as it releases the string
  // made for a custom name below.
  if (key.id != 0) {
    const PropertyInfo* info = PropertyById(key.id);
    return info != nullptr ? static_cast<CFStringRef>(CFRetain(info->name)) : nullptr;
  }
  return CFStringCreateWithBytes(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(key.custom_name.data()),
      static_cast<CFIndex>(key.custom_name.size()), kCFStringEncodingUTF8, false);
}

// Two persons without an image count as the same, and a person with one differs from a person
// without.
bool SameImage(ABPersonRef a, ABPersonRef b) {
  Holder<CFDataRef> x(ABPersonCopyImageData(a)), y(ABPersonCopyImageData(b));
  if (!x || !y) return !x && !y;
  return CFEqual(x.get(), y.get());
}

bool SameLabel(CFStringRef a, CFStringRef b) {
  if (a == nullptr || b == nullptr) return a == b;
  return CFEqual(a, b);
}

// `from`'s entries, in its order, each with the identifier of the entry of `had` it matches
// (the same label and value, else the same value, else the same label, each taken once in
// order), so that an entry that stays keeps its identifier; an entry with no match gets one
// that `had` never gave. Owned by the caller.
ABMultiValueObject* WithIdentifiersOf(const ABMultiValueObject& had,
                                      const ABMultiValueObject& from) {
  ABMultiValueObject* out = from.Copy(from.mutable_);
  std::vector<bool> taken(had.entries_.size(), false);
  std::vector<uint64_t> ids(from.entries_.size(), 0);
  auto match = [&](auto same) {
    for (size_t j = 0; j < from.entries_.size(); ++j) {
      if (ids[j] != 0) continue;
      for (size_t i = 0; i < had.entries_.size(); ++i) {
        if (taken[i] || !same(had.entries_[i], from.entries_[j])) continue;
        taken[i] = true;
        ids[j] = had.entries_[i].id;
        break;
      }
    }
  };
  using Entry = ABMultiValueObject::Entry;
  match([](const Entry& a, const Entry& b) {
    return SameLabel(a.label, b.label) && CFEqual(a.value, b.value);
  });
  match([](const Entry& a, const Entry& b) { return CFEqual(a.value, b.value); });
  match([](const Entry& a, const Entry& b) { return SameLabel(a.label, b.label); });
  uint64_t next = had.next_id_;
  for (const Entry& entry : had.entries_) next = std::max(next, entry.id + 1);
  out->primary_ = 0;
  for (size_t j = 0; j < out->entries_.size(); ++j) {
    if (ids[j] == 0) ids[j] = next++;
    if (from.primary_ != 0 && from.entries_[j].id == from.primary_) out->primary_ = ids[j];
    out->entries_[j].id = ids[j];
  }
  out->next_id_ = next;
  return out;
}

}  // namespace

bool AssignUniqueId(ABRecordRef ref, std::string_view uid) {
  ABRecordObject* record = RecordOf(ref);
  return record != nullptr && record->AssignUniqueId(uid);
}

namespace tools {

// The qualifier matters: unqualified, the name would find this very function and call it without
// end.
std::string Utf8Of(CFTypeRef value) { return store::Utf8Of(value); }

// The caller owns the string; it is null when the bytes are not valid UTF-8.
CFStringRef CreateStringFromUtf8(const std::string& utf8) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(utf8.data()),
                                 static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false);
}

std::string SharedBookFilePath() { return SharedBookPath(); }

ABGroupRef CreateGroupWithUniqueId(std::string_view uid) {
  ABGroupRef group = ABGroupCreate();
  // An empty uid skips the assignment and the group is returned as created. A uid that is refused
  // costs the group: it is released here and the caller gets null.
  if (!uid.empty() && !AssignUniqueId(group, uid)) {
    CFRelease(group);
    return nullptr;
  }
  return group;
}

bool UpdatePersonFrom(ABPersonRef target, ABPersonRef from) {
  ABRecordObject* to = RecordOf(target);
  ABRecordObject* source = RecordOf(from);
  if (to == nullptr || source == nullptr || !to->is_person() || !source->is_person()) return false;
  // Setting a value replaces the record's bytes: its fields are looked at in a copy.
  std::string before(to->props());
  auto ours = FieldsOf(before);
  auto theirs = FieldsOf(source->props());
  for (const auto& [bytes, field] : theirs) {
    auto it = ours.find(bytes);
    if (it != ours.end() && it->second.second == field.second) continue;
    Holder<CFStringRef> name(CopyNameOf(field.first));
    Holder<CFTypeRef> value(DecodeValue(field.second));
    if (it != ours.end()) {
      // A list keeps the identifiers of the entries that stay: those of the card it came
      // from are only their places.
      Holder<CFTypeRef> had(DecodeValue(it->second.second));
      const auto* had_list = As<ABMultiValueObject>(had.get());
      const auto* new_list = As<ABMultiValueObject>(value.get());
      if (had_list != nullptr && new_list != nullptr) {
        value.reset(WithIdentifiersOf(*had_list, *new_list));
        if (had_list->Equals(*As<ABMultiValueObject>(value.get()))) continue;
      }
    }
    if (name && value) ABRecordSetValue(target, name.get(), value.get());
  }
  for (const auto& [bytes, field] : ours) {
    if (theirs.count(bytes) != 0) continue;
    Holder<CFStringRef> name(CopyNameOf(field.first));
    if (name) ABRecordRemoveValue(target, name.get());
  }
  if (!SameImage(target, from)) {
    Holder<CFDataRef> image(ABPersonCopyImageData(from));
    ABPersonSetImageData(target, image.get());
  }
  return true;
}

void SetGroupMembers(ABGroupRef group, const std::vector<ABRecordRef>& members,
                     std::vector<ABRecordRef>* refused) {
  ABRecordObject* holder = RecordOf(group);
  if (holder == nullptr || !holder->is_group()) return;
  // Records are told apart by address, not by identifier.
  std::set<const void*> wanted(members.begin(), members.end());
  std::set<const void*> present;
  // Both arrays are copies made before the loop starts, so removing members does not disturb the
  // walk; each is released after its turn.
  for (CFArrayRef list :
       {ABGroupCopyArrayOfAllMembers(group), ABGroupCopyArrayOfAllSubgroups(group)}) {
    if (list == nullptr) continue;
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
      auto* record =
          static_cast<ABRecordObject*>(const_cast<void*>(CFArrayGetValueAtIndex(list, i)));
      present.insert(record);
      if (wanted.count(record) != 0) continue;
      if (record->is_person()) {
        ABGroupRemoveMember(group, record);
      } else {
        ABGroupRemoveGroup(group, record);
      }
    }
    CFRelease(list);
  }
  for (ABRecordRef ref : members) {
    ABRecordObject* record = RecordOf(ref);
    // One insert answers two questions: it fails for a record the group already held and for one
    // listed twice. If the group holds A and B and `members` is B, C, C, then A was removed above,
    // B is skipped and C is added once.
    if (record == nullptr || !present.insert(record).second) continue;
    bool added =
        record->is_person() ? ABGroupAddMember(group, record) : ABGroupAddGroup(group, record);
    // Only records that the group's add call turned down are listed; a ref that yields no record
    // is skipped silently.
    if (!added && refused != nullptr) refused->push_back(ref);
  }
}

bool BeginSaveInParts(ABAddressBookRef book) {
  ABAddressBookObject* object = BookOf(book);
  return object != nullptr && object->BeginSaveInParts();
}

bool SavePart(ABAddressBookRef book) {
  ABAddressBookObject* object = BookOf(book);
  return object != nullptr && object->SavePart();
}

Status LastSaveStatus(ABAddressBookRef book) {
  ABAddressBookObject* object = BookOf(book);
  return object != nullptr ? object->last_save_status() : Status::Ok();
}

std::string LastSaveError(ABAddressBookRef book) { return LastSaveStatus(book).ToString(); }

bool BackupBookFile(const std::string& book_path, const std::string& target, bool overwrite,
                    std::string* error) {
  Status status = BackupFile(book_path, target, overwrite, CurrentEnv());
  // On success `error` keeps whatever it held.
  if (!status.ok() && error != nullptr) *error = status.message();
  return status.ok();
}

}  // namespace tools
}  // namespace store

bool ABRecordObject::AssignUniqueId(std::string_view uid) {
  store::RecordKind kind;
  uint8_t uuid[16];
  // Everything is tested before the first write, so a refusal leaves the record as it was. `kind`
  // is compared only after parsing has succeeded.
  if (book_ != nullptr || !store::ParseUniqueId(uid, &kind, uuid) || kind != kind_) return false;
  std::memcpy(uuid_, uuid, sizeof uuid);
  // The flag and its text go together, so that no earlier odd identifier stays beside the new
  // UUID.
  if (odd_uid_) {
    odd_uid_ = false;
    extra().odd_uid.clear();
  }
  return true;
}
