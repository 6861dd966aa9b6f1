// CFArray: values in order, retained or not as the call-backs say.
#include "store/cf/cf_types.h"

namespace {

// The pointer CFRetain hands back is what Append stores.
const void* RetainValue(CFAllocatorRef, const void* value) { return CFRetain(value); }
void ReleaseValue(CFAllocatorRef, const void* value) { CFRelease(value); }
Boolean EqualValues(const void* a, const void* b) { return CFEqual(a, b); }

// Copies the caller's table into the object, so that the table need not outlive the array. This
// has to run before the first Append, which takes its retain call-back from the copy.
void SetCallBacks(CFArrayObject* a, const CFArrayCallBacks* callbacks) {
  if (callbacks == nullptr) return;
  a->callbacks_ = *callbacks;
  a->retains_ = callbacks->retain != nullptr;
}

// Stores what the retain call-back returns, which need not be the pointer passed in. A value
// appended twice is retained twice, and the destructor releases it twice.
void Append(CFArrayObject* a, const void* value) {
  if (a->callbacks_.retain != nullptr) value = a->callbacks_.retain(nullptr, value);
  a->values_.push_back(value);
}

}  // namespace

extern "C" const CFArrayCallBacks kCFTypeArrayCallBacks = {0, RetainValue, ReleaseValue, nullptr,
                                                           EqualValues};

CFArrayObject::~CFArrayObject() {
  if (callbacks_.release == nullptr) return;
  for (const void* v : values_) callbacks_.release(nullptr, v);
}

// Compares position by position, so the same values in another order are unequal. The equal
// call-back asked is this array's own; without one only identical pointers match.
bool CFArrayObject::Equals(const store::Object& other) const {
  if (other.type() != kType) return false;
  const auto& o = static_cast<const CFArrayObject&>(other);
  if (o.values_.size() != values_.size()) return false;
  for (size_t i = 0; i < values_.size(); ++i) {
    const void* a = values_[i];
    const void* b = o.values_[i];
    if (a == b) continue;
    if (callbacks_.equal == nullptr || !callbacks_.equal(a, b)) return false;
  }
  return true;
}

extern "C" {

CFTypeID CFArrayGetTypeID(void) { return static_cast<CFTypeID>(store::TypeId::kArray); }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count,
                         const CFArrayCallBacks* callbacks) {
  auto* a = new CFArrayObject;
  SetCallBacks(a, callbacks);
  // A null `values` or a count of zero or less gives an empty array, not null.
  if (values != nullptr && count > 0) {
    a->values_.reserve(count);
    for (CFIndex i = 0; i < count; ++i) Append(a, values[i]);
  }
  return a;
}

// The capacity is not used: the array grows as values are appended.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity,
                                       const CFArrayCallBacks* callbacks) {
  auto* a = new CFArrayObject;
  SetCallBacks(a, callbacks);
  return a;
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  const CFArrayObject* a = store::As<CFArrayObject>(array);
  return a ? static_cast<CFIndex>(a->values_.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  const CFArrayObject* a = store::As<CFArrayObject>(array);
  if (a == nullptr || index < 0 || index >= static_cast<CFIndex>(a->values_.size())) {
    return nullptr;
  }
  // The hook runs only for an index already found in range, and before the element is fetched.
  if (a->read_ahead_ != nullptr) a->read_ahead_(*a, index);
  return a->values_[index];
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
  CFArrayObject* a = store::AsMutable<CFArrayObject>(array);
  if (a != nullptr) Append(a, value);
}

Boolean CFArrayContainsValue(CFArrayRef array, CFRange range, const void* value) {
  const CFArrayObject* a = store::As<CFArrayObject>(array);
  if (a == nullptr) return false;
  const CFIndex count = static_cast<CFIndex>(a->values_.size());
  // The length is compared with what is left after the location, because location + length could
  // overflow. With 5 values, {3, 2} passes and {3, 3} does not; {5, 0} passes as an empty range
  // and finds nothing.
  if (range.location < 0 || range.length < 0 || range.location > count ||
      range.length > count - range.location) {
    return false;
  }
  for (CFIndex i = range.location; i < range.location + range.length; ++i) {
    const void* v = a->values_[i];
    // Identity is tried first, so a value is found even in an array without an equal call-back.
    if (v == value) return true;
    if (a->callbacks_.equal != nullptr && a->callbacks_.equal(v, value)) return true;
  }
  return false;
}

}  // extern "C"
