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

#ifdef __cplusplus
}
#endif

#endif  // STORE_TEXT_ENCODING_H_
