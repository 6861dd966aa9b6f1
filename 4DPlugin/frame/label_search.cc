#include "4DPlugin/frame/label_search.h"

int32_t FindLastTaggedEntry(ABMultiValueRef multiValue, CFStringRef tag) {
  int32_t lineToRem = kNoEntry;
  unsigned int count = ABMultiValueCount(multiValue);
  // The loop never stops early: the last match wins, as 4D code written for it expects.
  for (unsigned int i = 0; i < count; ++i) {
    CFStringRef label = ABMultiValueCopyLabelAtIndex(multiValue, static_cast<CFIndex>(i));
    if (label == nullptr) continue;
    if (CFStringCompare(label, tag, kCFCompareCaseInsensitive) == kCFCompareEqualTo) {
      lineToRem = static_cast<int32_t>(i);
    }
    CFRelease(label);
  }
  return lineToRem;
}

bool FindFirstMatch(ABMultiValueRef multiValue, CFStringRef label, int32_t* index) {
  unsigned int count = ABMultiValueCount(multiValue);
  if (count == 0) return false;
  for (unsigned int i = 0; i < count; ++i) {
    CFStringRef entryLabel = ABMultiValueCopyLabelAtIndex(multiValue, static_cast<CFIndex>(i));
    // An entry without a label matches no label.
    bool equal =
        entryLabel != nullptr && CFStringCompare(entryLabel, label, 0) == kCFCompareEqualTo;
    if (entryLabel != nullptr) CFRelease(entryLabel);
    if (equal) {
      *index = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}
