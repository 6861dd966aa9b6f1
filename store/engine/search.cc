// Searching: search elements, matching a record, and matching a whole book.
#include "store/engine/search.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "store/cf/cf_types.h"
#include "store/engine/book.h"
#include "store/engine/codec.h"
#include "store/engine/multi_value.h"
#include "store/store_testing.h"

using store::As;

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

bool IsInterval(ABSearchComparison c) { return c >= kABWithinIntervalAroundToday; }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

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
        value.reset(CFDateCreate(nullptr, record->created()));
        EncodeValue(value.get(), &encoded);
        break;
      default:
        value.reset(CFDateCreate(nullptr, record->modified()));
        EncodeValue(value.get(), &encoded);
        break;
    }
    visit(encoded);
    return;
  }
  std::string_view encoded;
  if (!FindField(record->props(), property.key, &encoded) || encoded.empty()) return;
  auto field_or_value = [&](std::string_view value) {
    if (!e.key_) {
      visit(value);
      return;
    }
    std::string_view field;
    if (DictionaryField(value, *e.key_, &field)) visit(field);
  };
  if (static_cast<uint8_t>(encoded[0]) != kTagMultiValue) {
    field_or_value(encoded);
    return;
  }
  std::string label;
  uint64_t primary;
  ForEachMultiEntry(encoded, &primary,
                    [&](uint64_t, const std::string_view* entry_label, std::string_view value) {
                      if (e.label_) {
                        if (entry_label == nullptr || !DecodeStringUtf8(*entry_label, &label) ||
                            label != *e.label_) {
                          return;
                        }
                      }
                      field_or_value(value);
                    });
}

bool CandidateMatches(const ABSearchElementObject& e, ABSearchComparison c,
                      std::string_view candidate) {
  if (e.value_is_string_) {
    std::string text;
    if (!DecodeStringUtf8(candidate, &text)) return false;
    if (IsCaseInsensitive(c)) return CompareText(c, FoldUtf8(text), e.value_folded_);
    return CompareText(c, text, e.value_utf8_);
  }
  Holder<CFTypeRef> decoded(DecodeValue(candidate));
  if (!decoded) return false;
  if (const CFNumberObject* number = As<CFNumberObject>(e.value_)) {
    const CFNumberObject* other = As<CFNumberObject>(decoded.get());
    if (other == nullptr) return false;
    double a = 0, b = 0;
    CFNumberGetValue(other, kCFNumberFloat64Type, &a);
    CFNumberGetValue(number, kCFNumberFloat64Type, &b);
    return CompareNumbers(c, a, b);
  }
  if (const CFDateObject* date = As<CFDateObject>(e.value_)) {
    const CFDateObject* other = As<CFDateObject>(decoded.get());
    if (other == nullptr || c == kABBitsInBitFieldMatch) return false;
    return CompareNumbers(c, CFDateGetAbsoluteTime(other), CFDateGetAbsoluteTime(date));
  }
  return c == kABEqual && CFEqual(decoded.get(), e.value_);
}

bool AnyCandidateMatches(const ABSearchElementObject& e, ABSearchComparison c,
                         const ABRecordObject* record) {
  bool matched = false;
  ForEachCandidate(e, record, [&](std::string_view candidate) {
    if (!matched && CandidateMatches(e, c, candidate)) matched = true;
  });
  return matched;
}

bool Usable(const ABSearchElementObject* e) {
  return e != nullptr && e->property_.has_value() && e->value_ != nullptr;
}

bool Matches(const ABSearchElementObject& e, const ABRecordObject* record) {
  if (record->kind() != e.kind_ || IsInterval(e.comparison_)) return false;
  bool positive = AnyCandidateMatches(e, Positive(e.comparison_), record);
  return IsNegated(e.comparison_) ? !positive : positive;
}

