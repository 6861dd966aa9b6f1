// Writing one text value by property code: a single-valued property, one labelled entry of
// a multi-valued property, or one field of a labelled address. These commands never add an
// entry and never remove a value.
#include <cstdint>

#include "4DPlugin/commands.h"
#include "4DPlugin/frame/label_search.h"
#include "4DPlugin/frame/property_codes.h"
#include "4DPlugin/frame/references.h"
#include "kit/plugin_api.h"
#include "store/address_book.h"
#include "store/text_encoding.h"

namespace {

// The arguments both commands read: the record, the code and the new value.
struct CodedWrite {
  ABRecordRef refRecord;
  uint32_t code;
  // Null when the application text encoding rejects the bytes: then nothing is written.
  CFStringRef myText;
};

CodedWrite ReadCodedWrite(PA_PluginParameters params) {
  char value[kPA_StringBufferSize];
  CodedWrite args;
  args.refRecord = ResolveRecord(PA_GetLongParameter(params, 1));
  // Sign-extended, then unsigned: a negative code is out of range like one above it.
  args.code = CodeAsUnsigned(PA_GetShortParameter(params, 2));
  PA_GetStringParameter(params, 3, value);
  args.myText = CFStringCreateWithCString(kCFAllocatorDefault, value, GetApplicationTextEncoding());
  return args;
}

// Replaces the value of the last entry of the code's property that carries its tag.
void ReplaceEntry(ABRecordRef refRecord, const PropertyCode& entry, CFStringRef myText) {
  ABMultiValueRef multiValue =
      static_cast<ABMultiValueRef>(ABRecordCopyValue(refRecord, entry.property));
  if (multiValue == nullptr) return;
  int32_t lineToRem = FindLastTaggedEntry(multiValue, TagString(entry.tag));
  if (lineToRem <= kHighestEntry) {
    ABMutableMultiValueRef copy = ABMultiValueCreateMutableCopy(multiValue);
    ABMultiValueReplaceValue(copy, myText, lineToRem);
    ABRecordSetValue(refRecord, entry.property, copy);
    CFRelease(copy);
  }
  CFRelease(multiValue);
}

// Sets one field of the last address that carries the code's tag; the address's other
// fields and every other address stay as they were.
void ReplaceAddressField(ABRecordRef refRecord, const PropertyCode& field, CFStringRef myText) {
  ABMultiValueRef multiValue =
      static_cast<ABMultiValueRef>(ABRecordCopyValue(refRecord, kABAddressProperty));
  if (multiValue == nullptr) return;
  int32_t lineToRem = FindLastTaggedEntry(multiValue, TagString(field.tag));
  if (lineToRem <= kHighestEntry) {
    ABMutableMultiValueRef copy = ABMultiValueCreateMutableCopy(multiValue);
    CFTypeRef address = ABMultiValueCopyValueAtIndex(copy, lineToRem);
    // An entry that holds no dictionary has no field to set.
    if (address != nullptr && CFGetTypeID(address) == CFDictionaryGetTypeID()) {
      CFMutableDictionaryRef addressCopy = CFDictionaryCreateMutableCopy(
          kCFAllocatorDefault, 0, static_cast<CFDictionaryRef>(address));
      CFDictionarySetValue(addressCopy, field.key, myText);
      ABMultiValueReplaceValue(copy, addressCopy, lineToRem);
      ABRecordSetValue(refRecord, kABAddressProperty, copy);
      CFRelease(addressCopy);
    }
    if (address != nullptr) CFRelease(address);
    CFRelease(copy);
  }
  CFRelease(multiValue);
}

}  // namespace

void KOV_AB_SetValue(PA_PluginParameters params) {
  CodedWrite args = ReadCodedWrite(params);
  if (args.myText == nullptr) return;
  const PropertyCode* target =
      args.code <= kHighestSetValueCode ? FindPropertyCode(args.code) : nullptr;
  if (target != nullptr && target->target == CodeTarget::kSingle) {
    ABRecordSetValue(args.refRecord, target->property, args.myText);
  }
  CFRelease(args.myText);
}

void KOV_AB_ReplaceValue(PA_PluginParameters params) {
  CodedWrite args = ReadCodedWrite(params);
  if (args.myText == nullptr) return;
  const PropertyCode* target =
      args.code <= kHighestReplaceCode ? FindPropertyCode(args.code) : nullptr;
  switch (target != nullptr ? target->target : CodeTarget::kNothing) {
    case CodeTarget::kSingle:
      ABRecordSetValue(args.refRecord, target->property, args.myText);
      break;
    case CodeTarget::kEntry:
      ReplaceEntry(args.refRecord, *target, args.myText);
      break;
    case CodeTarget::kAddressField:
      ReplaceAddressField(args.refRecord, *target, args.myText);
      break;
    case CodeTarget::kNothing:
    case CodeTarget::kReadOnlySingle:
    case CodeTarget::kAddressEntry:
      break;
  }
  CFRelease(args.myText);
}
