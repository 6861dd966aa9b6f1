// The two vCard calls of the address book: a person from the first card of some bytes, and a
// person's vCard 3.0. The card model (vcard_reader.h, vcard_writer.h) is mapped to and from
// a person's encoded fields (codec.h) directly, byte for byte as ABRecordSetValue would
// store the same values and ABRecordCopyValue would decode them: a card's many small values
// then cost no CF object each.
//
// Choices made here:
// - N gives the five name parts. FN is kept (with the lines not modelled) when it differs
//   from the name the parts make; a card without name parts takes FN as the first name,
//   unless FN is the organisation's name.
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
#include "store/vcard/vcard_person.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/address_book.h"
#include "store/cf/object.h"
#include "store/engine/codec.h"
#include "store/engine/private_properties.h"
#include "store/engine/properties.h"
#include "store/engine/record.h"
#include "store/vcard/vcard_reader.h"
#include "store/vcard/vcard_writer.h"

namespace store {
namespace {

using vcard::Card;
using vcard::EqualsIgnoringCase;
using vcard::Line;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Utf8Of(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::string();
  CFStringRef string = static_cast<CFStringRef>(value);
  CFRange all = CFRangeMake(0, CFStringGetLength(string));
  CFIndex used = 0;
  CFStringGetBytes(string, all, kCFStringEncodingUTF8, '?', false, nullptr, 0, &used);
  std::string out(static_cast<size_t>(used), '\0');
  if (used > 0) {
    CFStringGetBytes(string, all, kCFStringEncodingUTF8, '?', false,
                     reinterpret_cast<UInt8*>(out.data()), used, &used);
  }
  out.resize(static_cast<size_t>(used));
  return out;
}

// --- reading ---------------------------------------------------------------------------
//
// A person made from a card gets its fields encoded here directly (codec.h), as
// ABRecordSetValue would store the same CF values, so that reading a card makes no CF
// object for each value only to encode it again.

enum class Kind { kEmail, kPhone, kAddress, kInstant, kUrl };

// True for text that the reader gave: its values are valid UTF-8 (Line::raw, and what is
// cut from it at ASCII bytes or unescaped), so each makes a string. Debug builds check.
bool FromReader(std::string_view utf8) {
  assert(MakesUtf8String(utf8));
  return utf8.size() <= INT32_MAX;
}

// The property keys the reader sets, resolved once.
struct Keys {
  PropertyKey first, last, middle, title, suffix, nickname, organization, department, job_title,
      home_page, note, birthday, flags, extras;
  static const Keys& Get() {
    static const Keys keys = [] {
      auto key = [](CFStringRef property) {
        PropertyKey k;
        k.id = PropertyId(FindProperty(property));
        return k;
      };
      Keys k;
      k.first = key(kABFirstNameProperty);
      k.last = key(kABLastNameProperty);
      k.middle = key(kABMiddleNameProperty);
      k.title = key(kABTitleProperty);
      k.suffix = key(kABSuffixProperty);
      k.nickname = key(kABNicknameProperty);
      k.organization = key(kABOrganizationProperty);
      k.department = key(kABDepartmentProperty);
      k.job_title = key(kABJobTitleProperty);
      k.home_page = key(kABHomePageProperty);
      k.note = key(kABNoteProperty);
      k.birthday = key(kABBirthdayProperty);
      k.flags = key(kABPersonFlags);
      k.extras = key(kVCardExtrasProperty);
      return k;
    }();
    return keys;
  }
};

// A record's known fields being built, their values encoded one after the other in one
// buffer: setting a property again moves it to the end, as SetField does.
class Fields {
 public:
  Fields() { fields_.reserve(16); }
  void Clear() {
    fields_.clear();
    buffer_.clear();
    if (buffer_.capacity() > 256 * 1024) std::string().swap(buffer_);  // a large card's
  }

  // Starts the value of `key`: the caller appends its encoding to the buffer returned.
  std::string* Begin(uint32_t id) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].id == id) {
        fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    fields_.push_back(Field{id, buffer_.size(), 0});
    return &buffer_;
  }
  void End() { fields_.back().size = buffer_.size() - fields_.back().start; }

  void Set(const PropertyKey& key, std::string_view encoded) {
    Begin(key.id)->append(encoded);
    End();
  }
  // A string property: nothing for empty text (or text that makes no string).
  void SetString(const PropertyKey& key, std::string_view utf8) {
    if (utf8.empty() || !FromReader(utf8)) return;
    EncodeUtf8String(utf8, Begin(key.id));
    End();
  }
  void SetObject(const PropertyKey& key, CFTypeRef value) {
    std::string encoded;
    if (EncodeValue(value, &encoded)) Set(key, encoded);
  }
  bool empty() const { return fields_.empty(); }
  // The fields as a record holds them, in `props` (which is replaced).
  void FinishInto(std::string* props) const {
    props->clear();
    props->reserve(buffer_.size() + fields_.size() * 4);
    PropertyKey key;
    for (const Field& field : fields_) {
      key.id = field.id;
      AppendField(props, key, std::string_view(buffer_).substr(field.start, field.size));
    }
  }

 private:
  struct Field {
    uint32_t id;
    size_t start, size;  // in buffer_
  };
  std::vector<Field> fields_;
  std::string buffer_;
};

// A multi-value being built: its entries encoded in order (identifiers 1, 2, ...).
struct PendingMulti {
  CFStringRef property;
  std::string entries;
  uint64_t count = 0;
  uint64_t primary = 0;  // the first preferred entry's identifier, 0: none
};

// The TYPE values of a line that choose a label, found in one pass over them.
struct Types {
  enum : unsigned {
    kHome = 1,
    kWork = 2,
    kFax = 4,
    kPager = 8,
    kMobile = 16,
    kMain = 32,
    kPref = 64
  };
  unsigned found = 0;
  bool has_types = false;  // the line has a TYPE parameter
  bool only_pref = true;   // every TYPE value is PREF or VOICE

  explicit Types(const Line& line) {
    const vcard::Parameter* types = line.Find("TYPE");
    if (types == nullptr) return;
    has_types = true;
    struct Name {
      std::string_view text;
      unsigned bit;
    };
    static constexpr Name kNames[] = {{"HOME", kHome},     {"WORK", kWork},   {"FAX", kFax},
                                      {"PAGER", kPager},   {"CELL", kMobile}, {"MOBILE", kMobile},
                                      {"IPHONE", kMobile}, {"MAIN", kMain},   {"PREF", kPref}};
    for (const std::string& t : types->values) {
      bool pref = EqualsIgnoringCase(t, "PREF");
      if (!pref && !EqualsIgnoringCase(t, "VOICE")) only_pref = false;
      for (const Name& n : kNames) {
        if (EqualsIgnoringCase(t, n.text)) found |= n.bit;
      }
    }
  }
  bool has(unsigned bit) const { return (found & bit) != 0; }
};

