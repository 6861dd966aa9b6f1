/*
 * Builds one table that turns a property code into the store property, labels, tag and address key
 * needed to act on it. Four small helpers fill the common row shapes, and rows that fit none of
 * them are written out field by field. The first lookup builds the table, and later lookups return
 * pointers into that same table, so callers must not free them. A separate switch maps 4D
 * comparison codes to the store's comparisons.
 */
#include "4DPlugin/frame/property_codes.h"

#include <array>

namespace {

constexpr const char* kHomeTag = "_$!<Home>!$_";
constexpr const char* kWorkTag = "_$!<Work>!$_";

using Table = std::array<PropertyCode, kHighestPropertyCode + 1>;

PropertyCode Single(CFStringRef property) {
  return {CodeTarget::kSingle, property, nullptr, nullptr, nullptr, nullptr};
}

PropertyCode ReadOnlySingle(CFStringRef property) {
  return {CodeTarget::kReadOnlySingle, property, nullptr, nullptr, nullptr, nullptr};
}

// Uses one label for both reading and searching, so a code whose two labels differ cannot be built
// here.
PropertyCode Entry(CFStringRef property, CFStringRef label, const char* tag) {
  return {CodeTarget::kEntry, property, label, label, tag, nullptr};
}

PropertyCode Field(CFStringRef label, const char* tag, CFStringRef key) {
  return {CodeTarget::kAddressField, kABAddressProperty, label, label, tag, key};
}

// The index is the code itself, so moving a row changes what existing 4D code reads or writes.
Table MakeTable() {
  Table t{};
  t[0] = Single(kABLastNameProperty);
  t[1] = Single(kABFirstNameProperty);
  t[2] = Single(kABOrganizationProperty);
  t[3] = Single(kABJobTitleProperty);
  t[4] = Single(kABHomePageProperty);
  t[5] = Single(kABNoteProperty);
  t[6] = Entry(kABEmailProperty, kABEmailHomeLabel, kHomeTag);
  t[7] = Entry(kABEmailProperty, kABEmailWorkLabel, kWorkTag);
  t[8] = Entry(kABAIMInstantProperty, kABAIMHomeLabel, kHomeTag);
  t[9] = Entry(kABAIMInstantProperty, kABAIMWorkLabel, kWorkTag);
  t[10] = Entry(kABMSNInstantProperty, kABMSNHomeLabel, kHomeTag);
  t[11] = Entry(kABMSNInstantProperty, kABMSNWorkLabel, kWorkTag);
  t[12] = Entry(kABYahooInstantProperty, kABYahooHomeLabel, kHomeTag);
  t[13] = Entry(kABYahooInstantProperty, kABYahooWorkLabel, kWorkTag);
  t[14] = Entry(kABICQInstantProperty, kABICQHomeLabel, kHomeTag);
  t[15] = Entry(kABICQInstantProperty, kABICQWorkLabel, kWorkTag);
  t[16] = Entry(kABJabberInstantProperty, kABJabberHomeLabel, kHomeTag);
  t[17] = Entry(kABJabberInstantProperty, kABJabberWorkLabel, kWorkTag);
  // Reading takes 18 as the work phone and 19 as the home phone; searching, replacing and
  // removing take them in the home-then-work order of the other pairs.
  t[18] = {CodeTarget::kEntry, kABPhoneProperty, kABPhoneWorkLabel,
           kABPhoneHomeLabel,  kHomeTag,         nullptr};
  // Code 19 therefore reads the home phone, while a search with 19 looks at the work phone and a
  // replace looks for the work tag.
  t[19] = {CodeTarget::kEntry, kABPhoneProperty, kABPhoneHomeLabel,
           kABPhoneWorkLabel,  kWorkTag,         nullptr};
  t[20] = Entry(kABPhoneProperty, kABPhoneMobileLabel, "_$!<Mobile>!$_");
  t[21] = Entry(kABPhoneProperty, kABPhoneMainLabel, "_$!<Main>!$_");
  t[22] = Entry(kABPhoneProperty, kABPhoneHomeFAXLabel, "_$!<HomeFAX>!$_");
  t[23] = Entry(kABPhoneProperty, kABPhoneWorkFAXLabel, "_$!<WorkFAX>!$_");
  t[24] = Entry(kABPhoneProperty, kABPhonePagerLabel, "_$!<Pager>!$_");
  CFStringRef keys[5] = {kABAddressStreetKey, kABAddressCityKey, kABAddressStateKey,
                         kABAddressZIPKey, kABAddressCountryKey};
  // Home and work fields lie five codes apart: with i = 2, code 27 is the home state and code 32
  // the work state.
  for (int i = 0; i < 5; ++i) {
    t[25 + i] = Field(kABAddressHomeLabel, kHomeTag, keys[i]);
    t[30 + i] = Field(kABAddressWorkLabel, kWorkTag, keys[i]);
  }
  t[35] = ReadOnlySingle(kABUIDProperty);
  t[36] = ReadOnlySingle(kABCreationDateProperty);
  t[37] = ReadOnlySingle(kABModificationDateProperty);
  t[38] = {CodeTarget::kNothing, nullptr, nullptr, nullptr, nullptr, nullptr};
  t[39] = t[38];
  t[40] = ReadOnlySingle(kABGroupNameProperty);
  // The reading and search labels stay null because those commands stop at codes 40 and 35 and
  // never reach this row.
  t[41] = {CodeTarget::kAddressEntry, kABAddressProperty, nullptr, nullptr, kHomeTag, nullptr};
  t[42] = {CodeTarget::kAddressEntry, kABAddressProperty, nullptr, nullptr, kWorkTag, nullptr};
  return t;
}

}  // namespace

// Code 42 gives the last row and 43 gives null; -1 taken as unsigned is 4294967295, so it gives
// null too.
const PropertyCode* FindPropertyCode(uint32_t code) {
  static const Table table = MakeTable();
  return code <= kHighestPropertyCode ? &table[code] : nullptr;
}

CFStringRef TagString(const char* tag) { return CFStringMakeConstantString(tag); }

// An empty optional keeps an unknown code apart from every real comparison; KOV_AB_Search then
// returns 0 before it creates anything.
std::optional<ABSearchComparison> SearchComparisonOf(int16_t compareCode) {
  switch (compareCode) {
    case 0:
      return kABEqualCaseInsensitive;
    case 1:
      return kABEqual;
    case 2:
      return kABContainsSubStringCaseInsensitive;
    case 3:
      return kABPrefixMatchCaseInsensitive;
    case 4:
      return kABNotEqual;
    default:
      return std::nullopt;
  }
}
