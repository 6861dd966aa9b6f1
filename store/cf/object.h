// Internal to the store: the base of every CF object, with its reference count and kind.
#ifndef STORE_CF_OBJECT_H_
#define STORE_CF_OBJECT_H_

#include <cstdint>

#include "store/core_foundation.h"
#include "store/holder.h"

namespace store {

enum class TypeId : CFTypeID {
  kNone = 0,
  kString = 1,
  kNumber,
  kDate,
  kData,
  kArray,
  kDictionary,
  kTimeZone,
  kAddressBook,
  kRecord,  // persons and groups
  kMultiValue,
  kSearchElement,
};

// Every CF object of the store derives from Object, first and alone, so that its address
// is the address of the CFTypeRef that names it. An object starts with one reference; it is
// deleted when the last is released. An immortal object (a constant) ignores retains and
// releases.
class Object {
 public:
  explicit Object(TypeId type);
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  TypeId type() const { return type_; }
  void Retain();
  void Release();
  void MakeImmortal();
  bool immortal() const { return refs_ < 0; }
  CFIndex retain_count() const { return immortal() ? 0x7fffffff : refs_; }

  // Value equality and hash for CFEqual / CFHash; identity by default.
  virtual bool Equals(const Object& other) const { return this == &other; }
  virtual CFHashCode Hash() const;

 private:
  static constexpr uint32_t kMagic = 0xABCF0B1E;
  uint32_t magic_ = kMagic;
  TypeId type_;
  int32_t refs_ = 1;

  friend const Object* AsObject(CFTypeRef ref);
};

// The object behind a reference, or null for null. Objects are recognised by a magic word
// that a live object carries, so a stray pointer into freed memory is not trusted further
// than that word.
const Object* AsObject(CFTypeRef ref);
// The object if it is of `type`, else null.
inline const Object* AsObjectOf(CFTypeRef ref, TypeId type) {
  const Object* o = AsObject(ref);
  return (o != nullptr && o->type() == type) ? o : nullptr;
}
template <class T>
const T* As(CFTypeRef ref) {
  return static_cast<const T*>(AsObjectOf(ref, T::kType));
}
template <class T>
T* AsMutable(CFTypeRef ref) {
  return const_cast<T*>(As<T>(ref));
}

// The number of objects alive that are not constants.
int64_t LiveObjectCount();

}  // namespace store

#endif  // STORE_CF_OBJECT_H_