// The encoding of a label constant, made once for each.
const std::string& EncodedConstant(CFStringRef constant) {
  struct Encoded {
    CFStringRef constant;
    std::string bytes;
  };
  thread_local std::vector<Encoded> cache;
  for (const Encoded& e : cache) {
    if (e.constant == constant) return e.bytes;
  }
  std::string bytes;
  EncodeValue(constant, &bytes);
  cache.push_back(Encoded{constant, std::move(bytes)});
  return cache.back().bytes;
}

// Appends the encoded label for an entry: the group's X-ABLabel when there is one, else
// one from the TYPE values for the kind of entry. Nothing when the label makes no string.
void AppendLabel(Kind kind, const Line& line, const Types& types, const std::string* group_label,
                 std::string* out) {
  if (group_label != nullptr) {
    // The store's own label texts (_$!<Mobile>!$_) and custom ones alike, as written.
    if (FromReader(*group_label)) EncodeUtf8String(*group_label, out);
    return;
  }
  bool home = types.has(Types::kHome);
  bool work = types.has(Types::kWork);
  CFStringRef label = kABOtherLabel;
  switch (kind) {
    case Kind::kPhone: {
      if (types.has(Types::kFax)) {
        label = home ? kABPhoneHomeFAXLabel : kABPhoneWorkFAXLabel;
      } else if (types.has(Types::kPager)) {
        label = kABPhonePagerLabel;
      } else if (types.has(Types::kMobile)) {
        label = kABPhoneMobileLabel;
      } else if (types.has(Types::kMain)) {
        label = kABPhoneMainLabel;
      } else if (home) {
        label = kABPhoneHomeLabel;
      } else if (work) {
        label = kABPhoneWorkLabel;
      } else if (types.has_types && types.has(Types::kPref) && types.only_pref) {
        label = kABPhoneMainLabel;  // the preferred number of no other kind
      }
      break;
    }
    case Kind::kEmail:
    case Kind::kAddress:
    case Kind::kInstant:
    case Kind::kUrl:
      if (home) {
        label = kABHomeLabel;
      } else if (work) {
        label = kABWorkLabel;
      }
      break;
  }
  out->append(EncodedConstant(label));
}

bool IsPreferred(const Line& line, const Types& types) {
  return types.has(Types::kPref) || line.Find("PREF") != nullptr;
}

// The instant-messaging property of a line (X-AIM, IMPP:aim:...), or null. `handle`
// receives the handle.
CFStringRef InstantProperty(const Line& line, std::string* handle) {
  struct Service {
    const char* name;
    const char* scheme;
    CFStringRef property;
  };
  const Service services[] = {
      {"X-AIM", "aim:", kABAIMInstantProperty},
      {"X-MSN", "msnim:", kABMSNInstantProperty},
      {"X-ICQ", "icq:", kABICQInstantProperty},
      {"X-YAHOO", "ymsgr:", kABYahooInstantProperty},
      {"X-JABBER", "xmpp:", kABJabberInstantProperty},
  };
  bool impp = std::string_view(line.name) == "IMPP";
  if (!impp) {
    for (const Service& s : services) {
      if (std::string_view(line.name) == s.name) {
        *handle = line.Text();
        return s.property;
      }
    }
    return nullptr;
  }
  std::string text = line.Text();
  for (const Service& s : services) {
    std::string_view scheme(s.scheme);
    if (text.size() > scheme.size() &&
        EqualsIgnoringCase(std::string_view(text).substr(0, scheme.size()), scheme)) {
      *handle = text.substr(scheme.size());
      // msnim:chat?contact=x and ymsgr:sendIM?x forms name the handle after the query.
      size_t mark = handle->find('?');
      if (mark != std::string::npos) {
        std::string query = handle->substr(mark + 1);
        size_t eq = query.find('=');
        *handle = eq == std::string::npos ? query : query.substr(eq + 1);
      }
      return s.property;
    }
  }
  return nullptr;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The days from 1970-01-01 to a date of the proleptic Gregorian calendar (negative before).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;  // 0..399
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The date of the proleptic Gregorian calendar `days` days from 1970-01-01: its year, month
// and day.
void CivilFromDays(int64_t days, CFGregorianDate* date) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;  // 0..146096
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;  // from March
  const int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  date->year = static_cast<SInt32>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  date->month = static_cast<SInt8>(month);
  date->day = static_cast<SInt8>(day);
}

// The years a BDAY line can give: from 1 (a year 0 or before has no form that vCard readers
// take) to the last of nine digits.
constexpr int64_t kFirstBirthdayYear = 1;
constexpr int64_t kLastBirthdayYear = 999999999;

// A birthday of YYYY-MM-DD or YYYYMMDD, or of a year past 9999 in ISO 8601's expanded form
// (+YYYYY-MM-DD or +YYYYYMMDD; the sign may be missing in the extended form, which cards
// of ours once wrote), at noon GMT. A time after it is ignored.
std::optional<CFAbsoluteTime> ParseBirthday(std::string_view text) {
  size_t t = text.find_first_of("Tt");
  if (t != std::string_view::npos) text = text.substr(0, t);
  const bool sign = !text.empty() && text[0] == '+';
  if (sign) text.remove_prefix(1);
  const bool extended = text.find('-') != std::string_view::npos;
  const size_t size = text.size();
  // The year is what comes before the month and the day.
  const size_t year_size = size - (extended ? 6 : 4);
  if (size < (extended ? 10 : 8) || (!extended && !sign && size != 8)) return std::nullopt;
  if (extended && (text[year_size] != '-' || text[size - 3] != '-')) return std::nullopt;
  std::string_view year_digits = text.substr(0, year_size);
  std::string_view month_digits = text.substr(size - (extended ? 5 : 4), 2);
  std::string_view day_digits = text.substr(size - 2);
  if (!IsDigits(year_digits) || !IsDigits(month_digits) || !IsDigits(day_digits)) {
    return std::nullopt;
  }
  while (year_digits.size() > 4 && year_digits[0] == '0') year_digits.remove_prefix(1);
  if (year_digits.size() > 9) return std::nullopt;
  auto number = [](std::string_view digits) {
    int64_t n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
  };
  const int64_t year = number(year_digits);
  const int month = static_cast<int>(number(month_digits));
  const int day = static_cast<int>(number(day_digits));
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < kFirstBirthdayYear || year > kLastBirthdayYear || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1]) {
    return std::nullopt;
  }
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  CFGregorianDate date{
      static_cast<SInt32>(year), static_cast<SInt8>(month), static_cast<SInt8>(day), 12, 0, 0.0};
  // Noon GMT of the day, counted here as the proleptic Gregorian calendar of
  // CFGregorianDateGetAbsoluteTime counts it (each card has a birthday: the calendar costs).
  constexpr double kDay = 86400;
  CFAbsoluteTime at =
      static_cast<double>(DaysFromCivil(year, month, day) - DaysFromCivil(2001, 1, 1)) * kDay +
      kDay / 2;
  // Noon GMT is another day where the zone is 12 hours or more from GMT: noon there, then.
  Holder<CFTimeZoneRef> zone(CFTimeZoneCopySystem());
  CFTimeInterval offset = CFTimeZoneGetSecondsFromGMT(zone.get(), at);
  if ((offset >= kDay / 2 || offset < -kDay / 2) &&
      CFAbsoluteTimeGetGregorianDate(at, zone.get()).day != day) {
    at = CFGregorianDateGetAbsoluteTime(date, zone.get());
  }
  return at;
}

