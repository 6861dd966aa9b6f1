// A small plug-in for the host program's tests: its commands exercise the frame (results,
// alerts, written variables of every kind, arrays) through the same kit as the real
// plug-in, so that abhost can be tested whatever the real commands do.
#include <cstdio>
#include <cstring>
#include <string>

#include "kit/plugin_api.h"

namespace {

std::string Hex(const char* bytes, size_t n) {
  std::string out;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  return out;
}

// 1: Probe_Double(&L):L
void Double(PA_PluginParameters params) {
  PA_ReturnLong(params, 2 * PA_GetLongParameter(params, 1));
}

// 2: Probe_Alerts(&S;&S): one alert each, in order.
void Alerts(PA_PluginParameters params) {
  char first[256], second[256];
  PA_GetStringParameter(params, 1, first);
  PA_GetStringParameter(params, 2, second);
  PA_Alert(first);
  PA_Alert(second);
}

// 3: Probe_Hex(&S;&S): the second receives the bytes of the first in hexadecimal.
void ToHex(PA_PluginParameters params) {
  char in[256];
  PA_GetStringParameter(params, 1, in);
  std::string hex = Hex(in, std::strlen(in));
  PA_SetStringParameter(params, 2, hex.substr(0, 255).c_str());
}

// 4: Probe_FromHex(&S;&S): the second receives the bytes that the first spells in hex.
void FromHex(PA_PluginParameters params) {
  char in[256];
  PA_GetStringParameter(params, 1, in);
  std::string out;
  for (size_t i = 0; in[i] && in[i + 1]; i += 2) {
    unsigned v = 0;
    std::sscanf(in + i, "%2x", &v);
    out += static_cast<char>(v);
  }
  PA_SetStringParameter(params, 2, out.c_str());
}

// 5: Probe_NextDay(&D;&D;&H): the second receives the first with its day plus one, the
// third 01:02:03.
void NextDay(PA_PluginParameters params) {
  int16_t d = 0, m = 0, y = 0;
  PA_GetDateParameter(params, 1, &d, &m, &y);
  PA_SetDateParameter(params, 2, static_cast<int16_t>(d + 1), m, y);
  PA_SetTimeParameter(params, 3, 3723);
}

// 6: Probe_Reverse(&O;&O):L: the second receives the first's bytes reversed; returns the size.
void Reverse(PA_PluginParameters params) {
  PA_Handle in = PA_GetBlobHandleParameter(params, 1);
  int32_t size = in ? PA_GetHandleSize(in) : 0;
  PA_Handle out = PA_NewHandle(size);
  if (size > 0) {
    char* src = PA_LockHandle(in);
    char* dst = PA_LockHandle(out);
    for (int32_t i = 0; i < size; ++i) dst[i] = src[size - 1 - i];
    PA_UnlockHandle(out);
    PA_UnlockHandle(in);
  }
  PA_SetBlobHandleParameter(params, 2, out);
  PA_ReturnLong(params, size);
}

// 7: Probe_Elements(&Y):L: an alert for each element (from 1) of a string or text array;
// returns the element count.
void Elements(PA_PluginParameters params) {
  PA_Variable array = PA_GetVariableParameter(params, 1);
  int32_t n = PA_GetArrayNbElements(array);
  for (int32_t i = 1; i <= n; ++i) {
    char buffer[256] = "(none)";
    if (array.fType == eVK_ArrayText) {
      PA_GetTextInArrayAsString(array, i, buffer);
    } else {
      PA_GetStringInArray(array, i, buffer);
    }
    PA_Alert(buffer);
  }
  PA_ReturnLong(params, n);
}

// 8: Probe_Short(&I):I: returns its integer argument.
void Short(PA_PluginParameters params) { PA_ReturnShort(params, PA_GetShortParameter(params, 1)); }

// 9: Probe_Text(&T;&T):L: the second receives the first followed by "!"; returns the
// first's length in bytes.
void Text(PA_PluginParameters params) {
  static char buffer[32001];
  int32_t n = PA_GetTextParameter(params, 1, buffer);
  buffer[n] = '!';
  PA_SetTextParameter(params, 2, buffer, n + 1);
  PA_ReturnLong(params, n);
}

// 11: Probe_Nothing: does nothing.
void Nothing(PA_PluginParameters) {}

// 12: Probe_WriteOnly(&S): writes "written" into its variable.
void WriteOnly(PA_PluginParameters params) { PA_SetStringParameter(params, 1, "written"); }

using Command = void (*)(PA_PluginParameters);
const Command kCommands[] = {nullptr,  Double, Alerts, ToHex,   FromHex, NextDay,  Reverse,
                             Elements, Short,  Text,   nullptr, Nothing, WriteOnly};

}  // namespace

void PluginMain(int32_t selector, PA_PluginParameters params) {
  if (selector < 1 || selector >= static_cast<int32_t>(sizeof kCommands / sizeof kCommands[0])) {
    return;
  }
  if (Command c = kCommands[selector]) c(params);
}
