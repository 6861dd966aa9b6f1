// The address book itself and the life of its person records.
#include <cstdint>

#include "4DPlugin/commands.h"
#include "4DPlugin/frame/references.h"
#include "kit/plugin_api.h"
#include "store/address_book.h"

namespace {

// Writes the whole flags value: 0 shows the person as a person, 1 as a company.
void SetShowAs(PA_PluginParameters params, int showAs) {
  ABRecordRef persRef = ResolveRecord(PA_GetLongParameter(params, 1));
  // CFNumberCreate copies the int found at this address, so the type constant must match the C
  // type of `showAs`, and the number no longer depends on the parameter afterwards.
  CFNumberRef myFlags = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &showAs);
  if (!ABRecordSetValue(persRef, kABPersonFlags, myFlags)) PA_Alert("Error: couldn't set value");
  CFRelease(myFlags);
}

// 1 when the flags equal `wanted`; a record without flags answers `answerWithoutFlags`.
int16_t FlagsEqual(PA_PluginParameters params, int32_t wanted, int16_t answerWithoutFlags) {
  int16_t answer = answerWithoutFlags;
  ABRecordRef persRef = ResolveRecord(PA_GetLongParameter(params, 1));
  CFNumberRef myFlags = static_cast<CFNumberRef>(ABRecordCopyValue(persRef, kABPersonFlags));
  if (myFlags != nullptr) {
    // Starts at a value no flags take, so that a number that cannot be read counts as neither.
    int32_t flags = -1;
    CFNumberGetValue(myFlags, kCFNumberSInt32Type, &flags);
    CFRelease(myFlags);
    // The whole number is compared, without masking bits: stored flags of 1 answer 1 when `wanted`
    // is 1 and 0 when it is 0.
    answer = flags == wanted ? 1 : 0;
  }
  return answer;
}

}  // namespace

void KOV_AB_GetABRef(PA_PluginParameters params) {
  // A Get function hands over no ownership, so the shared book is passed on as borrowed;
  // RefFromOwned would claim a retain that this command never took.
  PA_ReturnLong(params, RefFromBorrowed(ABGetSharedAddressBook(), RefKind::kBook));
}

void KOV_AB_Save(PA_PluginParameters params) {
  ABAddressBookRef abRef = ResolveBook(PA_GetLongParameter(params, 1));
  if (!ABSave(abRef)) PA_Alert("Error: couldn't save");
}

void KOV_AB_HasUnsavedChanges(PA_PluginParameters params) {
  ABAddressBookRef abRef = ResolveBook(PA_GetLongParameter(params, 1));
  PA_ReturnShort(params, ABHasUnsavedChanges(abRef) ? 1 : 0);
}

void KOV_AB_CreatePerson(PA_PluginParameters params) {
  // The Create call leaves this command owning the new person, hence RefFromOwned. The person
  // belongs to no address book until KOV_AB_AddPerson adds it.
  PA_ReturnLong(params, RefFromOwned(ABPersonCreate(), RefKind::kRecord));
}

void KOV_AB_AddPerson(PA_PluginParameters params) {
  ABAddressBookRef abRef = ResolveBook(PA_GetLongParameter(params, 1));
  ABRecordRef persRef = ResolveRecord(PA_GetLongParameter(params, 2));
  if (!ABAddRecord(abRef, persRef)) PA_Alert("Couldn't add person");
}

void KOV_AB_RemoveRecord(PA_PluginParameters params) {
  ABAddressBookRef abRef = ResolveBook(PA_GetLongParameter(params, 1));
  // Resolved as a plain record rather than as a person, so a group can be removed here too. The
  // removal stays unsaved until KOV_AB_Save runs.
  ABRecordRef refRecord = ResolveRecord(PA_GetLongParameter(params, 2));
  if (!ABRemoveRecord(abRef, refRecord)) PA_Alert("Couldn't remove this record.");
}

void KOV_AB_GetMe(PA_PluginParameters params) {
  ABAddressBookRef abRef = ResolveBook(PA_GetLongParameter(params, 1));
  PA_ReturnLong(params, RefFromBorrowed(ABGetMe(abRef), RefKind::kRecord));
}

void KOV_AB_SetMe(PA_PluginParameters params) {
  ABAddressBookRef abRef = ResolveBook(PA_GetLongParameter(params, 1));
  ABPersonRef persRef = ResolvePerson(PA_GetLongParameter(params, 2));
  ABSetMe(abRef, persRef);
}

void KOV_AB_GetRecRefFromUID(PA_PluginParameters params) {
  char myUID[kPA_StringBufferSize];
  ABAddressBookRef abRef = ResolveBook(PA_GetLongParameter(params, 1));
  PA_GetStringParameter(params, 2, myUID);
  CFStringRef uid =
      CFStringCreateWithCString(kCFAllocatorDefault, myUID, kCFStringEncodingMacRoman);
  ABRecordRef refRecord = ABCopyRecordForUniqueId(abRef, uid);
  // The lookup is finished, so the search string can go; a record that was found carries its own
  // reference from the Copy call, which is why it is passed to RefFromOwned.
  if (uid != nullptr) CFRelease(uid);
  PA_ReturnLong(params, RefFromOwned(refRecord, RefKind::kRecord));
}

void KOV_AB_SetViewAsPerson(PA_PluginParameters params) { SetShowAs(params, kABShowAsPerson); }

void KOV_AB_SetViewAsCompany(PA_PluginParameters params) { SetShowAs(params, kABShowAsCompany); }

void KOV_AB_IsAPerson(PA_PluginParameters params) {
  PA_ReturnShort(params, FlagsEqual(params, kABShowAsPerson, 1));
}

void KOV_AB_IsACompany(PA_PluginParameters params) {
  // The last argument is the answer for a record without flags: 0 here and 1 in KOV_AB_IsAPerson,
  // so such a record counts as a person. Flags left at -1 make both commands answer 0.
  PA_ReturnShort(params, FlagsEqual(params, kABShowAsCompany, 0));
}