std::string JoinNonEmpty(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// JPEG, PNG or GIF by their first bytes, else null.
const char* ImageType(std::string_view bytes) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "JPEG";
  if (n >= 4 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return "PNG";
  if (n >= 4 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8') return "GIF";
  return nullptr;
}

// Makes a person's fields of a card. One builder serves many cards (Start resets it), so
// that its buffers keep their memory.
class PersonBuilder {
 public:
  PersonBuilder() : keys_(Keys::Get()) {}

  void Start(ABPersonRef person) {
    person_ = person;
    fields_.Clear();
    group_labels_.clear();
    group_country_codes_.clear();
    modelled_groups_.clear();
    multis_used_ = 0;
    have_n_ = have_nickname_ = have_title_ = have_note_ = false;
    have_home_page_ = have_birthday_ = have_photo_ = company_ = false;
    own_card_ = four_ = false;
    for (std::string* s : {&last_, &first_, &middle_, &prefix_, &suffix_, &organization_,
                           &department_, &extras_fn_}) {
      s->clear();
    }
    fn_lines_.clear();
    unmodelled_.clear();
    if (props_.capacity() > 256 * 1024) std::string().swap(props_);  // a large card's
  }

  void Build(const Card& card) {
    four_ = card.version.rfind("4", 0) == 0;
    for (const Line& line : card.lines) {
      if (std::string_view(line.name) == "PRODID" && TextOf(line) == vcard::kProductId) {
        own_card_ = true;
      }
    }
    // Labels and country codes by group, for the grouped lines that use them.
    for (const Line& line : card.lines) {
      if (line.group.empty()) continue;
      // An empty X-ABLabel is no label, except in a card of ours, which writes one for an
      // entry whose label is the empty text.
      if (std::string_view(line.name) == "X-ABLABEL" && (own_card_ || !TextOf(line).empty())) {
        group_labels_[Lower(line.group)] = line.Text();
      }
      if (IsCountryCode(line)) group_country_codes_[Lower(line.group)] = line.Text();
    }
    for (const Line& line : card.lines) {
      if (!Model(line)) unmodelled_.push_back(&line);
    }
    FinishNames();
    for (size_t i = 0; i < multis_used_; ++i) SetMulti(multis_[i]);
    std::string extras;
    for (const Line* line : unmodelled_) {
      bool used_by_group = (std::string_view(line->name) == "X-ABLABEL" || IsCountryCode(*line)) &&
                           modelled_groups_.count(Lower(line->group)) > 0;
      if (used_by_group) continue;
      if (!extras.empty()) extras += "\r\n";
      AppendKept(*line, &extras);
    }
    if (!extras_fn_.empty()) {
      if (!extras.empty()) extras = "\r\n" + extras;
      extras = extras_fn_ + extras;
    }
    fields_.SetString(keys_.extras, extras);
    if (!fields_.empty()) {
      ABRecordObject* record = RecordOf(person_);
      fields_.FinishInto(&props_);
      record->SetProps(props_);
      NoteChange(record, nullptr);
    }
  }

 private:
  // Appends a line kept as it was written. A bare CR inside its value is a line break that
  // a line cannot hold: it is kept as the escape \n.
  static void AppendKept(const Line& line, std::string* kept) {
    for (char c : line.text) {
      if (c == '\r') {
        *kept += "\\n";
      } else {
        *kept += c;
      }
    }
  }

  // A grouped X-ABADR that gives its address's country code: two letters, as other programs
  // write it (some put other text there); in a card of ours, any text.
  bool IsCountryCode(const Line& line) {
    if (line.group.empty() || std::string_view(line.name) != "X-ABADR") return false;
    size_t size = TextOf(line).size();
    return own_card_ ? size > 0 : size == 2;
  }

  // The group's X-ABLabel, or null.
  const std::string* GroupLabel(const Line& line) const {
    if (line.group.empty()) return nullptr;
    auto it = group_labels_.find(Lower(line.group));
    return it == group_labels_.end() ? nullptr : &it->second;
  }

  // The line's value unescaped, in a buffer that the next call uses again.
  const std::string& TextOf(const Line& line) {
    vcard::UnescapeTextInto(line.raw, &text_);
    return text_;
  }

  void NoteGroup(const Line& line) {
    if (!line.group.empty()) modelled_groups_.insert(Lower(line.group));
  }

  PendingMulti& Multi(CFStringRef property) {
    for (size_t i = 0; i < multis_used_; ++i) {
      if (multis_[i].property == property) return multis_[i];
    }
    if (multis_used_ == multis_.size()) multis_.emplace_back();
    PendingMulti& multi = multis_[multis_used_++];
    multi.property = property;
    multi.entries.clear();
    multi.count = 0;
    multi.primary = 0;
    return multi;
  }

  // Starts an entry of the multi-value of `property` (its identifier and label); the
  // caller appends the encoded value to the buffer returned.
  std::string* BeginEntry(CFStringRef property, Kind kind, const Line& line) {
    PendingMulti& multi = Multi(property);
    uint64_t id = ++multi.count;
    Types types(line);
    if (multi.primary == 0 && IsPreferred(line, types)) multi.primary = id;
    std::string& out = multi.entries;
    PutVarint(&out, id);
    size_t flag = out.size();
    out.push_back(1);
    AppendLabel(kind, line, types, GroupLabel(line), &out);
    if (out.size() == flag + 1) out[flag] = 0;  // no label
    NoteGroup(line);
    return &out;
  }

  void AddStringEntry(CFStringRef property, Kind kind, const Line& line, std::string_view text) {
    if ((text.empty() && !own_card_) || !FromReader(text)) return;
    EncodeUtf8String(text, BeginEntry(property, kind, line));
  }

  // True when the line is modelled (then it is not kept in the extras): the handler of its
  // name says, and a name without one is not modelled.
  bool Model(const Line& line) {
    using Handler = bool (PersonBuilder::*)(const Line&);
    struct Named {
      std::string_view name;
      Handler handler;
    };
    // The most frequent names first: a card's lines are mostly TEL, EMAIL and ADR.
    static constexpr Named kHandlers[] = {
        {"TEL", &PersonBuilder::ModelPhone},         {"EMAIL", &PersonBuilder::ModelEmail},
        {"ADR", &PersonBuilder::ModelAddress},       {"N", &PersonBuilder::ModelName},
        {"FN", &PersonBuilder::ModelFormattedName},  {"ORG", &PersonBuilder::ModelOrganization},
        {"URL", &PersonBuilder::ModelUrl},           {"NICKNAME", &PersonBuilder::ModelNickname},
        {"TITLE", &PersonBuilder::ModelTitle},       {"NOTE", &PersonBuilder::ModelNote},
        {"BDAY", &PersonBuilder::ModelBirthday},     {"PHOTO", &PersonBuilder::ModelPhoto},
        {"X-ABSHOWAS", &PersonBuilder::ModelShowAs}, {"PRODID", &PersonBuilder::ModelProductId},
        {"X-AIM", &PersonBuilder::ModelInstant},     {"X-MSN", &PersonBuilder::ModelInstant},
        {"X-ICQ", &PersonBuilder::ModelInstant},     {"X-YAHOO", &PersonBuilder::ModelInstant},
        {"X-JABBER", &PersonBuilder::ModelInstant},  {"IMPP", &PersonBuilder::ModelInstant},
    };
    std::string_view name = line.name;
    for (const Named& named : kHandlers) {
      if (name == named.name) return (this->*named.handler)(line);
    }
    return false;
  }

  // The handlers of Model, one a line name.

  bool ModelProductId(const Line&) { return true; }  // we write our own

  bool ModelName(const Line& line) {
    if (have_n_) return false;
    std::vector<std::string>& parts = parts_;
    vcard::SplitComponentsInto(line.raw, ';', &parts);
    parts.resize(5);
    last_ = parts[0], first_ = parts[1], middle_ = parts[2], prefix_ = parts[3], suffix_ = parts[4];
    have_n_ = true;
    return true;
  }

  bool ModelFormattedName(const Line& line) {
    fn_lines_.push_back(&line);
    return true;
  }

  // A text property that the first line of its name sets. An empty NICKNAME, TITLE or NOTE
  // says nothing and is dropped wherever it stands, so that a later one is the value, also
  // once written back and read again.
  bool ModelFirstText(const Line& line, bool* seen, const PropertyKey& key) {
    const std::string& text = TextOf(line);
    if (text.empty()) return true;
    if (*seen) return false;
    *seen = true;
    fields_.SetString(key, text);
    return true;
  }
  bool ModelNickname(const Line& line) {
    return ModelFirstText(line, &have_nickname_, keys_.nickname);
  }
  bool ModelTitle(const Line& line) { return ModelFirstText(line, &have_title_, keys_.job_title); }
  bool ModelNote(const Line& line) { return ModelFirstText(line, &have_note_, keys_.note); }

  bool ModelOrganization(const Line& line) {
    if (!organization_.empty() || !department_.empty()) return false;
    std::vector<std::string>& parts = parts_;
    vcard::SplitComponentsInto(line.raw, ';', &parts);
    organization_ = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      if (!department_.empty()) department_ += ';';
      department_ += parts[i];
    }
    fields_.SetString(keys_.organization, organization_);
    fields_.SetString(keys_.department, department_);
    return true;
  }

  bool ModelUrl(const Line& line) {
    const std::string& url = TextOf(line);
    if (own_card_) {
      if (!have_home_page_ && line.params.empty() && line.group.empty()) {
        have_home_page_ = true;
        fields_.SetString(keys_.home_page, url);
      } else {
        AddStringEntry(kABURLsProperty, Kind::kUrl, line, url);
      }
      return true;
    }
    if (url.empty()) return true;
    if (!have_home_page_) {
      have_home_page_ = true;
      fields_.SetString(keys_.home_page, url);
      NoteGroup(line);
    } else {
      AddStringEntry(kABURLsProperty, Kind::kUrl, line, url);
    }
    return true;
  }

  bool ModelEmail(const Line& line) {
    AddStringEntry(kABEmailProperty, Kind::kEmail, line, TextOf(line));
    return true;
  }

  bool ModelPhone(const Line& line) {
    std::string_view value = TextOf(line);
    // 4.0 TEL;VALUE=uri:tel:+1-555; elsewhere "tel:" is part of the text.
    const vcard::Parameter* value_type = line.Find("VALUE");
    bool uri = four_ || (value_type != nullptr && !value_type->values.empty() &&
                         EqualsIgnoringCase(value_type->values[0], "uri"));
    if (uri && value.size() > 4 && EqualsIgnoringCase(value.substr(0, 4), "tel:")) {
      value.remove_prefix(4);
    }
    AddStringEntry(kABPhoneProperty, Kind::kPhone, line, value);
    return true;
  }

  bool ModelAddress(const Line& line) {
    AddAddress(line);
    return true;
  }

  bool ModelInstant(const Line& line) {
    std::string handle;
    CFStringRef property = InstantProperty(line, &handle);
    if (property == nullptr) return false;
    AddStringEntry(property, Kind::kInstant, line, handle);
    return true;
  }

  bool ModelBirthday(const Line& line) {
    if (have_birthday_) return false;
    std::optional<CFAbsoluteTime> at = ParseBirthday(line.Text());
    if (!at) return false;
    have_birthday_ = true;
    EncodeDate(*at, fields_.Begin(keys_.birthday.id));
    fields_.End();
    return true;
  }

  bool ModelShowAs(const Line& line) {
    if (!EqualsIgnoringCase(line.Text(), "COMPANY")) return false;
    company_ = true;
    SInt32 flags = kABShowAsCompany;
    Holder<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &flags));
    fields_.SetObject(keys_.flags, number.get());
    return true;
  }

  bool ModelPhoto(const Line& line) {
    if (have_photo_) return false;
    std::optional<std::string> decoded;
    if (!line.binary) {
      // Some writers give base64 with no ENCODING: taken when it decodes to an image.
      decoded = vcard::DecodeBase64(line.raw);
      if (!decoded || ImageType(*decoded) == nullptr) return false;
    }
    const std::string& bytes = decoded ? *decoded : line.bytes;
    have_photo_ = true;
    Holder<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                        reinterpret_cast<const UInt8*>(bytes.data()),
                                        static_cast<CFIndex>(bytes.size())));
    ABPersonSetImageData(person_, data.get());
    return true;
  }

  void AddAddress(const Line& line) {
    std::vector<std::string>& parts = parts_;
    vcard::SplitComponentsInto(line.raw, ';', &parts);
    parts.resize(7);
    std::string& street = street_;
    street.clear();
    for (size_t i = 0; i < 3; ++i) {
      if (parts[i].empty()) continue;
      if (!street.empty()) street += '\n';
      street += parts[i];
    }
    const std::string* country_code = nullptr;
    if (!line.group.empty()) {
      auto it = group_country_codes_.find(Lower(line.group));
      if (it != group_country_codes_.end()) country_code = &it->second;
    }
    const std::pair<CFStringRef, const std::string*> fields[] = {
        {kABAddressStreetKey, &street},    {kABAddressCityKey, &parts[3]},
        {kABAddressStateKey, &parts[4]},   {kABAddressZIPKey, &parts[5]},
        {kABAddressCountryKey, &parts[6]}, {kABAddressCountryCodeKey, country_code},
    };
    // The dictionary's encoding (codec.h): the count, then its pairs in the order added.
    std::string& pairs = pairs_;
    pairs.clear();
    uint64_t count = 0;
    for (const auto& [key, value] : fields) {
      if (value == nullptr || value->empty() || !FromReader(*value)) continue;
      pairs += EncodedConstant(key);
      EncodeUtf8String(*value, &pairs);
      ++count;
    }
    if (count == 0 && !own_card_) return;
    std::string* out = BeginEntry(kABAddressProperty, Kind::kAddress, line);
    out->push_back(static_cast<char>(kTagDictionary));
    PutVarint(out, count);
    *out += pairs;
  }

  void FinishNames() {
    fields_.SetString(keys_.last, last_);
    fields_.SetString(keys_.first, first_);
    fields_.SetString(keys_.middle, middle_);
    fields_.SetString(keys_.title, prefix_);
    fields_.SetString(keys_.suffix, suffix_);
    // FN lines that say no more than the name parts (or the organisation, for a company or
    // a card without a name) are dropped; a card without name parts takes the first other
    // FN as the first name; any other FN is kept.
    std::string made = JoinNonEmpty({prefix_, first_, middle_, last_, suffix_}, " ");
    for (const Line* line : fn_lines_) {
      std::string fn = line->Text();
      if (fn.empty() || fn == made) continue;
      if ((made.empty() || company_) && fn == organization_) continue;
      if (made.empty() && !company_) {
        fields_.SetString(keys_.first, fn);
        made = fn;
        continue;
      }
      if (!extras_fn_.empty()) extras_fn_ += "\r\n";
      AppendKept(*line, &extras_fn_);
    }
  }

  // The multi-value's encoding (codec.h): the next identifier, the primary one, the count
  // and the entries.
  void SetMulti(const PendingMulti& pending) {
    if (pending.count == 0) return;
    std::string* out = fields_.Begin(PropertyId(FindProperty(pending.property)));
    out->push_back(static_cast<char>(kTagMultiValue));
    PutVarint(out, pending.count + 1);
    PutVarint(out, pending.primary);
    PutVarint(out, pending.count);
    *out += pending.entries;
    fields_.End();
  }

  ABPersonRef person_ = nullptr;
  const Keys& keys_;
  Fields fields_;
  std::vector<std::string> parts_;  // a structured value's parts
  std::string street_, pairs_;      // an address's street and encoded pairs
  std::string props_;               // the record's fields, before they go to it
  std::vector<const Line*> unmodelled_;
  size_t multis_used_ = 0;  // multis_ beyond are spares
  std::map<std::string, std::string> group_labels_;
  std::map<std::string, std::string> group_country_codes_;
  std::set<std::string> modelled_groups_;
  std::vector<PendingMulti> multis_;
  bool have_n_ = false, have_nickname_ = false, have_title_ = false, have_note_ = false;
  bool have_home_page_ = false, have_birthday_ = false, have_photo_ = false, company_ = false;
  bool own_card_ = false;  // written by us (our PRODID)
  bool four_ = false;      // VERSION:4.0
  std::string last_, first_, middle_, prefix_, suffix_, organization_, department_;
  std::vector<const Line*> fn_lines_;
  std::string extras_fn_;
  std::string text_;  // TextOf's buffer
};

