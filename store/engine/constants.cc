// The string constants of address_book.h and private_properties.h.
//
// They are made by a priority constructor, which runs before the ordinary initializers of
// every translation unit, so that a table elsewhere (the plug-in's property codes, say)
// that copies a constant at start-up finds it made whatever the link order. For that the
// variables are defined here writable, in a file that does not see their const
// declarations; everywhere else they are read-only. Keep the texts as they are: they are
// saved in address book files.
#include <string>

#include "store/cf/cf_types.h"

#define AB_CONSTANTS(X)                          \
  X(kABUIDProperty, "UID")                       \
  X(kABCreationDateProperty, "Creation")         \
  X(kABModificationDateProperty, "Modification") \
  X(kABFirstNameProperty, "First")               \
  X(kABLastNameProperty, "Last")                 \
  X(kABMiddleNameProperty, "Middle")             \
  X(kABTitleProperty, "Title")                   \
  X(kABSuffixProperty, "Suffix")                 \
  X(kABNicknameProperty, "Nickname")             \
  X(kABOrganizationProperty, "Organization")     \
  X(kABDepartmentProperty, "Department")         \
  X(kABJobTitleProperty, "JobTitle")             \
  X(kABHomePageProperty, "HomePage")             \
  X(kABNoteProperty, "Note")                     \
  X(kABBirthdayProperty, "Birthday")             \
  X(kABPersonFlags, "ABPersonFlags")             \
  X(kABEmailProperty, "Email")                   \
  X(kABPhoneProperty, "Phone")                   \
  X(kABAIMInstantProperty, "AIMInstant")         \
  X(kABMSNInstantProperty, "MSNInstant")         \
  X(kABICQInstantProperty, "ICQInstant")         \
  X(kABYahooInstantProperty, "YahooInstant")     \
  X(kABJabberInstantProperty, "JabberInstant")   \
  X(kABURLsProperty, "URLs")                     \
  X(kABAddressProperty, "Address")               \
  X(kABGroupNameProperty, "GroupName")           \
  X(kABHomeLabel, "_$!<Home>!$_")                \
  X(kABWorkLabel, "_$!<Work>!$_")                \
  X(kABOtherLabel, "_$!<Other>!$_")              \
  X(kABEmailHomeLabel, "_$!<Home>!$_")           \
  X(kABEmailWorkLabel, "_$!<Work>!$_")           \
  X(kABAIMHomeLabel, "_$!<Home>!$_")             \
  X(kABAIMWorkLabel, "_$!<Work>!$_")             \
  X(kABMSNHomeLabel, "_$!<Home>!$_")             \
  X(kABMSNWorkLabel, "_$!<Work>!$_")             \
  X(kABICQHomeLabel, "_$!<Home>!$_")             \
  X(kABICQWorkLabel, "_$!<Work>!$_")             \
  X(kABYahooHomeLabel, "_$!<Home>!$_")           \
  X(kABYahooWorkLabel, "_$!<Work>!$_")           \
  X(kABJabberHomeLabel, "_$!<Home>!$_")          \
  X(kABJabberWorkLabel, "_$!<Work>!$_")          \
  X(kABPhoneHomeLabel, "_$!<Home>!$_")           \
  X(kABPhoneWorkLabel, "_$!<Work>!$_")           \
  X(kABPhoneMobileLabel, "_$!<Mobile>!$_")       \
  X(kABPhoneMainLabel, "_$!<Main>!$_")           \
  X(kABPhoneHomeFAXLabel, "_$!<HomeFAX>!$_")     \
  X(kABPhoneWorkFAXLabel, "_$!<WorkFAX>!$_")     \
  X(kABPhonePagerLabel, "_$!<Pager>!$_")         \
  X(kABAddressHomeLabel, "_$!<Home>!$_")         \
  X(kABAddressWorkLabel, "_$!<Work>!$_")         \
  X(kABAddressStreetKey, "Street")               \
  X(kABAddressCityKey, "City")                   \
  X(kABAddressStateKey, "State")                 \
  X(kABAddressZIPKey, "ZIP")                     \
  X(kABAddressCountryKey, "Country")             \
  X(kABAddressCountryCodeKey, "CountryCode")     \
  X(kABPersonRecordType, "ABPerson")             \
  X(kABGroupRecordType, "ABGroup")

extern "C" {
#define AB_DEFINE(name, text) CFStringRef name = nullptr;
AB_CONSTANTS(AB_DEFINE)
#undef AB_DEFINE
}

namespace store {
CFStringRef kVCardExtrasProperty = nullptr;

namespace {

CFStringRef MakeConstant(const char* text) {
  CFStringObject* string = CFStringObject::FromRoman(text);
  string->MakeImmortal();
  return string;
}

__attribute__((constructor(101))) void MakeConstants() {
#define AB_MAKE(name, text) name = MakeConstant(text);
  AB_CONSTANTS(AB_MAKE)
#undef AB_MAKE
  kVCardExtrasProperty = MakeConstant("_vCardExtras");
}

}  // namespace
}  // namespace store
