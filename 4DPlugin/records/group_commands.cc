// Groups: creating, adding and naming them, their members and subgroups, the lists of
// groups, members, subgroups and parents, and the search of groups by name.
#include <cstdint>
#include <optional>

#include "4DPlugin/commands.h"
#include "4DPlugin/frame/property_codes.h"
#include "4DPlugin/frame/references.h"
#include "kit/plugin_api.h"
#include "store/address_book.h"
#include "store/core_foundation.h"
#include "store/text_encoding.h"

namespace {

// Reads a group (argument 1) and a person or group (argument 2), makes the store call with
// them in that order, and shows `alert` when it refuses.
void ChangeMembership(PA_PluginParameters params, Boolean (*call)(ABGroupRef, ABGroupRef),
                      const char* alert) {
  ABGroupRef groupRef = ResolveGroup(PA_GetLongParameter(params, 1));
  ABGroupRef otherRef = ResolveGroup(PA_GetLongParameter(params, 2));
  if (!call(groupRef, otherRef)) PA_Alert(alert);
}

// Hands a copied array to 4D as a result reference; the reference keeps it alive.
void ReturnArray(PA_PluginParameters params, CFArrayRef array) {
  PA_ReturnLong(params, RefFromOwned(array, RefKind::kArray));
}

}  // namespace

void KOV_AB_CreateGroup(PA_PluginParameters params) {
  PA_ReturnLong(params, RefFromOwned(ABGroupCreate(), RefKind::kRecord));
}

void KOV_AB_AddGroup(PA_PluginParameters params) {
  ABAddressBookRef abRef = ResolveBook(PA_GetLongParameter(params, 1));
  ABGroupRef groupRef = ResolveGroup(PA_GetLongParameter(params, 2));
  if (!ABAddRecord(abRef, groupRef)) PA_Alert("Can't add group");
}

void KOV_AB_SetGroupName(PA_PluginParameters params) {
  char myName[kPA_StringBufferSize];
  ABGroupRef groupRef = ResolveGroup(PA_GetLongParameter(params, 1));
  PA_GetStringParameter(params, 2, myName);
  CFStringRef name =
      CFStringCreateWithCString(kCFAllocatorDefault, myName, GetApplicationTextEncoding());
  // Bytes that the application's encoding cannot read set nothing and show nothing.
  if (name == nullptr) return;
  if (!ABRecordSetValue(groupRef, kABGroupNameProperty, name)) PA_Alert("Error: can't set value");
  CFRelease(name);
}

void KOV_AB_AddGroupMember(PA_PluginParameters params) {
  ChangeMembership(params, ABGroupAddMember, "Can't add this member");
}

void KOV_AB_RemoveGroupMember(PA_PluginParameters params) {
  ChangeMembership(params, ABGroupRemoveMember, "Can't remove this member");
}

void KOV_AB_AddSubgroup(PA_PluginParameters params) {
  ChangeMembership(params, ABGroupAddGroup, "Can't add this subgroup");
}

void KOV_AB_RemoveSubgroup(PA_PluginParameters params) {
  ChangeMembership(params, ABGroupRemoveGroup, "Can't remove this subgroup");
}

void KOV_AB_GetAllGroupMembers(PA_PluginParameters params) {
  ABGroupRef groupRef = ResolveGroup(PA_GetLongParameter(params, 1));
  ReturnArray(params, ABGroupCopyArrayOfAllMembers(groupRef));
}

void KOV_AB_GetAllGroups(PA_PluginParameters params) {
  ABAddressBookRef abRef = ResolveBook(PA_GetLongParameter(params, 1));
  ReturnArray(params, ABCopyArrayOfAllGroups(abRef));
}

void KOV_AB_GetAllSubgroups(PA_PluginParameters params) {
  ABGroupRef groupRef = ResolveGroup(PA_GetLongParameter(params, 1));
  ReturnArray(params, ABGroupCopyArrayOfAllSubgroups(groupRef));
}

void KOV_AB_GetParentGroups(PA_PluginParameters params) {
  ABGroupRef groupRef = ResolveGroup(PA_GetLongParameter(params, 1));
  ReturnArray(params, ABGroupCopyParentGroups(groupRef));
}

void KOV_AB_SearchGroups(PA_PluginParameters params) {
  char value[kPA_StringBufferSize];
  ABAddressBookRef abRef = ResolveBook(PA_GetLongParameter(params, 1));
  // Every group search looks at the group name: the criteria code is read and not used.
  (void)PA_GetShortParameter(params, 2);
  PA_GetStringParameter(params, 3, value);
  int16_t compareCode = PA_GetShortParameter(params, 4);

  std::optional<ABSearchComparison> comparison = SearchComparisonOf(compareCode);
  if (!comparison.has_value()) {
    // No comparison, so no search element and no search: the result names nothing.
    PA_ReturnLong(params, 0);
    return;
  }
  CFStringRef myValue =
      CFStringCreateWithCString(kCFAllocatorDefault, value, kCFStringEncodingMacRoman);
  ABSearchElementRef find =
      ABGroupCreateSearchElement(kABGroupNameProperty, nullptr, nullptr, myValue, *comparison);
  CFArrayRef found = ABCopyArrayOfMatchingRecords(abRef, find);
  if (find != nullptr) CFRelease(find);
  if (myValue != nullptr) CFRelease(myValue);
  ReturnArray(params, found);
}
