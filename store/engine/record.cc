// Records: persons and groups, their values and images.
#include "store/engine/record.h"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "store/base/env.h"
#include "store/cf/cf_types.h"
#include "store/engine/book.h"
#include "store/engine/codec.h"

using store::As;
using store::BuiltIn;
using store::RecordKind;
using store::RecordOf;

namespace store {
namespace {

constexpr std::string_view kPersonSuffix = ":ABPerson";
constexpr std::string_view kGroupSuffix = ":ABGroup";
constexpr size_t kUuidText = 36;

// The value of each upper-case hex digit; -1 for any other byte.
struct HexDigits {
  int8_t value[256];
  constexpr HexDigits() : value() {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int c = 0; c < 10; ++c) value['0' + c] = static_cast<int8_t>(c);
    for (int c = 0; c < 6; ++c) value['A' + c] = static_cast<int8_t>(10 + c);
  }
};
constexpr HexDigits kHex;

// Writes `uuid` as uuid_unparse_upper does (8-4-4-4-12 upper-case hex digits) into the 36
// bytes at `text`, without its formatted printing: each record's identifier is written
// several times a save.
void UuidText(const uint8_t* uuid, char* text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int byte = 0, at = 0; byte < 16; ++byte) {
    if (byte == 4 || byte == 6 || byte == 8 || byte == 10) text[at++] = '-';
    text[at++] = kDigits[uuid[byte] >> 4];
    text[at++] = kDigits[uuid[byte] & 15];
  }
}

}  // namespace

bool ParseUniqueId(std::string_view uid, RecordKind* kind, uint8_t* uuid) {
  if (uid.size() <= kUuidText) return false;
  std::string_view suffix = uid.substr(kUuidText);
  if (suffix == kPersonSuffix) {
    *kind = RecordKind::kPerson;
  } else if (suffix == kGroupSuffix) {
    *kind = RecordKind::kGroup;
  } else {
    return false;
  }
  // 8-4-4-4-12 upper-case hex digits: exactly what uuid_unparse_upper writes.
  const auto* text = reinterpret_cast<const unsigned char*>(uid.data());
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  static constexpr uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  int bad = 0;
  for (int byte = 0; byte < 16; ++byte) {
    int high = kHex.value[text[kAt[byte]]], low = kHex.value[text[kAt[byte] + 1]];
    bad |= high | low;  // negative when either is no digit
    uuid[byte] = static_cast<uint8_t>((high & 15) << 4 | (low & 15));
  }
  return bad >= 0;
}

namespace {

// A loop that reads the rows of a result one after the other finds each row's record and
// its properties in the cache: while it reads one row, the memory is asked for the record a
// few rows on, and for the properties of a nearer one (whose record an earlier read asked
// for).
void ReadRecordsAhead(const CFArrayObject& array, CFIndex index) {
  constexpr CFIndex kRecordsAhead = 4, kPropertiesAhead = 2;
  const CFIndex last = array.last_read_;
  array.last_read_ = index;
  if (index != last + 1) return;
  const auto count = static_cast<CFIndex>(array.values_.size());
  if (index + kPropertiesAhead < count) {
    const auto* near = static_cast<const ABRecordObject*>(array.values_[index + kPropertiesAhead]);
    __builtin_prefetch(near->props().data());
  }
  if (index + kRecordsAhead < count) {
    // The start of the record, and the field that leads to its properties (a line on).
    const auto* far = static_cast<const ABRecordObject*>(array.values_[index + kRecordsAhead]);
    __builtin_prefetch(far);
    __builtin_prefetch(&far->props_buffer());
  }
}

// Random bytes for identifiers, taken from the kernel a block at a time: one call for
// each record costs more than the rest of making a person from a card. A child process
// starts on a block of its own, so that it never hands out the identifiers its parent does.
std::atomic<uint64_t> fork_generation{0};

void NoteFork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

bool RandomUuid(uuid_t uuid) {
  static const bool registered = pthread_atfork(nullptr, nullptr, NoteFork) == 0;
  struct Block {
    unsigned char bytes[4096];
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  thread_local Block block;
  uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (!registered) return false;
  if (block.generation != generation || block.used + sizeof(uuid_t) > sizeof block.bytes) {
    size_t got = 0;
    while (got < sizeof block.bytes) {
      ssize_t n = getrandom(block.bytes + got, sizeof block.bytes - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    block.used = 0;
    block.generation = generation;
  }
  std::memcpy(uuid, block.bytes + block.used, sizeof(uuid_t));
  block.used += sizeof(uuid_t);
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);  // version 4: random
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return true;
}

}  // namespace

CFArrayRef CopyArrayOfRecords(ABRecordObject* const* records, size_t count) {
  auto* array = static_cast<CFArrayObject*>(const_cast<void*>(
      static_cast<const void*>(CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks))));
  array->values_.resize(count);
  array->read_ahead_ = ReadRecordsAhead;
  // The records of a large result lie all over memory: each is asked for a few ahead of
  // its retain.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) __builtin_prefetch(records[i + kAhead], 1);
    records[i]->Retain();
    array->values_[i] = records[i];
  }
  return array;
}

