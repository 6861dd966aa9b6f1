// Searching: search elements, matching a record, and matching a whole book.
#include "store/search.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "store/book.h"
#include "store/cf_types.h"
#include "store/codec.h"
#include "store/multi_value.h"

using store::As;

// Decides which records a search element selects, testing one record on request or a whole book at
// once. An element is built once, holding its own deep copy of the value and, for text, a folded
// form prepared in advance. The encoded values of a record are tested against the positive form of
// the comparison, and a negated comparison takes the complement of that result. Whole-book
// searches for folded text go through an index kept on the book and rebuilt when the book's change
// count moves; the rest test record by record. Both routes give their results in book order.
ABSearchElementObject::~ABSearchElementObject() {
  if (value_ != nullptr) CFRelease(value_);
}

namespace store {
namespace {

bool IsNegated(ABSearchComparison c) {
  return c == kABNotEqual || c == kABNotEqualCaseInsensitive || c == kABDoesNotContainSubString ||
         c == kABDoesNotContainSubStringCaseInsensitive;
}

// The comparison whose complement a negated one is.
ABSearchComparison Positive(ABSearchComparison c) {
  // A record may offer several values, so "not equal" has to mean that none of them is equal. If
  // each were tested with the negated comparison itself, a person with the numbers 1 and 2 would
  // pass "not equal to 1" because 2 differs.
  switch (c) {
    case kABNotEqual:
      return kABEqual;
    case kABNotEqualCaseInsensitive:
      return kABEqualCaseInsensitive;
    case kABDoesNotContainSubString:
      return kABContainsSubString;
    case kABDoesNotContainSubStringCaseInsensitive:
      return kABContainsSubStringCaseInsensitive;
    default:
      return c;
  }
}

bool IsCaseInsensitive(ABSearchComparison c) {
  return c == kABEqualCaseInsensitive || c == kABContainsSubStringCaseInsensitive ||
         c == kABPrefixMatchCaseInsensitive || c == kABSuffixMatchCaseInsensitive;
}

// Relies on the order of the enum: the comparisons from kABWithinIntervalAroundToday upward are
// taken as intervals. Elements that use them select no record.
bool IsInterval(ABSearchComparison c) { return c >= kABWithinIntervalAroundToday; }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first, since the subtraction below would wrap around for a suffix
  // longer than the text.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Compares bytes, so "less than" follows UTF-8 byte order and not the collation of a language.
// Nothing is folded here: for the case-insensitive comparisons the caller passes both sides
// folded, which is why they share branches with the exact ones. An empty value counts as contained
// in, beginning and ending any text.
bool CompareText(ABSearchComparison c, std::string_view text, std::string_view value) {
  switch (c) {
    case kABEqual:
    case kABEqualCaseInsensitive:
      return text == value;
    case kABLessThan:
      return text < value;
    case kABLessThanOrEqual:
      return text <= value;
    case kABGreaterThan:
      return text > value;
    case kABGreaterThanOrEqual:
      return text >= value;
    case kABContainsSubString:
    case kABContainsSubStringCaseInsensitive:
      return text.find(value) != std::string_view::npos;
    case kABPrefixMatch:
    case kABPrefixMatchCaseInsensitive:
      return StartsWith(text, value);
    case kABSuffixMatch:
    case kABSuffixMatchCaseInsensitive:
      return EndsWith(text, value);
    default:
      return false;
  }
}

bool CompareNumbers(ABSearchComparison c, double a, double b) {
  switch (c) {
    case kABEqual:
      return a == b;
    case kABLessThan:
      return a < b;
    case kABLessThanOrEqual:
      return a <= b;
    case kABGreaterThan:
      return a > b;
    case kABGreaterThanOrEqual:
      return a >= b;
    case kABBitsInBitFieldMatch: {
      // Each bit set in the element's number must also be set in the record's. With b = 2 (binary
      // 010), a = 6 (110) matches and a = 4 (100) does not; b = 0 requires nothing. Fractions are
      // dropped by the conversion.
      auto bits = static_cast<int64_t>(b);
      return (static_cast<int64_t>(a) & bits) == bits;
    }
    default:
      return false;
  }
}

// Calls `visit` with each encoded value of `record` that the element looks at: the
// property's value; with a label, the entries that carry exactly that label; with a key as
// well, that field of their dictionaries.
void ForEachCandidate(const ABSearchElementObject& e, const ABRecordObject* record,
                      const std::function<void(std::string_view)>& visit) {
  const ResolvedProperty& property = *e.property_;
  // Built-in properties live in the record's own members and not in props_, so they are encoded
  // here to reach the visitor in the same form as a stored field. The element's label and key play
  // no part for them.
  if (property.info != nullptr && property.info->built_in != BuiltIn::kNone) {
    std::string encoded;
    Holder<CFTypeRef> value;
    switch (property.info->built_in) {
      case BuiltIn::kUid: {
        encoded.push_back(static_cast<char>(kTagUtf8));
        std::string uid = record->uid();
        PutVarint(&encoded, uid.size());
        encoded.append(uid);
        break;
      }
      case BuiltIn::kCreationDate:
        value.reset(CFDateCreate(nullptr, record->created_));
        EncodeValue(value.get(), &encoded);
        break;
      // Answers with the modification date for each built-in property not named above, so a new
      // one needs a case of its own.
      default:
        value.reset(CFDateCreate(nullptr, record->modified_));
        EncodeValue(value.get(), &encoded);
        break;
    }
    visit(encoded);
    return;
  }
  std::string_view encoded;
  // A record without the field offers no candidate: a positive search passes it over, and a
  // negated one selects it.
  if (!FindField(record->props_, property.key, &encoded) || encoded.empty()) return;
  auto field_or_value = [&](std::string_view value) {
    if (!e.key_) {
      visit(value);
      return;
    }
    std::string_view field;
    if (DictionaryField(value, *e.key_, &field)) visit(field);
  };
  // A value that is not a multi-value has no entry labels, so the element's label is not consulted
  // and only the key narrows the search.
  if (static_cast<uint8_t>(encoded[0]) != kTagMultiValue) {
    field_or_value(encoded);
    return;
  }
  std::string label;
  ForEachEntry(encoded, [&](const std::string_view* entry_label, std::string_view value) {
    // Once the element names a label, entries with no label or an undecodable one are skipped. The
    // comparison is exact, so case counts.
    if (e.label_) {
      if (entry_label == nullptr || !EncodedStringUtf8(*entry_label, &label) ||
          label != *e.label_) {
        return;
      }
    }
    field_or_value(value);
  });
}

bool CandidateMatches(const ABSearchElementObject& e, ABSearchComparison c,
                      std::string_view candidate) {
  // A text element matches only text candidates. Only the CaseInsensitive comparisons use the
  // folded forms, so "less than" and its relatives stay case-sensitive.
  if (e.value_is_string_) {
    std::string text;
    if (!EncodedStringUtf8(candidate, &text)) return false;
    if (IsCaseInsensitive(c)) return CompareText(c, FoldUtf8(text), e.value_folded_);
    return CompareText(c, text, e.value_utf8_);
  }
  Holder<CFTypeRef> decoded(DecodeValue(candidate));
  if (!decoded) return false;
  if (const CFNumberObject* number = As<CFNumberObject>(e.value_)) {
    const CFNumberObject* other = As<CFNumberObject>(decoded.get());
    if (other == nullptr) return false;
    // Both sides are read as doubles, so an integer 3 and a floating-point 3.0 compare equal
    // whatever type each was stored as.
    double a = 0, b = 0;
    CFNumberGetValue(other, kCFNumberFloat64Type, &a);
    CFNumberGetValue(number, kCFNumberFloat64Type, &b);
    return CompareNumbers(c, a, b);
  }
  if (const CFDateObject* date = As<CFDateObject>(e.value_)) {
    const CFDateObject* other = As<CFDateObject>(decoded.get());
    // Bit matching is refused for dates; CompareNumbers would otherwise treat their seconds as a
    // bit field.
    if (other == nullptr || c == kABBitsInBitFieldMatch) return false;
    return CompareNumbers(c, CFDateGetAbsoluteTime(other), CFDateGetAbsoluteTime(date));
  }
  // Values that are neither text, numbers nor dates have no order here, so equality is the one
  // test they can pass.
  return c == kABEqual && CFEqual(decoded.get(), e.value_);
}

bool AnyCandidateMatches(const ABSearchElementObject& e, ABSearchComparison c,
                         const ABRecordObject* record) {
  bool matched = false;
  ForEachCandidate(e, record, [&](std::string_view candidate) {
    // The walk over candidates cannot be stopped early, so the flag spares the remaining ones the
    // cost of decoding.
    if (!matched && CandidateMatches(e, c, candidate)) matched = true;
  });
  return matched;
}

// Must hold before an element reaches Matches or an index, because both dereference its property
// without checking.
bool Usable(const ABSearchElementObject* e) {
  return e != nullptr && e->property_.has_value() && e->value_ != nullptr;
}

bool Matches(const ABSearchElementObject& e, const ABRecordObject* record) {
  // Both tests come before the negation. Otherwise a "not equal" element for persons would select
  // every group, and a kind mismatch would look like a successful complement.
  if (record->kind_ != e.kind_ || IsInterval(e.comparison_)) return false;
  bool positive = AnyCandidateMatches(e, Positive(e.comparison_), record);
  return IsNegated(e.comparison_) ? !positive : positive;
}

std::string IndexName(const ABSearchElementObject& e) {
  std::string name(1, static_cast<char>(e.kind_));
  name += EncodeKey(e.property_->key);
  // A presence byte and a length keep the two parts apart. Label "ab" with key "c" and label "a"
  // with key "bc" get different names, and an absent label differs from an empty one.
  for (const std::optional<std::string>* part : {&e.label_, &e.key_}) {
    name.push_back(part->has_value() ? 1 : 0);
    if (part->has_value()) {
      PutVarint(&name, (*part)->size());
      name += **part;
    }
  }
  return name;
}

// The records of `records` whose entries in `index` are listed in `entries` (sorted by
// book order, without repeats).
std::vector<ABRecordObject*> OwnersOf(const SearchIndexes::Index& index,
                                      std::vector<uint32_t> entries) {
  // Entries are numbered while walking the book, so sorting them restores book order and puts the
  // entries of one record side by side. Comparing with the last owner is then enough to drop
  // repeats: entries 5, 2, 3 owned by B, A, A become A, B.
  std::sort(entries.begin(), entries.end());
  std::vector<ABRecordObject*> owners;
  for (uint32_t entry : entries) {
    ABRecordObject* owner = index.owners[entry];
    if (owners.empty() || owners.back() != owner) owners.push_back(owner);
  }
  return owners;
}

// The records that a case-insensitive equality, prefix or substring search finds, through
// the index. Null when the index cannot answer (the text holds a 0 byte).
std::optional<std::vector<ABRecordObject*>> IndexedMatches(const SearchIndexes::Index& index,
                                                           ABSearchComparison c,
                                                           const std::string& needle) {
  // Indexed values end at their first 0 byte, so such a needle could never be found; the caller
  // then tests the records one by one.
  if (needle.find('\0') != std::string::npos) return std::nullopt;
  std::vector<uint32_t> entries;
  auto entry_text = [&](uint32_t entry) {
    const char* start = index.buffer.data() + index.starts[entry];
    return std::string_view(start);
  };
  if (c == kABContainsSubStringCaseInsensitive) {
    std::vector<ABRecordObject*> owners;
    const char* data = index.buffer.data();
    size_t size = index.buffer.size();
    size_t from = 0;
    while (from < size) {
      // An empty needle hits at the start of each entry, so each record with an indexed value is
      // found.
      const void* hit = needle.empty()
                            ? data + from
                            : memmem(data + from, size - from, needle.data(), needle.size());
      if (hit == nullptr) break;
      size_t at = static_cast<size_t>(static_cast<const char*>(hit) - data);
      // Finds the entry holding the hit: the last one starting at or before it. With the buffer
      // "ann", 0, "bob", 0 and starts 0 and 4, a hit for "ob" at 5 lies past both starts, giving
      // entry 1 with its end at 8. The first start is 0, so the subtraction cannot go below zero.
      auto after =
          std::upper_bound(index.starts.begin(), index.starts.end(), static_cast<uint32_t>(at));
      uint32_t entry = static_cast<uint32_t>(after - index.starts.begin()) - 1;
      uint32_t end = after == index.starts.end() ? static_cast<uint32_t>(size) : *after;
      if (at + needle.size() < end) {  // inside the entry, not across its 0 byte
        ABRecordObject* owner = index.owners[entry];
        if (owners.empty() || owners.back() != owner) owners.push_back(owner);
      }
      // On to the next entry: one hit an entry is enough.
      from = end;
    }
    return owners;
  }
  auto less = [&](uint32_t entry, const std::string& value) { return entry_text(entry) < value; };
  // Equal values and values sharing a prefix sit together from this position on, so the loop can
  // stop at the first miss. For "ann" among "al", "ann", "anna", "bob", it starts at "ann";
  // equality stops at "anna", while a prefix search takes both and stops at "bob".
  auto first = std::lower_bound(index.sorted.begin(), index.sorted.end(), needle, less);
  for (auto at = first; at != index.sorted.end(); ++at) {
    std::string_view text = entry_text(*at);
    bool in = c == kABEqualCaseInsensitive ? text == needle : StartsWith(text, needle);
    if (!in) break;
    entries.push_back(*at);
  }
  return OwnersOf(index, std::move(entries));
}

// Expects the positive form of a comparison. Exact comparisons are left out because the index
// holds only folded text.
bool Indexable(ABSearchComparison c) {
  return c == kABEqualCaseInsensitive || c == kABPrefixMatchCaseInsensitive ||
         c == kABContainsSubStringCaseInsensitive;
}

}  // namespace

SearchIndexes::Index* SearchIndexes::Get(ABAddressBookObject* book,
                                         const ABSearchElementObject& element) {
  // The element's value is not part of the name, so searches for different texts share one index.
  // The map owns it, and a rebuild destroys the old one, so a returned pointer must not be kept
  // across a change to the book.
  std::unique_ptr<Index>& slot = indexes_[IndexName(element)];
  if (slot && slot->built_at == book->change_count_) return slot.get();
  slot = std::make_unique<Index>();
  Index& index = *slot;
  index.built_at = book->change_count_;
  const auto& records = element.kind_ == RecordKind::kPerson ? book->people_ : book->groups_;
  std::string text;
  for (ABRecordObject* record : records) {
    ForEachCandidate(element, record, [&](std::string_view candidate) {
      // Values that are not text get no entry, in line with CandidateMatches, which never matches
      // them against a text element.
      if (!EncodedStringUtf8(candidate, &text)) return;
      std::string folded = FoldUtf8(text);
      if (folded.find('\0') != std::string::npos) folded.resize(folded.find('\0'));
      index.starts.push_back(static_cast<uint32_t>(index.buffer.size()));
      index.owners.push_back(record);
      index.buffer += folded;
      index.buffer.push_back('\0');
    });
  }
  index.sorted.resize(index.starts.size());
  for (uint32_t i = 0; i < index.sorted.size(); ++i) index.sorted[i] = i;
  // Taken only once the buffer is complete, since appending can move its storage. strcmp orders
  // bytes as unsigned, as string_view does, so the binary search in IndexedMatches sees the order
  // made here.
  const char* data = index.buffer.data();
  std::stable_sort(index.sorted.begin(), index.sorted.end(), [&](uint32_t a, uint32_t b) {
    return std::strcmp(data + index.starts[a], data + index.starts[b]) < 0;
  });
  return slot.get();
}

}  // namespace store

