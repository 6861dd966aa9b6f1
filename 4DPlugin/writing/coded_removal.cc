// Removing one value by property code: a whole single-valued property, one labelled entry
// of a multi-valued property, or one whole labelled address.
#include <cstdint>

#include "4DPlugin/commands.h"
#include "4DPlugin/frame/label_search.h"
#include "4DPlugin/frame/property_codes.h"
#include "4DPlugin/frame/references.h"
#include "kit/plugin_api.h"
#include "store/address_book.h"

namespace {

// Removes the last entry of the code's property that carries its tag. The multi-value is
// written back even when it is left without entries.
void RemoveEntry(ABRecordRef refRecord, const PropertyCode& entry) {
  ABMultiValueRef multiValue =
      static_cast<ABMultiValueRef>(ABRecordCopyValue(refRecord, entry.property));
  if (multiValue == nullptr) return;
  int32_t lineToRem = FindLastTaggedEntry(multiValue, TagString(entry.tag));
  if (lineToRem <= kHighestEntry) {
    ABMutableMultiValueRef copy = ABMultiValueCreateMutableCopy(multiValue);
    ABMultiValueRemove(copy, lineToRem);
    ABRecordSetValue(refRecord, entry.property, copy);
    CFRelease(copy);
  }
  CFRelease(multiValue);
}

}  // namespace

void KOV_AB_RemoveValue(PA_PluginParameters params) {
  ABRecordRef refRecord = ResolveRecord(PA_GetLongParameter(params, 1));
  // A longint here; unsigned, so that a negative code is out of range.
  uint32_t code = CodeAsUnsigned(PA_GetLongParameter(params, 2));
  const PropertyCode* target = code <= kHighestRemoveCode ? FindPropertyCode(code) : nullptr;
  switch (target != nullptr ? target->target : CodeTarget::kNothing) {
    case CodeTarget::kSingle:
      ABRecordRemoveValue(refRecord, target->property);
      break;
    case CodeTarget::kEntry:
    case CodeTarget::kAddressEntry:
      RemoveEntry(refRecord, *target);
      break;
    // An address field, a value that is only read, or nothing: no removal.
    case CodeTarget::kNothing:
    case CodeTarget::kReadOnlySingle:
    case CodeTarget::kAddressField:
      break;
  }
}
