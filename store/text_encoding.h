// The application's text encoding, as Carbon's GetApplicationTextEncoding gives it: the
// encoding that the environment variable APPLICATION_TEXT_ENCODING names, either by name
// (MacRoman, MacCentralEurRoman, MacCyrillic, MacGreek, MacTurkish, MacJapanese,
// ShiftJIS / Shift_JIS, UTF-8, or any IANA name that CFStringConvertIANACharSetNameToEncoding
// knows) or by its number; Mac OS Roman when unset or not understood. Read on each call.
#ifndef STORE_TEXT_ENCODING_H_
#define STORE_TEXT_ENCODING_H_

#include "store/core_foundation.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef UInt32 TextEncoding;

TextEncoding GetApplicationTextEncoding(void);

// The one table of the encodings the store converts, for the programs that must agree with
// it (the host program reads the application text encoding as the store does).

// The encoding that `value`, a value of APPLICATION_TEXT_ENCODING, names, read exactly as
// GetApplicationTextEncoding reads it: blanks around it and a "kCFStringEncoding" or
// "kTextEncoding" prefix ignored; then a name of TextEncodingApplicationName (ignoring ASCII
// case), the number of an encoding the store converts (decimal, or hexadecimal after 0x), or
// a charset name that names one through ICU's alias table. kCFStringEncodingInvalidId for
// null, blank or anything else (GetApplicationTextEncoding then gives Mac OS Roman).
TextEncoding TextEncodingForApplicationName(const char* value);

// ICU's name of the converter through which the store's strings read and write `encoding`
// ("macos-0_2-10.2" for Mac OS Roman, "UTF-8", ...); the UTF-16 and UTF-32 families give
// their host-order converter, without a byte order mark. Null for an encoding the store does
// not convert. The name is a constant.
const char* TextEncodingConverterName(TextEncoding encoding);

// The `index`-th (from 0) of the names that APPLICATION_TEXT_ENCODING accepts besides
// charset names ("MacRoman", "MacCyrillic", "ShiftJIS", "UTF8", ...), and its encoding
// through `encoding` (which may be null); null past the last name. The name is a constant.
const char* TextEncodingApplicationName(int index, TextEncoding* encoding);

#ifdef __cplusplus
}
#endif

#endif  // STORE_TEXT_ENCODING_H_
