// Cards as programs beside the plug-in exchange them (book_tools.h): what a card says of
// its record (kind, identifier, group name and members), persons made under the card's
// identifier, and group cards.
//
// Choices made here:
// - A record's identifier comes from the card's X-ABUID when that is one of ours for the
//   card's kind (our own export), else from its UID: a UUID (urn:uuid: or bare) gives
//   "UUID:ABPerson" / "UUID:ABGroup" in upper case; any other UID gives a UUID made from
//   its text (SHA-1, version 5, in a namespace of ours), so that importing the same card
//   again names the same record and a group's MEMBER finds the person whose UID it names.
// - A group card is vCard 4.0 KIND:group with MEMBER, or the 3.0 form of
//   X-ADDRESSBOOKSERVER-KIND:group with X-ADDRESSBOOKSERVER-MEMBER; KIND individual or
//   org is a person; any other kind is neither.
// - Group cards are written in the 3.0 form, the members as urn:uuid: of the UUID of their
//   identifiers, with UID the group's UUID and X-ABUID its whole identifier.
// - A group card's lines that say nothing we model (another client's X- lines, NOTE, REV,
//   CATEGORIES, a second FN, its UID, ...) are kept by the group, as persons keep theirs
//   (store::kVCardExtrasProperty), and written back after our lines, each as it came; a kept
//   UID takes the place of the one the identifier gives, so that a card from elsewhere goes
//   back under its own. Its first FN and N (the name), its kind, members, X-ABUID and PRODID
//   are ours to write.
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include "store/book_tools.h"
#include "store/cf/object.h"
#include "store/engine/private_properties.h"
#include "store/engine/properties.h"
#include "store/engine/tool_records.h"
#include "store/vcard/vcard_person.h"
#include "store/vcard/vcard_reader.h"
#include "store/vcard/vcard_writer.h"

