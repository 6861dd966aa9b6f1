// The multi-valued setters: addresses, phones, e-mails and the five messaging services.
// Each builds a new multi-value from its arguments and sets it on the record, so the
// property is replaced as a whole.
#include <cstdint>
#include <cstring>

#include "4DPlugin/commands.h"
#include "4DPlugin/frame/references.h"
#include "kit/plugin_api.h"
#include "store/address_book.h"
#include "store/text_encoding.h"

namespace {

constexpr int32_t kAddressFieldCount = 5;
constexpr int32_t kPhoneCount = 7;

// The element count of a string or text array; any other kind of variable, array or not,
// counts as having no elements, so that no element is ever read from it.
int32_t TextElementCount(const PA_Variable& array) {
  if (array.fType != eVK_ArrayString && array.fType != eVK_ArrayText) return 0;
  int32_t count = PA_GetArrayNbElements(array);
  return count > 0 ? count : 0;
}

// Reads element `index` of a string or text array into `buffer` (256 bytes), as at most 255
// characters. The buffer is emptied first, so that an element the kit leaves unread never
// carries the previous one's text.
void ReadTextElement(const PA_Variable& array, int32_t index, char* buffer) {
  buffer[0] = '\0';
  if (array.fType == eVK_ArrayText) {
    PA_GetTextInArrayAsString(array, index, buffer);
  } else {
    PA_GetStringInArray(array, index, buffer);
  }
}

// Fills a dictionary without call-backs from the first five elements of an address array,
// one field per element. The dictionary holds the field strings without owning them: they
// go into `fields` (room for five), which the caller releases after the dictionary.
CFMutableDictionaryRef AddressFromArray(const PA_Variable& array, CFStringRef* fields,
                                        int32_t* fieldCount) {
  static const CFStringRef* const kKeys[kAddressFieldCount] = {
      &kABAddressStreetKey, &kABAddressCityKey, &kABAddressStateKey, &kABAddressZIPKey,
      &kABAddressCountryKey};
  int32_t count = TextElementCount(array);
  // Elements after the fifth name no field and are never read.
  int32_t used = count < kAddressFieldCount ? count : kAddressFieldCount;
  CFMutableDictionaryRef address =
      CFDictionaryCreateMutable(kCFAllocatorDefault, used, nullptr, nullptr);
  char buffer[kPA_StringBufferSize];
  *fieldCount = 0;
  for (int32_t j = 1; j <= used; ++j) {
    ReadTextElement(array, j, buffer);
    // An empty element is stored as an empty string under its key.
    CFStringRef field =
        CFStringCreateWithCString(kCFAllocatorDefault, buffer, kCFStringEncodingMacRoman);
    if (field == nullptr) continue;
    CFDictionaryAddValue(address, *kKeys[j - 1], field);
    fields[(*fieldCount)++] = field;
  }
  return address;
}

// The members of the pair-setter family.
struct PairSetter {
  const CFStringRef* property;
  const CFStringRef* homeLabel;
  const CFStringRef* workLabel;
  bool homeFirst;  // e-mails add home then work; the messaging services work then home
  const char* alert;
};

// A pair value of 0 or 1 characters adds nothing, nor does one that gave no string.
void AddIfLongEnough(ABMutableMultiValueRef multiValue, CFStringRef value, size_t length,
                     CFStringRef label) {
  if (length >= 2 && value != nullptr) ABMultiValueAdd(multiValue, value, label, nullptr);
}

void SetPair(PA_PluginParameters params, const PairSetter& setter) {
  char myHome[kPA_StringBufferSize];
  char myWork[kPA_StringBufferSize];
  ABRecordRef persRef = ResolveRecord(PA_GetLongParameter(params, 1));
  PA_GetStringParameter(params, 2, myHome);
  PA_GetStringParameter(params, 3, myWork);
  size_t homeLength = std::strlen(myHome);
  size_t workLength = std::strlen(myWork);

  // Null when the bytes are not text in the application's encoding.
  CFStringRef home =
      CFStringCreateWithCString(kCFAllocatorDefault, myHome, GetApplicationTextEncoding());
  CFStringRef work =
      CFStringCreateWithCString(kCFAllocatorDefault, myWork, GetApplicationTextEncoding());

  ABMutableMultiValueRef multiValue = ABMultiValueCreateMutable();
  if (setter.homeFirst) {
    AddIfLongEnough(multiValue, home, homeLength, *setter.homeLabel);
    AddIfLongEnough(multiValue, work, workLength, *setter.workLabel);
  } else {
    AddIfLongEnough(multiValue, work, workLength, *setter.workLabel);
    AddIfLongEnough(multiValue, home, homeLength, *setter.homeLabel);
  }
  if (!ABRecordSetValue(persRef, *setter.property, multiValue)) PA_Alert(setter.alert);

  if (home != nullptr) CFRelease(home);
  if (work != nullptr) CFRelease(work);
  CFRelease(multiValue);
}

}  // namespace