std::string IndexName(const ABSearchElementObject& e) {
  std::string name(1, static_cast<char>(e.kind_));
  name += EncodeKey(e.property_->key);
  for (const std::optional<std::string>* part : {&e.label_, &e.key_}) {
    name.push_back(part->has_value() ? 1 : 0);
    if (part->has_value()) {
      PutVarint(&name, (*part)->size());
      name += **part;
    }
  }
  return name;
}

using Index = SearchIndexes::Index;

// The largest buffer an index holds: its starts are 32-bit.
constexpr size_t kMaxIndexBytes = UINT32_MAX - 1;

std::string_view EntryText(const Index& index, uint32_t entry) {
  return std::string_view(index.buffer.data() + index.starts[entry],
                          index.starts[entry + 1] - index.starts[entry] - 1);
}

// The first 8 bytes of a text as a big-endian number (0 bytes past its end): ordering by it
// orders by those bytes.
uint64_t SortKey(std::string_view text) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) {
    key = (key << 8) | (i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
  }
  return key;
}

uint64_t g_builds = 0;  // tests: the indexes built so far

void Clear(Index& index) {
  index.built = false;
  index.usable = true;
  std::string().swap(index.buffer);
  std::vector<uint32_t>().swap(index.starts);
  std::vector<ABRecordObject*>().swap(index.owners);
  std::vector<uint64_t>().swap(index.positions);
  std::vector<uint32_t>().swap(index.sorted);
  std::vector<uint64_t>().swap(index.dead);
  std::unordered_set<ABRecordObject*>().swap(index.fresh);
}

// Appends the folded text of an encoded string value to `out`, a 0 byte of its own as 0xFF
// (which no UTF-8 text holds: 0 bytes end the entries, and no indexed search text holds
// either byte); false when the value is no string. ASCII is folded in place.
bool AppendFolded(std::string_view encoded, std::string* out, std::string* scratch) {
  size_t pos = 1;
  uint64_t length = 0;
  if (encoded.empty() ||
      (static_cast<uint8_t>(encoded[0]) != kTagUtf8 &&
       static_cast<uint8_t>(encoded[0]) != kTagRoman) ||
      !GetVarint(encoded, &pos, &length) || length > encoded.size() - pos) {
    return false;
  }
  std::string_view bytes = encoded.substr(pos, length);
  const size_t start = out->size();
  bool ascii = true;
  for (char c : bytes) {
    if (static_cast<uint8_t>(c) >= 0x80) {
      ascii = false;
      break;
    }
    out->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (!ascii) {
    out->resize(start);
    if (!DecodeStringUtf8(encoded, scratch)) return false;
    out->append(FoldUtf8(*scratch));
  }
  std::replace(out->begin() + static_cast<std::ptrdiff_t>(start), out->end(), '\0', '\xFF');
  return true;
}

void Build(Index& index, ABAddressBookObject* book, const ABSearchElementObject& element) {
  Clear(index);
  index.built = true;
  ++g_builds;
  const auto& records = element.kind_ == RecordKind::kPerson ? book->people() : book->groups();
  std::string scratch;
  bool too_large = false;
  // About one entry a record (a single value); more only for multi-values.
  index.starts.reserve(records.size() + 1);
  index.owners.reserve(records.size());
  index.positions.reserve(records.size());
  for (ABRecordObject* record : records) {
    ForEachCandidate(element, record, [&](std::string_view candidate) {
      const size_t start = index.buffer.size();
      if (too_large || !AppendFolded(candidate, &index.buffer, &scratch)) return;
      if (index.buffer.size() + 1 > kMaxIndexBytes) {
        too_large = true;
        return;
      }
      index.buffer.push_back('\0');
      index.starts.push_back(static_cast<uint32_t>(start));
      index.owners.push_back(record);
      index.positions.push_back(record->position());
    });
    if (too_large) break;
  }
  if (too_large) {
    Clear(index);
    index.built = true;
    index.usable = false;
    return;
  }
  const size_t count = index.owners.size();
  index.starts.push_back(static_cast<uint32_t>(index.buffer.size()));
  index.dead.assign((count + 63) / 64, 0);
  std::vector<std::pair<uint64_t, uint32_t>> keyed(count);
  for (uint32_t i = 0; i < count; ++i) keyed[i] = {SortKey(EntryText(index, i)), i};
  // Equal values in book order, so that an equality search finds its entries in that order.
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    int order = EntryText(index, a.second).compare(EntryText(index, b.second));
    return order != 0 ? order < 0 : a.second < b.second;
  });
  index.sorted.resize(count);
  for (size_t i = 0; i < count; ++i) index.sorted[i] = keyed[i].second;
  index.buffer.shrink_to_fit();
  index.starts.shrink_to_fit();
  index.owners.shrink_to_fit();
  index.positions.shrink_to_fit();
}