// --- writing ---------------------------------------------------------------------------
//
// The writer reads the record's encoded fields (codec.h) in place, as ABRecordCopyValue
// would decode them, and builds each line straight into the card.

// The group name of an unfolded line ("item3" of "item3.TEL;...:x"), lower case.
std::string GroupOf(std::string_view text) {
  size_t end = text.find_first_of(";:");
  size_t dot = text.substr(0, end).rfind('.');
  return dot == std::string_view::npos ? std::string() : Lower(text.substr(0, dot));
}

// The name of an unfolded line, upper case, is `name`.
bool NameIs(std::string_view text, std::string_view name) {
  size_t end = text.find_first_of(";:");
  std::string_view head = text.substr(0, end);
  size_t dot = head.rfind('.');
  if (dot != std::string_view::npos) head.remove_prefix(dot + 1);
  if (head.size() != name.size()) return false;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != name[i]) return false;
  }
  return true;
}

// The texts of the constants the writer compares with, taken once.
struct Texts {
  std::string home, work, other, phone_home, phone_work, phone_mobile, phone_main, phone_home_fax,
      phone_work_fax, phone_pager;
  std::string street, city, state, zip, country, country_code;
  static const Texts& Get() {
    static const Texts texts = [] {
      Texts t;
      t.home = Utf8Of(kABHomeLabel);
      t.work = Utf8Of(kABWorkLabel);
      t.other = Utf8Of(kABOtherLabel);
      t.phone_home = Utf8Of(kABPhoneHomeLabel);
      t.phone_work = Utf8Of(kABPhoneWorkLabel);
      t.phone_mobile = Utf8Of(kABPhoneMobileLabel);
      t.phone_main = Utf8Of(kABPhoneMainLabel);
      t.phone_home_fax = Utf8Of(kABPhoneHomeFAXLabel);
      t.phone_work_fax = Utf8Of(kABPhoneWorkFAXLabel);
      t.phone_pager = Utf8Of(kABPhonePagerLabel);
      t.street = Utf8Of(kABAddressStreetKey);
      t.city = Utf8Of(kABAddressCityKey);
      t.state = Utf8Of(kABAddressStateKey);
      t.zip = Utf8Of(kABAddressZIPKey);
      t.country = Utf8Of(kABAddressCountryKey);
      t.country_code = Utf8Of(kABAddressCountryCodeKey);
      return t;
    }();
    return texts;
  }
};