void NewUuid(uint8_t* uuid) {
  if (!RandomUuid(uuid)) uuid_generate(uuid);
}

std::string NewUniqueId(RecordKind kind) {
  uuid_t uuid;
  NewUuid(uuid);
  char text[37];
  uuid_unparse_upper(uuid, text);
  return std::string(text) + (kind == RecordKind::kPerson ? ":ABPerson" : ":ABGroup");
}

void PropsBuffer::Assign(std::string_view bytes) {
  if (bytes.empty()) {
    Free();
    return;
  }
  // `bytes` may be this buffer's own: copy before freeing.
  char* copy = new char[bytes.size()];
  std::memcpy(copy, bytes.data(), bytes.size());
  Free();
  data_ = copy;
  size_ = static_cast<uint32_t>(bytes.size());
  owned_ = true;
}

void NoteChange(ABRecordObject* record, const PropertyKey* key) {
  CFAbsoluteTime now = CurrentEnv()->Now();
  // Two changes within the clock's resolution still move the date forward.
  if (now > record->modified()) record->set_modified(now);
  if (record->book() != nullptr) record->book()->MarkPending(record, key);
}

}  // namespace store

namespace {

ABRecordObject* NewRecord(RecordKind kind) {
  uint8_t uuid[16];
  store::NewUuid(uuid);
  return new ABRecordObject(kind, uuid, store::CurrentEnv()->Now());
}

}  // namespace

ABRecordObject::ABRecordObject(RecordKind kind, std::string_view uid, CFAbsoluteTime created)
    : Object(kType), kind_(kind), created_(created), modified_(created) {
  RecordKind parsed;
  if (!store::ParseUniqueId(uid, &parsed, uuid_) || parsed != kind) {
    std::memset(uuid_, 0, sizeof uuid_);
    extra().odd_uid.assign(uid);
    odd_uid_ = true;
  }
}

ABRecordObject::ABRecordObject(RecordKind kind, const uint8_t* uuid, CFAbsoluteTime created)
    : Object(kType), kind_(kind), created_(created), modified_(created) {
  std::memcpy(uuid_, uuid, sizeof uuid_);
}

std::string ABRecordObject::uid() const {
  if (odd_uid()) return extra_->odd_uid;
  std::string_view suffix = is_person() ? store::kPersonSuffix : store::kGroupSuffix;
  std::string uid(store::kUuidText + suffix.size(), '\0');
  store::UuidText(uuid_, uid.data());
  uid.replace(store::kUuidText, suffix.size(), suffix);
  return uid;
}

const std::vector<store::PropertyKey>& ABRecordObject::dirty_keys() const {
  static const std::vector<store::PropertyKey>* const none = new std::vector<store::PropertyKey>;
  return extra_ ? extra_->dirty_keys : *none;
}