// The entries of the record at `position` die.
void Kill(Index& index, uint64_t position) {
  auto at = std::lower_bound(index.positions.begin(), index.positions.end(), position);
  for (; at != index.positions.end() && *at == position; ++at) {
    size_t entry = static_cast<size_t>(at - index.positions.begin());
    index.dead[entry >> 6] |= uint64_t{1} << (entry & 63);
  }
}

// Past this many fresh records (compared one by one at each search), the next search
// builds the index again; past the larger number, the index stops tracking them.
size_t FreshToRebuild(const Index& index) { return 64 + index.entry_count() / 64; }
size_t FreshToDrop(const Index& index) { return 64 + index.entry_count() / 8; }

void AddFresh(Index& index, ABRecordObject* record) {
  index.fresh.insert(record);
  if (index.fresh.size() > FreshToDrop(index)) Clear(index);
}

bool g_portable_scan = false;  // tests: the scan that every machine has

// The portable scan: memmem from one entry to the next, and the entry of a match found from
// the previous one in steps that double, then by halves.
uint32_t EntryHolding(const Index& index, uint32_t entry, size_t offset) {
  const size_t count = index.entry_count();
  size_t low = entry, step = 1, high = low + 1;
  while (high < count && index.starts[high] <= offset) {
    low = high;
    step *= 2;
    high = low + step;
  }
  if (high > count) high = count;
  auto after = std::upper_bound(index.starts.begin() + static_cast<std::ptrdiff_t>(low) + 1,
                                index.starts.begin() + static_cast<std::ptrdiff_t>(high),
                                static_cast<uint32_t>(offset));
  return static_cast<uint32_t>(after - index.starts.begin()) - 1;
}

template <class Emit>
void ScanPortable(const Index& index, std::string_view needle, Emit emit) {
  const char* data = index.buffer.data();
  const size_t size = index.buffer.size();
  const uint32_t count = static_cast<uint32_t>(index.entry_count());
  uint32_t entry = 0;
  size_t from = 0;
  while (entry < count && from < size) {
    const void* hit = memmem(data + from, size - from, needle.data(), needle.size());
    if (hit == nullptr) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - data);
    entry = EntryHolding(index, entry, at);
    emit(entry);
    // One match an entry is enough: on to the next.
    from = index.starts[++entry];
  }
}

