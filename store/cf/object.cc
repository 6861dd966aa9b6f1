/*
 * Keeps the reference counts of the store's objects and answers the generic calls on a CFTypeRef.
 * The C calls pass each reference through AsObject first; its null result turns retain and release
 * into no-ops and the other answers into 0 or false. The live count rises in the constructor and
 * falls either at destruction or when an object becomes immortal.
 */
#include "store/cf/object.h"

#include <functional>

namespace store {
namespace {
int64_t g_live = 0;
}  // namespace

Object::Object(TypeId type) : type_(type) { ++g_live; }

Object::~Object() {
  magic_ = 0;
  if (!immortal()) --g_live;
}

void Object::Retain() {
  if (!immortal()) ++refs_;
}

void Object::Release() {
  if (immortal()) return;
  if (--refs_ == 0) delete this;
}

// The live count drops here because the destructor skips immortal objects; the guard keeps a
// second call from subtracting twice.
void Object::MakeImmortal() {
  if (!immortal()) {
    refs_ = -1;
    --g_live;
  }
}

CFHashCode Object::Hash() const { return std::hash<const void*>()(this); }

const Object* AsObject(CFTypeRef ref) {
  if (ref == nullptr) return nullptr;
  const Object* o = static_cast<const Object*>(ref);
  return o->magic_ == Object::kMagic ? o : nullptr;
}

int64_t LiveObjectCount() { return g_live; }

}  // namespace store

extern "C" {

CFTypeRef CFRetain(CFTypeRef ref) {
  if (const store::Object* o = store::AsObject(ref)) const_cast<store::Object*>(o)->Retain();
  return ref;
}

void CFRelease(CFTypeRef ref) {
  if (const store::Object* o = store::AsObject(ref)) const_cast<store::Object*>(o)->Release();
}

CFIndex CFGetRetainCount(CFTypeRef ref) {
  const store::Object* o = store::AsObject(ref);
  return o ? o->retain_count() : 0;
}

CFTypeID CFGetTypeID(CFTypeRef ref) {
  const store::Object* o = store::AsObject(ref);
  return o ? static_cast<CFTypeID>(o->type()) : 0;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  const store::Object* x = store::AsObject(a);
  const store::Object* y = store::AsObject(b);
  if (x == nullptr || y == nullptr) return false;
  if (x == y) return true;
  // Types are compared first, so Equals is handed only an object of the same type.
  return x->type() == y->type() && x->Equals(*y);
}

CFHashCode CFHash(CFTypeRef ref) {
  const store::Object* o = store::AsObject(ref);
  return o ? o->Hash() : 0;
}

}  // extern "C"
