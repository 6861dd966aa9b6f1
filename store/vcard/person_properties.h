// Internal to the store: the one table of the lines a person's card is made of, which the
// reading (person_reader.cc) and the writing (person_writer.cc) of a person's card both go
// by, and the helpers the two share.
//
// A row names a line, the person's properties it stands for, the kind of its value and the
// labels its entries take. The writer writes the rows in the table's order; the reader
// models a line by the first row of its name (names compared ignoring case) and keeps any
// line of no row, or that its row does not take, as it was written.
//
// Choices made here:
// - N gives the five name parts. FN is kept (with the lines not modelled) when it differs
//   from the name the parts make; a card without name parts takes FN as its name, unless FN
//   is the organisation's name, split as address books split a name typed whole: "Last,
//   First" at its one comma, else the last word is the last name and the words before it
//   the first name (one word: a first name); FN is kept too when the parts do not give it
//   back.
//   A card written has one N and one FN, whatever the card read had: a second N, and the
//   FN lines after the one kept (4.0's ALTID gives several, in other languages), are
//   dropped when read and never written.
// - ORG: the organisation and the department (its first unit); further units are kept (as
//   the private line kOrgUnitsLine) and written back after the department.
// - TEL: a type of no label of ours (CAR, VIDEO, IPHONE, X-..., any other) is the entry's
//   label as written; the known vCard types and X- types go back out as TYPE values, any
//   other as an X-ABLabel.
// - The first URL is the home page; later ones go to kABURLsProperty. In a card of ours
//   (our PRODID) the home page is the URL line without TYPE or group, if any, so that a
//   person with other URLs and no home page reads back as it was written; such a card also
//   keeps entries with empty values (the store holds them, e.g. after KOV_AB_ReplaceValue
//   with an empty text), which other programs' cards write for empty slots and which are
//   dropped there.
// - URL (a uri) and TEL (a phone number) are no text in vCard 3.0: they are written as
//   they are, without the escapes of text (vcard::AppendNonTextValue), and read with those
//   escapes undone, as other writers (and ours, before) write them.
// - ADR: the post office box, the extended address and the street are joined, one a line,
//   into the street; X-ABADR of the same group is the country code.
// - BDAY with a year is the birthday at noon GMT of that day, so that it falls on that day
//   in every time zone from GMT-11 to GMT+11; where the system time zone is further from
//   GMT, at noon of that day in that zone. The writer gives the day that the birthday falls
//   on in the system time zone, as the date commands do. A year past 9999 is written in
//   ISO 8601's expanded form (+10000-01-01) and read with or without its sign; a year of 0
//   or before has no form that readers take, and the card gets no BDAY line. A birthday
//   without a year (--MMDD) or that is no date is kept with the lines not modelled.
// - Lines not modelled (X-*, CATEGORIES, REV, UID, TZ, GEO, LABEL, photos by URL, ...) are
//   kept, unfolded, CRLF separated, under store::kVCardExtrasProperty and written back as
//   they were. X-ABUID is kept too but never sets the identifier (it is read-only), and the
//   writer writes the record's own X-ABUID in place of a kept one.
#ifndef STORE_VCARD_PERSON_PROPERTIES_H_
#define STORE_VCARD_PERSON_PROPERTIES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/address_book.h"
#include "store/engine/properties.h"

