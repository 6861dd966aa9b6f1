// The two vCard calls of the address book: a person from the first card of some bytes, and a
// person's vCard 3.0. The card model (vcard_reader.h, vcard_writer.h) is mapped to and from
// a person through the store's public calls only.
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
// - ADR: the post office box, the extended address and the street are joined, one a line,
//   into the street; X-ABADR of the same group is the country code.
// - BDAY with a year is the birthday at noon GMT of that day, so that it falls on that day
//   in every time zone from GMT-11 to GMT+11; where the system time zone is further from
//   GMT, at noon of that day in that zone. The writer gives the day that the birthday falls
//   on in the system time zone, as the date commands do. A birthday without a year
//   (--MMDD) or that is no date is kept with the lines not modelled.
// - Lines not modelled (X-*, CATEGORIES, REV, UID, TZ, GEO, LABEL, photos by URL, ...) are
//   kept, unfolded, CRLF separated, under store::kVCardExtrasProperty and written back as
//   they were. X-ABUID is kept too but never sets the identifier (it is read-only), and the
//   writer writes the record's own X-ABUID in place of a kept one.
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/address_book.h"
#include "store/object.h"
#include "store/private_properties.h"
#include "store/vcard_reader.h"
#include "store/vcard_writer.h"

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

Holder<CFStringRef> MakeString(std::string_view utf8) {
  return Holder<CFStringRef>(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8.data()),
                              static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false));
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

bool SameLabel(CFStringRef label, CFStringRef constant) {
  return label != nullptr && CFEqual(label, constant);
}

// --- reading ---------------------------------------------------------------------------

enum class Kind { kEmail, kPhone, kAddress, kInstant, kUrl };

struct Entry {
  Holder<CFTypeRef> value;
  Holder<CFStringRef> label;
  bool preferred = false;
};

struct PendingMulti {
  CFStringRef property;
  std::vector<Entry> entries;
};

