// The person search and the result sets it makes: a search by one property and one
// comparison, the list of all people, and the number of rows of a result. A result
// reference names a new array that the reference table keeps for the rest of the process.
#include <cstdint>
#include <optional>

#include "4DPlugin/commands.h"
#include "4DPlugin/frame/property_codes.h"
#include "4DPlugin/frame/references.h"
#include "kit/plugin_api.h"
#include "store/address_book.h"

namespace {

// The property code a criteria code names, or null outside 0 to 35 (a negative code
// counts as above the range).
const PropertyCode* CriteriaOf(int16_t criteriaCode) {
  uint32_t code = CodeAsUnsigned(criteriaCode);
  return code <= kHighestSearchCode ? FindPropertyCode(code) : nullptr;
}

}  // namespace

void KOV_AB_Search(PA_PluginParameters params) {
  char value[kPA_StringBufferSize];
  ABAddressBookRef abRef = ResolveBook(PA_GetLongParameter(params, 1));
  int16_t criteriaCode = PA_GetShortParameter(params, 2);
  PA_GetStringParameter(params, 3, value);
  int16_t compareCode = PA_GetShortParameter(params, 4);

  const PropertyCode* criteria = CriteriaOf(criteriaCode);
  std::optional<ABSearchComparison> comparison = SearchComparisonOf(compareCode);
  if (criteria == nullptr || !comparison.has_value()) {
    // Nothing to search with: no element is made, none is released, and no array is made.
    PA_ReturnLong(params, 0);
    return;
  }

  // The search text is read as Mac OS Roman whatever the application's encoding.
  CFStringRef myValue =
      CFStringCreateWithCString(kCFAllocatorDefault, value, kCFStringEncodingMacRoman);
  // Searching takes 18 as the home phone and 19 as the work phone (searchLabel).
  ABSearchElementRef find = ABPersonCreateSearchElement(criteria->property, criteria->searchLabel,
                                                        criteria->key, myValue, *comparison);
  CFArrayRef resultRef = ABCopyArrayOfMatchingRecords(abRef, find);
  if (find != nullptr) CFRelease(find);
  if (myValue != nullptr) CFRelease(myValue);
  PA_ReturnLong(params, RefFromOwned(resultRef, RefKind::kArray));
}

void KOV_AB_SelectAllPeople(PA_PluginParameters params) {
  ABAddressBookRef ebRef = ResolveBook(PA_GetLongParameter(params, 1));
  PA_ReturnLong(params, RefFromOwned(ABCopyArrayOfAllPeople(ebRef), RefKind::kArray));
}

void KOV_AB_GetRowCount(PA_PluginParameters params) {
  CFArrayRef resultRef = ResolveArray(PA_GetLongParameter(params, 1));
  // An unknown reference, or one of another kind, resolves to null: no rows.
  CFIndex count = CFArrayGetCount(resultRef);
  PA_ReturnLong(params, count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count));
}
