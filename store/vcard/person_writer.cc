// A person's vCard 3.0: ABPersonCopyVCardRepresentation and its prefix. The lines are
// written in the order of the table of person_properties.h, from the record's encoded
// fields (codec.h) read in place, as ABRecordCopyValue would decode them, each built
// straight into the card; then the lines kept when the person was read.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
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

class CardBuilder {
 public:
  CardBuilder() = default;

  // Starts the card of `person`, of which no more than the first `max_bytes` bytes are
  // made. One builder serves many persons, so that its buffers keep their memory.
  // With `with_uid`, a person that keeps no UID line gets one of its identifier.
  void Start(ABPersonRef person, size_t max_bytes, bool with_uid) {
    person_ = person;
    record_ = RecordOf(person);
    std::fill(std::begin(has_), std::end(has_), false);
    extras_.clear();
    used_groups_.clear();
    has_fn_ = has_uid_ = false;
    org_units_.clear();
    with_uid_ = with_uid;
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
      if (NameIs(line, "UID")) has_uid_ = true;
      if (NameIs(line, kOrgUnitsLine) && org_units_.empty()) {
        org_units_ = line.substr(std::min(line.size(), line.find(':') + 1));
      }
      // A kept X-ABUID is not written back, so its group is free for our own lines.
      std::string group = GroupOf(line);
      if (!group.empty() && !NameIs(line, "X-ABUID")) used_groups_.insert(group);
    }
  }

  // Gives back the memory of a large card at once, rather than at the next Start.
  void ForgetLargeCard() { writer_.Restart(); }

  // The card's bytes, valid until the next Start.
  std::string_view Build() {
    static const PersonProperty& name_row = RowOf(Value::kName);
    static const PersonProperty& org_row = RowOf(Value::kOrganization);
    static const PersonProperty& show_as_row = RowOf(Value::kShowAs);
    std::string name[5];
    for (size_t i = 0; i < 5; ++i) name[i] = StringValue(name_row.properties[i]);
    const std::string &last = name[0], &first = name[1], &middle = name[2], &prefix = name[3],
                      &suffix = name[4];
    std::string organization = StringValue(org_row.properties[0]);
    std::string department = StringValue(org_row.properties[1]);
    bool company = false;
    if (const std::string_view* encoded = Field(show_as_row.properties[0])) {
      Holder<CFTypeRef> flags(DecodeValue(*encoded));
      SInt32 value = 0;
      if (flags && CFGetTypeID(flags.get()) == CFNumberGetTypeID() &&
          CFNumberGetValue(static_cast<CFNumberRef>(flags.get()), kCFNumberSInt32Type, &value)) {
        company = (value & kABShowAsMask) == kABShowAsCompany;
      }
    }
    for (const PersonProperty& row : PersonProperties()) {
      switch (row.value) {
        case Value::kName: {
          std::string& line = writer_.Start();
          line += row.line;
          line += ':';
          vcard::AppendEscaped(&line, last);
          for (const std::string* part : {&first, &middle, &prefix, &suffix}) {
            line += ';';
            vcard::AppendEscaped(&line, *part);
          }
          writer_.End();
          break;
        }
        case Value::kFormattedName:
          if (!has_fn_) {
            std::string fn = JoinNonEmpty({prefix, first, middle, last, suffix}, " ");
            if (company || fn.empty()) fn = organization.empty() ? fn : organization;
            PutText(row.line, fn, true);
          }
          break;
        case Value::kText:
          PutText(row.line, StringValue(row.properties[0]));
          break;
        case Value::kOrganization:
          if (!organization.empty() || !department.empty()) {
            std::string& line = writer_.Start();
            line += row.line;
            line += ':';
            vcard::AppendEscaped(&line, organization);
            line += ';';
            vcard::AppendEscaped(&line, department);
            if (!org_units_.empty()) {
              line += ';';
              line += org_units_;
            }
            writer_.End();
          }
          break;
        case Value::kEmail:
        case Value::kPhone:
        case Value::kAddress:
        case Value::kUrls:
          PutMulti(row, row.properties[0]);
          break;
        case Value::kInstant:
          // IMPP is read only: each service is written under its own name.
          if (!row.properties.empty()) PutMulti(row, row.properties[0]);
          break;
        case Value::kHomePage:
          if (std::string url = StringValue(row.properties[0]); !url.empty()) {
            std::string& line = writer_.Start();
            line += row.line;
            line += ':';
            vcard::AppendNonTextValue(&line, url);
            writer_.End();
          }
          break;
        case Value::kBirthday:
          PutBirthday(row);
          break;
        case Value::kShowAs:
          if (company) PutText(row.line, "COMPANY");
          break;
        case Value::kPhoto:
          PutPhoto(row);
          break;
        case Value::kIdentifier:
          PutText(row.line, RomanToUtf8(record_->uid()), true);
          break;
        case Value::kProductId:
          break;  // the card writer's own
      }
    }
    // A card has one N and one FN, whatever the card read had (4.0's ALTID gives several):
    // the N is ours, and of kept FN lines the first; the others stay with the person.
    bool fn_written = false;
    for (const std::string& line : extras_) {
      if (NameIs(line, "X-ABUID")) continue;      // the record's own identifier is written above
      if (NameIs(line, kOrgUnitsLine)) continue;  // on ORG
      if (NameIs(line, "N")) continue;
      if (NameIs(line, "FN")) {
        if (fn_written) continue;
        fn_written = true;
      }
      writer_.AddVerbatim(line);
    }
    // Other programs know a card by its UID: the identifier's UUID when it keeps none. It
    // comes last, where the kept lines of the card read back from it leave it.
    if (with_uid_ && !has_uid_) {
      std::string uid = RomanToUtf8(record_->uid());
      PutText("UID", uid.find(':') == 36 ? uid.substr(0, 36) : uid, true);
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

  // The TYPE values for a label of the row's (null: no label), or false when the label
  // needs an X-ABLabel.
  bool TypesFor(const PersonProperty& row, const std::string* label,
                std::vector<std::string_view>* types) const {
    // A card cannot say that an entry has no label: it travels as "other".
    static const std::string& other = ConstantText(kABOtherLabel);
    const LabelTypes* choice =
        TypesOfLabel(row, label == nullptr ? std::string_view(other) : std::string_view(*label));
    if (choice == nullptr) return false;
    types->assign(choice->types, choice->types + choice->count);
    return true;
  }

  void PutMulti(const PersonProperty& row, CFStringRef property) {
    const std::string_view* encoded = Field(property);
    // A value that would not decode as a whole is none, as ABRecordCopyValue gives none.
    if (encoded == nullptr || encoded->empty() ||
        static_cast<uint8_t>((*encoded)[0]) != kTagMultiValue || !IsDecodable(*encoded)) {
      return;
    }
    multi_row_ = &row;
    ForEachMultiEntry(*encoded, &multi_primary_,
                      [this](uint64_t id, const std::string_view* label, std::string_view value) {
                        PutEntry(id, label, value);
                      });
  }

  // One entry of the multi-value PutMulti writes.
  void PutEntry(uint64_t id, const std::string_view* label, std::string_view value) {
    const PersonProperty& row = *multi_row_;
    const Value kind = row.value;
    std::string& raw = raw_;
    std::string& country_code = country_code_;
    raw.clear();
    country_code.clear();
    if (kind == Value::kAddress) {
      if (!value.empty() && static_cast<uint8_t>(value[0]) == kTagDictionary) {
        static const std::string* const keys[] = {
            &ConstantText(kABAddressStreetKey),  &ConstantText(kABAddressCityKey),
            &ConstantText(kABAddressStateKey),   &ConstantText(kABAddressZIPKey),
            &ConstantText(kABAddressCountryKey), &ConstantText(kABAddressCountryCodeKey)};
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
      if (kind == Value::kUrls || kind == Value::kPhone) {
        vcard::AppendNonTextValue(&raw, text_);
      } else {
        vcard::AppendEscaped(&raw, text_);
      }
    }
    bool has_label = label != nullptr && DecodeStringUtf8(*label, &label_text_);
    std::vector<std::string_view>& types = types_;
    types.clear();
    std::string group, custom;
    bool custom_label = !TypesFor(row, has_label ? &label_text_ : nullptr, &types);
    if (custom_label && has_label && IsKeptType(row, label_text_)) {
      // A type of no label of ours goes back out as the type it came as.
      custom_label = false;
      types.push_back(label_text_);
    } else if (custom_label) {
      if (has_label) custom = label_text_;
      if (kind == Value::kEmail) types = {"INTERNET"};
    }
    if (custom_label || !country_code.empty()) group = NextGroup();
    if (multi_primary_ != 0 && multi_primary_ == id) types.push_back("pref");
    std::string& line = writer_.Start();
    if (!group.empty()) {
      line += group;
      line += '.';
    }
    line += row.line;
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

  void PutBirthday(const PersonProperty& row) {
    const std::string_view* encoded = Field(row.properties[0]);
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
    PutText(row.line, text);
  }

  void PutPhoto(const PersonProperty& row) {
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
    writer_.AppendAscii(row.line);
    writer_.AppendAscii(";ENCODING=b");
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
  bool has_[kMaxId] = {};
  std::string_view fields_[kMaxId];
  vcard::CardWriter writer_;
  std::vector<std::string> extras_;
  std::set<std::string> used_groups_;
  bool has_fn_ = false;
  bool has_uid_ = false;   // a kept UID line
  std::string org_units_;  // ORG's units after the department, as kept
  bool with_uid_ = false;  // one is written when there is none
  int group_number_ = 0;
  // The multi-value being written, and buffers its entries use again.
  const PersonProperty* multi_row_ = nullptr;
  uint64_t multi_primary_ = 0;
  std::string raw_, country_code_, text_, label_text_;
  std::string address_[6];
  std::string base64_;  // a piece of the photo
  std::vector<std::string_view> types_;
};

bool IsPerson(ABRecordRef record) {
  if (record == nullptr) return false;
  Holder<CFStringRef> type(ABRecordCopyRecordType(record));
  return type && CFEqual(type.get(), kABPersonRecordType);
}

}  // namespace
}  // namespace store

using store::Holder;

CFDataRef ABPersonCopyVCardRepresentation(ABPersonRef person) {
  return ABPersonCopyVCardRepresentationPrefix(person, std::numeric_limits<CFIndex>::max());
}

namespace store {

CFDataRef CopyPersonCard(ABPersonRef person, CFIndex max_bytes, bool with_uid) {
  if (!IsPerson(person) || max_bytes < 0) return nullptr;
  thread_local CardBuilder builder;
  builder.Start(person, static_cast<size_t>(max_bytes), with_uid);
  std::string_view card = builder.Build();
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(card.data()),
                                static_cast<CFIndex>(card.size()));
  if (card.size() > 256 * 1024) builder.ForgetLargeCard();
  return data;
}

}  // namespace store

CFDataRef ABPersonCopyVCardRepresentationPrefix(ABPersonRef person, CFIndex max_bytes) {
  return store::CopyPersonCard(person, max_bytes, /*with_uid=*/false);
}
