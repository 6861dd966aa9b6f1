/*
 * Finds an ICU converter for a charset name and converts texts with it. A name is first looked up
 * in the store's encoding table and only then offered to ICU as it stands, so the store's choice
 * wins where both know a name. A Codec opens its converter once, in the constructor, and keeps it
 * until it is destroyed. Encode and Decode are const but change the state of that converter, so
 * one Codec must not be used by two threads at once.
 */
#include "tools/abhost/text_codec.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "store/text_encoding.h"

namespace abhost {
namespace {

// Makes spellings comparable: "Shift_JIS", "shift-jis" and "ShiftJIS" all become "shiftjis".
std::string Squeeze(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// ICU's own name for a converter name or alias; empty when ICU knows none.
std::string CanonicalName(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status) || c == nullptr) return std::string();
  status = U_ZERO_ERROR;
  std::string canonical = ucnv_getName(c, &status);
  ucnv_close(c);
  return U_SUCCESS(status) ? canonical : std::string();
}

// The store's converter for a Mac name of the application text encoding (ignoring case,
// blanks, hyphens and underscores) or for the decimal number of an encoding it converts;
// empty for any other name.
std::string StoreConverterFor(const std::string& name) {
  const std::string squeezed = Squeeze(name);
  TextEncoding encoding = 0;
  for (int i = 0; const char* mac_name = TextEncodingApplicationName(i, &encoding); ++i) {
    if (Squeeze(mac_name) == squeezed) return TextEncodingConverterName(encoding);
  }
  // Ten digits are enough for the largest 32-bit number, 4294967295, and can't overflow the 64-bit
  // parse below.
  if (name.empty() || name.size() > 10 ||
      !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string();
  }
  unsigned long long number = std::strtoull(name.c_str(), nullptr, 10);
  // The range is checked before the cast, which would otherwise wrap: 4294967296 would turn into
  // encoding 0.
  const char* converter =
      number <= UINT32_MAX ? TextEncodingConverterName(static_cast<TextEncoding>(number)) : nullptr;
  return converter != nullptr ? converter : std::string();
}

}  // namespace

std::string ApplicationConverterName(const std::string& value) {
  const char* converter = TextEncodingConverterName(TextEncodingForApplicationName(value.c_str()));
  return converter != nullptr ? converter : std::string();
}

std::string ConverterNameFor(const std::string& name) {
  std::string candidate = StoreConverterFor(name);
  if (candidate.empty()) candidate = name;
  // CanonicalName serves only to test that ICU can open the converter; the candidate itself is
  // returned, not ICU's name for it.
  if (candidate.empty() || CanonicalName(candidate).empty()) return std::string();
  return candidate;
}

// name_ keeps the name as the caller gave it, even when the converter is opened under another one
// or not at all.
Codec::Codec(const std::string& name) : name_(name) {
  std::string icu_name = ConverterNameFor(name);
  if (icu_name.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  converter_ = ucnv_open(icu_name.c_str(), &status);
  if (U_FAILURE(status)) {
    converter_ = nullptr;
    return;
  }
  status = U_ZERO_ERROR;
  ucnv_setSubstChars(converter_, "?", 1, &status);
}

Codec::~Codec() {
  if (converter_ != nullptr) ucnv_close(converter_);
}

std::string Codec::Encode(const icu::UnicodeString& text) const {
  if (converter_ == nullptr || text.isEmpty()) return std::string();
  ucnv_resetFromUnicode(converter_);
  UErrorCode status = U_ZERO_ERROR;
  // The first call has no room to write and only measures, so a buffer overflow is the expected
  // outcome and not a failure.
  int32_t needed =
      ucnv_fromUChars(converter_, nullptr, 0, text.getBuffer(), text.length(), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string();
  std::string out(static_cast<size_t>(needed), '\0');
  // ICU functions do nothing when they are passed a failed status, so the overflow left by the
  // measuring call must be cleared before the real one.
  status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(converter_);
  ucnv_fromUChars(converter_, out.data(), needed, text.getBuffer(), text.length(), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::string();
  return out;
}

icu::UnicodeString Codec::Decode(std::string_view bytes) const {
  if (converter_ == nullptr || bytes.empty()) return icu::UnicodeString();
  ucnv_resetToUnicode(converter_);
  // Leaves room for two UTF-16 units a byte and a few more. Should a result still not fit, ICU
  // reports an overflow and the text comes back empty.
  std::vector<UChar> buffer(bytes.size() * 2 + 4);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(converter_, buffer.data(), static_cast<int32_t>(buffer.size()),
                            bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return icu::UnicodeString();
  return icu::UnicodeString(buffer.data(), n);
}

}  // namespace abhost