// The texts of an encoded address dictionary under the address keys: for each key the
// last pair whose key is that string, as a dictionary made of the encoding holds it; empty
// when there is none or its value is no string. `keys` and `texts` have `count` items.
void AddressTexts(std::string_view encoded, const std::string* const* keys, std::string* texts,
                  size_t count) {
  std::string_view values[8];
  for (size_t k = 0; k < count; ++k) texts[k].clear();
  if (encoded.empty() || static_cast<uint8_t>(encoded[0]) != kTagDictionary) return;
  size_t pos = 1;
  uint64_t pairs;
  if (!GetVarint(encoded, &pos, &pairs)) return;
  std::string key_text;
  for (uint64_t i = 0; i < pairs; ++i) {
    // The value was checked whole (IsDecodable): each key and value is a well formed one.
    size_t key_start = pos;
    if (!SkipEncodedValue(encoded, &pos)) return;
    size_t value_start = pos;
    if (!SkipEncodedValue(encoded, &pos)) return;
    if (!DecodeStringUtf8(encoded.substr(key_start, value_start - key_start), &key_text)) {
      continue;
    }
    for (size_t k = 0; k < count; ++k) {
      if (key_text == *keys[k]) values[k] = encoded.substr(value_start, pos - value_start);
    }
  }
  for (size_t k = 0; k < count; ++k) {
    if (!values[k].empty() && !DecodeStringUtf8(values[k], &texts[k])) texts[k].clear();
  }
}

