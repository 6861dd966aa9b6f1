#include "4DPlugin/frame/command_table.h"
#include "kit/plugin_api.h"

namespace {

// Initialisation and shutdown do nothing: the kit has already taken the host's call-back.
void InitPlugin() {}
void DeinitPlugin() {}

}  // namespace

void PluginMain(int32_t selector, PA_PluginParameters params) {
  // One unsigned compare covers both ends: a selector below -2 wraps to a large number.
  uint32_t entry = static_cast<uint32_t>(selector) + 2u;
  if (entry >= kCommandTableSize) return;
  if (selector == -2) {
    DeinitPlugin();
    return;
  }
  if (selector == -1) {
    InitPlugin();
    return;
  }
  if (CommandFunction command = kCommandTable[entry].function) command(params);
}