#if defined(__x86_64__)
// 32 places at a time: the places where the needle's first, second and last bytes are, and
// the 0 bytes that end the entries, whose count before a match is the match's entry. The
// needle has at least 2 bytes.
template <class Emit>
__attribute__((target("avx2,popcnt"))) void ScanAvx2(const Index& index, std::string_view needle,
                                                     Emit emit) {
  const char* data = index.buffer.data();
  const size_t size = index.buffer.size();
  const size_t m = needle.size();
  if (size < m) return;
  const size_t last_start = size - m;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i c0 = _mm256_set1_epi8(needle[0]);
  const __m256i c1 = _mm256_set1_epi8(needle[1]);
  const __m256i cl = _mm256_set1_epi8(needle[m - 1]);
  uint32_t entry = 0;  // the entry of data[i]
  uint32_t last = UINT32_MAX;
  size_t i = 0;
  for (; i + 31 <= last_start; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + m - 1));
    auto ends = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero)));
    auto match = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, c0), _mm256_cmpeq_epi8(b, c1)),
                         _mm256_cmpeq_epi8(c, cl))));
    while (match != 0) {
      auto bit = static_cast<uint32_t>(__builtin_ctz(match));
      match &= match - 1;
      if (m > 3 && std::memcmp(data + i + bit + 2, needle.data() + 2, m - 3) != 0) continue;
      uint32_t at = entry + static_cast<uint32_t>(__builtin_popcount(ends & ((1u << bit) - 1)));
      if (at != last) {
        emit(at);
        last = at;
      }
    }
    entry += static_cast<uint32_t>(__builtin_popcount(ends));
  }
  for (; i <= last_start; ++i) {
    if (data[i] == needle[0] && std::memcmp(data + i + 1, needle.data() + 1, m - 1) == 0 &&
        entry != last) {
      emit(entry);
      last = entry;
    }
    if (data[i] == '\0') ++entry;
  }
}
#endif

// The live entries whose folded value contains `needle` (no 0 byte in it), in book order.
// A match never spans two entries, since the 0 byte between them is in no needle.
std::vector<uint32_t> EntriesContaining(const Index& index, std::string_view needle) {
  std::vector<uint32_t> entries;
  const uint32_t count = static_cast<uint32_t>(index.entry_count());
  auto emit = [&](uint32_t entry) {
    if (!index.is_dead(entry)) entries.push_back(entry);
  };
  if (needle.empty()) {
    for (uint32_t entry = 0; entry < count; ++entry) emit(entry);
    return entries;
  }
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (avx2 && !g_portable_scan && needle.size() >= 2) {
    ScanAvx2(index, needle, emit);
    return entries;
  }
#endif
  ScanPortable(index, needle, emit);
  return entries;
}

// The live entries whose folded value equals `needle` or begins with it, in book order.
std::vector<uint32_t> EntriesFrom(const Index& index, ABSearchComparison c,
                                  std::string_view needle) {
  std::vector<uint32_t> entries;
  auto less = [&](uint32_t entry, std::string_view value) {
    return EntryText(index, entry) < value;
  };
  auto from = std::lower_bound(index.sorted.begin(), index.sorted.end(), needle, less);
  // The entries from there on that equal the needle (or begin with it) come first: their end
  // is found by halves, so that the texts of the many entries a common value has (spread
  // over the buffer) are not read one by one.
  auto to = std::partition_point(from, index.sorted.end(), [&](uint32_t entry) {
    std::string_view text = EntryText(index, entry);
    return c == kABEqualCaseInsensitive ? text == needle : StartsWith(text, needle);
  });
  entries.reserve(static_cast<size_t>(to - from));
  for (auto at = from; at != to; ++at) {
    if (!index.is_dead(*at)) entries.push_back(*at);
  }
  if (c != kABEqualCaseInsensitive) std::sort(entries.begin(), entries.end());
  return entries;
}

// The records that a case-insensitive equality, prefix or substring search finds, in book
// order: those of the live entries that match, and the fresh records that match when
// compared one by one.
std::vector<ABRecordObject*> IndexedMatches(const Index& index, const ABSearchElementObject& e,
                                            ABSearchComparison c) {
  std::vector<uint32_t> entries = c == kABContainsSubStringCaseInsensitive
                                      ? EntriesContaining(index, e.value_folded_)
                                      : EntriesFrom(index, c, e.value_folded_);
  std::vector<ABRecordObject*> found;
  found.reserve(entries.size());
  for (uint32_t entry : entries) {
    ABRecordObject* owner = index.owners[entry];
    if (found.empty() || found.back() != owner) found.push_back(owner);
  }
  if (index.fresh.empty()) return found;
  std::vector<ABRecordObject*> fresh;
  for (ABRecordObject* record : index.fresh) {
    if (AnyCandidateMatches(e, c, record)) fresh.push_back(record);
  }
  if (fresh.empty()) return found;
  auto by_position = [](const ABRecordObject* a, const ABRecordObject* b) {
    return a->position() < b->position();
  };
  std::sort(fresh.begin(), fresh.end(), by_position);
  std::vector<ABRecordObject*> merged;
  merged.reserve(found.size() + fresh.size());
  std::merge(found.begin(), found.end(), fresh.begin(), fresh.end(), std::back_inserter(merged),
             by_position);
  return merged;
}