namespace {

ABSearchElementRef CreateElement(store::RecordKind kind, CFStringRef property, CFStringRef label,
                                 CFStringRef key, CFTypeRef value, ABSearchComparison comparison) {
  auto* element = new ABSearchElementObject;
  element->kind_ = kind;
  element->property_ = store::ResolveProperty(property, kind);
  // A label that is not a string is treated as no label, which widens the search instead of
  // failing it. The key is handled the same way.
  if (label != nullptr && As<CFStringObject>(label) != nullptr)
    element->label_ = store::Utf8Of(label);
  if (key != nullptr && As<CFStringObject>(key) != nullptr) element->key_ = store::Utf8Of(key);
  element->comparison_ = comparison;
  if (store::AsObject(value) != nullptr) {
    // The deep copy keeps later changes to the caller's value from reaching the element, whose
    // text forms are computed only once, below.
    element->value_ = store::CopyValueDeep(value);
    if (As<CFStringObject>(value) != nullptr) {
      element->value_is_string_ = true;
      element->value_utf8_ = store::Utf8Of(value);
      element->value_folded_ = store::FoldUtf8(element->value_utf8_);
    }
  }
  return element;
}

const ABSearchElementObject* ElementOf(ABSearchElementRef ref) {
  return As<ABSearchElementObject>(ref);
}

}  // namespace

