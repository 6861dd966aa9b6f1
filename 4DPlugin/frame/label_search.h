// The two label searches of the commands by code. Reading takes the first entry whose label
// is the code's label constant; replacing and removing take the last entry whose label is the
// code's tag, ignoring case. Both are kept as 4D code written for them expects.
#ifndef PLUGIN_FRAME_LABEL_SEARCH_H_
#define PLUGIN_FRAME_LABEL_SEARCH_H_

#include <cstdint>

#include "store/address_book.h"

// What the label search answers when no entry carries the tag. Any value above 998 counts
// as no match, so only entries 0 to 998 can be replaced or removed.
constexpr int32_t kNoEntry = 999;
constexpr int32_t kHighestEntry = 998;

// Replacing and removing: the index of the last entry of `multiValue` whose label equals `tag`
// ignoring case, or kNoEntry. Every entry is compared: of several that carry the tag, the last one
// is chosen. An entry without a label matches no tag. Reads `multiValue` and `tag`; releases
// neither.
int32_t FindLastTaggedEntry(ABMultiValueRef multiValue, CFStringRef tag);

// Reading: finds the first entry of `multiValue` whose label equals `label` exactly
// (case-sensitive, literal). Writes its position through `index` and returns true; returns
// false and leaves `index` as it was when no entry matches.
bool FindFirstMatch(ABMultiValueRef multiValue, CFStringRef label, int32_t* index);

#endif  // PLUGIN_FRAME_LABEL_SEARCH_H_
