// The table of a person's card (person_properties.h).
#include "store/vcard/person_properties.h"

#include <deque>

#include "store/address_book.h"
#include "store/cf/object.h"
#include "store/engine/private_properties.h"
#include "store/vcard/vcard_reader.h"

namespace store::person_card {
namespace {

// A phone's labels: a fax is the home fax when HOME says so, else the work fax; then pager,
// mobile, main, home, work; a number of no such type is "other".
constexpr LabelTypes kPhoneLabels[] = {
    {&kABPhoneHomeFAXLabel, kTypeFax | kTypeHome, {"HOME", "FAX"}, 2},
    {&kABPhoneWorkFAXLabel, kTypeFax, {"WORK", "FAX"}, 2},
    {&kABPhonePagerLabel, kTypePager, {"PAGER"}, 1},
    {&kABPhoneMobileLabel, kTypeMobile, {"CELL", "VOICE"}, 2},
    {&kABPhoneMainLabel, kTypeMain, {"MAIN"}, 1},
    {&kABPhoneHomeLabel, kTypeHome, {"HOME", "VOICE"}, 2},
    {&kABPhoneWorkLabel, kTypeWork, {"WORK", "VOICE"}, 2},
    {&kABOtherLabel, 0, {"OTHER", "VOICE"}, 2},
};

// An e-mail's: every one is INTERNET, and "other" says no more.
constexpr LabelTypes kEmailLabels[] = {
    {&kABHomeLabel, kTypeHome, {"INTERNET", "HOME"}, 2},
    {&kABWorkLabel, kTypeWork, {"INTERNET", "WORK"}, 2},
    {&kABOtherLabel, 0, {"INTERNET"}, 1},
};

// An address's, a handle's and a URL's: "other" is written, for an untyped URL would read
// back as the home page.
constexpr LabelTypes kPlaceLabels[] = {
    {&kABHomeLabel, kTypeHome, {"HOME"}, 1},
    {&kABWorkLabel, kTypeWork, {"WORK"}, 1},
    {&kABOtherLabel, 0, {"OTHER"}, 1},
};

// The phone types of vCard 2.1, 3.0 and 4.0 and of common writers that no label of ours
// stands for.
constexpr std::string_view kPhoneTypesKept[] = {"CAR",   "VIDEO", "IPHONE", "ISDN", "BBS",
                                                "MODEM", "MSG",   "PCS",    "TEXT", "TEXTPHONE"};

}  // namespace

// Made on the first call and never changed after, so the row pointers that RowOf and RowForLine
// hand out stay good for the life of the program. Row order matters beyond the writing: where two
// rows share a kind or a name, the first one wins in both lookups.
const std::vector<PersonProperty>& PersonProperties() {
  static const std::vector<PersonProperty> rows = [] {
    std::vector<PersonProperty> made = {
        {"N",
         {kABLastNameProperty, kABFirstNameProperty, kABMiddleNameProperty, kABTitleProperty,
          kABSuffixProperty},
         Value::kName,
         {},
         {}},
        {"FN", {}, Value::kFormattedName, {}, {}},
        {"NICKNAME", {kABNicknameProperty}, Value::kText, {}, {}},
        {"ORG", {kABOrganizationProperty, kABDepartmentProperty}, Value::kOrganization, {}, {}},
        {"TITLE", {kABJobTitleProperty}, Value::kText, {}, {}},
        {"EMAIL", {kABEmailProperty}, Value::kEmail, kEmailLabels, {}},
        {"TEL", {kABPhoneProperty}, Value::kPhone, kPhoneLabels, {}, kPhoneTypesKept},
        {"ADR", {kABAddressProperty}, Value::kAddress, kPlaceLabels, {}},
        {"X-AIM", {kABAIMInstantProperty}, Value::kInstant, kPlaceLabels, "aim:"},
        {"X-MSN", {kABMSNInstantProperty}, Value::kInstant, kPlaceLabels, "msnim:"},
        {"X-ICQ", {kABICQInstantProperty}, Value::kInstant, kPlaceLabels, "icq:"},
        {"X-YAHOO", {kABYahooInstantProperty}, Value::kInstant, kPlaceLabels, "ymsgr:"},
        {"X-JABBER", {kABJabberInstantProperty}, Value::kInstant, kPlaceLabels, "xmpp:"},
        {"URL", {kABHomePageProperty}, Value::kHomePage, {}, {}},
        {"URL", {kABURLsProperty}, Value::kUrls, kPlaceLabels, {}},
        {"NOTE", {kABNoteProperty}, Value::kText, {}, {}},
        {"BDAY", {kABBirthdayProperty}, Value::kBirthday, {}, {}},
        {"X-ABShowAs", {kABPersonFlags}, Value::kShowAs, {}, {}},
        {"PHOTO", {}, Value::kPhoto, {}, {}},
        {"X-ABUID", {}, Value::kIdentifier, {}, {}},
        // Read only: a handle as a URI, of the property whose scheme it has.
        {"IMPP", {}, Value::kInstant, kPlaceLabels, {}},
        {"PRODID", {}, Value::kProductId, {}, {}},
    };
    // TypesOfLabel pairs label_texts[i] with labels[i], so the texts must be added in the labels'
    // order, one for each. A row without labels gets none.
    for (PersonProperty& row : made) {
      for (const LabelTypes& label : row.labels) {
        row.label_texts.push_back(ConstantText(*label.label));
      }
    }
    return made;
  }();
  return rows;
}

// For a kind with several rows the caller gets only the first: kInstant gives the X-AIM row, not
// the IMPP one.
const PersonProperty& RowOf(Value value) {
  for (const PersonProperty& row : PersonProperties()) {
    if (row.value == value) return row;
  }
  return PersonProperties().front();  // every kind has a row
}

const PersonProperty* RowForLine(std::string_view name) {
  // The upper-case names of the rows, made once, in open addressing by their length and end
  // letters, so that a line's name (every line of every card comes here) meets about one.
  struct Slot {
    std::string name;
    const PersonProperty* row = nullptr;
  };
  // The probing below stops only at an empty slot, so the table must never fill up; raise this
  // when many more names are added.
  constexpr size_t kSlots = 64;  // more than twice the names
  // Reads the first and last character, so the name must not be empty. For "N" it is 1 * 131 + 78
  // * 31 + 78 = 2627, and 2627 % 64 gives slot 3.
  auto slot_of = [](std::string_view n) {
    size_t h = n.size() * 131 + static_cast<unsigned char>(n.front()) * 31 +
               static_cast<unsigned char>(n.back());
    return h % kSlots;
  };
  static const std::vector<Slot> slots = [&] {
    std::vector<Slot> table(kSlots);
    for (const PersonProperty& row : PersonProperties()) {
      std::string upper(row.line);
      // The lookup compares exactly, so "X-ABShowAs" has to be stored as "X-ABSHOWAS" to match the
      // upper-case name a caller passes.
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      size_t at = slot_of(upper);
      while (table[at].row != nullptr && table[at].name != upper) at = (at + 1) % kSlots;
      // URL has two rows: the home page row takes the slot and the later kUrls row is skipped, so
      // a URL line comes back as kHomePage whichever of the two it turns out to be.
      if (table[at].row == nullptr) table[at] = Slot{std::move(upper), &row};  // the first row
    }
    return table;
  }();
  // Must come before slot_of, which would read the ends of an empty name.
  if (name.empty()) return nullptr;
  for (size_t at = slot_of(name); slots[at].row != nullptr; at = (at + 1) % kSlots) {
    if (slots[at].name == name) return slots[at].row;
  }
  return nullptr;
}

uint32_t IdOf(CFStringRef property) {
  // The table's properties by their address (they are constants), in open addressing: the
  // reader and the writer ask for one at every value.
  struct Slot {
    CFStringRef property = nullptr;
    uint32_t id = 0;
  };
  constexpr size_t kSlots = 128;  // more than twice the properties
  auto slot_of = [](CFStringRef p) {
    // The shift leaves the top 7 bits of the 64-bit product, 0 to 127, which is exactly kSlots;
    // the two numbers must change together.
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15ULL) >> 57);
  };
  static const std::vector<Slot> slots = [&] {
    std::vector<Slot> table(kSlots);
    auto add = [&](CFStringRef p) {
      size_t at = slot_of(p);
      while (table[at].property != nullptr && table[at].property != p) at = (at + 1) % kSlots;
      // A property met twice lands in its own slot again and is written with the same number,
      // which does no harm.
      table[at] = Slot{p, PropertyId(FindProperty(p))};
    };
    for (const PersonProperty& row : PersonProperties()) {
      for (CFStringRef p : row.properties) add(p);
    }
    // The kept lines' property stands in no row, so it is added by hand to be found as fast as the
    // others.
    add(kVCardExtrasProperty);
    return table;
  }();
  for (size_t at = slot_of(property); slots[at].property != nullptr; at = (at + 1) % kSlots) {
    if (slots[at].property == property) return slots[at].id;
  }
  // A property outside the table, or a string of equal text at another address, comes here each
  // time; the answer is not remembered.
  return PropertyId(FindProperty(property));
}