extern "C" {

ABSearchElementRef ABPersonCreateSearchElement(CFStringRef property, CFStringRef label,
                                               CFStringRef key, CFTypeRef value,
                                               ABSearchComparison comparison) {
  return CreateElement(store::RecordKind::kPerson, property, label, key, value, comparison);
}

ABSearchElementRef ABGroupCreateSearchElement(CFStringRef property, CFStringRef label,
                                              CFStringRef key, CFTypeRef value,
                                              ABSearchComparison comparison) {
  return CreateElement(store::RecordKind::kGroup, property, label, key, value, comparison);
}

Boolean ABSearchElementMatchesRecord(ABSearchElementRef search, ABRecordRef record_ref) {
  const ABSearchElementObject* element = ElementOf(search);
  const ABRecordObject* record = store::RecordOf(record_ref);
  // An unusable element or a null record gives false even for a negated comparison.
  if (!store::Usable(element) || record == nullptr) return false;
  return store::Matches(*element, record);
}

CFArrayRef ABCopyArrayOfMatchingRecords(ABAddressBookRef ref, ABSearchElementRef search) {
  ABAddressBookObject* book = store::BookOf(ref);
  if (book == nullptr) return nullptr;
  // Has to run before the record lists and the change count are read, so that the search and its
  // index see whatever it brings in.
  store::Refresh(book);
  const ABSearchElementObject* element = ElementOf(search);
  std::vector<ABRecordObject*> found;
  if (store::Usable(element) && !store::IsInterval(element->comparison_)) {
    const auto& records =
        element->kind_ == store::RecordKind::kPerson ? book->people_ : book->groups_;
    ABSearchComparison positive = store::Positive(element->comparison_);
    std::optional<std::vector<ABRecordObject*>> indexed;
    // The positive form is tested, so "not equal" and "does not contain", when case-insensitive,
    // also profit from the index.
    if (element->value_is_string_ && store::Indexable(positive)) {
      if (!book->indexes_) book->indexes_ = std::make_unique<store::SearchIndexes>();
      store::SearchIndexes::Index* index = book->indexes_->Get(book, *element);
      indexed = store::IndexedMatches(*index, positive, element->value_folded_);
    }
    if (indexed && !store::IsNegated(element->comparison_)) {
      found = std::move(*indexed);
    } else if (indexed) {
      // The complement, in book order: both lists are in it.
      auto hit = indexed->begin();
      // One pass suffices because the hits appear in the same order as the records. With records
      // A, B, C, D and hits B, D, the result is A, C. Records with no indexed value are never hits
      // and so are included.
      for (ABRecordObject* record : records) {
        if (hit != indexed->end() && *hit == record) {
          ++hit;
        } else {
          found.push_back(record);
        }
      }
    } else {
      // Handles numbers, dates, exact and suffix comparisons, and needles the index declined.
      for (ABRecordObject* record : records) {
        if (store::Matches(*element, record)) found.push_back(record);
      }
    }
  }
  // An unusable element or an interval comparison reaches this point with nothing found and gives
  // an empty array; null is returned early only when there is no book.
  return store::CopyArrayOfRecords(found.data(), found.size());
}

}  // extern "C"
