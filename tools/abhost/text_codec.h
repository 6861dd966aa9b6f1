// Conversions between Unicode texts and bytes of a character set, through ICU. The host
// program uses them at the plug-in's border (the application text encoding) and for the
// charset arguments of the document and BLOB commands.
#ifndef TOOLS_ABHOST_TEXT_CODEC_H_
#define TOOLS_ABHOST_TEXT_CODEC_H_

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <string_view>

namespace abhost {

// The ICU converter name for a charset name: the names that APPLICATION_TEXT_ENCODING
// accepts (MacRoman, MacCentralEurRoman, MacCyrillic, MacGreek, MacTurkish, MacJapanese,
// ShiftJIS, Shift_JIS, UTF-8), a CFStringEncoding number for those, or any name ICU knows.
// Empty when ICU has no converter for it.
std::string ConverterNameFor(const std::string& name);

// One character set. Encoding writes "?" for a character that has no form in the set.
class Codec {
 public:
  // Fails (ok() false) when ICU has no converter for the name.
  explicit Codec(const std::string& name);
  ~Codec();
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  bool ok() const { return converter_ != nullptr; }
  const std::string& name() const { return name_; }

  std::string Encode(const icu::UnicodeString& text) const;
  icu::UnicodeString Decode(std::string_view bytes) const;

 private:
  std::string name_;
  UConverter* converter_ = nullptr;
};

}  // namespace abhost

#endif  // TOOLS_ABHOST_TEXT_CODEC_H_
