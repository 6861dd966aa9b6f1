#include "tools/abhost/text_codec.h"

#include <algorithm>
#include <cctype>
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

}  // namespace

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
