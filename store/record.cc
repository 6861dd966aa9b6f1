// Records: persons and groups, their values and images.
#include "store/record.h"

#include <uuid/uuid.h>

#include "store/book.h"
#include "store/cf_types.h"
#include "store/codec.h"
#include "store/env.h"

using store::As;
using store::BuiltIn;
using store::RecordKind;
using store::RecordOf;

namespace store {

// Fills a new array directly instead of passing the records as values to CFArrayCreate. Storing
// into values_ this way does not run the retain callback, so the loop retains each record itself.
// Without that, the array would hold references it does not own. Every pointer must be non-null,
// and a count of zero gives an empty array.
CFArrayRef CopyArrayOfRecords(ABRecordObject* const* records, size_t count) {
  auto* array = static_cast<CFArrayObject*>(const_cast<void*>(
      static_cast<const void*>(CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks))));
  array->values_.resize(count);
  // The records of a large result lie all over memory: each is asked for a few ahead of
  // its retain.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < count; ++i) {
    // The test keeps the look-ahead inside the input: with 20 records, steps 0 to 3 prefetch
    // records 16 to 19 and later steps prefetch nothing. The argument 1 asks for the record ready
    // for writing.
    if (i + kAhead < count) __builtin_prefetch(records[i + kAhead], 1);
    records[i]->Retain();
    array->values_[i] = records[i];
  }
  return array;
}

std::string NewUniqueId(RecordKind kind) {
  uuid_t uuid;
  uuid_generate(uuid);
  // A UUID in text is 36 characters, and uuid_unparse_upper adds a terminating zero.
  char text[37];
  uuid_unparse_upper(uuid, text);
  return std::string(text) + (kind == RecordKind::kPerson ? ":ABPerson" : ":ABGroup");
}

// Called after a record's content has changed. A null key means that the change is not to a
// property, as when an image is set. A record without a book only gets its date updated.
void NoteChange(ABRecordObject* record, const PropertyKey* key) {
  CFAbsoluteTime now = CurrentEnv()->Now();
  // Two changes within the clock's resolution still move the date forward.
  record->modified_ = now > record->modified_ ? now : record->modified_;
  if (record->book_ != nullptr) record->book_->MarkPending(record, key);
}

}  // namespace store

namespace {

ABRecordObject* NewRecord(RecordKind kind) {
  return new ABRecordObject(kind, store::NewUniqueId(kind), store::CurrentEnv()->Now());
}

}  // namespace

