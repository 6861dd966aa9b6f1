// The plug-in kit: the PA_ types and operations through which a command reads its
// arguments, hands back its result, writes its variables, handles BLOBs and shows alerts.
//
// Every operation reaches the host through the call-back table that the host hands over
// with selector -1 or -200 (kit/host_callbacks.h). The parameter block is opaque: only the
// host knows its layout. Strings and texts cross the kit as bytes of the Mac character set,
// never translated.
#ifndef KIT_PLUGIN_API_H_
#define KIT_PLUGIN_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The sizes of 4D's strings and texts as the kit hands them over. A string holds at most
// kPA_MaxStringLength bytes; the kit writes it with its terminator, so a buffer of
// kPA_StringBufferSize bytes receives any string whole. A text holds at most
// kPA_MaxTextLength bytes, written without a terminator.
enum {
  kPA_MaxStringLength = 255,
  kPA_StringBufferSize = kPA_MaxStringLength + 1,
  kPA_MaxTextLength = 32000
};

typedef int32_t PA_long32;
typedef uint32_t PA_ulong32;
typedef int16_t PA_short;
typedef uint8_t PA_byte;

// The parameter block of one call: the host's arguments, its result storage and its data.
// Commands never open it; they hand it to the operations below.
typedef struct PA_PluginParametersRecord* PA_PluginParameters;

// A 4D date. The null date has all three fields 0.
typedef struct {
  int16_t fDay;
  int16_t fMonth;
  int16_t fYear;
} PA_Date;

// A BLOB's bytes. Handles are made, sized, locked and disposed through the kit.
typedef struct PA_HandleRecord* PA_Handle;

// Kinds of 4D variables (PA_Variable.fType).
typedef enum {
  eVK_Real = 1,
  eVK_Date = 4,
  eVK_Undefined = 5,
  eVK_Boolean = 6,
  eVK_Integer = 8,
  eVK_Longint = 9,
  eVK_Time = 11,
  eVK_ArrayOfArray = 13,
  eVK_ArrayReal = 14,
  eVK_ArrayInteger = 15,
  eVK_ArrayLongint = 16,
  eVK_ArrayDate = 17,
  eVK_ArrayText = 18,
  eVK_ArrayPicture = 19,
  eVK_ArrayPointer = 20,
  eVK_ArrayString = 21,
  eVK_ArrayBoolean = 22,
  eVK_Pointer = 23,
  eVK_String = 24,
  eVK_Text = 25,
  eVK_Blob = 30
} PA_VariableKind;

// An array variable: its element count, the handle of the host's element data and the
// current element.
typedef struct {
  int32_t fNbElements;
  PA_Handle fData;
  int16_t fCurrent;
} PA_Array;

// A copy of a 4D variable, as PA_GetVariableParameter gives it. The copy is read, never
// written back.
typedef struct {
  int8_t fType;
  int8_t fFiller;
  union {
    PA_Array fArray;
    int32_t fLongint;
    double fReal;
    PA_Date fDate;
  } uValue;
} PA_Variable;

// The entry point. The host calls it with selector -1 (or -200) before any command, passing
// its call-back table (a const PA_HostCallbacks*) as `parameters`; with a command selector,
// passing its argument block, its data and its result storage; and with -2 at the end.
// This is the library's one exported symbol.
__attribute__((visibility("default"))) void FourDPack(int32_t selector, void* parameters,
                                                      void** data, void* result);

// The plug-in's dispatcher, called by FourDPack for every selector.
void PluginMain(int32_t selector, PA_PluginParameters params);

// --- Arguments and results ---------------------------------------------------------

// The longint argument at `index` (counted from 1).
int32_t PA_GetLongParameter(PA_PluginParameters params, int16_t index);
// The integer argument at `index`.
int16_t PA_GetShortParameter(PA_PluginParameters params, int16_t index);
// Copies the string argument into `buffer` as a zero-terminated string of at most
// kPA_MaxStringLength characters: up to kPA_StringBufferSize bytes are written.
void PA_GetStringParameter(PA_PluginParameters params, int16_t index, char* buffer);
// Copies the text argument's characters into `buffer`, without a terminator, and returns
// their number. Up to kPA_MaxTextLength bytes are written; an empty text writes nothing.
int32_t PA_GetTextParameter(PA_PluginParameters params, int16_t index, char* buffer);
// The string variable at `index` receives the zero-terminated `string` (at most 255
// characters are kept).
void PA_SetStringParameter(PA_PluginParameters params, int16_t index, const char* string);
// The text variable at `index` receives `length` characters (at most 32,000 are kept); its
// previous text is freed.
void PA_SetTextParameter(PA_PluginParameters params, int16_t index, const char* text,
                         int32_t length);
// The command's function result.
void PA_ReturnLong(PA_PluginParameters params, int32_t value);
void PA_ReturnShort(PA_PluginParameters params, int16_t value);
// Shows the zero-terminated message in an alert.
void PA_Alert(const char* message);

// --- Arrays -------------------------------------------------------------------------

// A copy of the variable passed at `index`.
PA_Variable PA_GetVariableParameter(PA_PluginParameters params, int16_t index);
// The element count of an array variable, -1 for a variable that is not an array.
int32_t PA_GetArrayNbElements(PA_Variable variable);
// Writes element `index` of a string array into `buffer`, zero-terminated, at most 255
// characters (up to 256 bytes). Leaves the buffer as it was for any other kind of variable
// or for an index outside 0 to the element count.
void PA_GetStringInArray(PA_Variable variable, int32_t index, char* buffer);
// As PA_GetStringInArray, for a text array (eVK_ArrayText): the element is cut to at most
// 255 characters. Leaves the buffer as it was for any other kind or index.
void PA_GetTextInArrayAsString(PA_Variable variable, int32_t index, char* buffer);

// --- Dates and times ----------------------------------------------------------------

void PA_GetDateParameter(PA_PluginParameters params, int16_t index, int16_t* day, int16_t* month,
                         int16_t* year);
void PA_SetDateParameter(PA_PluginParameters params, int16_t index, int16_t day, int16_t month,
                         int16_t year);
void PA_SetTimeParameter(PA_PluginParameters params, int16_t index, int32_t seconds);

// --- BLOBs and handles --------------------------------------------------------------

// The very handle of the BLOB argument at `index` (not a copy; it stays the host's), or
// null for an empty BLOB.
PA_Handle PA_GetBlobHandleParameter(PA_PluginParameters params, int16_t index);
// Puts `handle` (or none) into the BLOB variable at `index`; a different handle that the
// variable held is disposed first. The new handle then belongs to the host.
void PA_SetBlobHandleParameter(PA_PluginParameters params, int16_t index, PA_Handle handle);
// A new handle of `size` bytes, or null when none can be made.
PA_Handle PA_NewHandle(int32_t size);
void PA_DisposeHandle(PA_Handle handle);
int32_t PA_GetHandleSize(PA_Handle handle);
// The address of the handle's bytes, which stay in place until PA_UnlockHandle.
char* PA_LockHandle(PA_Handle handle);
void PA_UnlockHandle(PA_Handle handle);
// Copies `length` bytes; does nothing when either address is null.
void PA_MoveBlock(const void* source, void* destination, int32_t length);

#ifdef __cplusplus
}
#endif

#endif  // KIT_PLUGIN_API_H_
