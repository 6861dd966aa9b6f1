// The table of commands: one entry for each selector from -2 to 56, indexed by selector + 2.
#ifndef PLUGIN_FRAME_COMMAND_TABLE_H_
#define PLUGIN_FRAME_COMMAND_TABLE_H_

#include <cstdint>

#include "kit/plugin_api.h"

using CommandFunction = void (*)(PA_PluginParameters params);

struct CommandEntry {
  int32_t selector;
  // The command's name in 4D code; null for an entry that names no command.
  const char* name;
  // Null exactly when `name` is: the entry runs nothing.
  CommandFunction function;
  // The kinds of the arguments, in order, by 4D's type letters: L longint, I integer,
  // S string, T text, D date, H time, O BLOB, Y array; empty for none.
  const char* arguments;
  // The kind of the function result ('L' longint, 'I' integer), or 0 for none.
  char result;
};

constexpr int32_t kLowestSelector = -2;
constexpr int32_t kHighestSelector = 56;
constexpr uint32_t kCommandTableSize = 59;

// Entry i has selector i - 2.
extern const CommandEntry kCommandTable[kCommandTableSize];

#endif  // PLUGIN_FRAME_COMMAND_TABLE_H_
