// CFNumber: an integer (64 bits) or a double, converted on the way out.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "store/cf/cf_types.h"

namespace {

// The type a number of `type` is held as, or 0 for a type outside CFNumberType.
CFNumberType Canonical(CFNumberType type) {
  // Names of the same width fall together, so the callers' switches need only six cases. Long and
  // CFIndex follow the platform's long: 64 bits where it has 8 bytes, else 32.
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
      return kCFNumberSInt64Type;
    case kCFNumberLongType:
    case kCFNumberCFIndexType:
      return sizeof(long) == 8 ? kCFNumberSInt64Type : kCFNumberSInt32Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      return kCFNumberFloat64Type;
  }
  return static_cast<CFNumberType>(0);
}

// Copies byte by byte, so the caller's pointer need not be aligned for T.
template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// An integer of type T from a double: truncated toward zero and held to T's range (NaN
// gives 0). Exact when the double was an integer inside the range.
template <class T>
bool DoubleToInt(double d, T* out) {
  // NaN must go first: it fails both range tests below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(d)) {
    *out = 0;
    return false;
  }
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // 2^(bits-1): the first double above the range (exact as a power of two).
  constexpr double hi = -lo;
  // For int8_t, -128.0 gives -128 and is exact, while -128.5 gives -128 and is not.
  if (d <= lo) {
    *out = std::numeric_limits<T>::min();
    return d == lo;
  }
  // The bound is hi and not T's maximum because the largest int64_t has no exact double. For
  // int8_t, 128.0 gives 127 and false; 127.5 goes on to be truncated to 127, also false.
  if (d >= hi) {
    *out = std::numeric_limits<T>::max();
    return false;
  }
  const double t = std::trunc(d);
  *out = static_cast<T>(t);
  return t == d;
}

// An integer of type T from a 64-bit one: kept when it fits, else held to T's range.
template <class T>
bool IntToInt(int64_t v, T* out) {
  // Compared in 64 bits, before narrowing could lose anything: 300 as int8_t gives 127 and false.
  if (v < std::numeric_limits<T>::min()) {
    *out = std::numeric_limits<T>::min();
    return false;
  }
  if (v > std::numeric_limits<T>::max()) {
    *out = std::numeric_limits<T>::max();
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

// Exact when the double holds the same integer.
bool IntToDouble(int64_t v, double* out) {
  *out = static_cast<double>(v);
  int64_t back;
  // The way back shows whether rounding took place: 2^53 + 1 becomes 2^53 as a double and so
  // differs. The largest int64_t rounds up to 2^63, which DoubleToInt reports as out of range.
  return DoubleToInt(*out, &back) && back == v;
}

// NaN and the infinities carry over and count as exact. A finite value beyond float's range
// becomes an infinity, and one that has to be rounded, such as 0.1, gives the nearest float; both
// return false.
bool DoubleToFloat(double d, float* out) {
  if (std::isnan(d)) {
    *out = std::numeric_limits<float>::quiet_NaN();
    return true;
  }
  if (std::isinf(d)) {
    *out = static_cast<float>(d);
    return true;
  }
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d > kMax || d < -kMax) {
    *out = d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return false;
  }
  *out = static_cast<float>(d);
  return static_cast<double>(*out) == d;
}

// The value is stored even when it is not exact, so the caller gets the truncated or clamped
// number together with false.
template <class T>
bool GetInteger(const CFNumberObject& n, void* value) {
  T v;
  const bool exact = n.is_float_ ? DoubleToInt(n.real_, &v) : IntToInt(n.integer_, &v);
  Store(value, v);
  return exact;
}

}  // namespace

bool CFNumberObject::Equals(const store::Object& other) const {
  if (other.type() != kType) return false;
  const auto& o = static_cast<const CFNumberObject&>(other);
  if (is_float_ == o.is_float_) return is_float_ ? real_ == o.real_ : integer_ == o.integer_;
  // An integer and a double are compared as integers. Going through double would make 2^53 + 1
  // equal to 2^53.
  const CFNumberObject& f = is_float_ ? *this : o;
  const CFNumberObject& i = is_float_ ? o : *this;
  int64_t as_int;
  return DoubleToInt(f.real_, &as_int) && as_int == i.integer_;
}

CFHashCode CFNumberObject::Hash() const {
  // Equal numbers hash alike, whether held as integer or double.
  int64_t as_int = integer_;
  // A double that is a whole number in int64_t's range hashes as that integer, so 3.0 and 3 agree;
  // others, such as 2.5, hash by their bits.
  if (is_float_ && !DoubleToInt(real_, &as_int)) {
    double d = real_ == 0 ? 0.0 : real_;
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return std::hash<uint64_t>()(bits);
  }
  return std::hash<int64_t>()(as_int);
}

extern "C" {

CFTypeID CFNumberGetTypeID(void) { return static_cast<CFTypeID>(store::TypeId::kNumber); }

// `value` must point to storage of the width `type` names, since that many bytes are read. Null
// for a null pointer or an unknown type.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  const CFNumberType canonical = Canonical(type);
  if (value == nullptr || canonical == 0) return nullptr;
  auto* n = new CFNumberObject(canonical);
  switch (canonical) {
    case kCFNumberSInt8Type:
      n->integer_ = Load<int8_t>(value);
      break;
    case kCFNumberSInt16Type:
      n->integer_ = Load<int16_t>(value);
      break;
    case kCFNumberSInt32Type:
      n->integer_ = Load<int32_t>(value);
      break;
    case kCFNumberSInt64Type:
      n->integer_ = Load<int64_t>(value);
      break;
    case kCFNumberFloat32Type:
      n->is_float_ = true;
      n->real_ = Load<float>(value);
      break;
    default:
      n->is_float_ = true;
      n->real_ = Load<double>(value);
      break;
  }
  return n;
}

// False has two meanings: with a wrong argument nothing is written, otherwise the nearest value
// the conversion allows was written but is not exact.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  const CFNumberObject* n = store::As<CFNumberObject>(number);
  const CFNumberType canonical = Canonical(type);
  if (n == nullptr || value == nullptr || canonical == 0) return false;
  switch (canonical) {
    case kCFNumberSInt8Type:
      return GetInteger<int8_t>(*n, value);
    case kCFNumberSInt16Type:
      return GetInteger<int16_t>(*n, value);
    case kCFNumberSInt32Type:
      return GetInteger<int32_t>(*n, value);
    case kCFNumberSInt64Type:
      return GetInteger<int64_t>(*n, value);
    case kCFNumberFloat32Type: {
      float f;
      bool exact;
      if (n->is_float_) {
        exact = DoubleToFloat(n->real_, &f);
      } else {
        double d;
        exact = IntToDouble(n->integer_, &d);
        // The result is exact only when both steps are: 2^24 + 1 fits a double but becomes 2^24 as
        // a float. DoubleToFloat stands first in the && so that it always runs and sets f.
        exact = DoubleToFloat(d, &f) && exact;
      }
      Store(value, f);
      return exact;
    }
    default: {
      // For an integer, IntToDouble overwrites this starting value.
      double d = n->real_;
      const bool exact = n->is_float_ ? true : IntToDouble(n->integer_, &d);
      Store(value, d);
      return exact;
    }
  }
}

CFNumberType CFNumberGetType(CFNumberRef number) {
  const CFNumberObject* n = store::As<CFNumberObject>(number);
  return n ? n->type_ : static_cast<CFNumberType>(0);
}

}  // extern "C"
