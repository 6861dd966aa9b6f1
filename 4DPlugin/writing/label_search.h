// The label search of the commands that replace and remove by code.
#ifndef PLUGIN_WRITING_LABEL_SEARCH_H_
#define PLUGIN_WRITING_LABEL_SEARCH_H_

#include <cstdint>

#include "store/address_book.h"

// What the label search answers when no entry carries the tag. Any value above 998 counts
// as no match, so only entries 0 to 998 can be replaced or removed.
constexpr int32_t kNoEntry = 999;
constexpr int32_t kHighestEntry = 998;

// The index of the last entry of `multiValue` whose label equals `tag` ignoring case, or
// kNoEntry. Every entry is compared: of several that carry the tag, the last one is chosen.
// An entry without a label matches no tag. Reads `multiValue` and `tag`; releases neither.
int32_t FindLastTaggedEntry(ABMultiValueRef multiValue, CFStringRef tag);

#endif  // PLUGIN_WRITING_LABEL_SEARCH_H_
