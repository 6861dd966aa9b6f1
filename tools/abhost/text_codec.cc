#include "tools/abhost/text_codec.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace abhost {
namespace {

std::string Squeeze(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

struct Alias {
  const char* squeezed;
  const char* icu;
};

// The Mac names and numbers that the application text encoding accepts, for ICU.
constexpr Alias kAliases[] = {
    {"macroman", "macintosh"},
    {"0", "macintosh"},
    {"maccentraleurroman", "x-mac-centraleurroman"},
    {"29", "x-mac-centraleurroman"},
    {"maccyrillic", "x-mac-cyrillic"},
    {"7", "x-mac-cyrillic"},
    {"macgreek", "x-mac-greek"},
    {"6", "x-mac-greek"},
    {"macturkish", "x-mac-turkish"},
    {"35", "x-mac-turkish"},
    {"macjapanese", "Shift_JIS"},
    {"1", "Shift_JIS"},
    {"shiftjis", "Shift_JIS"},
    {"2561", "Shift_JIS"},
    {"utf8", "UTF-8"},
    {"134217984", "UTF-8"},
    {"1280", "windows-1252"},
    {"513", "ISO-8859-1"},
};

// The encodings the plug-in's store converts, by CFStringEncoding number and ICU name.
struct StoreEncoding {
  uint32_t number;
  const char* icu;
};
constexpr StoreEncoding kStoreEncodings[] = {
    {0, "macintosh"},         {0x0A01, "Shift_JIS"},    {1, "Shift_JIS"},
    {6, "x-mac-greek"},       {7, "x-mac-cyrillic"},    {29, "x-mac-centraleurroman"},
    {35, "x-mac-turkish"},    {0x08000100, "UTF-8"},    {0x10000100, "UTF-16BE"},
    {0x14000100, "UTF-16LE"}, {0x18000100, "UTF-32BE"}, {0x1c000100, "UTF-32LE"},
    {0x0600, "US-ASCII"},     {0x0201, "ISO-8859-1"},   {0x0202, "ISO-8859-2"},
    {0x0205, "ISO-8859-5"},   {0x0207, "ISO-8859-7"},   {0x0209, "ISO-8859-9"},
    {0x020F, "ISO-8859-15"},  {0x0500, "windows-1252"}, {0x0501, "windows-1250"},
    {0x0502, "windows-1251"}, {0x0503, "windows-1253"}, {0x0504, "windows-1254"},
    {0x0632, "GB18030"},      {0x0820, "ISO-2022-JP"},  {0x0920, "EUC-JP"},
    {0x0940, "EUC-KR"},       {0x0A02, "KOI8-R"},       {0x0A03, "Big5"},
};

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

}  // namespace

std::string ApplicationConverterName(const std::string& value) {
  std::string name = value;
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  for (const std::string prefix : {"kCFStringEncoding", "kTextEncoding"}) {
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      name.erase(0, prefix.size());
      break;
    }
  }
  if (name.empty()) return std::string();
  static const Alias kMacNames[] = {
      {"macroman", "macintosh"},         {"maccentraleurroman", "x-mac-centraleurroman"},
      {"maccyrillic", "x-mac-cyrillic"}, {"macgreek", "x-mac-greek"},
      {"macturkish", "x-mac-turkish"},   {"macjapanese", "Shift_JIS"},
      {"shiftjis", "Shift_JIS"},         {"utf8", "UTF-8"},
  };
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Alias& a : kMacNames) {
    std::string n = a.squeezed;
    if (lower == n || (n == "shiftjis" && lower == "shift_jis") ||
        (n == "utf8" && lower == "utf-8")) {
      return a.icu;
    }
  }
  if (name[0] >= '0' && name[0] <= '9') {
    char* end = nullptr;
    unsigned long long number = std::strtoull(name.c_str(), &end, 0);
    if (end != nullptr && *end == '\0') {
      for (const StoreEncoding& e : kStoreEncodings) {
        if (e.number == number) return e.icu;
      }
    }
  }
  std::string canonical = CanonicalName(name);
  if (canonical.empty()) return std::string();
  for (const StoreEncoding& e : kStoreEncodings) {
    if (CanonicalName(e.icu) == canonical) return e.icu;
  }
  return std::string();
}

std::string ConverterNameFor(const std::string& name) {
  std::string squeezed = Squeeze(name);
  std::string candidate = name;
  for (const Alias& a : kAliases) {
    if (squeezed == a.squeezed) candidate = a.icu;
  }
  if (candidate.empty()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  UConverter* c = ucnv_open(candidate.c_str(), &status);
  if (U_FAILURE(status) || c == nullptr) return std::string();
  ucnv_close(c);
  return candidate;
}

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
  int32_t needed =
      ucnv_fromUChars(converter_, nullptr, 0, text.getBuffer(), text.length(), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string();
  std::string out(static_cast<size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(converter_);
  ucnv_fromUChars(converter_, out.data(), needed, text.getBuffer(), text.length(), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::string();
  return out;
}

icu::UnicodeString Codec::Decode(std::string_view bytes) const {
  if (converter_ == nullptr || bytes.empty()) return icu::UnicodeString();
  ucnv_resetToUnicode(converter_);
  std::vector<UChar> buffer(bytes.size() * 2 + 4);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(converter_, buffer.data(), static_cast<int32_t>(buffer.size()),
                            bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return icu::UnicodeString();
  return icu::UnicodeString(buffer.data(), n);
}

}  // namespace abhost