void KOV_AB_SetAddresses(PA_PluginParameters params) {
  ABRecordRef persRef = ResolveRecord(PA_GetLongParameter(params, 1));
  PA_Variable homeArray = PA_GetVariableParameter(params, 2);
  PA_Variable workArray = PA_GetVariableParameter(params, 3);

  CFStringRef homeFields[kAddressFieldCount];
  CFStringRef workFields[kAddressFieldCount];
  int32_t homeFieldCount = 0;
  int32_t workFieldCount = 0;
  CFMutableDictionaryRef homeAddr = AddressFromArray(homeArray, homeFields, &homeFieldCount);
  CFMutableDictionaryRef workAddr = AddressFromArray(workArray, workFields, &workFieldCount);

  // Both entries are added, even when their array gave no field.
  ABMutableMultiValueRef multiValue = ABMultiValueCreateMutable();
  ABMultiValueAdd(multiValue, homeAddr, kABAddressHomeLabel, nullptr);
  ABMultiValueAdd(multiValue, workAddr, kABAddressWorkLabel, nullptr);
  // A refusal is not reported; 4D code sees it only by reading the addresses back.
  ABRecordSetValue(persRef, kABAddressProperty, multiValue);

  CFRelease(homeAddr);
  CFRelease(workAddr);
  CFRelease(multiValue);
  // The record keeps its own copy of every address, so the field strings, which the
  // dictionaries only pointed at, can go once the dictionaries have.
  for (int32_t i = 0; i < homeFieldCount; ++i) CFRelease(homeFields[i]);
  for (int32_t i = 0; i < workFieldCount; ++i) CFRelease(workFields[i]);
}

void KOV_AB_SetPhones(PA_PluginParameters params) {
  static const CFStringRef* const kLabels[kPhoneCount] = {
      &kABPhoneWorkLabel,    &kABPhoneHomeLabel,    &kABPhoneMobileLabel, &kABPhoneMainLabel,
      &kABPhoneHomeFAXLabel, &kABPhoneWorkFAXLabel, &kABPhonePagerLabel};
  // A phone number of up to 255 characters is received whole.
  char myPhone[kPA_StringBufferSize];
  ABRecordRef persRef = ResolveRecord(PA_GetLongParameter(params, 1));
  PA_Variable phones = PA_GetVariableParameter(params, 2);

  ABMutableMultiValueRef multiValue = ABMultiValueCreateMutable();
  int32_t count = TextElementCount(phones);
  // Elements after the seventh name no label and are never read.
  int32_t used = count < kPhoneCount ? count : kPhoneCount;
  for (int32_t i = 1; i <= used; ++i) {
    ReadTextElement(phones, i, myPhone);
    // A number of one character is skipped like an empty one; its label stays unused and
    // the next element keeps its own label.
    if (std::strlen(myPhone) < 2) continue;
    CFStringRef phone =
        CFStringCreateWithCString(kCFAllocatorDefault, myPhone, kCFStringEncodingMacRoman);
    if (phone == nullptr) continue;
    ABMultiValueAdd(multiValue, phone, *kLabels[i - 1], nullptr);
    CFRelease(phone);
  }
  // A refusal is not reported; 4D code sees it only by reading the phones back.
  ABRecordSetValue(persRef, kABPhoneProperty, multiValue);
  CFRelease(multiValue);
}

void KOV_AB_SetEmails(PA_PluginParameters params) {
  SetPair(params, {&kABEmailProperty, &kABEmailHomeLabel, &kABEmailWorkLabel, true,
                   "Error: couldn't set emails"});
}

void KOV_AB_SetAIM(PA_PluginParameters params) {
  SetPair(params, {&kABAIMInstantProperty, &kABAIMHomeLabel, &kABAIMWorkLabel, false,
                   "Error: couldn't set value"});
}

void KOV_AB_SetMSN(PA_PluginParameters params) {
  SetPair(params, {&kABMSNInstantProperty, &kABMSNHomeLabel, &kABMSNWorkLabel, false,
                   "Error: couldn't set value"});
}

void KOV_AB_SetICQ(PA_PluginParameters params) {
  SetPair(params, {&kABICQInstantProperty, &kABICQHomeLabel, &kABICQWorkLabel, false,
                   "Error: couldn't set value"});
}

void KOV_AB_SetYAHOO(PA_PluginParameters params) {
  SetPair(params, {&kABYahooInstantProperty, &kABYahooHomeLabel, &kABYahooWorkLabel, false,
                   "Error: couldn't set value"});
}

void KOV_AB_SetJABBER(PA_PluginParameters params) {
  SetPair(params, {&kABJabberInstantProperty, &kABJabberHomeLabel, &kABJabberWorkLabel, false,
                   "Error: couldn't set value"});
}
