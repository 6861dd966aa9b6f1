// CFData: a byte buffer.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "store/cf/cf_types.h"

// The type is tested before the cast, which is valid only for a CFDataObject. Only the bytes
// count: mutable and immutable data of the same content are equal.
bool CFDataObject::Equals(const store::Object& other) const {
  return other.type() == kType && static_cast<const CFDataObject&>(other).bytes_ == bytes_;
}

// Hashes the content, so equal data hash alike. Appending to mutable data therefore changes its
// hash.
CFHashCode CFDataObject::Hash() const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

extern "C" {

CFTypeID CFDataGetTypeID(void) { return static_cast<CFTypeID>(store::TypeId::kData); }

// Null bytes or a length of zero or less give an empty object, not null.
CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  auto* d = new CFDataObject;
  if (bytes != nullptr && length > 0) d->bytes_.assign(bytes, bytes + length);
  return d;
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity) {
  auto* d = new CFDataObject;
  d->mutable_ = true;
  // The capacity is only a hint; a huge one must not throw.
  if (capacity > 0 && capacity <= (1 << 20)) d->bytes_.reserve(capacity);
  return d;
}

void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length) {
  CFDataObject* d = store::AsMutable<CFDataObject>(data);
  // Immutable data is never changed: a record may hold it as its image.
  if (d == nullptr || !d->mutable_ || bytes == nullptr || length <= 0) return;
  d->bytes_.insert(d->bytes_.end(), bytes, bytes + length);
}

CFIndex CFDataGetLength(CFDataRef data) {
  const CFDataObject* d = store::As<CFDataObject>(data);
  return d ? static_cast<CFIndex>(d->bytes_.size()) : 0;
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
  const CFDataObject* d = store::As<CFDataObject>(data);
  // Null also stands for empty data, so it does not by itself mean a wrong argument. The pointer
  // leads into the object's own buffer, which a later CFDataAppendBytes may move.
  if (d == nullptr || d->bytes_.empty()) return nullptr;
  return d->bytes_.data();
}

void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer) {
  const CFDataObject* d = store::As<CFDataObject>(data);
  if (d == nullptr || buffer == nullptr) return;
  const CFIndex size = static_cast<CFIndex>(d->bytes_.size());
  // A range outside the data copies nothing.
  if (range.location < 0 || range.length < 0 || range.location > size ||
      range.length > size - range.location) {
    return;
  }
  // An empty range is skipped because the data pointer may be null when there are no bytes. With 5
  // bytes, {3, 2} copies the last two, while {3, 3} was turned away above.
  if (range.length > 0) std::memcpy(buffer, d->bytes_.data() + range.location, range.length);
}

}  // extern "C"