bool Indexable(ABSearchComparison c) {
  return c == kABEqualCaseInsensitive || c == kABPrefixMatchCaseInsensitive ||
         c == kABContainsSubStringCaseInsensitive;
}

}  // namespace

void SearchKeysOf(std::string_view props, std::vector<SearchKey>* keys) {
  // The first field of a key is the one searches read (FindField): later ones are skipped.
  std::vector<uint32_t> seen_ids;
  std::vector<std::string> seen_names;
  std::string scratch;
  ForEachField(props, [&](const PropertyKey& property, std::string_view encoded) {
    if (property.id != 0) {
      if (std::find(seen_ids.begin(), seen_ids.end(), property.id) != seen_ids.end()) return;
      seen_ids.push_back(property.id);
    } else {
      if (std::find(seen_names.begin(), seen_names.end(), property.custom_name) !=
          seen_names.end()) {
        return;
      }
      seen_names.push_back(property.custom_name);
    }
    if (encoded.empty()) return;
    SearchKey key{std::string(), std::string()};
    if (!AppendFolded(encoded, &*key.folded, &scratch)) {
      // A string property (every custom one is) whose value is no string: searches of it
      // are not answered from the keys. Other properties have no keys.
      const PropertyInfo* info = property.id != 0 ? PropertyById(property.id) : nullptr;
      if (property.id != 0 && (info == nullptr || info->type != kABStringProperty)) return;
      key.folded.reset();
    }
    key.property = EncodeKey(property);
    keys->push_back(std::move(key));
  });
}

bool IsNegatedComparison(ABSearchComparison comparison) { return IsNegated(comparison); }

std::optional<KeyQuery> KeyQueryOf(const ABSearchElementObject& e) {
  // Only a string property's own values are held: a search of a field of a dictionary finds
  // nothing in one (the book says so), and a label does not narrow it.
  if (!Usable(&e) || !e.value_is_string_ || e.value_folded_.empty() || e.key_ ||
      e.property_->type != kABStringProperty || e.value_folded_.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const ResolvedProperty& property = *e.property_;
  if (property.info != nullptr && property.info->built_in != BuiltIn::kNone) return std::nullopt;
  KeyQuery query;
  switch (Positive(e.comparison_)) {
    case kABEqualCaseInsensitive:
      query.match = KeyQuery::kEqual;
      break;
    case kABPrefixMatchCaseInsensitive:
      query.match = KeyQuery::kPrefix;
      break;
    case kABContainsSubStringCaseInsensitive:
      query.match = KeyQuery::kContains;
      break;
    default:
      return std::nullopt;
  }
  query.kind = static_cast<int>(e.kind_);
  query.property = EncodeKey(property.key);
  query.folded = e.value_folded_;
  return query;
}

SearchIndexes::Index& SearchIndexes::Get(ABAddressBookObject* book,
                                         const ABSearchElementObject& element) {
  std::unique_ptr<Index>& slot = indexes_[IndexName(element)];
  if (!slot) {
    slot = std::make_unique<Index>();
    slot->kind = element.kind_;
    slot->key = element.property_->key;
  }
  if (!slot->built || slot->fresh.size() > FreshToRebuild(*slot)) Build(*slot, book, element);
  return *slot;
}

void UsePortableSearchScanForTesting(bool portable) { g_portable_scan = portable; }

uint64_t SearchIndexBuildsForTesting() { return g_builds; }

void SearchIndexes::NoteAdded(ABRecordObject* record) {
  for (auto& [name, index] : indexes_) {
    if (index->built && index->usable && index->kind == record->kind()) AddFresh(*index, record);
  }
}

void SearchIndexes::NoteRemoved(ABRecordObject* record) {
  for (auto& [name, index] : indexes_) {
    if (!index->built || !index->usable || index->kind != record->kind()) continue;
    Kill(*index, record->position());
    index->fresh.erase(record);
  }
}

void SearchIndexes::NoteReplaced(ABRecordObject* record, std::string_view before) {
  for (auto& [name, index] : indexes_) {
    if (!index->built || !index->usable || index->kind != record->kind()) continue;
    // Built-in properties (identifier, dates) are not among the encoded ones and are not
    // replaced here; an index of theirs is skipped as unchanged.
    std::string_view old_value, new_value;
    bool had = FindField(before, index->key, &old_value);
    bool has = FindField(record->props(), index->key, &new_value);
    if (had == has && old_value == new_value) continue;
    Kill(*index, record->position());
    AddFresh(*index, record);
  }
}

void SearchIndexes::NoteChanged(ABRecordObject* record, const PropertyKey* key) {
  for (auto& [name, index] : indexes_) {
    if (!index->built || !index->usable || index->kind != record->kind()) continue;
    if (key != nullptr && !(index->key == *key)) continue;
    Kill(*index, record->position());
    AddFresh(*index, record);
  }
}

}  // namespace store