namespace store::tools {
namespace {

using vcard::EqualsIgnoringCase;

// Cards in files and on servers come from today's programs: undeclared 8-bit text in them
// that is no UTF-8 is Windows-1252 (the plug-in's cards from 4D are Mac OS Roman).
constexpr vcard::LegacyText kFileText = vcard::LegacyText::kWindows1252;

constexpr std::string_view kPersonSuffix = ":ABPerson";
constexpr std::string_view kGroupSuffix = ":ABGroup";
// The namespace of the UUIDs made from UIDs that are no UUID.
constexpr const char* kUidNamespace = "7c1f0d5e-3b52-4a8e-9e44-51a2c6f0b9d3";

bool IsUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool StartsWithUrn(std::string_view uid) {
  constexpr std::string_view kUrn = "urn:uuid:";
  return uid.size() >= kUrn.size() && EqualsIgnoringCase(uid.substr(0, kUrn.size()), kUrn);
}

std::string_view WithoutUrnPrefix(std::string_view uid) {
  if (StartsWithUrn(uid)) uid.remove_prefix(9);
  return uid;
}

// The UUID (upper case) a UID stands for; empty for an empty UID.
std::string UuidOfUid(std::string_view uid) {
  uid = WithoutUrnPrefix(uid);
  if (uid.empty()) return std::string();
  if (IsUuid(uid)) return Upper(uid);
  uuid_t space, made;
  uuid_parse(kUidNamespace, space);
  uuid_generate_sha1(made, space, uid.data(), uid.size());
  char text[37];
  uuid_unparse_upper(made, text);
  return std::string(text, 36);
}

// `x_abuid` when it is an identifier of ours for a record of that suffix.
bool IsOurIdentifier(std::string_view x_abuid, std::string_view suffix) {
  return x_abuid.size() == 36 + suffix.size() && x_abuid.substr(36) == suffix &&
         IsUuid(x_abuid.substr(0, 36));
}

// The name of an unfolded line ("TEL" of "item1.tel;TYPE=CELL:x"), ignoring ASCII case, is
// `name` (upper case).
bool LineNameIs(std::string_view text, std::string_view name) {
  std::string_view head = text.substr(0, text.find_first_of(";:"));
  size_t dot = head.rfind('.');
  if (dot != std::string_view::npos) head.remove_prefix(dot + 1);
  return EqualsIgnoringCase(head, name);
}

// A line made fit to keep: a line break inside it (CR, LF or CRLF), which a kept line cannot
// hold, becomes the escape \n, as the person mapping keeps its lines.
std::string KeptForm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\r' || c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The value of the first UID line a person or group keeps from its card, unescaped; empty
// when it keeps none.
std::string KeptUid(ABRecordRef record) {
  Holder<CFTypeRef> value(ABRecordCopyValue(record, kVCardExtrasProperty));
  std::string kept = Utf8Of(value.get());
  size_t start = 0;
  while (start < kept.size()) {
    size_t end = kept.find("\r\n", start);
    if (end == std::string::npos) end = kept.size();
    std::string_view line = std::string_view(kept).substr(start, end - start);
    size_t colon = line.find(':');
    if (LineNameIs(line, "UID") && colon != std::string_view::npos) {
      return vcard::UnescapeText(line.substr(colon + 1));
    }
    start = end + 2;
  }
  return std::string();
}

void FactsOf(const vcard::Card& card, CardFacts* facts) {
  *facts = CardFacts();
  std::string uid, x_abuid;
  bool have_fn = false;
  // The lines that give the name: the first FN and the first N.
  const vcard::Line* name_fn = nullptr;
  const vcard::Line* name_n = nullptr;
  for (const vcard::Line& line : card.lines) {
    std::string_view name = line.name;
    if (name == "FN" && name_fn == nullptr) name_fn = &line;
    if (name == "N" && name_n == nullptr) name_n = &line;
    if (name == "UID" && uid.empty()) {
      uid = line.Text();
    } else if (name == "X-ABUID" && x_abuid.empty()) {
      x_abuid = line.Text();
    } else if (name == "KIND" || name == "X-ADDRESSBOOKSERVER-KIND") {
      std::string kind = line.Text();
      if (EqualsIgnoringCase(kind, "group")) {
        facts->kind = CardKind::kGroup;
      } else if (!kind.empty() && !EqualsIgnoringCase(kind, "individual") &&
                 !EqualsIgnoringCase(kind, "org")) {
        facts->kind = CardKind::kOther;
        facts->kind_text = kind;
      }
    } else if (name == "MEMBER" || name == "X-ADDRESSBOOKSERVER-MEMBER") {
      facts->members.push_back(line.Text());
    } else if (name == "FN" && !have_fn) {
      have_fn = true;
      facts->group_name = line.Text();
    }
  }
  // Without an FN, the first part of the first N that has one; its parts are split only
  // then (a person's card has its FN).
  if (facts->group_name.empty() && name_n != nullptr) {
    for (const vcard::Line& line : card.lines) {
      if (line.name != "N") continue;
      std::vector<std::string> parts = line.Components();
      if (!parts.empty() && !parts[0].empty()) {
        facts->group_name = std::move(parts[0]);
        break;
      }
    }
  }
  if (facts->kind == CardKind::kGroup) {
    for (const vcard::Line& line : card.lines) {
      std::string_view name = line.name;
      bool ours = &line == name_fn || &line == name_n || name == "KIND" ||
                  name == "X-ADDRESSBOOKSERVER-KIND" || name == "MEMBER" ||
                  name == "X-ADDRESSBOOKSERVER-MEMBER" || name == "X-ABUID" || name == "PRODID";
      if (!ours) facts->kept_lines.push_back(KeptForm(line.text));
    }
  }
  std::string_view suffix = facts->kind == CardKind::kGroup ? kGroupSuffix : kPersonSuffix;
  if (IsOurIdentifier(x_abuid, suffix)) {
    facts->record_uid = Upper(x_abuid.substr(0, 36)) + std::string(suffix);
  } else if (std::string uuid = UuidOfUid(uid); !uuid.empty()) {
    facts->record_uid = uuid + std::string(suffix);
  }
}

}  // namespace

bool ReadCardFacts(std::string_view card, CardFacts* facts) {
  std::optional<vcard::Card> read = vcard::ReadFirstCard(card, kFileText);
  if (!read) return false;
  FactsOf(*read, facts);
  facts->legacy_text = read->legacy_text;
  return true;
}

std::vector<std::string> MemberRecordUids(std::string_view member) {
  std::string_view text = WithoutUrnPrefix(member);
  for (std::string_view suffix : {kPersonSuffix, kGroupSuffix}) {
    if (IsOurIdentifier(text, suffix)) return {Upper(text.substr(0, 36)) + std::string(suffix)};
  }
  std::string uuid = UuidOfUid(text);
  if (uuid.empty()) return {};
  return {uuid + std::string(kPersonSuffix), uuid + std::string(kGroupSuffix)};
}

std::string MemberReference(ABRecordRef record) {
  Holder<CFStringRef> uid(ABRecordCopyUniqueId(record));
  std::string text = Utf8Of(uid.get());
  // The UID its card carries, when that names the record (a card read with a UID that
  // became its identifier), as it was written: its case, and a UID that is no UUID.
  std::string kept = KeptUid(record);
  if (!kept.empty()) {
    std::string reference = StartsWithUrn(kept) ? kept : "urn:uuid:" + kept;
    for (const std::string& named : MemberRecordUids(reference)) {
      if (named == text) return reference;
    }
  }
  for (std::string_view suffix : {kPersonSuffix, kGroupSuffix}) {
    if (IsOurIdentifier(text, suffix)) return "urn:uuid:" + text.substr(0, 36);
  }
  return "urn:uuid:" + text;
}

ABPersonRef CreatePersonFromCard(std::string_view bytes, CardFacts* facts) {
  // One card's memory is kept for the next, as the reader's callers do; a large card's is
  // given back.
  thread_local vcard::Card card;
  ABPersonRef person = nullptr;
  if (vcard::ReadFirstCardInto(bytes, &card, kFileText)) {
    FactsOf(card, facts);
    facts->legacy_text = card.legacy_text;
    if (facts->kind == CardKind::kPerson) {
      person = CreatePersonFromReadCard(card);
      if (person != nullptr && !facts->record_uid.empty() &&
          !AssignUniqueId(person, facts->record_uid)) {
        facts->record_uid.clear();
      }
    }
  } else {
    *facts = CardFacts();
    facts->kind = CardKind::kOther;
  }
  if (bytes.size() > 256 * 1024) card = vcard::Card();
  return person;
}

namespace {

// The record of that identifier, owned by the caller, or null.
ABRecordRef CopyRecord(ABAddressBookRef book, const std::string& uid) {
  if (uid.empty()) return nullptr;
  Holder<CFStringRef> text(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(uid.data()),
                              static_cast<CFIndex>(uid.size()), kCFStringEncodingUTF8, false));
  return text ? ABCopyRecordForUniqueId(book, text.get()) : nullptr;
}

bool IsOfType(ABRecordRef record, CFStringRef type) {
  Holder<CFStringRef> kind(ABRecordCopyRecordType(record));
  return kind && CFEqual(kind.get(), type);
}

void SetGroupName(ABRecordRef group, const std::string& name) {
  Holder<CFTypeRef> old(ABRecordCopyValue(group, kABGroupNameProperty));
  if (name.empty()) {
    if (old) ABRecordRemoveValue(group, kABGroupNameProperty);
    return;
  }
  Holder<CFStringRef> text(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(name.data()),
                              static_cast<CFIndex>(name.size()), kCFStringEncodingUTF8, false));
  if (text && !(old && CFEqual(old.get(), text.get()))) {
    ABRecordSetValue(group, kABGroupNameProperty, text.get());
  }
}

}  // namespace

