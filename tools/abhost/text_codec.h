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

// The ICU converter name for a charset name: a Mac name of the application text encoding
// (MacRoman, MacCyrillic, ShiftJIS, UTF8, ... from the store's table, ignoring case,
// blanks, hyphens and underscores) or the decimal number of an encoding the store converts,
// both as the store's converter; otherwise any name ICU knows. Empty when ICU has no
// converter for it.
std::string ConverterNameFor(const std::string& name);

// The ICU converter name for a value of APPLICATION_TEXT_ENCODING: the converter through
// which the plug-in's store reads and writes the encoding that the store reads from the
// same value (store/text_encoding.h), so that both sides of the border agree. Empty when
// the value names no encoding the store converts (the plug-in then works in Mac OS Roman).
std::string ApplicationConverterName(const std::string& value);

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
