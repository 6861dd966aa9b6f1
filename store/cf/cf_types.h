// Internal to the store: the classes behind the CF value types, for the engine's use.
// The C functions of core_foundation.h are thin wrappers over these.
#ifndef STORE_CF_CF_TYPES_H_
#define STORE_CF_CF_TYPES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/cf/object.h"
#include "store/core_foundation.h"

// A string: held as 8-bit Mac OS Roman when made from such bytes (so that
// CFStringGetCStringPtr can offer them), otherwise as UTF-16, except that ASCII text made
// from UTF-8 is held as 8-bit too (ASCII means the same in Mac OS Roman), without being
// offered.
struct CFStringObject final : public store::Object {
  static constexpr store::TypeId kType = store::TypeId::kString;

  // New strings, each with one reference owned by the caller.
  static CFStringObject* FromRoman(std::string roman_bytes);
  static CFStringObject* FromUtf16(std::u16string units);
  // Null when `utf8` is not valid UTF-8.
  static CFStringObject* FromUtf8(std::string_view utf8);

  // Held as 8-bit Mac OS Roman.
  bool is_roman() const { return is_roman_; }
  // Made from Mac OS Roman bytes: CFStringGetCStringPtr offers them, and a record stores
  // the string in that form.
  bool offers_roman() const { return offers_roman_; }
  // A new string with the same characters and the same form, owned by the caller.
  CFStringObject* Copy() const;
  // The Mac OS Roman bytes; meaningful only when is_roman().
  const std::string& roman() const { return roman_; }
  // The UTF-16 code units; meaningful only when !is_roman().
  const std::u16string& utf16_units() const { return utf16_; }

  CFIndex length() const;
  UniChar at(CFIndex index) const;
  std::u16string ToUtf16() const;
  std::string ToUtf8() const;
  // Full Unicode case folding, as UTF-8: equal for strings that are equal ignoring case.
  std::string FoldedUtf8() const;

  bool Equals(const store::Object& other) const override;
  CFHashCode Hash() const override;

  // Strings are made and released by the million when values are read: released ones are
  // kept for the next few made.
  static void* operator new(size_t size);
  static void operator delete(void* memory, size_t size);

 private:
  CFStringObject() : Object(kType) {}
  bool is_roman_ = false;
  bool offers_roman_ = false;
  std::string roman_;
  std::u16string utf16_;
};

struct CFNumberObject final : public store::Object {
  static constexpr store::TypeId kType = store::TypeId::kNumber;
  explicit CFNumberObject(CFNumberType type) : Object(kType), type_(type) {}
  CFNumberType type_;
  bool is_float_ = false;
  int64_t integer_ = 0;
  double real_ = 0;
  bool Equals(const store::Object& other) const override;
  CFHashCode Hash() const override;
};

struct CFDateObject final : public store::Object {
  static constexpr store::TypeId kType = store::TypeId::kDate;
  explicit CFDateObject(CFAbsoluteTime at) : Object(kType), at_(at) {}
  CFAbsoluteTime at_;
  bool Equals(const store::Object& other) const override;
  CFHashCode Hash() const override;
};

struct CFDataObject final : public store::Object {
  static constexpr store::TypeId kType = store::TypeId::kData;
  CFDataObject() : Object(kType) {}
  std::vector<UInt8> bytes_;
  bool mutable_ = false;  // made by CFDataCreateMutable; any other is never changed
  bool Equals(const store::Object& other) const override;
  CFHashCode Hash() const override;
};

struct CFArrayObject final : public store::Object {
  static constexpr store::TypeId kType = store::TypeId::kArray;
  CFArrayObject() : Object(kType) {}
  ~CFArrayObject() override;
  bool retains_ = false;  // made with kCFTypeArrayCallBacks (or call-backs that retain)
  CFArrayCallBacks callbacks_{0, nullptr, nullptr, nullptr, nullptr};
  std::vector<const void*> values_;
  // For an array of records read row after row: asked for the value at `index`, asks the
  // memory for what the rows after it will need (null: nothing).
  void (*read_ahead_)(const CFArrayObject& array, CFIndex index) = nullptr;
  mutable CFIndex last_read_ = -1;
  bool Equals(const store::Object& other) const override;
};

struct CFDictionaryObject final : public store::Object {
  static constexpr store::TypeId kType = store::TypeId::kDictionary;
  CFDictionaryObject() : Object(kType) {}
  ~CFDictionaryObject() override;
  CFDictionaryKeyCallBacks key_callbacks_{0, nullptr, nullptr, nullptr, nullptr, nullptr};
  CFDictionaryValueCallBacks value_callbacks_{0, nullptr, nullptr, nullptr, nullptr};
  // Pairs in the order they were added; dictionaries here are small (address fields).
  std::vector<std::pair<const void*, const void*>> pairs_;
  // The index of `key`'s pair, or -1: by the key call-backs' equal, else by identity.
  CFIndex Find(const void* key) const;
  bool Equals(const store::Object& other) const override;
};

struct CFTimeZoneObject final : public store::Object {
  static constexpr store::TypeId kType = store::TypeId::kTimeZone;
  CFTimeZoneObject() : Object(kType) {}
  ~CFTimeZoneObject() override;
  std::string name_;          // an Olson name, "GMT" for GMT
  void* icu_zone_ = nullptr;  // icu::TimeZone*, owned
};

#endif  // STORE_CF_CF_TYPES_H_