namespace store::person_card {

// What a line's value is to the person.
enum class Value {
  kName,           // N: the five name parts, in the order of `properties`
  kFormattedName,  // FN: dropped when the name parts say it, else kept as it was
  kText,           // one text property, from the first line with a value
  kOrganization,   // ORG: the organisation and its first unit (the department)
  kEmail,          // one entry of a multi-value of strings a line
  kPhone,          // the same; a 4.0 or VALUE=uri line's "tel:" is taken off
  kAddress,        // one address dictionary a line
  kInstant,        // one handle a line; IMPP finds its property by its URI scheme
  kHomePage,       // URL: the first (in a card of ours, the one without TYPE or group)
  kUrls,           // URL: the others
  kBirthday,       // BDAY: a date at noon
  kShowAs,         // X-ABShowAs:COMPANY: the person is shown as its company
  kPhoto,          // PHOTO: the image, inline only
  kProductId,      // PRODID: the card writer writes our own
  kIdentifier,     // X-ABUID: the record's own identifier is written; a read one is kept
};

// The TYPE bits that choose a label when a line is read.
enum TypeBit : unsigned {
  kTypeHome = 1,
  kTypeWork = 2,
  kTypeFax = 4,
  kTypePager = 8,
  kTypeMobile = 16,
  kTypeMain = 32,
  kTypePref = 64,
};

// A label an entry can have, the TYPE bits that give it when read (all of them) and the
// TYPE values written for it.
struct LabelTypes {
  const CFStringRef* label;
  unsigned needs;
  std::string_view types[2];
  size_t count;
};

struct PersonProperty {
  std::string_view line;                // as written ("X-ABShowAs")
  std::vector<CFStringRef> properties;  // what it sets; none for PHOTO, FN, PRODID, X-ABUID
  Value value;
  // The labels of its entries, in the order the reader tries them (the last: needs nothing,
  // the label of an entry of no type); empty for a line that has no entries.
  std::span<const LabelTypes> labels;
  std::string_view scheme;  // kInstant: the URI scheme of IMPP (aim:, xmpp:, ...)
  // TYPE values of no label of ours that an entry keeps as its label, as written, so that
  // they go back out as TYPE values (CAR, VIDEO, ...; any X- type too). Any other type of no
  // label of ours is kept as the label too, and goes back out as an X-ABLabel.
  std::span<const std::string_view> kept_types = {};
  // The UTF-8 texts of `labels`, in their order (made with the table).
  std::vector<std::string> label_texts = {};
};

// The line a person keeps for the units of its ORG after the department (the raw value
// after ORG's second unescaped semicolon), which the writer puts back on ORG; no card holds
// it.
inline constexpr std::string_view kOrgUnitsLine = "X-ORG-UNITS";

// The rows, in the order the writer writes them.
const std::vector<PersonProperty>& PersonProperties();
// The first row of that kind of value.
const PersonProperty& RowOf(Value value);
// The row that reads a line of that (upper-case) name, or null.
const PersonProperty* RowForLine(std::string_view name);
// The number of a property, looked up by identity first among the table's.
uint32_t IdOf(CFStringRef property);

// True when `label` is one of the row's kept types, or an X- type, ignoring case.
bool IsKeptType(const PersonProperty& row, std::string_view label);
// The TYPE values written for a label of the row's labels, or null for a label of none.
const LabelTypes* TypesOfLabel(const PersonProperty& row, std::string_view label_utf8);
// The UTF-8 text of a constant string, made once for each.
const std::string& ConstantText(CFStringRef constant);

// --- shared helpers ----------------------------------------------------------------------

std::string Lower(std::string_view s);
std::string JoinNonEmpty(const std::vector<std::string>& parts, std::string_view separator);
// JPEG, PNG or GIF by their first bytes, else null.
const char* ImageType(std::string_view bytes);

// The days from 1970-01-01 to a date of the proleptic Gregorian calendar (negative before).
int64_t DaysFromCivil(int64_t year, int month, int day);
// The date of the proleptic Gregorian calendar `days` days from 1970-01-01.
void CivilFromDays(int64_t days, CFGregorianDate* date);

// The years a BDAY line can give: from 1 (a year 0 or before has no form that vCard readers
// take) to the last of nine digits.
inline constexpr int64_t kFirstBirthdayYear = 1;
inline constexpr int64_t kLastBirthdayYear = 999999999;

}  // namespace store::person_card

#endif  // STORE_VCARD_PERSON_PROPERTIES_H_