// Only a row with kept types, which is TEL's alone, keeps any, X- types included. "X-Foo" is kept,
// but a bare "X-" is not, nor is "X-My Phone", whose space cannot stand in a plain TYPE value;
// such a label is refused without a look at the list.
bool IsKeptType(const PersonProperty& row, std::string_view label) {
  if (row.kept_types.empty()) return false;
  if (label.size() > 2 && vcard::EqualsIgnoringCase(label.substr(0, 2), "X-")) {
    for (char c : label) {
      bool token =
          (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!token) return false;
    }
    return true;
  }
  for (std::string_view type : row.kept_types) {
    if (vcard::EqualsIgnoringCase(type, label)) return true;
  }
  return false;
}

// The comparison is exact, case included. The result points into the constant label arrays, so it
// outlives the call.
const LabelTypes* TypesOfLabel(const PersonProperty& row, std::string_view label_utf8) {
  for (size_t i = 0; i < row.labels.size(); ++i) {
    if (row.label_texts[i] == label_utf8) return &row.labels[i];
  }
  return nullptr;
}

namespace {

std::string Utf8OfConstant(CFStringRef constant) {
  std::string utf8;
  CFRange all = CFRangeMake(0, CFStringGetLength(constant));
  CFIndex used = 0;
  // With no buffer this call only measures, and the second one fills the string. The '?' stands in
  // for what UTF-8 cannot express, such as a lone surrogate, where a loss byte of 0 would end the
  // conversion early.
  CFStringGetBytes(constant, all, kCFStringEncodingUTF8, '?', false, nullptr, 0, &used);
  utf8.resize(static_cast<size_t>(used));
  if (used > 0) {
    CFStringGetBytes(constant, all, kCFStringEncodingUTF8, '?', false,
                     reinterpret_cast<UInt8*>(utf8.data()), used, &used);
  }
  return utf8;
}

}  // namespace

