// Reading a value of a record as text: the conversion of a store value into the 8-bit text
// that goes back to 4D.
#ifndef PLUGIN_READING_GET_VALUE_H_
#define PLUGIN_READING_GET_VALUE_H_

#include "store/core_foundation.h"

// The size of the buffer that receives a value: at most 255 bytes and the terminator.
constexpr int kValueBufferSize = 256;

// Writes `text` into `value` (kValueBufferSize bytes) as zero-terminated Mac OS Roman: at
// most 255 bytes, cut there when it needs more, with "?" for a character that has no Mac OS
// Roman form. Null gives the empty text. `text` is only read; the caller keeps it.
void ConvertCFSTR2CSTR(CFStringRef text, char* value);

#endif  // PLUGIN_READING_GET_VALUE_H_
