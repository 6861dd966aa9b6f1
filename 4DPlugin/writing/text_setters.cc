// The single-valued text setters: first name, last name, organisation, job title, home page
// and note. Each reads a record reference and a string (a text for the note), turns the
// bytes into a CFString in its own encoding and stores it on the record. None saves the
// book; none hands a result back. Failures are shown as alerts.
#include <cstdint>

#include "4DPlugin/commands.h"
#include "4DPlugin/frame/references.h"
#include "kit/plugin_api.h"
#include "store/address_book.h"
#include "store/text_encoding.h"

namespace {

enum class Encoding { kMacRoman, kApplication };

// Converts the zero-terminated `buffer` and stores it as `property` of `persRef`. Shows
// `conversionAlert` when the bytes make no string in the encoding, and "Error: couldn't set
// value" when the store refuses the value.
void StoreText(ABRecordRef persRef, CFStringRef property, const char* buffer, Encoding encoding,
               const char* conversionAlert) {
  // The application's encoding is asked for just before the conversion, so that a change
  // of it between two calls is honoured.
  CFStringEncoding myEncoding = encoding == Encoding::kApplication
                                    ? static_cast<CFStringEncoding>(GetApplicationTextEncoding())
                                    : kCFStringEncodingMacRoman;
  CFStringRef myText = CFStringCreateWithCString(kCFAllocatorDefault, buffer, myEncoding);
  if (myText == nullptr) {
    PA_Alert(conversionAlert);
    return;
  }
  if (!ABRecordSetValue(persRef, property, myText)) PA_Alert("Error: couldn't set value");
  CFRelease(myText);
}

// The four setters that take a 4D string and read it in the application text encoding.
void SetStringInApplicationEncoding(PA_PluginParameters params, CFStringRef property,
                                    const char* conversionAlert) {
  char myString[kPA_StringBufferSize];
  ABRecordRef persRef = ResolveRecord(PA_GetLongParameter(params, 1));
  PA_GetStringParameter(params, 2, myString);
  StoreText(persRef, property, myString, Encoding::kApplication, conversionAlert);
}

}  // namespace

void KOV_AB_SetFirstName(PA_PluginParameters params) {
  // A 4D string carries up to 255 characters and the kit writes up to 256 bytes, so the
  // first name gets the same buffer as the other strings and is received whole.
  char myFirstName[kPA_StringBufferSize];
  ABRecordRef persRef = ResolveRecord(PA_GetLongParameter(params, 1));
  PA_GetStringParameter(params, 2, myFirstName);
  // Read as Mac OS Roman whatever the application's encoding, unlike the last name.
  StoreText(persRef, kABFirstNameProperty, myFirstName, Encoding::kMacRoman,
            "Error: firstName is NULL");
}

void KOV_AB_SetLastName(PA_PluginParameters params) {
  SetStringInApplicationEncoding(params, kABLastNameProperty, "Error: lastName is NULL");
}

void KOV_AB_SetOrganization(PA_PluginParameters params) {
  SetStringInApplicationEncoding(params, kABOrganizationProperty, "Error: organization is NULL");
}

void KOV_AB_SetJobTitle(PA_PluginParameters params) {
  SetStringInApplicationEncoding(params, kABJobTitleProperty, "Error: jobTitle is NULL");
}

void KOV_AB_SetHomePage(PA_PluginParameters params) {
  SetStringInApplicationEncoding(params, kABHomePageProperty, "Error: homePage is NULL");
}

void KOV_AB_SetNote(PA_PluginParameters params) {
  // One byte more than the kit ever writes, for the terminator of a text of 32,000
  // characters: such a note is stored whole.
  static_assert(kPA_MaxTextLength + 1 <= 64 * 1024, "the note's buffer lives on the stack");
  char myText[kPA_MaxTextLength + 1];
  ABRecordRef persRef = ResolveRecord(PA_GetLongParameter(params, 1));
  int32_t length = PA_GetTextParameter(params, 2, myText);
  // The kit copies no terminator; a length it should never give is kept inside the buffer.
  if (length < 0) length = 0;
  if (length > kPA_MaxTextLength) length = kPA_MaxTextLength;
  myText[length] = '\0';
  StoreText(persRef, kABNoteProperty, myText, Encoding::kMacRoman, "Error: note is NULL");
}