// The label for an entry: the group's X-ABLabel when there is one (`group_label`, null for
// none), else one from the TYPE values for the kind of entry.
Holder<CFStringRef> LabelFor(Kind kind, const Line& line, const std::string* group_label) {
  if (group_label != nullptr) {
    // The store's own label texts (_$!<Mobile>!$_) and custom ones alike, as written.
    return MakeString(*group_label);
  }
  bool home = line.HasType("HOME");
  bool work = line.HasType("WORK");
  CFStringRef label = kABOtherLabel;
  switch (kind) {
    case Kind::kPhone: {
      bool only_pref = true;
      const vcard::Parameter* types = line.Find("TYPE");
      if (types != nullptr) {
        for (const std::string& t : types->values) {
          if (!EqualsIgnoringCase(t, "PREF") && !EqualsIgnoringCase(t, "VOICE")) only_pref = false;
        }
      }
      if (line.HasType("FAX")) {
        label = home ? kABPhoneHomeFAXLabel : kABPhoneWorkFAXLabel;
      } else if (line.HasType("PAGER")) {
        label = kABPhonePagerLabel;
      } else if (line.HasType("CELL") || line.HasType("MOBILE") || line.HasType("IPHONE")) {
        label = kABPhoneMobileLabel;
      } else if (line.HasType("MAIN")) {
        label = kABPhoneMainLabel;
      } else if (home) {
        label = kABPhoneHomeLabel;
      } else if (work) {
        label = kABPhoneWorkLabel;
      } else if (types != nullptr && line.HasType("PREF") && only_pref) {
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
  return Holder<CFStringRef>(static_cast<CFStringRef>(CFRetain(label)));
}

bool IsPreferred(const Line& line) { return line.HasType("PREF") || line.Find("PREF") != nullptr; }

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
  std::string text = line.Text();
  for (const Service& s : services) {
    if (line.name == s.name) {
      *handle = text;
      return s.property;
    }
    std::string_view scheme(s.scheme);
    if (line.name == "IMPP" && text.size() > scheme.size() &&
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

// A birthday of YYYY-MM-DD or YYYYMMDD (a time after it is ignored), at noon GMT.
std::optional<CFAbsoluteTime> ParseBirthday(std::string text) {
  size_t t = text.find_first_of("Tt");
  if (t != std::string::npos) text.resize(t);
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  if (text.rfind("--", 0) == 0 || digits.size() != 8 || !IsDigits(digits)) return std::nullopt;
  if (text.find('-') != std::string::npos &&
      (text.size() != 10 || text[4] != '-' || text[7] != '-')) {
    return std::nullopt;
  }
  int year = std::stoi(digits.substr(0, 4));
  int month = std::stoi(digits.substr(4, 2));
  int day = std::stoi(digits.substr(6, 2));
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  CFGregorianDate date{year, static_cast<SInt8>(month), static_cast<SInt8>(day), 12, 0, 0.0};
  CFAbsoluteTime at = CFGregorianDateGetAbsoluteTime(date, nullptr);
  // Noon GMT is another day where the zone is 12 hours or more from GMT: noon there, then.
  Holder<CFTimeZoneRef> zone(CFTimeZoneCopySystem());
  if (CFAbsoluteTimeGetGregorianDate(at, zone.get()).day != day) {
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

void SetString(ABPersonRef person, CFStringRef property, const std::string& utf8) {
  if (utf8.empty()) return;
  Holder<CFStringRef> value = MakeString(utf8);
  if (value) ABRecordSetValue(person, property, value.get());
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

class PersonBuilder {
 public:
  explicit PersonBuilder(ABPersonRef person) : person_(person) {}

  void Build(const Card& card) {
    four_ = card.version.rfind("4", 0) == 0;
    for (const Line& line : card.lines) {
      if (line.name == "PRODID" && line.Text() == vcard::kProductId) own_card_ = true;
    }
    // Labels and country codes by group, for the grouped lines that use them.
    for (const Line& line : card.lines) {
      if (line.group.empty()) continue;
      // An empty X-ABLabel is no label, except in a card of ours, which writes one for an
      // entry whose label is the empty text.
      if (line.name == "X-ABLABEL" && (own_card_ || !line.Text().empty())) {
        group_labels_[Lower(line.group)] = line.Text();
      }
      if (IsCountryCode(line)) group_country_codes_[Lower(line.group)] = line.Text();
    }
    std::vector<const Line*> unmodelled;
    for (const Line& line : card.lines) {
      if (!Model(line)) unmodelled.push_back(&line);
    }
    FinishNames();
    for (PendingMulti& multi : multis_) SetMulti(multi);
    std::string extras;
    for (const Line* line : unmodelled) {
      bool used_by_group = (line->name == "X-ABLABEL" || IsCountryCode(*line)) &&
                           modelled_groups_.count(Lower(line->group)) > 0;
      if (used_by_group) continue;
      if (!extras.empty()) extras += "\r\n";
      AppendKept(*line, &extras);
    }
    if (!extras_fn_.empty()) {
      if (!extras.empty()) extras = "\r\n" + extras;
      extras = extras_fn_ + extras;
    }
    SetString(person_, kVCardExtrasProperty, extras);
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
  bool IsCountryCode(const Line& line) const {
    if (line.group.empty() || line.name != "X-ABADR") return false;
    size_t size = line.Text().size();
    return own_card_ ? size > 0 : size == 2;
  }

  // The group's X-ABLabel, or null.
  const std::string* GroupLabel(const Line& line) const {
    if (line.group.empty()) return nullptr;
    auto it = group_labels_.find(Lower(line.group));
    return it == group_labels_.end() ? nullptr : &it->second;
  }

  void NoteGroup(const Line& line) {
    if (!line.group.empty()) modelled_groups_.insert(Lower(line.group));
  }

  PendingMulti& Multi(CFStringRef property) {
    for (PendingMulti& m : multis_) {
      if (m.property == property) return m;
    }
    multis_.push_back(PendingMulti{property, {}});
    return multis_.back();
  }

  void AddEntry(CFStringRef property, Kind kind, const Line& line, Holder<CFTypeRef> value) {
    if (!value) return;
    Entry entry;
    entry.value = std::move(value);
    entry.label = LabelFor(kind, line, GroupLabel(line));
    entry.preferred = IsPreferred(line);
    Multi(property).entries.push_back(std::move(entry));
    NoteGroup(line);
  }

  void AddStringEntry(CFStringRef property, Kind kind, const Line& line, const std::string& text) {
    if (text.empty() && !own_card_) return;
    Holder<CFStringRef> value = MakeString(text);
    AddEntry(property, kind, line, Holder<CFTypeRef>(value.release()));
  }

  // True when the line is modelled (then it is not kept in the extras).
  bool Model(const Line& line) {
    const std::string& name = line.name;
    if (name == "PRODID") return true;  // we write our own
    if (name == "N" && !have_n_) {
      std::vector<std::string> parts = line.Components();
      parts.resize(5);
      last_ = parts[0], first_ = parts[1], middle_ = parts[2], prefix_ = parts[3],
      suffix_ = parts[4];
      have_n_ = true;
      return true;
    }
    if (name == "FN") {
      fn_lines_.push_back(&line);
      return true;
    }
    // An empty NICKNAME, TITLE or NOTE says nothing and is dropped wherever it stands, so
    // that a later one is the value, also once written back and read again.
    if ((name == "NICKNAME" || name == "TITLE" || name == "NOTE") && line.Text().empty()) {
      return true;
    }
    if (name == "NICKNAME" && !have_nickname_) {
      have_nickname_ = true;
      SetString(person_, kABNicknameProperty, line.Text());
      return true;
    }
    if (name == "ORG" && organization_.empty() && department_.empty()) {
      std::vector<std::string> parts = line.Components();
      organization_ = parts[0];
      std::vector<std::string> units(parts.begin() + 1, parts.end());
      department_ = JoinNonEmpty(units, ";");
      SetString(person_, kABOrganizationProperty, organization_);
      SetString(person_, kABDepartmentProperty, department_);
      return true;
    }
    if (name == "TITLE" && !have_title_) {
      have_title_ = true;
      SetString(person_, kABJobTitleProperty, line.Text());
      return true;
    }
    if (name == "NOTE" && !have_note_) {
      have_note_ = true;
      SetString(person_, kABNoteProperty, line.Text());
      return true;
    }
    if (name == "URL") {
      std::string url = line.Text();
      if (own_card_) {
        if (!have_home_page_ && line.params.empty() && line.group.empty()) {
          have_home_page_ = true;
          SetString(person_, kABHomePageProperty, url);
        } else {
          AddStringEntry(kABURLsProperty, Kind::kUrl, line, url);
        }
        return true;
      }
      if (url.empty()) return true;
      if (!have_home_page_) {
        have_home_page_ = true;
        SetString(person_, kABHomePageProperty, url);
        NoteGroup(line);
      } else {
        AddStringEntry(kABURLsProperty, Kind::kUrl, line, url);
      }
      return true;
    }
    if (name == "EMAIL") {
      AddStringEntry(kABEmailProperty, Kind::kEmail, line, line.Text());
      return true;
    }
    if (name == "TEL") {
      std::string number = line.Text();
      // 4.0 TEL;VALUE=uri:tel:+1-555; elsewhere "tel:" is part of the text.
      const vcard::Parameter* value_type = line.Find("VALUE");
      bool uri = four_ || (value_type != nullptr && !value_type->values.empty() &&
                           EqualsIgnoringCase(value_type->values[0], "uri"));
      if (uri && number.size() > 4 && EqualsIgnoringCase(number.substr(0, 4), "tel:")) {
        number = number.substr(4);
      }
      AddStringEntry(kABPhoneProperty, Kind::kPhone, line, number);
      return true;
    }
    if (name == "ADR") {
      AddAddress(line);
      return true;
    }
    std::string handle;
    if (CFStringRef property = InstantProperty(line, &handle)) {
      AddStringEntry(property, Kind::kInstant, line, handle);
      return true;
    }
    if (name == "BDAY" && !have_birthday_) {
      std::optional<CFAbsoluteTime> at = ParseBirthday(std::string(line.Text()));
      if (!at) return false;
      have_birthday_ = true;
      Holder<CFDateRef> date(CFDateCreate(kCFAllocatorDefault, *at));
      ABRecordSetValue(person_, kABBirthdayProperty, date.get());
      return true;
    }
    if (name == "X-ABSHOWAS") {
      if (!EqualsIgnoringCase(line.Text(), "COMPANY")) return false;
      company_ = true;
      SInt32 flags = kABShowAsCompany;
      Holder<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &flags));
      ABRecordSetValue(person_, kABPersonFlags, number.get());
      return true;
    }
    if (name == "PHOTO" && !have_photo_) {
      std::string bytes = line.bytes;
      if (!line.binary) {
        // Some writers give base64 with no ENCODING: taken when it decodes to an image.
        std::optional<std::string> decoded = vcard::DecodeBase64(line.raw);
        if (!decoded || ImageType(*decoded) == nullptr) return false;
        bytes = std::move(*decoded);
      }
      have_photo_ = true;
      Holder<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                          reinterpret_cast<const UInt8*>(bytes.data()),
                                          static_cast<CFIndex>(bytes.size())));
      ABPersonSetImageData(person_, data.get());
      return true;
    }
    return false;
  }

  void AddAddress(const Line& line) {
    std::vector<std::string> parts = line.Components();
    parts.resize(7);
    std::string street = JoinNonEmpty({parts[0], parts[1], parts[2]}, "\n");
    std::string country_code;
    if (!line.group.empty()) {
      auto it = group_country_codes_.find(Lower(line.group));
      if (it != group_country_codes_.end()) country_code = it->second;
    }
    const std::pair<CFStringRef, const std::string*> fields[] = {
        {kABAddressStreetKey, &street},    {kABAddressCityKey, &parts[3]},
        {kABAddressStateKey, &parts[4]},   {kABAddressZIPKey, &parts[5]},
        {kABAddressCountryKey, &parts[6]}, {kABAddressCountryCodeKey, &country_code},
    };
    Holder<CFMutableDictionaryRef> address(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (const auto& [key, value] : fields) {
      if (value->empty()) continue;
      Holder<CFStringRef> text = MakeString(*value);
      if (text) CFDictionarySetValue(address.get(), key, text.get());
    }
    if (CFDictionaryGetCount(address.get()) == 0 && !own_card_) return;
    AddEntry(kABAddressProperty, Kind::kAddress, line, Holder<CFTypeRef>(address.release()));
  }

  void FinishNames() {
    SetString(person_, kABLastNameProperty, last_);
    SetString(person_, kABFirstNameProperty, first_);
    SetString(person_, kABMiddleNameProperty, middle_);
    SetString(person_, kABTitleProperty, prefix_);
    SetString(person_, kABSuffixProperty, suffix_);
    // FN lines that say no more than the name parts (or the organisation, for a company or
    // a card without a name) are dropped; a card without name parts takes the first other
    // FN as the first name; any other FN is kept.
    std::string made = JoinNonEmpty({prefix_, first_, middle_, last_, suffix_}, " ");
    for (const Line* line : fn_lines_) {
      std::string fn = line->Text();
      if (fn.empty() || fn == made) continue;
      if ((made.empty() || company_) && fn == organization_) continue;
      if (made.empty() && !company_) {
        SetString(person_, kABFirstNameProperty, fn);
        made = fn;
        continue;
      }
      if (!extras_fn_.empty()) extras_fn_ += "\r\n";
      AppendKept(*line, &extras_fn_);
    }
  }

  void SetMulti(PendingMulti& pending) {
    Holder<ABMutableMultiValueRef> multi(ABMultiValueCreateMutable());
    bool primary_set = false;
    for (Entry& entry : pending.entries) {
      CFStringRef identifier = nullptr;
      if (!ABMultiValueAdd(multi.get(), entry.value.get(), entry.label.get(), &identifier))
        continue;
      Holder<CFStringRef> held(identifier);
      if (entry.preferred && !primary_set) {
        primary_set = ABMultiValueSetPrimaryIdentifier(multi.get(), identifier);
      }
    }
    if (ABMultiValueCount(multi.get()) > 0)
      ABRecordSetValue(person_, pending.property, multi.get());
  }

  ABPersonRef person_;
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
};

// --- writing ---------------------------------------------------------------------------

std::string StringValue(ABPersonRef person, CFStringRef property) {
  Holder<CFTypeRef> value(ABRecordCopyValue(person, property));
  return Utf8Of(value.get());
}

// The group name of an unfolded line ("item3" of "item3.TEL;...:x"), lower case.
std::string GroupOf(std::string_view text) {
  size_t end = text.find_first_of(";:");
  size_t dot = text.substr(0, end).rfind('.');
  return dot == std::string_view::npos ? std::string() : Lower(text.substr(0, dot));
}

std::string NameOf(std::string_view text) {
  size_t end = text.find_first_of(";:");
  std::string_view head = text.substr(0, end);
  size_t dot = head.rfind('.');
  if (dot != std::string_view::npos) head.remove_prefix(dot + 1);
  std::string out(head);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

class CardBuilder {
 public:
  explicit CardBuilder(ABPersonRef person) : person_(person) {
    std::string extras = StringValue(person, kVCardExtrasProperty);
    size_t start = 0;
    while (start < extras.size()) {
      size_t end = extras.find("\r\n", start);
      if (end == std::string::npos) end = extras.size();
      if (end > start) extras_.push_back(extras.substr(start, end - start));
      start = end + 2;
    }
    for (const std::string& line : extras_) {
      std::string name = NameOf(line);
      if (name == "FN") has_fn_ = true;
      // A kept X-ABUID is not written back, so its group is free for our own lines.
      std::string group = GroupOf(line);
      if (!group.empty() && name != "X-ABUID") used_groups_.insert(group);
    }
  }

  std::string Build() {
    std::string last = StringValue(person_, kABLastNameProperty);
    std::string first = StringValue(person_, kABFirstNameProperty);
    std::string middle = StringValue(person_, kABMiddleNameProperty);
    std::string prefix = StringValue(person_, kABTitleProperty);
    std::string suffix = StringValue(person_, kABSuffixProperty);
    std::string organization = StringValue(person_, kABOrganizationProperty);
    std::string department = StringValue(person_, kABDepartmentProperty);
    bool company = false;
    {
      Holder<CFTypeRef> flags(ABRecordCopyValue(person_, kABPersonFlags));
      SInt32 value = 0;
      if (flags && CFGetTypeID(flags.get()) == CFNumberGetTypeID() &&
          CFNumberGetValue(static_cast<CFNumberRef>(flags.get()), kCFNumberSInt32Type, &value)) {
        company = (value & kABShowAsMask) == kABShowAsCompany;
      }
    }
    Put("N", {}, vcard::JoinComponents({last, first, middle, prefix, suffix}));
    if (!has_fn_) {
      std::string fn = JoinNonEmpty({prefix, first, middle, last, suffix}, " ");
      if (company || fn.empty()) fn = organization.empty() ? fn : organization;
      Put("FN", {}, vcard::EscapeText(fn));
    }
    PutText("NICKNAME", kABNicknameProperty);
    if (!organization.empty() || !department.empty()) {
      Put("ORG", {}, vcard::EscapeText(organization) + ";" + vcard::EscapeText(department));
    }
    PutText("TITLE", kABJobTitleProperty);
    PutMulti(kABEmailProperty, "EMAIL", Kind::kEmail);
    PutMulti(kABPhoneProperty, "TEL", Kind::kPhone);
    PutMulti(kABAddressProperty, "ADR", Kind::kAddress);
    PutMulti(kABAIMInstantProperty, "X-AIM", Kind::kInstant);
    PutMulti(kABMSNInstantProperty, "X-MSN", Kind::kInstant);
    PutMulti(kABICQInstantProperty, "X-ICQ", Kind::kInstant);
    PutMulti(kABYahooInstantProperty, "X-YAHOO", Kind::kInstant);
    PutMulti(kABJabberInstantProperty, "X-JABBER", Kind::kInstant);
    PutText("URL", kABHomePageProperty);
    PutMulti(kABURLsProperty, "URL", Kind::kUrl);
    PutText("NOTE", kABNoteProperty);
    PutBirthday();
    if (company) Put("X-ABShowAs", {}, "COMPANY");
    PutPhoto();
    Holder<CFStringRef> uid(ABRecordCopyUniqueId(person_));
    if (uid) Put("X-ABUID", {}, vcard::EscapeText(Utf8Of(uid.get())));
    for (const std::string& line : extras_) {
      if (NameOf(line) == "X-ABUID") continue;  // the record's own identifier is written above
      writer_.AddVerbatim(line);
    }
    return writer_.Finish();
  }

 private:
  void Put(std::string_view name, std::vector<vcard::Parameter> params, std::string raw,
           std::string group = std::string()) {
    Line line;
    line.group = std::move(group);
    line.name = std::string(name);
    line.params = std::move(params);
    line.raw = std::move(raw);
    writer_.Add(line);
  }

  void PutText(std::string_view name, CFStringRef property) {
    std::string text = StringValue(person_, property);
    if (!text.empty()) Put(name, {}, vcard::EscapeText(text));
  }

  std::string NextGroup() {
    for (;;) {
      std::string group = "item" + std::to_string(++group_number_);
      if (used_groups_.insert(group).second) return group;
    }
  }

  // The TYPE values for a label, or false when the label needs an X-ABLabel.
  static bool TypesFor(Kind kind, CFStringRef label, std::vector<std::string>* types) {
    // A card cannot say that an entry has no label: it travels as "other".
    if (label == nullptr) label = kABOtherLabel;
    if (kind == Kind::kPhone) {
      const std::pair<CFStringRef, std::vector<std::string>> phones[] = {
          {kABPhoneHomeLabel, {"HOME", "VOICE"}},   {kABPhoneWorkLabel, {"WORK", "VOICE"}},
          {kABPhoneMobileLabel, {"CELL", "VOICE"}}, {kABPhoneMainLabel, {"MAIN"}},
          {kABPhoneHomeFAXLabel, {"HOME", "FAX"}},  {kABPhoneWorkFAXLabel, {"WORK", "FAX"}},
          {kABPhonePagerLabel, {"PAGER"}},          {kABOtherLabel, {"OTHER", "VOICE"}},
      };
      for (const auto& [constant, values] : phones) {
        if (SameLabel(label, constant)) {
          *types = values;
          return true;
        }
      }
      return false;
    }
    if (kind == Kind::kEmail) types->push_back("INTERNET");
    if (SameLabel(label, kABHomeLabel)) {
      types->push_back("HOME");
    } else if (SameLabel(label, kABWorkLabel)) {
      types->push_back("WORK");
    } else if (SameLabel(label, kABOtherLabel)) {
      // An untyped URL would read back as the home page.
      if (kind != Kind::kEmail) types->push_back("OTHER");
    } else {
      return false;
    }
    return true;
  }

  static std::string AddressValue(CFTypeRef value) {
    if (value == nullptr || CFGetTypeID(value) != CFDictionaryGetTypeID()) return std::string();
    CFDictionaryRef address = static_cast<CFDictionaryRef>(value);
    auto field = [&](CFStringRef key) { return Utf8Of(CFDictionaryGetValue(address, key)); };
    return vcard::JoinComponents({"", "", field(kABAddressStreetKey), field(kABAddressCityKey),
                                  field(kABAddressStateKey), field(kABAddressZIPKey),
                                  field(kABAddressCountryKey)});
  }

  void PutMulti(CFStringRef property, std::string_view name, Kind kind) {
    Holder<CFTypeRef> held(ABRecordCopyValue(person_, property));
    ABMultiValueRef multi = static_cast<ABMultiValueRef>(held.get());
    if (multi == nullptr) return;
    Holder<CFStringRef> primary(ABMultiValueCopyPrimaryIdentifier(multi));
    unsigned int count = ABMultiValueCount(multi);
    for (unsigned int i = 0; i < count; ++i) {
      Holder<CFTypeRef> value(ABMultiValueCopyValueAtIndex(multi, i));
      Holder<CFStringRef> label(ABMultiValueCopyLabelAtIndex(multi, i));
      Holder<CFStringRef> identifier(ABMultiValueCopyIdentifierAtIndex(multi, i));
      std::string raw;
      std::string country_code;
      if (kind == Kind::kAddress) {
        raw = AddressValue(value.get());
        if (value && CFGetTypeID(value.get()) == CFDictionaryGetTypeID()) {
          country_code = Utf8Of(CFDictionaryGetValue(static_cast<CFDictionaryRef>(value.get()),
                                                     kABAddressCountryCodeKey));
        }
      } else {
        // An empty value is written too: the entry and its label are what the store holds.
        raw = vcard::EscapeText(Utf8Of(value.get()));
      }
      std::vector<std::string> types;
      std::string group;
      std::string custom;
      bool custom_label = !TypesFor(kind, label.get(), &types);
      if (custom_label) {
        custom = Utf8Of(label.get());
        if (kind == Kind::kEmail) types = {"INTERNET"};
      }
      if (custom_label || !country_code.empty()) group = NextGroup();
      if (primary && identifier && CFEqual(primary.get(), identifier.get()))
        types.push_back("pref");
      std::vector<vcard::Parameter> params;
      if (!types.empty()) params.push_back({"TYPE", types});
      Put(name, std::move(params), std::move(raw), group);
      if (custom_label) Put("X-ABLabel", {}, vcard::EscapeText(custom), group);
      if (!country_code.empty()) Put("X-ABADR", {}, vcard::EscapeText(country_code), group);
    }
  }

  void PutBirthday() {
    Holder<CFTypeRef> value(ABRecordCopyValue(person_, kABBirthdayProperty));
    if (!value || CFGetTypeID(value.get()) != CFDateGetTypeID()) return;
    Holder<CFTimeZoneRef> zone(CFTimeZoneCopySystem());
    CFGregorianDate date = CFAbsoluteTimeGetGregorianDate(
        CFDateGetAbsoluteTime(static_cast<CFDateRef>(value.get())), zone.get());
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(date.year),
                  static_cast<int>(date.month), static_cast<int>(date.day));
    Put("BDAY", {}, text);
  }

  void PutPhoto() {
    Holder<CFDataRef> image(ABPersonCopyImageData(person_));
    if (!image || CFDataGetLength(image.get()) == 0) return;
    std::vector<vcard::Parameter> params = {{"ENCODING", {"b"}}};
    std::string_view bytes(reinterpret_cast<const char*>(CFDataGetBytePtr(image.get())),
                           static_cast<size_t>(CFDataGetLength(image.get())));
    if (const char* type = ImageType(bytes)) params.push_back({"TYPE", {type}});
    Put("PHOTO", std::move(params), vcard::EncodeBase64(bytes));
  }

  ABPersonRef person_;
  vcard::CardWriter writer_;
  std::vector<std::string> extras_;
  std::set<std::string> used_groups_;
  bool has_fn_ = false;
  int group_number_ = 0;
};

bool IsPerson(ABRecordRef record) {
  if (record == nullptr) return false;
  Holder<CFStringRef> type(ABRecordCopyRecordType(record));
  return type && CFEqual(type.get(), kABPersonRecordType);
}

}  // namespace
}  // namespace store

using store::Holder;

ABPersonRef ABPersonCreateWithVCardRepresentation(CFDataRef vcard) {
  if (vcard == nullptr || CFGetTypeID(vcard) != CFDataGetTypeID()) return nullptr;
  const UInt8* bytes = CFDataGetBytePtr(vcard);
  CFIndex length = CFDataGetLength(vcard);
  std::string_view text(reinterpret_cast<const char*>(bytes), bytes == nullptr ? 0 : length);
  std::optional<store::vcard::Card> card = store::vcard::ReadFirstCard(text);
  if (!card) return nullptr;
  ABPersonRef person = ABPersonCreate();
  if (person == nullptr) return nullptr;
  store::PersonBuilder(person).Build(*card);
  return person;
}

CFDataRef ABPersonCopyVCardRepresentation(ABPersonRef person) {
  if (!store::IsPerson(person)) return nullptr;
  std::string card = store::CardBuilder(person).Build();
  return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(card.data()),
                      static_cast<CFIndex>(card.size()));
}