extern "C" {

ABPersonRef ABPersonCreate(void) { return NewRecord(RecordKind::kPerson); }

ABGroupRef ABGroupCreate(void) { return NewRecord(RecordKind::kGroup); }

// The identifier and the two dates come from the record's own members; any other property is
// looked up in the encoded props_ and decoded anew on each call. Null stands alike for a bad
// record, an unknown property and a value that is not set.
CFTypeRef ABRecordCopyValue(ABRecordRef ref, CFStringRef property) {
  ABRecordObject* record = RecordOf(ref);
  if (record == nullptr) return nullptr;
  std::optional<store::ResolvedProperty> resolved = store::ResolveProperty(property, record->kind_);
  if (!resolved) return nullptr;
  // A property can resolve without an info entry; it then has a key and a type but cannot be built
  // in.
  if (resolved->info != nullptr) {
    switch (resolved->info->built_in) {
      case BuiltIn::kUid:
        return CFStringObject::FromRoman(record->uid_);
      case BuiltIn::kCreationDate:
        return CFDateCreate(nullptr, record->created_);
      case BuiltIn::kModificationDate:
        return CFDateCreate(nullptr, record->modified_);
      case BuiltIn::kNone:
        break;
    }
  }
  std::string_view encoded;
  if (!store::FindField(record->props_, resolved->key, &encoded)) return nullptr;
  return store::DecodeValue(encoded);
}

// Every check and the encoding come before the first write to the record, so a false result leaves
// its value, date and pending state as they were.
Boolean ABRecordSetValue(ABRecordRef ref, CFStringRef property, CFTypeRef value) {
  ABRecordObject* record = RecordOf(ref);
  if (record == nullptr) return false;
  std::optional<store::ResolvedProperty> resolved = store::ResolveProperty(property, record->kind_);
  if (!resolved) return false;
  if (resolved->info != nullptr && resolved->info->built_in != BuiltIn::kNone) return false;
  std::string encoded;
  // A value must both be encodable and fit the type of the resolved property.
  if (!store::EncodeValue(value, &encoded) || !store::EncodedFits(encoded, resolved->type)) {
    return false;
  }
  std::string_view view(encoded);
  store::SetField(&record->props_, resolved->key, &view);
  store::NoteChange(record, &resolved->key);
  return true;
}

Boolean ABRecordRemoveValue(ABRecordRef ref, CFStringRef property) {
  ABRecordObject* record = RecordOf(ref);
  if (record == nullptr) return false;
  std::optional<store::ResolvedProperty> resolved = store::ResolveProperty(property, record->kind_);
  if (!resolved) return false;
  if (resolved->info != nullptr && resolved->info->built_in != BuiltIn::kNone) return false;
  std::string_view existing;
  // Removing a value that is not set succeeds without NoteChange, so the record does not become
  // modified or pending for nothing.
  if (!store::FindField(record->props_, resolved->key, &existing)) return true;
  // A null value makes SetField drop the field.
  store::SetField(&record->props_, resolved->key, nullptr);
  store::NoteChange(record, &resolved->key);
  return true;
}

CFStringRef ABRecordCopyUniqueId(ABRecordRef ref) {
  ABRecordObject* record = RecordOf(ref);
  return record ? CFStringObject::FromRoman(record->uid_) : nullptr;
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
  // A property may exist for one kind of record only; asking about it for the other kind gives the
  // same error as an unknown name.
  bool has = kind == RecordKind::kPerson ? info->person : info->group;
  return has ? info->type : kABErrorInProperty;
}

// Null or empty data removes the image. The type is checked before the length is read, since a
// caller may pass some other object.
Boolean ABPersonSetImageData(ABPersonRef ref, CFDataRef data) {
  ABRecordObject* record = RecordOf(ref);
  if (record == nullptr || !record->is_person()) return false;
  if (data != nullptr && As<CFDataObject>(data) == nullptr) return false;
  CFIndex length = data ? CFDataGetLength(data) : 0;
  if (length == 0) {
    // With no image to remove, nothing is marked dirty or changed.
    if (record->image_ == store::ImageState::kNone) return true;
    record->image_ = store::ImageState::kNone;
    record->image_bytes_.reset();
  } else {
    const UInt8* bytes = CFDataGetBytePtr(data);
    // The bytes are copied, so the caller may release or alter its data afterwards. They are
    // stored before the state becomes kInMemory, because ABPersonCopyImageData dereferences
    // image_bytes_ in that state.
    record->image_bytes_ = std::make_unique<std::string>(reinterpret_cast<const char*>(bytes),
                                                         static_cast<size_t>(length));
    record->image_ = store::ImageState::kInMemory;
  }
  // Set for a removal as well as for new bytes, since both alter the image.
  record->image_dirty_ = true;
  store::NoteChange(record, nullptr);
  return true;
}

CFDataRef ABPersonCopyImageData(ABPersonRef ref) {
  ABRecordObject* record = RecordOf(ref);
  if (record == nullptr || !record->is_person()) return nullptr;
  switch (record->image_) {
    case store::ImageState::kNone:
      return nullptr;
    case store::ImageState::kInMemory:
      return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(record->image_bytes_->data()),
                          static_cast<CFIndex>(record->image_bytes_->size()));
    case store::ImageState::kInFile: {
      std::string bytes;
      // The image is read into a local string and handed out as a copy; a failed read looks to the
      // caller like having no image.
      if (!store::ReadImageOf(record, &bytes)) return nullptr;
      return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                          static_cast<CFIndex>(bytes.size()));
    }
  }
  return nullptr;
}

}  // extern "C"