namespace {

ABSearchElementRef CreateElement(store::RecordKind kind, CFStringRef property, CFStringRef label,
                                 CFStringRef key, CFTypeRef value, ABSearchComparison comparison) {
  auto* element = new ABSearchElementObject;
  element->kind_ = kind;
  element->property_ = store::ResolveProperty(property, kind);
  if (label != nullptr && As<CFStringObject>(label) != nullptr)
    element->label_ = store::Utf8Of(label);
  if (key != nullptr && As<CFStringObject>(key) != nullptr) element->key_ = store::Utf8Of(key);
  element->comparison_ = comparison;
  if (store::AsObject(value) != nullptr) {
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
  if (!store::Usable(element) || record == nullptr) return false;
  return store::Matches(*element, record);
}

CFArrayRef ABCopyArrayOfMatchingRecords(ABAddressBookRef ref, ABSearchElementRef search) {
  ABAddressBookObject* book = store::BookOf(ref);
  if (book == nullptr) return nullptr;
  const ABSearchElementObject* element = ElementOf(search);
  std::vector<ABRecordObject*> found;
  // A new book's first search reads only what it finds.
  if (element != nullptr && book->SearchFromKeys(*element, &found)) {
    return store::CopyArrayOfRecords(found.data(), found.size());
  }
  book->Refresh();
  if (store::Usable(element) && !store::IsInterval(element->comparison_)) {
    const auto& records =
        element->kind_ == store::RecordKind::kPerson ? book->people() : book->groups();
    ABSearchComparison positive = store::Positive(element->comparison_);
    std::optional<std::vector<ABRecordObject*>> indexed;
    // A text with a 0 byte is compared record by record: the index's entries end with one.
    if (element->value_is_string_ && store::Indexable(positive) &&
        element->value_folded_.find('\0') == std::string::npos) {
      store::SearchIndexes::Index& index = book->Indexes().Get(book, *element);
      if (index.usable) indexed = store::IndexedMatches(index, *element, positive);
    }
    if (indexed && !store::IsNegated(element->comparison_)) {
      found = std::move(*indexed);
    } else if (indexed) {
      // The complement, in book order: both lists are in it.
      auto hit = indexed->begin();
      for (ABRecordObject* record : records) {
        if (hit != indexed->end() && *hit == record) {
          ++hit;
        } else {
          found.push_back(record);
        }
      }
    } else {
      for (ABRecordObject* record : records) {
        if (store::Matches(*element, record)) found.push_back(record);
      }
    }
  }
  return store::CopyArrayOfRecords(found.data(), found.size());
}

}  // extern "C"