// The number of a known property, looked up by identity among the ones the writer reads.
uint32_t IdOf(CFStringRef property) {
  struct Known {
    CFStringRef property;
    uint32_t id;
  };
  static const std::vector<Known> known = [] {
    std::vector<Known> k;
    for (CFStringRef p : {kABFirstNameProperty,    kABLastNameProperty,      kABMiddleNameProperty,
                          kABTitleProperty,        kABSuffixProperty,        kABNicknameProperty,
                          kABOrganizationProperty, kABDepartmentProperty,    kABJobTitleProperty,
                          kABHomePageProperty,     kABNoteProperty,          kABBirthdayProperty,
                          kABPersonFlags,          kABEmailProperty,         kABPhoneProperty,
                          kABAIMInstantProperty,   kABMSNInstantProperty,    kABICQInstantProperty,
                          kABYahooInstantProperty, kABJabberInstantProperty, kABURLsProperty,
                          kABAddressProperty,      kVCardExtrasProperty}) {
      k.push_back({p, PropertyId(FindProperty(p))});
    }
    return k;
  }();
  for (const Known& k : known) {
    if (k.property == property) return k.id;
  }
  return PropertyId(FindProperty(property));
}

class CardBuilder {
 public:
  CardBuilder() : texts_(Texts::Get()) {}

  // Starts the card of `person`, of which no more than the first `max_bytes` bytes are
  // made. One builder serves many persons, so that its buffers keep their memory.
  void Start(ABPersonRef person, size_t max_bytes) {
    person_ = person;
    record_ = RecordOf(person);
    std::fill(std::begin(has_), std::end(has_), false);
    extras_.clear();
    used_groups_.clear();
    has_fn_ = false;
    group_number_ = 0;
    writer_.Restart();
    writer_.LimitTo(max_bytes);
    ForEachField(record_->props(), [this](const PropertyKey& key, std::string_view value) {
      // The first field of a key is the one a lookup finds.
      if (key.id > 0 && key.id < kMaxId && !has_[key.id]) {
        has_[key.id] = true;
        fields_[key.id] = value;
      }
    });
    std::string extras = StringValue(kVCardExtrasProperty);
    size_t start = 0;
    while (start < extras.size()) {
      size_t end = extras.find("\r\n", start);
      if (end == std::string::npos) end = extras.size();
      if (end > start) extras_.push_back(extras.substr(start, end - start));
      start = end + 2;
    }
    for (const std::string& line : extras_) {
      if (NameIs(line, "FN")) has_fn_ = true;
      // A kept X-ABUID is not written back, so its group is free for our own lines.
      std::string group = GroupOf(line);
      if (!group.empty() && !NameIs(line, "X-ABUID")) used_groups_.insert(group);
    }
  }

  // Gives back the memory of a large card at once, rather than at the next Start.
  void ForgetLargeCard() { writer_.Restart(); }

  // The card's bytes, valid until the next Start.
  std::string_view Build() {
    std::string last = StringValue(kABLastNameProperty);
    std::string first = StringValue(kABFirstNameProperty);
    std::string middle = StringValue(kABMiddleNameProperty);
    std::string prefix = StringValue(kABTitleProperty);
    std::string suffix = StringValue(kABSuffixProperty);
    std::string organization = StringValue(kABOrganizationProperty);
    std::string department = StringValue(kABDepartmentProperty);
    bool company = false;
    if (const std::string_view* encoded = Field(kABPersonFlags)) {
      Holder<CFTypeRef> flags(DecodeValue(*encoded));
      SInt32 value = 0;
      if (flags && CFGetTypeID(flags.get()) == CFNumberGetTypeID() &&
          CFNumberGetValue(static_cast<CFNumberRef>(flags.get()), kCFNumberSInt32Type, &value)) {
        company = (value & kABShowAsMask) == kABShowAsCompany;
      }
    }
    {
      std::string& line = writer_.Start();
      line += "N:";
      vcard::AppendEscaped(&line, last);
      for (const std::string* part : {&first, &middle, &prefix, &suffix}) {
        line += ';';
        vcard::AppendEscaped(&line, *part);
      }
      writer_.End();
    }
    if (!has_fn_) {
      std::string fn = JoinNonEmpty({prefix, first, middle, last, suffix}, " ");
      if (company || fn.empty()) fn = organization.empty() ? fn : organization;
      PutText("FN", fn, true);
    }
    PutText("NICKNAME", StringValue(kABNicknameProperty));
    if (!organization.empty() || !department.empty()) {
      std::string& line = writer_.Start();
      line += "ORG:";
      vcard::AppendEscaped(&line, organization);
      line += ';';
      vcard::AppendEscaped(&line, department);
      writer_.End();
    }
    PutText("TITLE", StringValue(kABJobTitleProperty));
    PutMulti(kABEmailProperty, "EMAIL", Kind::kEmail);
    PutMulti(kABPhoneProperty, "TEL", Kind::kPhone);
    PutMulti(kABAddressProperty, "ADR", Kind::kAddress);
    PutMulti(kABAIMInstantProperty, "X-AIM", Kind::kInstant);
    PutMulti(kABMSNInstantProperty, "X-MSN", Kind::kInstant);
    PutMulti(kABICQInstantProperty, "X-ICQ", Kind::kInstant);
    PutMulti(kABYahooInstantProperty, "X-YAHOO", Kind::kInstant);
    PutMulti(kABJabberInstantProperty, "X-JABBER", Kind::kInstant);
    if (std::string url = StringValue(kABHomePageProperty); !url.empty()) {
      std::string& line = writer_.Start();
      line += "URL:";
      vcard::AppendNonTextValue(&line, url);
      writer_.End();
    }
    PutMulti(kABURLsProperty, "URL", Kind::kUrl);
    PutText("NOTE", StringValue(kABNoteProperty));
    PutBirthday();
    if (company) PutText("X-ABShowAs", "COMPANY");
    PutPhoto();
    PutText("X-ABUID", RomanToUtf8(record_->uid()), true);
    for (const std::string& line : extras_) {
      if (NameIs(line, "X-ABUID")) continue;  // the record's own identifier is written above
      writer_.AddVerbatim(line);
    }
    return writer_.FinishInPlace();
  }

