// The call-back table by which the kit reaches the host: a C struct of function pointers
// that the host hands to FourDPack with selector -1 or -200. The kit keeps it and routes
// every PA_ operation through it.
//
// `args` is the host's own argument block for one call (the `parameters` pointer of
// FourDPack), `result` its result storage; the plug-in never looks inside either. Strings
// and texts are bytes of the Mac character set. Indices count from 1.
#ifndef KIT_HOST_CALLBACKS_H_
#define KIT_HOST_CALLBACKS_H_

#include <stdint.h>

#include "kit/plugin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { kHostCallbacksVersion = 1 };

typedef struct PA_HostCallbacks {
  uint32_t version;  // kHostCallbacksVersion
  uint32_t size;     // sizeof(PA_HostCallbacks)

  int32_t (*get_long)(void* args, int16_t index);
  int16_t (*get_short)(void* args, int16_t index);
  // Writes the string as a zero-terminated string of at most 255 bytes; at most 256 bytes.
  void (*get_string)(void* args, int16_t index, char* buffer);
  // Writes at most `capacity` bytes, no terminator; returns their number.
  int32_t (*get_text)(void* args, int16_t index, char* buffer, int32_t capacity);
  void (*set_string)(void* args, int16_t index, const char* string, int32_t length);
  void (*set_text)(void* args, int16_t index, const char* text, int32_t length);
  void (*return_long)(void* result, int32_t value);
  // The message as a length-prefixed string (first byte: its length).
  void (*alert)(const unsigned char* pascal_message);

  // Fills `variable` with a copy of the variable at `index`.
  void (*get_variable)(void* args, int16_t index, PA_Variable* variable);
  // Copies element `index` of the array whose element data is `data` into `buffer`, at most
  // 255 bytes and a terminator. Returns 0 and leaves the buffer alone when there is none.
  int32_t (*get_array_element)(PA_Handle data, int32_t index, char* buffer);

  void (*get_date)(void* args, int16_t index, PA_Date* date);
  void (*set_date)(void* args, int16_t index, PA_Date date);
  void (*set_time)(void* args, int16_t index, int32_t seconds);

  PA_Handle (*get_blob_handle)(void* args, int16_t index);
  void (*set_blob_handle)(void* args, int16_t index, PA_Handle handle);
  PA_Handle (*new_handle)(int32_t size);
  void (*dispose_handle)(PA_Handle handle);
  int32_t (*get_handle_size)(PA_Handle handle);
  char* (*lock_handle)(PA_Handle handle);
  void (*unlock_handle)(PA_Handle handle);
} PA_HostCallbacks;

#ifdef __cplusplus
}
#endif

#endif  // KIT_HOST_CALLBACKS_H_
