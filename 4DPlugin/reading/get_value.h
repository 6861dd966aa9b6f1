// Reading a value of a record as text: the conversion of a store value into the 8-bit text
// that goes back to 4D.
#ifndef PLUGIN_READING_GET_VALUE_H_
#define PLUGIN_READING_GET_VALUE_H_

#include "kit/plugin_api.h"
#include "store/core_foundation.h"

// The size of the buffer that receives a value: a 4D string and its terminator.
constexpr int kValueBufferSize = kPA_StringBufferSize;

// Writes `text` into `value` (kValueBufferSize bytes) as zero-terminated Mac OS Roman: at
// most 255 bytes, cut there when it needs more, with "?" for a character that has no Mac OS
// Roman form. Null gives the empty text. `text` is only read; the caller keeps it.
void ConvertCFSTR2CSTR(CFStringRef text, char* value);

#endif  // PLUGIN_READING_GET_VALUE_H_