void ABRecordObject::AddDirtyKey(const store::PropertyKey& key) {
  std::vector<store::PropertyKey>& keys = extra().dirty_keys;
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

std::string_view ABRecordObject::image_bytes() const {
  const CFDataObject* data = As<CFDataObject>(image_data());
  if (data == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(data->bytes_.data()), data->bytes_.size());
}

void ABRecordObject::ChangeImage(CFDataRef data) {
  const CFDataObject* object = As<CFDataObject>(data);
  image_ = object != nullptr ? store::ImageState::kInMemory : store::ImageState::kNone;
  if (object == nullptr) {
    SetImageData(nullptr);
  } else if (object->mutable_) {
    // Bytes that their owner may still change: a copy of them now.
    SetImageData(
        CFDataCreate(nullptr, object->bytes_.data(), static_cast<CFIndex>(object->bytes_.size())));
  } else {
    SetImageData(static_cast<CFDataRef>(CFRetain(data)));
  }
  image_dirty_ = true;
}

void ABRecordObject::SetImageAsRead(bool in_file) {
  if (image_dirty_) return;  // this process's change stays on top
  if (in_file) {
    image_ = store::ImageState::kInFile;
    SetImageData(nullptr);
  } else {
    ForgetImageInFile();
  }
}

void ABRecordObject::KeepImage(CFDataRef data) {
  if (image_ != store::ImageState::kInFile) {
    if (data != nullptr) CFRelease(data);
    return;
  }
  image_ = data != nullptr ? store::ImageState::kInMemory : store::ImageState::kNone;
  SetImageData(data);
}

namespace {

// The property `property` names on `record`, when the record may be written there (not a
// built-in: the identifier and the dates are read-only); nullopt otherwise.
std::optional<store::ResolvedProperty> WritableProperty(ABRecordObject* record,
                                                        CFStringRef property) {
  if (record == nullptr) return std::nullopt;
  std::optional<store::ResolvedProperty> resolved =
      store::ResolveProperty(property, record->kind());
  if (resolved && resolved->info != nullptr && resolved->info->built_in != BuiltIn::kNone) {
    return std::nullopt;
  }
  return resolved;
}

}  // namespace

extern "C" {

ABPersonRef ABPersonCreate(void) { return NewRecord(RecordKind::kPerson); }

ABGroupRef ABGroupCreate(void) { return NewRecord(RecordKind::kGroup); }

CFTypeRef ABRecordCopyValue(ABRecordRef ref, CFStringRef property) {
  ABRecordObject* record = RecordOf(ref);
  if (record == nullptr) return nullptr;
  store::PropertyKey key;
  // A known property, the common case, is resolved here without building a name.
  if (const store::PropertyInfo* info = store::FindProperty(property)) {
    if (!(record->is_person() ? info->person : info->group)) return nullptr;
    switch (info->built_in) {
      case BuiltIn::kUid:
        return CFStringObject::FromRoman(record->uid());
      case BuiltIn::kCreationDate:
        return CFDateCreate(nullptr, record->created());
      case BuiltIn::kModificationDate:
        return CFDateCreate(nullptr, record->modified());
      case BuiltIn::kNone:
        break;
    }
    key.id = store::PropertyId(info);
  } else {
    std::optional<store::ResolvedProperty> resolved =
        store::ResolveProperty(property, record->kind());
    if (!resolved) return nullptr;
    key = std::move(resolved->key);
  }
  std::string_view encoded;
  if (!store::FindField(record->props(), key, &encoded)) return nullptr;
  return store::DecodeValue(encoded);
}

Boolean ABRecordSetValue(ABRecordRef ref, CFStringRef property, CFTypeRef value) {
  ABRecordObject* record = RecordOf(ref);
  std::optional<store::ResolvedProperty> resolved = WritableProperty(record, property);
  if (!resolved) return false;
  std::string encoded;
  if (!store::EncodeValue(value, &encoded) || !store::EncodedFits(encoded, resolved->type)) {
    return false;
  }
  std::string props(record->props());
  std::string_view view(encoded);
  store::SetField(&props, resolved->key, &view);
  record->SetProps(props);
  store::NoteChange(record, &resolved->key);
  return true;
}

Boolean ABRecordRemoveValue(ABRecordRef ref, CFStringRef property) {
  ABRecordObject* record = RecordOf(ref);
  std::optional<store::ResolvedProperty> resolved = WritableProperty(record, property);
  if (!resolved) return false;
  std::string_view existing;
  if (!store::FindField(record->props(), resolved->key, &existing)) return true;
  std::string props(record->props());
  store::SetField(&props, resolved->key, nullptr);
  record->SetProps(props);
  store::NoteChange(record, &resolved->key);
  return true;
}

CFStringRef ABRecordCopyUniqueId(ABRecordRef ref) {
  ABRecordObject* record = RecordOf(ref);
  return record ? CFStringObject::FromRoman(record->uid()) : nullptr;
}

CFStringRef ABRecordCopyRecordType(ABRecordRef ref) {
  ABRecordObject* record = RecordOf(ref);
  if (record == nullptr) return nullptr;
  return record->is_person() ? kABPersonRecordType : kABGroupRecordType;
}

ABPropertyType ABTypeOfProperty(ABAddressBookRef book, CFStringRef record_type,
                                CFStringRef property) {
  RecordKind kind;
  if (CFEqual(record_type, kABPersonRecordType)) {
    kind = RecordKind::kPerson;
  } else if (CFEqual(record_type, kABGroupRecordType)) {
    kind = RecordKind::kGroup;
  } else {
    return kABErrorInProperty;
  }
  const store::PropertyInfo* info = store::FindProperty(property);
  if (info == nullptr) return kABErrorInProperty;
  bool has = kind == RecordKind::kPerson ? info->person : info->group;
  return has ? info->type : kABErrorInProperty;
}

Boolean ABPersonSetImageData(ABPersonRef ref, CFDataRef data) {
  ABRecordObject* record = RecordOf(ref);
  if (record == nullptr || !record->is_person()) return false;
  if (data != nullptr && As<CFDataObject>(data) == nullptr) return false;
  CFIndex length = data ? CFDataGetLength(data) : 0;
  if (length == 0) {
    if (record->image_state() == store::ImageState::kNone) return true;
    record->ChangeImage(nullptr);
  } else {
    record->ChangeImage(data);
  }
  store::NoteChange(record, nullptr);
  return true;
}

CFDataRef ABPersonCopyImageData(ABPersonRef ref) {
  ABRecordObject* record = RecordOf(ref);
  if (record == nullptr || !record->is_person()) return nullptr;
  switch (record->image_state()) {
    case store::ImageState::kNone:
      return nullptr;
    case store::ImageState::kInMemory:
      // Immutable: the caller's reference to the record's own copy.
      return static_cast<CFDataRef>(CFRetain(record->image_data()));
    case store::ImageState::kInFile:
      return store::CopyImageOf(record);
  }
  return nullptr;
}

}  // extern "C"