std::vector<std::string> CopyGroupKeptLines(ABRecordRef group) {
  std::vector<std::string> lines;
  if (group == nullptr || !IsOfType(group, kABGroupRecordType)) return lines;
  Holder<CFTypeRef> value(ABRecordCopyValue(group, kVCardExtrasProperty));
  std::string kept = Utf8Of(value.get());
  size_t start = 0;
  while (start < kept.size()) {
    size_t end = kept.find("\r\n", start);
    if (end == std::string::npos) end = kept.size();
    if (end > start) lines.push_back(kept.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

bool SetGroupKeptLines(ABRecordRef group, const std::vector<std::string>& lines) {
  if (group == nullptr || !IsOfType(group, kABGroupRecordType)) return false;
  std::string kept;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (!kept.empty()) kept += "\r\n";
    kept += KeptForm(line);
  }
  Holder<CFTypeRef> old(ABRecordCopyValue(group, kVCardExtrasProperty));
  if (Utf8Of(old.get()) == kept) return true;
  if (kept.empty()) return ABRecordRemoveValue(group, kVCardExtrasProperty);
  Holder<CFStringRef> text(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(kept.data()),
                              static_cast<CFIndex>(kept.size()), kCFStringEncodingUTF8, false));
  return text && ABRecordSetValue(group, kVCardExtrasProperty, text.get());
}

ABRecordRef CopyRecordForMember(ABAddressBookRef book, std::string_view member) {
  for (const std::string& uid : MemberRecordUids(member)) {
    if (ABRecordRef record = CopyRecord(book, uid)) return record;
  }
  return nullptr;
}

Applied ApplyCard(ABAddressBookRef book, std::string_view card, std::string_view uid,
                  CardFacts* facts, ABRecordRef* record) {
  if (record != nullptr) *record = nullptr;
  Holder<ABPersonRef> person(CreatePersonFromCard(card, facts));
  if (facts->kind == CardKind::kOther) {
    return facts->kind_text.empty() ? Applied::kNoCard : Applied::kNotAPerson;
  }
  if (facts->kind == CardKind::kPerson && !person) return Applied::kNoCard;
  if (!uid.empty()) facts->record_uid = std::string(uid);
  CFStringRef type = facts->kind == CardKind::kPerson ? kABPersonRecordType : kABGroupRecordType;
  Holder<ABRecordRef> existing(CopyRecord(book, facts->record_uid));
  if (existing) {
    if (!IsOfType(existing.get(), type)) return Applied::kRefused;
    if (facts->kind == CardKind::kPerson) {
      UpdatePersonFrom(static_cast<ABPersonRef>(const_cast<void*>(existing.get())), person.get());
    } else {
      SetGroupName(existing.get(), facts->group_name);
      SetGroupKeptLines(existing.get(), facts->kept_lines);
    }
    if (record != nullptr) *record = existing.get();  // the book keeps it alive
    return Applied::kUpdated;
  }
  Holder<ABRecordRef> made;
  if (facts->kind == CardKind::kPerson) {
    // The card's own identifier is the person's already; another one is given here.
    if (!uid.empty() && !AssignUniqueId(person.get(), uid)) return Applied::kRefused;
    made.reset(person.release());
  } else {
    made.reset(CreateGroupWithUniqueId(facts->record_uid));
    if (!made) return Applied::kRefused;
    SetGroupName(made.get(), facts->group_name);
    SetGroupKeptLines(made.get(), facts->kept_lines);
  }
  if (!ABAddRecord(book, made.get())) return Applied::kRefused;
  if (facts->record_uid.empty()) {
    Holder<CFStringRef> given(ABRecordCopyUniqueId(made.get()));
    facts->record_uid = Utf8Of(given.get());
  }
  if (record != nullptr) *record = made.get();
  return Applied::kMade;
}

std::string CopyCardOfRecord(ABRecordRef record) {
  if (record == nullptr) return std::string();
  Holder<CFStringRef> type(ABRecordCopyRecordType(record));
  if (!type) return std::string();
  if (CFEqual(type.get(), kABPersonRecordType)) {
    Holder<CFDataRef> data(CopyPersonCard(static_cast<ABPersonRef>(const_cast<void*>(record)),
                                          std::numeric_limits<CFIndex>::max(),
                                          /*with_uid=*/true));
    if (!data) return std::string();
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())),
                       static_cast<size_t>(CFDataGetLength(data.get())));
  }
  auto* group = static_cast<ABGroupRef>(const_cast<void*>(record));
  Holder<CFTypeRef> name_value(ABRecordCopyValue(record, kABGroupNameProperty));
  std::string name = Utf8Of(name_value.get());
  Holder<CFStringRef> uid_value(ABRecordCopyUniqueId(record));
  std::string uid = Utf8Of(uid_value.get());
  vcard::CardWriter writer;
  std::string escaped = vcard::EscapeText(name);
  writer.AddVerbatim("N:" + escaped + ";;;;");
  writer.AddVerbatim("FN:" + escaped);
  writer.AddVerbatim("X-ADDRESSBOOKSERVER-KIND:group");
  std::vector<std::string> kept = CopyGroupKeptLines(record);
  auto kept_uid = std::find_if(kept.begin(), kept.end(),
                               [](const std::string& line) { return LineNameIs(line, "UID"); });
  if (kept_uid != kept.end()) {
    writer.AddVerbatim(*kept_uid);
  } else {
    std::string reference = MemberReference(record);
    writer.AddVerbatim("UID:" + vcard::EscapeText(reference.substr(9)));
  }
  writer.AddVerbatim("X-ABUID:" + vcard::EscapeText(uid));
  for (CFArrayRef list :
       {ABGroupCopyArrayOfAllMembers(group), ABGroupCopyArrayOfAllSubgroups(group)}) {
    if (list == nullptr) continue;
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
      writer.AddVerbatim("X-ADDRESSBOOKSERVER-MEMBER:" +
                         vcard::EscapeText(MemberReference(CFArrayGetValueAtIndex(list, i))));
    }
    CFRelease(list);
  }
  for (auto line = kept.begin(); line != kept.end(); ++line) {
    // Our identifier is written above, and a kept UID in place of ours; our N is the card's
    // one N.
    if (line == kept_uid || LineNameIs(*line, "X-ABUID") || LineNameIs(*line, "N")) continue;
    writer.AddVerbatim(*line);
  }
  return writer.Finish();
}

}  // namespace store::tools