// Found by address, not by text, and the string is not retained: pass only strings that live as
// long as the program, or a new string at an old address would get the old one's text.
const std::string& ConstantText(CFStringRef constant) {
  struct Text {
    CFStringRef constant;
    std::string utf8;
  };
  // The labels of the table and the address keys, made once; the texts stay where they are.
  static const std::vector<Text> known = [] {
    std::vector<Text> texts;
    // Goes over the label arrays themselves, not PersonProperties(), which calls this function
    // while its own table is being made and must not be entered again. kABOtherLabel is added
    // three times; the first is found.
    for (std::span<const LabelTypes> labels :
         {std::span<const LabelTypes>(kPhoneLabels), std::span<const LabelTypes>(kEmailLabels),
          std::span<const LabelTypes>(kPlaceLabels)}) {
      for (const LabelTypes& label : labels) {
        texts.push_back(Text{*label.label, Utf8OfConstant(*label.label)});
      }
    }
    for (CFStringRef key : {kABAddressStreetKey, kABAddressCityKey, kABAddressStateKey,
                            kABAddressZIPKey, kABAddressCountryKey, kABAddressCountryCodeKey}) {
      texts.push_back(Text{key, Utf8OfConstant(key)});
    }
    return texts;
  }();
  for (const Text& t : known) {
    if (t.constant == constant) return t.utf8;
  }
  // One list a thread, so no lock is needed, but a reference from it is good only while that
  // thread runs. A deque, since its push_back leaves earlier elements in place; a vector would
  // move the texts that callers still refer to.
  thread_local std::deque<Text> others;
  for (const Text& t : others) {
    if (t.constant == constant) return t.utf8;
  }
  others.push_back(Text{constant, Utf8OfConstant(constant)});
  return others.back().utf8;
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through whole.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The separator goes in only between texts that are there: "a", "", "b" with "," gives "a,b", and
// all-empty parts give "".
std::string JoinNonEmpty(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// Each test checks the length first, so short or empty input gives null. Only the signature is
// looked at, not whether the image is complete; "GIF8" covers both GIF87a and GIF89a.
const char* ImageType(std::string_view bytes) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "JPEG";
  if (n >= 4 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return "PNG";
  if (n >= 4 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8') return "GIF";
  return nullptr;
}

// Counts years from March, so that a leap day is the last of its year: 2000-03-01 is day 0 of era
// 5, and 5 * 146097 - 719468 = 11017. The date is not checked: February 30 of 2023 counts as March
// 2.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  // Rounds down where C++ division would round toward zero: year -1 is in era -1 as its year 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;  // 0..399
  // (153 * m + 2) / 5 is the days before month m counted from March: 0 for March, 31 for April, 61
  // for May.
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The inverse of DaysFromCivil. It sets year, month and day only; the caller fills in the time of
// day, and the year must fit 32 bits.
void CivilFromDays(int64_t days, CFGregorianDate* date) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;  // 0..146096
  // Takes the leap days out before dividing by 365. The last term matters on an era's last day
  // alone: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;  // from March
  const int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  date->year = static_cast<SInt32>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  date->month = static_cast<SInt8>(month);
  date->day = static_cast<SInt8>(day);
}

}  // namespace store::person_card
