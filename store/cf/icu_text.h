// Internal to the store: the encodings the strings know, each mapped to an ICU converter,
// and the Mac OS Roman tables derived from ICU that the fast paths use.
#ifndef STORE_CF_ICU_TEXT_H_
#define STORE_CF_ICU_TEXT_H_

#include <unicode/ucnv.h>

#include <cstdint>
#include <string>

#include "store/core_foundation.h"

namespace store {

// The ICU converter for `encoding`, reset, with callbacks that stop at the first byte or
// character the encoding does not allow; null when the encoding is unknown. The byte-order
// families (UTF-16, UTF-32) give their host-order converter. The converter stays owned by
// a cache and is valid until the next call for the same encoding.
UConverter* ConverterFor(CFStringEncoding encoding);

// The encoding whose ICU converter `name` names through ICU's alias table ("UTF-8",
// "macintosh", "Shift_JIS", "windows-1252", ...), or kCFStringEncodingInvalidId.
CFStringEncoding EncodingForCharsetName(const char* name);

// True for the encodings whose byte order comes from a byte order mark (UTF-16, UTF-32).
bool IsByteOrderFamily(CFStringEncoding encoding);
// The fixed-order encoding of a family: big or little endian.
CFStringEncoding ByteOrderVariant(CFStringEncoding family, bool big_endian);

// Mac OS Roman, as ICU maps it. Every byte has one UTF-16 unit.
struct RomanTables {
  UChar to_unicode[256];
  // A short UTF-8 text, held in place so that the fast paths copy it without a pointer.
  struct Utf8Text {
    uint8_t size = 0;
    char bytes[11] = {};
  };
  Utf8Text utf8[256];           // each byte's character as UTF-8
  Utf8Text folded_utf8[256];    // each byte's character, case folded, as UTF-8
  int16_t from_unicode[65536];  // the byte for a BMP unit, or -1 when Mac OS Roman has none
};
const RomanTables& Roman();

}  // namespace store

#endif  // STORE_CF_ICU_TEXT_H_
