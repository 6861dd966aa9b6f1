// Reading one value of a person or group record by property code, from a row of a result
// or from a record reference. The value goes back to 4D as Mac OS Roman text; what the
// record does not hold reads as the empty text. Nothing is cached: every call asks the
// store afresh.
#include "4DPlugin/reading/get_value.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "4DPlugin/commands.h"
#include "4DPlugin/frame/label_search.h"
#include "4DPlugin/frame/property_codes.h"
#include "4DPlugin/frame/references.h"
#include "kit/plugin_api.h"
#include "store/address_book.h"

namespace {

constexpr CFIndex kMaxValueBytes = kPA_MaxStringLength;

bool IsString(CFTypeRef object) {
  return object != nullptr && CFGetTypeID(object) == CFStringGetTypeID();
}

// Creation and modification dates: "YYYY-MM-DD HH:MM:SS" in GMT.
void ConvertDate(CFDateRef date, char* value) {
  CFGregorianDate g = CFAbsoluteTimeGetGregorianDate(CFDateGetAbsoluteTime(date), nullptr);
  int second = static_cast<int>(std::floor(g.second));
  std::snprintf(value, kValueBufferSize, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(g.year),
                g.month, g.day, g.hour, g.minute, second);
}

// A single value as text: a string as it is, a date in its text form, anything else empty.
void ConvertSingle(CFTypeRef object, char* value) {
  if (object != nullptr && CFGetTypeID(object) == CFDateGetTypeID()) {
    ConvertDate(static_cast<CFDateRef>(object), value);
  } else {
    ConvertCFSTR2CSTR(IsString(object) ? static_cast<CFStringRef>(object) : nullptr, value);
  }
}

// Looks the value of `propertyCode` up on `record` (null reads as empty) and writes it
// into `value`.
void ReadValue(ABRecordRef record, int16_t propertyCode, char* value) {
  int32_t index = 0;
  uint32_t code = CodeAsUnsigned(propertyCode);
  const PropertyCode* entry = code <= kHighestReadingCode ? FindPropertyCode(code) : nullptr;
  if (entry == nullptr || record == nullptr) {
    ConvertCFSTR2CSTR(nullptr, value);
    return;
  }
  switch (entry->target) {
    case CodeTarget::kSingle:
    case CodeTarget::kReadOnlySingle: {
      CFTypeRef text = ABRecordCopyValue(record, entry->property);
      ConvertSingle(text, value);
      if (text != nullptr) CFRelease(text);
      return;
    }
    case CodeTarget::kEntry: {
      // Reading takes 18 as the work phone and 19 as the home phone (readingLabel), in the
      // order in which KOV_AB_SetPhones takes phones.
      CFTypeRef text = nullptr;
      auto multiValue = static_cast<ABMultiValueRef>(ABRecordCopyValue(record, entry->property));
      if (multiValue != nullptr) {
        if (FindFirstMatch(multiValue, entry->readingLabel, &index)) {
          text = ABMultiValueCopyValueAtIndex(multiValue, index);
        }
        CFRelease(multiValue);
      }
      ConvertCFSTR2CSTR(IsString(text) ? static_cast<CFStringRef>(text) : nullptr, value);
      if (text != nullptr) CFRelease(text);
      return;
    }
    case CodeTarget::kAddressField: {
      CFTypeRef address = nullptr;
      auto multiValue = static_cast<ABMultiValueRef>(ABRecordCopyValue(record, kABAddressProperty));
      if (multiValue != nullptr) {
        if (FindFirstMatch(multiValue, entry->readingLabel, &index)) {
          address = ABMultiValueCopyValueAtIndex(multiValue, index);
        }
        CFRelease(multiValue);
      }
      // The field belongs to the address entry, which is released only after the conversion.
      CFTypeRef text = nullptr;
      if (address != nullptr && CFGetTypeID(address) == CFDictionaryGetTypeID()) {
        text = CFDictionaryGetValue(static_cast<CFDictionaryRef>(address), entry->key);
      }
      ConvertCFSTR2CSTR(IsString(text) ? static_cast<CFStringRef>(text) : nullptr, value);
      if (address != nullptr) CFRelease(address);
      return;
    }
    case CodeTarget::kNothing:
    case CodeTarget::kAddressEntry:
      break;
  }
  ConvertCFSTR2CSTR(nullptr, value);
}

}  // namespace

void ConvertCFSTR2CSTR(CFStringRef text, char* value) {
  value[0] = '\0';
  if (text == nullptr) return;
  // The string's own Mac OS Roman bytes, when it keeps them, cut at 255 bytes like the
  // conversion below, so that both paths give the same text.
  const char* own = CFStringGetCStringPtr(text, kCFStringEncodingMacRoman);
  if (own != nullptr) {
    size_t length = strnlen(own, static_cast<size_t>(kMaxValueBytes));
    std::memcpy(value, own, length);
    value[length] = '\0';
    return;
  }
  // Otherwise convert at most 255 bytes, with "?" for a character without a Mac OS Roman
  // form. A zero character ends the text here, as it ends the string above.
  CFIndex used = 0;
  CFStringGetBytes(text, CFRangeMake(0, CFStringGetLength(text)), kCFStringEncodingMacRoman, '?',
                   false, reinterpret_cast<UInt8*>(value), kMaxValueBytes, &used);
  if (used < 0) used = 0;
  if (used > kMaxValueBytes) used = kMaxValueBytes;
  value[used] = '\0';
}

void KOV_AB_GetValue(PA_PluginParameters params) {
  char value[kValueBufferSize];
  CFArrayRef resultRef = ResolveArray(PA_GetLongParameter(params, 1));
  int32_t rowIndex = PA_GetLongParameter(params, 2);
  int16_t propertyCode = PA_GetShortParameter(params, 3);
  // A row outside the result reads as empty; the array is never read outside its rows.
  ABRecordRef record = nullptr;
  if (rowIndex >= 0 && rowIndex < CFArrayGetCount(resultRef)) {
    record = CFArrayGetValueAtIndex(resultRef, rowIndex);
  }
  ReadValue(record, propertyCode, value);
  PA_SetStringParameter(params, 4, value);
}

void KOV_AB_GetValueFromRecord(PA_PluginParameters params) {
  char value[kValueBufferSize];
  ABRecordRef refRecord = ResolveRecord(PA_GetLongParameter(params, 1));
  int16_t propertyCode = PA_GetShortParameter(params, 2);
  ReadValue(refRecord, propertyCode, value);
  PA_SetStringParameter(params, 3, value);
}