 private:
  static constexpr uint32_t kMaxId = 64;

  // The encoded field of a known property, or null.
  const std::string_view* Field(CFStringRef property) const {
    uint32_t id = IdOf(property);
    return id < kMaxId && has_[id] ? &fields_[id] : nullptr;
  }

  // The text of a string property, empty when it has none (or no string).
  std::string StringValue(CFStringRef property) const {
    std::string text;
    const std::string_view* encoded = Field(property);
    if (encoded == nullptr || !DecodeStringUtf8(*encoded, &text)) text.clear();
    return text;
  }

  // A line of one escaped text value; none for empty text unless `always`.
  void PutText(std::string_view name, std::string_view text, bool always = false) {
    if (text.empty() && !always) return;
    std::string& line = writer_.Start();
    line += name;
    line += ':';
    vcard::AppendEscaped(&line, text);
    writer_.End();
  }

  std::string NextGroup() {
    for (;;) {
      std::string group = "item" + std::to_string(++group_number_);
      if (used_groups_.insert(group).second) return group;
    }
  }

  // The TYPE values for a label (null: no label), or false when the label needs an
  // X-ABLabel.
  bool TypesFor(Kind kind, const std::string* label, std::vector<const char*>* types) const {
    // A card cannot say that an entry has no label: it travels as "other".
    if (label == nullptr) label = &texts_.other;
    auto is = [label](const std::string& constant) { return *label == constant; };
    if (kind == Kind::kPhone) {
      struct Phone {
        std::string Texts::*label;
        const char* types[2];
        size_t count;
      };
      static constexpr Phone kPhones[] = {
          {&Texts::phone_home, {"HOME", "VOICE"}, 2},
          {&Texts::phone_work, {"WORK", "VOICE"}, 2},
          {&Texts::phone_mobile, {"CELL", "VOICE"}, 2},
          {&Texts::phone_main, {"MAIN"}, 1},
          {&Texts::phone_home_fax, {"HOME", "FAX"}, 2},
          {&Texts::phone_work_fax, {"WORK", "FAX"}, 2},
          {&Texts::phone_pager, {"PAGER"}, 1},
          {&Texts::other, {"OTHER", "VOICE"}, 2},
      };
      for (const Phone& phone : kPhones) {
        if (is(texts_.*phone.label)) {
          types->assign(phone.types, phone.types + phone.count);
          return true;
        }
      }
      return false;
    }
    if (kind == Kind::kEmail) types->push_back("INTERNET");
    if (is(texts_.home)) {
      types->push_back("HOME");
    } else if (is(texts_.work)) {
      types->push_back("WORK");
    } else if (is(texts_.other)) {
      // An untyped URL would read back as the home page.
      if (kind != Kind::kEmail) types->push_back("OTHER");
    } else {
      return false;
    }
    return true;
  }

  void PutMulti(CFStringRef property, std::string_view name, Kind kind) {
    const std::string_view* encoded = Field(property);
    // A value that would not decode as a whole is none, as ABRecordCopyValue gives none.
    if (encoded == nullptr || encoded->empty() ||
        static_cast<uint8_t>((*encoded)[0]) != kTagMultiValue || !IsDecodable(*encoded)) {
      return;
    }
    multi_name_ = name;
    multi_kind_ = kind;
    ForEachMultiEntry(*encoded, &multi_primary_,
                      [this](uint64_t id, const std::string_view* label, std::string_view value) {
                        PutEntry(id, label, value);
                      });
  }

  // One entry of the multi-value PutMulti writes.
  void PutEntry(uint64_t id, const std::string_view* label, std::string_view value) {
    const Kind kind = multi_kind_;
    std::string& raw = raw_;
    std::string& country_code = country_code_;
    raw.clear();
    country_code.clear();
    if (kind == Kind::kAddress) {
      if (!value.empty() && static_cast<uint8_t>(value[0]) == kTagDictionary) {
        const std::string* keys[] = {&texts_.street, &texts_.city,    &texts_.state,
                                     &texts_.zip,    &texts_.country, &texts_.country_code};
        AddressTexts(value, keys, address_, 6);
        country_code = address_[5];
        raw += ";;";
        for (size_t i = 0; i < 5; ++i) {
          if (i > 0) raw += ';';
          vcard::AppendEscaped(&raw, address_[i]);
        }
      }
    } else {
      // An empty value is written too: the entry and its label are what the store holds.
      if (!DecodeStringUtf8(value, &text_)) text_.clear();
      // A URL (a uri) and a phone number are no text: the escapes of text do not apply.
      if (kind == Kind::kUrl || kind == Kind::kPhone) {
        vcard::AppendNonTextValue(&raw, text_);
      } else {
        vcard::AppendEscaped(&raw, text_);
      }
    }
    bool has_label = label != nullptr && DecodeStringUtf8(*label, &label_text_);
    std::vector<const char*>& types = types_;
    types.clear();
    std::string group, custom;
    bool custom_label = !TypesFor(kind, has_label ? &label_text_ : nullptr, &types);
    if (custom_label) {
      if (has_label) custom = label_text_;
      if (kind == Kind::kEmail) types = {"INTERNET"};
    }
    if (custom_label || !country_code.empty()) group = NextGroup();
    if (multi_primary_ != 0 && multi_primary_ == id) types.push_back("pref");
    std::string& line = writer_.Start();
    if (!group.empty()) {
      line += group;
      line += '.';
    }
    line += multi_name_;
    for (size_t i = 0; i < types.size(); ++i) {
      line += i == 0 ? ";TYPE=" : ",";
      line += types[i];
    }
    line += ':';
    line += raw;
    writer_.End();
    if (custom_label) PutGrouped(group, "X-ABLabel", custom);
    if (!country_code.empty()) PutGrouped(group, "X-ABADR", country_code);
  }

