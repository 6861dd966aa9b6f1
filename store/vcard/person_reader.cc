// A person from a card read by vcard_reader.h: ABPersonCreateWithVCardRepresentation and
// CreatePersonFromReadCard. Each line is modelled by its row of the table of
// person_properties.h; the person's fields are encoded here directly (codec.h), as
// ABRecordSetValue would store the same CF values, so that reading a card makes no CF
// object for each value only to encode it again.
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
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
#include "store/vcard/person_properties.h"
#include "store/vcard/vcard_person.h"
#include "store/vcard/vcard_reader.h"
#include "store/vcard/vcard_writer.h"

namespace store {
namespace {

using namespace person_card;
using vcard::Card;
using vcard::EqualsIgnoringCase;
using vcard::Line;

// True for text that the reader gave: its values are valid UTF-8 (Line::raw, and what is
// cut from it at ASCII bytes or unescaped), so each makes a string. Debug builds check.
bool FromReader(std::string_view utf8) {
  assert(MakesUtf8String(utf8));
  return utf8.size() <= INT32_MAX;
}

// The key of a property the reader sets.
PropertyKey KeyOf(CFStringRef property) {
  PropertyKey key;
  key.id = IdOf(property);
  return key;
}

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
  unsigned found = 0;
  bool has_types = false;    // the line has a TYPE parameter
  bool only_pref = true;     // every TYPE value is PREF or VOICE
  std::string_view unknown;  // the first value of no label of ours, as written

