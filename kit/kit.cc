// The kit: FourDPack and the PA_ operations, each a thin call through the host's table.
#include <stddef.h>
#include <string.h>

#include "kit/host_callbacks.h"
#include "kit/plugin_api.h"

// The parameter block wraps the three pointers of one FourDPack call.
struct PA_PluginParametersRecord {
  // Handed to the host by the operations that read arguments or set variables; PA_ReturnLong uses
  // result instead.
  void* args;
  void** data;
  void* result;
};

namespace {

// The host's call-back entry, taken at -1 or -200 before any command runs.
const PA_HostCallbacks* g_host = nullptr;

// A table shorter than the kit's own declaration is accepted: a member counts as present only when
// the size the host reports reaches past its last byte.
bool HostHas(size_t end_of_member) { return g_host != nullptr && g_host->size >= end_of_member; }

// Checks the size before reading the pointer, so a member beyond the end of a short table is never
// touched. The sizeof is not evaluated and so is harmless while g_host is null. The expansion is a
// bare && expression: put it in parentheses before negating it.
#define HOST_CAN(member) \
  HostHas(offsetof(PA_HostCallbacks, member) + sizeof(g_host->member)) && g_host->member

}  // namespace

extern "C" {

void FourDPack(int32_t selector, void* parameters, void** data, void* result) {
  if (selector == -1 || selector == -200) {
    const auto* table = static_cast<const PA_HostCallbacks*>(parameters);
    // A null table or one of another version leaves g_host as it was; until a table is accepted,
    // each operation falls back to its default.
    if (table != nullptr && table->version == kHostCallbacksVersion) g_host = table;
  }
  // The block lives on this stack frame, so a command must not keep its params after PluginMain
  // returns.
  PA_PluginParametersRecord block{parameters, data, result};
  PluginMain(selector, &block);
}

int32_t PA_GetLongParameter(PA_PluginParameters params, int16_t index) {
  return HOST_CAN(get_long) ? g_host->get_long(params->args, index) : 0;
}

int16_t PA_GetShortParameter(PA_PluginParameters params, int16_t index) {
  return HOST_CAN(get_short) ? g_host->get_short(params->args, index) : 0;
}

void PA_GetStringParameter(PA_PluginParameters params, int16_t index, char* buffer) {
  // Terminated first, so the caller gets an empty string when the host has no such call.
  buffer[0] = '\0';
  if (HOST_CAN(get_string)) g_host->get_string(params->args, index, buffer);
}

int32_t PA_GetTextParameter(PA_PluginParameters params, int16_t index, char* buffer) {
  return HOST_CAN(get_text) ? g_host->get_text(params->args, index, buffer, kPA_MaxTextLength) : 0;
}

void PA_SetStringParameter(PA_PluginParameters params, int16_t index, const char* string) {
  // The scan stops at 255 bytes, so a 300-byte string is passed on with length 255.
  size_t length = strnlen(string, kPA_MaxStringLength);
  if (HOST_CAN(set_string)) {
    g_host->set_string(params->args, index, string, static_cast<int32_t>(length));
  }
}

void PA_SetTextParameter(PA_PluginParameters params, int16_t index, const char* text,
                         int32_t length) {
  // Both ends are clamped before the host sees the length: 40000 becomes 32000 and -5 becomes 0.
  if (length > kPA_MaxTextLength) length = kPA_MaxTextLength;
  if (length < 0) length = 0;
  if (HOST_CAN(set_text)) g_host->set_text(params->args, index, text, length);
}

void PA_ReturnLong(PA_PluginParameters params, int32_t value) {
  if (HOST_CAN(return_long)) g_host->return_long(params->result, value);
}

void PA_ReturnShort(PA_PluginParameters params, int16_t value) {
  // Widening keeps the sign, so -1 reaches the host as the longint -1.
  PA_ReturnLong(params, static_cast<int32_t>(value));
}

void PA_Alert(const char* message) {
  // The host takes a length byte followed by the characters, without a terminator: "Hi" becomes 2,
  // 'H', 'i'. The limit of 255 both fits the length byte and fills the 256-byte buffer exactly.
  unsigned char pascal[kPA_StringBufferSize];
  size_t length = strnlen(message, kPA_MaxStringLength);
  pascal[0] = static_cast<unsigned char>(length);
  memcpy(pascal + 1, message, length);
  if (HOST_CAN(alert)) g_host->alert(pascal);
}

PA_Variable PA_GetVariableParameter(PA_PluginParameters params, int16_t index) {
  PA_Variable variable;
  memset(&variable, 0, sizeof variable);
  // Without an answer from the host the variable stays undefined, for which PA_GetArrayNbElements
  // gives -1.
  variable.fType = eVK_Undefined;
  if (HOST_CAN(get_variable)) g_host->get_variable(params->args, index, &variable);
  return variable;
}

int32_t PA_GetArrayNbElements(PA_Variable variable) {
  // Relies on the array kinds being contiguous, 13 to 22; a kind numbered outside that range would
  // be reported as no array.
  if (variable.fType >= eVK_ArrayOfArray && variable.fType <= eVK_ArrayBoolean) {
    return variable.uValue.fArray.fNbElements;
  }
  return -1;
}

namespace {

void GetElement(const PA_Variable& variable, int8_t kind, int32_t index, char* buffer) {
  if (variable.fType != kind || variable.uValue.fArray.fData == nullptr) return;
  // Element 0 is valid besides 1 to the count: with 3 elements, 0 to 3 pass and 4 is refused.
  if (index < 0 || index > variable.uValue.fArray.fNbElements) return;
  if (!(HOST_CAN(get_array_element))) return;
  char element[kPA_StringBufferSize];
  if (g_host->get_array_element(variable.uValue.fArray.fData, index, element) != 0) {
    // Bounds the strlen below even when the host filled all 256 bytes. Going through a local
    // buffer leaves the caller's untouched when the host answers 0, and writes no more of it than
    // the string and its terminator.
    element[kPA_MaxStringLength] = '\0';
    memcpy(buffer, element, strlen(element) + 1);
  }
}

}  // namespace

void PA_GetStringInArray(PA_Variable variable, int32_t index, char* buffer) {
  GetElement(variable, eVK_ArrayString, index, buffer);
}

void PA_GetTextInArrayAsString(PA_Variable variable, int32_t index, char* buffer) {
  GetElement(variable, eVK_ArrayText, index, buffer);
}

void PA_GetDateParameter(PA_PluginParameters params, int16_t index, int16_t* day, int16_t* month,
                         int16_t* year) {
  // The outputs are always written; they hold the null date when the host cannot supply one.
  PA_Date date{0, 0, 0};
  if (HOST_CAN(get_date)) g_host->get_date(params->args, index, &date);
  *day = date.fDay;
  *month = date.fMonth;
  *year = date.fYear;
}

void PA_SetDateParameter(PA_PluginParameters params, int16_t index, int16_t day, int16_t month,
                         int16_t year) {
  if (HOST_CAN(set_date)) g_host->set_date(params->args, index, PA_Date{day, month, year});
}

void PA_SetTimeParameter(PA_PluginParameters params, int16_t index, int32_t seconds) {
  if (HOST_CAN(set_time)) g_host->set_time(params->args, index, seconds);
}

PA_Handle PA_GetBlobHandleParameter(PA_PluginParameters params, int16_t index) {
  return HOST_CAN(get_blob_handle) ? g_host->get_blob_handle(params->args, index) : nullptr;
}

void PA_SetBlobHandleParameter(PA_PluginParameters params, int16_t index, PA_Handle handle) {
  // A null handle is passed on, not filtered out, because it is how a caller empties the variable.
  if (HOST_CAN(set_blob_handle)) g_host->set_blob_handle(params->args, index, handle);
}

PA_Handle PA_NewHandle(int32_t size) {
  // Negative sizes are refused here; a size of 0 is left for the host to decide.
  if (size < 0) return nullptr;
  return HOST_CAN(new_handle) ? g_host->new_handle(size) : nullptr;
}

void PA_DisposeHandle(PA_Handle handle) {
  if (handle != nullptr && HOST_CAN(dispose_handle)) g_host->dispose_handle(handle);
}

int32_t PA_GetHandleSize(PA_Handle handle) {
  if (handle == nullptr) return 0;
  return HOST_CAN(get_handle_size) ? g_host->get_handle_size(handle) : 0;
}

char* PA_LockHandle(PA_Handle handle) {
  if (handle == nullptr) return nullptr;
  return HOST_CAN(lock_handle) ? g_host->lock_handle(handle) : nullptr;
}

void PA_UnlockHandle(PA_Handle handle) {
  if (handle != nullptr && HOST_CAN(unlock_handle)) g_host->unlock_handle(handle);
}

void PA_MoveBlock(const void* source, void* destination, int32_t length) {
  // A negative length must stop here, since the cast to size_t would turn it into a huge count.
  if (source == nullptr || destination == nullptr || length <= 0) return;
  // Unlike memcpy, memmove allows the two blocks to overlap.
  memmove(destination, source, static_cast<size_t>(length));
}

}  // extern "C"