  void PutGrouped(const std::string& group, std::string_view name, std::string_view text) {
    std::string& line = writer_.Start();
    line += group;
    line += '.';
    line += name;
    line += ':';
    vcard::AppendEscaped(&line, text);
    writer_.End();
  }

  void PutBirthday() {
    const std::string_view* encoded = Field(kABBirthdayProperty);
    if (encoded == nullptr) return;
    Holder<CFTypeRef> value(DecodeValue(*encoded));
    if (!value || CFGetTypeID(value.get()) != CFDateGetTypeID()) return;
    Holder<CFTimeZoneRef> zone(CFTimeZoneCopySystem());
    CFAbsoluteTime at = CFDateGetAbsoluteTime(static_cast<CFDateRef>(value.get()));
    CFGregorianDate date;
    constexpr double kDay = 86400;
    if (std::isfinite(at) && std::fabs(at) < 1e11) {
      // The day in the zone, counted as the calendar of CFAbsoluteTimeGetGregorianDate
      // counts it: the second's local time, from the zone's offset at that second.
      double local = std::floor(at) + CFTimeZoneGetSecondsFromGMT(zone.get(), at);
      int64_t days = static_cast<int64_t>(std::floor(local / kDay)) + DaysFromCivil(2001, 1, 1);
      CivilFromDays(days, &date);
    } else {
      date = CFAbsoluteTimeGetGregorianDate(at, zone.get());
    }
    // A year that no BDAY form holds (0, before, or past what the reader takes) gets no line
    // rather than one that no reader takes; a year past 9999 takes the expanded form.
    if (date.year < kFirstBirthdayYear || date.year > kLastBirthdayYear) return;
    char text[32];
    std::snprintf(text, sizeof text, date.year > 9999 ? "+%d-%02d-%02d" : "%04d-%02d-%02d",
                  static_cast<int>(date.year), static_cast<int>(date.month),
                  static_cast<int>(date.day));
    PutText("BDAY", text);
  }

  void PutPhoto() {
    if (writer_.Full()) return;
    // The record's own bytes when it holds them, else a copy read from the book's file.
    Holder<CFDataRef> copy;
    std::string_view bytes;
    if (record_->image_state() == store::ImageState::kInMemory) {
      bytes = record_->image_bytes();
    } else {
      copy.reset(ABPersonCopyImageData(person_));
      if (!copy) return;
      bytes = std::string_view(reinterpret_cast<const char*>(CFDataGetBytePtr(copy.get())),
                               static_cast<size_t>(CFDataGetLength(copy.get())));
    }
    if (bytes.empty()) return;
    writer_.StartAscii();
    writer_.AppendAscii("PHOTO;ENCODING=b");
    if (const char* type = ImageType(bytes)) {
      writer_.AppendAscii(";TYPE=");
      writer_.AppendAscii(type);
    }
    writer_.AppendAscii(":");
    // The base64 is made a piece at a time, only as far as the card takes it: a card cut
    // short costs no more than the bytes it keeps, whatever the photo's size.
    constexpr size_t kPiece = 3 * 16 * 1024;  // whole groups of three bytes
    for (size_t at = 0; at < bytes.size() && !writer_.Full(); at += kPiece) {
      vcard::EncodeBase64Into(bytes.substr(at, kPiece), &base64_);
      writer_.AppendAscii(base64_);
    }
    if (base64_.capacity() > 256 * 1024) std::string().swap(base64_);
    writer_.EndAscii();
  }

  ABPersonRef person_ = nullptr;
  ABRecordObject* record_ = nullptr;
  const Texts& texts_;
  bool has_[kMaxId] = {};
  std::string_view fields_[kMaxId];
  vcard::CardWriter writer_;
  std::vector<std::string> extras_;
  std::set<std::string> used_groups_;
  bool has_fn_ = false;
  int group_number_ = 0;
  // The multi-value being written, and buffers its entries use again.
  std::string_view multi_name_;
  Kind multi_kind_ = Kind::kEmail;
  uint64_t multi_primary_ = 0;
  std::string raw_, country_code_, text_, label_text_;
  std::string address_[6];
  std::string base64_;  // a piece of the photo
  std::vector<const char*> types_;
};

bool IsPerson(ABRecordRef record) {
  if (record == nullptr) return false;
  Holder<CFStringRef> type(ABRecordCopyRecordType(record));
  return type && CFEqual(type.get(), kABPersonRecordType);
}

}  // namespace

ABPersonRef CreatePersonFromReadCard(const vcard::Card& card) {
  ABPersonRef person = ABPersonCreate();
  if (person != nullptr) {
    thread_local PersonBuilder builder;
    builder.Start(person);
    builder.Build(card);
  }
  return person;
}

}  // namespace store

using store::Holder;

ABPersonRef ABPersonCreateWithVCardRepresentation(CFDataRef vcard) {
  if (vcard == nullptr || CFGetTypeID(vcard) != CFDataGetTypeID()) return nullptr;
  const UInt8* bytes = CFDataGetBytePtr(vcard);
  CFIndex length = CFDataGetLength(vcard);
  std::string_view text(reinterpret_cast<const char*>(bytes), bytes == nullptr ? 0 : length);
  // One card's memory is kept a thread for the next (most cards come many at a time); a
  // large card's is given back.
  constexpr size_t kKeptBytes = 256 * 1024;
  thread_local store::vcard::Card card;
  ABPersonRef person = nullptr;
  if (store::vcard::ReadFirstCardInto(text, &card)) person = store::CreatePersonFromReadCard(card);
  size_t held = 0;
  for (const std::vector<store::vcard::Line>* lines : {&card.lines, &card.spare}) {
    for (const store::vcard::Line& line : *lines) {
      held += line.raw.capacity() + line.text.capacity() + line.bytes.capacity();
    }
  }
  if (held > kKeptBytes) card = store::vcard::Card();
  return person;
}

CFDataRef ABPersonCopyVCardRepresentation(ABPersonRef person) {
  return ABPersonCopyVCardRepresentationPrefix(person, std::numeric_limits<CFIndex>::max());
}

CFDataRef ABPersonCopyVCardRepresentationPrefix(ABPersonRef person, CFIndex max_bytes) {
  if (!store::IsPerson(person) || max_bytes < 0) return nullptr;
  thread_local store::CardBuilder builder;
  builder.Start(person, static_cast<size_t>(max_bytes));
  std::string_view card = builder.Build();
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(card.data()),
                                static_cast<CFIndex>(card.size()));
  if (card.size() > 256 * 1024) builder.ForgetLargeCard();
  return data;
}
