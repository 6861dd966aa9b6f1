// A holder of one CoreFoundation-style reference, released on every path: for the store's
// own code and for programs beside the plug-in alike.
#ifndef STORE_HOLDER_H_
#define STORE_HOLDER_H_

#include "store/core_foundation.h"

namespace store {

// Holds one reference (the caller's, from a Create or Copy call) and releases it when it
// goes, unless release() gave it back first. Null is held as nothing.
template <class Ref>
class Holder {
 public:
  Holder() = default;
  explicit Holder(Ref ref) : ref_(ref) {}
  ~Holder() { reset(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  Holder(Holder&& other) noexcept : ref_(other.release()) {}
  Holder& operator=(Holder&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Gives the reference back to the caller, who then releases it.
  Ref release() {
    Ref r = ref_;
    ref_ = nullptr;
    return r;
  }
  void reset(Ref ref = nullptr) {
    if (ref_ != nullptr) CFRelease(ref_);
    ref_ = ref;
  }

 private:
  Ref ref_ = nullptr;
};

}  // namespace store

#endif  // STORE_HOLDER_H_