  explicit Types(const Line& line) {
    const vcard::Parameter* types = line.Find("TYPE");
    if (types == nullptr) return;
    has_types = true;
    struct Name {
      std::string_view text;
      unsigned bit;
    };
    static constexpr Name kNames[] = {
        {"HOME", kTypeHome},   {"WORK", kTypeWork},   {"FAX", kTypeFax},
        {"PAGER", kTypePager}, {"CELL", kTypeMobile}, {"MOBILE", kTypeMobile},
        {"MAIN", kTypeMain},   {"PREF", kTypePref},   {"VOICE", 0},
        {"OTHER", 0},          {"INTERNET", 0}};
    for (const std::string& t : types->values) {
      bool pref = EqualsIgnoringCase(t, "PREF");
      if (!pref && !EqualsIgnoringCase(t, "VOICE")) only_pref = false;
      bool known = false;
      for (const Name& n : kNames) {
        if (EqualsIgnoringCase(t, n.text)) {
          found |= n.bit;
          known = true;
          break;
        }
      }
      if (!known && unknown.empty()) unknown = t;
    }
  }
  bool has(unsigned bit) const { return (found & bit) != 0; }
  bool has_all(unsigned bits) const { return (found & bits) == bits; }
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
// the first of the row's labels whose TYPE values the line has. Nothing when the label
// makes no string.
void AppendLabel(const PersonProperty& row, const Line& line, const Types& types,
                 const std::string* group_label, std::string* out) {
  if (group_label != nullptr) {
    // The store's own label texts (_$!<Mobile>!$_) and custom ones alike, as written.
    if (FromReader(*group_label)) EncodeUtf8String(*group_label, out);
    return;
  }
  CFStringRef label = kABOtherLabel;
  for (const LabelTypes& choice : row.labels) {
    if (types.has_all(choice.needs)) {
      label = *choice.label;
      break;
    }
  }
  // A type of no label of ours (CAR, VIDEO, IPHONE, ...) is the label, as written, so that it
  // goes back out the same.
  if (!row.kept_types.empty() && label == kABOtherLabel && !types.unknown.empty() &&
      MakesUtf8String(types.unknown)) {  // a parameter may hold any bytes
    EncodeUtf8String(types.unknown, out);
    return;
  }
  // The preferred number of no other kind is the main one.
  if (row.value == Value::kPhone && label == kABOtherLabel && types.has_types &&
      types.has(kTypePref) && types.only_pref) {
    label = kABPhoneMainLabel;
  }
  out->append(EncodedConstant(label));
}

bool IsPreferred(const Line& line, const Types& types) {
  return types.has(kTypePref) || line.Find("PREF") != nullptr;
}

// The instant-messaging property of a line of the row's (X-AIM, or IMPP:aim:... by the
// scheme of a row), or null. `handle` receives the handle.
CFStringRef InstantProperty(const PersonProperty& row, const Line& line, std::string* handle) {
  if (!row.properties.empty()) {
    *handle = line.Text();
    return row.properties[0];
  }
  std::string text = line.Text();
  for (const PersonProperty& service : PersonProperties()) {
    std::string_view scheme = service.scheme;
    if (service.value != Value::kInstant || scheme.empty()) continue;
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
      return service.properties[0];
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

// Makes a person's fields of a card. One builder serves many cards (Start resets it), so
// that its buffers keep their memory.
class PersonBuilder {
 public:
  PersonBuilder() = default;

  void Start(ABPersonRef person) {
    person_ = person;
    fields_.Clear();
    group_labels_.clear();
    group_country_codes_.clear();
    modelled_groups_.clear();
    multis_used_ = 0;
    have_n_ = false;
    texts_seen_.clear();
    have_home_page_ = have_birthday_ = have_photo_ = company_ = false;
    own_card_ = four_ = false;
    for (std::string& part : name_) part.clear();
    for (std::string* s : {&organization_, &department_, &extras_fn_, &org_units_}) s->clear();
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
    for (const std::string* first : {&extras_fn_, &org_units_}) {
      if (first->empty()) continue;
      if (!extras.empty()) extras = "\r\n" + extras;
      extras = *first + extras;
    }
    fields_.SetString(KeyOf(kVCardExtrasProperty), extras);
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
  std::string* BeginEntry(const PersonProperty& row, CFStringRef property, const Line& line) {
    PendingMulti& multi = Multi(property);
    uint64_t id = ++multi.count;
    Types types(line);
    if (multi.primary == 0 && IsPreferred(line, types)) multi.primary = id;
    std::string& out = multi.entries;
    PutVarint(&out, id);
    size_t flag = out.size();
    out.push_back(1);
    AppendLabel(row, line, types, GroupLabel(line), &out);
    if (out.size() == flag + 1) out[flag] = 0;  // no label
    NoteGroup(line);
    return &out;
  }

  void AddStringEntry(const PersonProperty& row, CFStringRef property, const Line& line,
                      std::string_view text) {
    if ((text.empty() && !own_card_) || !FromReader(text)) return;
    EncodeUtf8String(text, BeginEntry(row, property, line));
  }

  // True when the line is modelled (then it is not kept in the extras): the row of its
  // name says how, and a name of no row is not modelled.
  bool Model(const Line& line) {
    const PersonProperty* row = RowForLine(line.name);
    if (row == nullptr) return false;
    switch (row->value) {
      case Value::kName:
        return ModelName(*row, line);
      case Value::kFormattedName:
        fn_lines_.push_back(&line);
        return true;
      case Value::kText:
        return ModelFirstText(*row, line);
      case Value::kOrganization:
        return ModelOrganization(*row, line);
      case Value::kEmail:
        AddStringEntry(*row, row->properties[0], line, TextOf(line));
        return true;
      case Value::kPhone:
        return ModelPhone(*row, line);
      case Value::kAddress:
        AddAddress(*row, line);
        return true;
      case Value::kInstant:
        return ModelInstant(*row, line);
      case Value::kHomePage:
      case Value::kUrls:
        return ModelUrl(line);
      case Value::kBirthday:
        return ModelBirthday(*row, line);
      case Value::kShowAs:
        return ModelShowAs(*row, line);
      case Value::kPhoto:
        return ModelPhoto(line);
      case Value::kProductId:
        return true;  // we write our own
      case Value::kIdentifier:
        return false;  // kept: the identifier is read-only
    }
    return false;
  }

  // The handlers of Model, one a kind of value.

  bool ModelName(const PersonProperty& row, const Line& line) {
    // A card has one N: a second one (4.0's ALTID, in another language) has no place in the
    // card we write, and is dropped.
    if (have_n_) return true;
    std::vector<std::string>& parts = parts_;
    vcard::SplitComponentsInto(line.raw, ';', &parts);
    parts.resize(row.properties.size());
    for (size_t i = 0; i < kNameParts; ++i) name_[i] = parts[i];
    have_n_ = true;
    return true;
  }

  // A text property that the first line of its name sets. An empty NICKNAME, TITLE or NOTE
  // says nothing and is dropped wherever it stands, so that a later one is the value, also
  // once written back and read again.
  bool ModelFirstText(const PersonProperty& row, const Line& line) {
    const std::string& text = TextOf(line);
    if (text.empty()) return true;
    CFStringRef property = row.properties[0];
    for (CFStringRef seen : texts_seen_) {
      if (seen == property) return false;
    }
    texts_seen_.push_back(property);
    fields_.SetString(KeyOf(property), text);
    return true;
  }

  bool ModelOrganization(const PersonProperty& row, const Line& line) {
    if (!organization_.empty() || !department_.empty()) return false;
    std::vector<std::string>& parts = parts_;
    vcard::SplitComponentsInto(line.raw, ';', &parts);
    organization_ = parts[0];
    if (parts.size() > 1) department_ = parts[1];
    if (parts.size() > 2) {
      // The units after the department are kept as written, for the writer to put back.
      size_t semicolons = 0, at = 0;
      for (; at < line.raw.size() && semicolons < 2; ++at) {
        if (line.raw[at] == '\\') {
          ++at;
        } else if (line.raw[at] == ';') {
          ++semicolons;
        }
      }
      std::string_view tail = std::string_view(line.raw).substr(std::min(at, line.raw.size()));
      org_units_ = std::string(kOrgUnitsLine) + ":";
      for (char c : tail) {
        if (c == '\r' || c == '\n') continue;  // no line holds a break
        org_units_ += c;
      }
    }
    fields_.SetString(KeyOf(row.properties[0]), organization_);
    fields_.SetString(KeyOf(row.properties[1]), department_);
    return true;
  }

  // The first URL is the home page (in a card of ours, the one without TYPE or group);
  // the others are entries of the URLs.
  bool ModelUrl(const Line& line) {
    static const PersonProperty& home_page = RowOf(Value::kHomePage);
    static const PersonProperty& urls = RowOf(Value::kUrls);
    const std::string& url = TextOf(line);
    if (own_card_) {
      if (!have_home_page_ && line.params.empty() && line.group.empty()) {
        have_home_page_ = true;
        fields_.SetString(KeyOf(home_page.properties[0]), url);
      } else {
        AddStringEntry(urls, urls.properties[0], line, url);
      }
      return true;
    }
    if (url.empty()) return true;
    if (!have_home_page_) {
      have_home_page_ = true;
      fields_.SetString(KeyOf(home_page.properties[0]), url);
      NoteGroup(line);
    } else {
      AddStringEntry(urls, urls.properties[0], line, url);
    }
    return true;
  }

  bool ModelPhone(const PersonProperty& row, const Line& line) {
    std::string_view value = TextOf(line);
    // 4.0 TEL;VALUE=uri:tel:+1-555; elsewhere "tel:" is part of the text.
    const vcard::Parameter* value_type = line.Find("VALUE");
    bool uri = four_ || (value_type != nullptr && !value_type->values.empty() &&
                         EqualsIgnoringCase(value_type->values[0], "uri"));
    if (uri && value.size() > 4 && EqualsIgnoringCase(value.substr(0, 4), "tel:")) {
      value.remove_prefix(4);
    }
    AddStringEntry(row, row.properties[0], line, value);
    return true;
  }

  bool ModelInstant(const PersonProperty& row, const Line& line) {
    std::string handle;
    CFStringRef property = InstantProperty(row, line, &handle);
    if (property == nullptr) return false;
    AddStringEntry(row, property, line, handle);
    return true;
  }

  bool ModelBirthday(const PersonProperty& row, const Line& line) {
    if (have_birthday_) return false;
    std::optional<CFAbsoluteTime> at = ParseBirthday(line.Text());
    if (!at) return false;
    have_birthday_ = true;
    EncodeDate(*at, fields_.Begin(KeyOf(row.properties[0]).id));
    fields_.End();
    return true;
  }

  bool ModelShowAs(const PersonProperty& row, const Line& line) {
    if (!EqualsIgnoringCase(line.Text(), "COMPANY")) return false;
    company_ = true;
    SInt32 flags = kABShowAsCompany;
    Holder<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &flags));
    fields_.SetObject(KeyOf(row.properties[0]), number.get());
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

  void AddAddress(const PersonProperty& row, const Line& line) {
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
    std::string* out = BeginEntry(row, row.properties[0], line);
    out->push_back(static_cast<char>(kTagDictionary));
    PutVarint(out, count);
    *out += pairs;
  }

  void FinishNames() {
    static const PersonProperty& name_row = RowOf(Value::kName);
    for (size_t i = 0; i < kNameParts; ++i) {
      fields_.SetString(KeyOf(name_row.properties[i]), name_[i]);
    }
    // FN lines that say no more than the name parts (or the organisation, for a company or
    // a card without a name) are dropped; a card without name parts takes the first other
    // FN as its name, split as address books split a name typed whole (SplitWholeName),
    // and keeps it too when the parts do not give it back; any other FN is kept.
    std::string made = JoinNonEmpty({prefix(), first(), middle(), last(), suffix()}, " ");
    for (const Line* line : fn_lines_) {
      std::string fn = line->Text();
      if (fn.empty() || fn == made) continue;
      if ((made.empty() || company_) && fn == organization_) continue;
      if (made.empty() && !company_) {
        std::string given, family;
        SplitWholeName(fn, &given, &family);
        fields_.SetString(KeyOf(kABFirstNameProperty), given);
        fields_.SetString(KeyOf(kABLastNameProperty), family);
        made = JoinNonEmpty({given, family}, " ");
        if (made == fn) continue;
      }
      // The first FN that says more than the name is kept; a card has one FN, and the
      // others (4.0's ALTID) are dropped.
      if (!extras_fn_.empty()) continue;
      AppendKept(*line, &extras_fn_);
    }
  }

  // A name typed whole: "Last, First" at its one comma; else the last word is the last name
  // and the words before it the first name; one word is a first name.
  static void SplitWholeName(std::string_view name, std::string* given, std::string* family) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    name = trim(name);
    size_t comma = name.find(',');
    if (comma != std::string_view::npos && name.find(',', comma + 1) == std::string_view::npos &&
        !trim(name.substr(0, comma)).empty() && !trim(name.substr(comma + 1)).empty()) {
      *family = trim(name.substr(0, comma));
      *given = trim(name.substr(comma + 1));
      return;
    }
    size_t space = name.find_last_of(" \t");
    if (space == std::string_view::npos) {
      *given = name;
      family->clear();
      return;
    }
    *given = trim(name.substr(0, space));
    *family = name.substr(space + 1);
  }

  // The multi-value's encoding (codec.h): the next identifier, the primary one, the count
  // and the entries.
  void SetMulti(const PendingMulti& pending) {
    if (pending.count == 0) return;
    std::string* out = fields_.Begin(IdOf(pending.property));
    out->push_back(static_cast<char>(kTagMultiValue));
    PutVarint(out, pending.count + 1);
    PutVarint(out, pending.primary);
    PutVarint(out, pending.count);
    *out += pending.entries;
    fields_.End();
  }

  // The name parts, in the order of N.
  static constexpr size_t kNameParts = 5;
  const std::string& last() const { return name_[0]; }
  const std::string& first() const { return name_[1]; }
  const std::string& middle() const { return name_[2]; }
  const std::string& prefix() const { return name_[3]; }
  const std::string& suffix() const { return name_[4]; }

  ABPersonRef person_ = nullptr;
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
  bool have_n_ = false;
  std::vector<CFStringRef> texts_seen_;  // the text properties a line has set
  bool have_home_page_ = false, have_birthday_ = false, have_photo_ = false, company_ = false;
  bool own_card_ = false;  // written by us (our PRODID)
  bool four_ = false;      // VERSION:4.0
  std::string name_[kNameParts];
  std::string organization_, department_;
  std::vector<const Line*> fn_lines_;
  std::string extras_fn_;
  std::string org_units_;  // the kept line of ORG's units after the department
  std::string text_;       // TextOf's buffer
};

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
