#include "tools/abtool/sync/card_merge.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

#include "store/book_sync.h"

namespace absync {

namespace {

// These lines can differ between two copies of the same person, so comparing them would report
// changes where there are none.
bool Ignored(const std::string& name) {
  return name == "PRODID" || name == "REV" || name == "UID" || name == "X-ABUID" ||
         name == "VERSION";
}

// Changes ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 text as they are.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// One entry of a property: a line alone, or every line of one group (item1.TEL with its
// item1.X-ABLabel). The group's name takes no part in comparing entries: the two sides
// number their groups each in its own way.
struct Entry {
  std::string group;               // as the card writes it; empty for a line alone
  std::vector<std::string> lines;  // the lines' texts, the group's name included
  std::string body;                // the lines without the group's name: the entry itself
  std::string label;               // the leading line's name and types (pref aside), labels
  std::string value;               // the leading line's value, and the group's other lines
};

struct Property {
  std::string name;
  std::vector<Entry> entries;
  bool grouped = false;  // some entry is a group
};

using Properties = std::vector<Property>;

// The position of the colon that ends a line's name and parameters (npos when none).
size_t ValueColon(std::string_view text) {
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == ':' && !quoted) return i;
  }
  return std::string_view::npos;
}

// A line's name and parameters upper case, without the preferred mark: making an entry
// the preferred one changes neither its label nor its value.
std::string LabelOfHeader(std::string_view header) {
  std::string upper = Upper(std::string(header));
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start <= upper.size()) {
    size_t end = upper.find(';', start);
    if (end == std::string::npos) end = upper.size();
    std::string_view part(upper.data() + start, end - start);
    start = end + 1;
    if (first) {
      out.append(part);
      first = false;
      continue;
    }
    if (part == "PREF" || part.starts_with("PREF=")) continue;
    if (part.starts_with("TYPE=")) {
      std::string kept;
      size_t at = 5;
      while (at <= part.size()) {
        size_t comma = part.find(',', at);
        if (comma == std::string_view::npos) comma = part.size();
        std::string_view type = part.substr(at, comma - at);
        at = comma + 1;
        if (type.empty() || type == "PREF") continue;
        kept += kept.empty() ? "" : ",";
        kept.append(type);
      }
      if (kept.empty()) continue;
      out += ";TYPE=" + kept;
      continue;
    }
    out += ';';
    out.append(part);
  }
  return out;
}

// A line's text without its group's name and dot (the text as it is when it has none).
std::string_view WithoutGroup(std::string_view text, std::string_view group) {
  if (group.empty() || text.size() <= group.size() || text[group.size()] != '.' ||
      Upper(std::string(text.substr(0, group.size()))) != Upper(std::string(group))) {
    return text;
  }
  return text.substr(group.size() + 1);
}

// The card's properties in order of first appearance, each with its entries in order;
// none, and `*read` false (may be null), when the bytes hold no card.
Properties ReadProperties(std::string_view card, bool* read = nullptr) {
  std::string version;
  std::vector<store::sync::CardLine> lines;
  Properties out;
  bool is_card = store::sync::ReadCardLines(card, &version, &lines);
  if (read) *read = is_card;
  if (!is_card) return out;
  // The property that leads each group: its first line that is not a label or a country
  // code, else its first line, so that a group's lines stay one entry.
  std::unordered_map<std::string, std::string> leader;
  for (const auto& line : lines) {
    if (line.group.empty()) continue;
    bool minor = line.name == "X-ABLABEL" || line.name == "X-ABADR";
    auto [it, added] = leader.emplace(Upper(line.group), line.name);
    if (!added && !minor && (it->second == "X-ABLABEL" || it->second == "X-ABADR")) {
      it->second = line.name;
    }
  }
  std::unordered_map<std::string, size_t> position;        // of each name in `out`
  std::unordered_map<std::string, size_t> entry_of_group;  // by group name, upper case
  std::vector<std::vector<bool>> led;                      // by entry: its leading line was met
  for (const auto& line : lines) {
    if (Ignored(line.name)) continue;
    std::string group = Upper(line.group);
    const std::string& name = group.empty() ? line.name : leader[group];
    // By index, not by pointer: `out` grows.
    auto [at, added] = position.emplace(name, out.size());
    if (added) {
      out.push_back({name, {}, false});
      led.emplace_back();
    }
    Property& property = out[at->second];
    size_t index = property.entries.size();
    if (!group.empty()) {
      index = entry_of_group.emplace(group, index).first->second;
      property.grouped = true;
    }
    if (index == property.entries.size()) {
      property.entries.push_back({line.group, {}, {}, {}, {}});
      led[at->second].push_back(false);
    }
    Entry& entry = property.entries[index];
    entry.lines.push_back(line.text);
    std::string_view bare = WithoutGroup(line.text, line.group);
    entry.body.append(bare);
    entry.body += '\n';
    if (line.name == "X-ABLABEL") {
      entry.label += '\n';
      entry.label.append(bare);
    } else if (line.name == name && !led[at->second][index]) {
      led[at->second][index] = true;
      // Labels and the group's other lines may come before it in another program's card.
      size_t colon = ValueColon(bare);
      entry.label.insert(0, LabelOfHeader(bare.substr(0, colon)));
      if (colon != std::string_view::npos) entry.value.insert(0, bare.substr(colon + 1));
    } else {
      entry.value += '\n';
      entry.value.append(bare);
    }
  }
  return out;
}

// The properties by name, so that a lookup costs no walk through the card.
using PropertyIndex = std::unordered_map<std::string_view, const Property*>;

PropertyIndex IndexOf(const Properties& properties) {
  PropertyIndex index;
  index.reserve(properties.size());
  for (const Property& property : properties) index.emplace(property.name, &property);
  return index;
}

const Property* Find(const PropertyIndex& index, const std::string& name) {
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

const std::vector<Entry>& EntriesOf(const Property* property) {
  static const std::vector<Entry> kNone;
  return property ? property->entries : kNone;
}

// True when the two hold the same entries in the same order (none and no property alike).
bool Equal(const Property* a, const Property* b) {
  const std::vector<Entry>& x = EntriesOf(a);
  const std::vector<Entry>& y = EntriesOf(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].body != y[i].body) return false;
  }
  return true;
}

// The properties whose lines are each an entry of a list of the person's.
bool ListProperty(const std::string& name) {
  static const std::set<std::string, std::less<>> kLists = {
      "ADR",
      "EMAIL",
      "IMPP",
      "RELATED",
      "TEL",
      "URL",
      "X-ABDATE",
      "X-ABRELATEDNAMES",
      "X-AIM",
      "X-GADUGADU",
      "X-GOOGLE-TALK",
      "X-ICQ",
      "X-JABBER",
      "X-MSN",
      "X-QQ",
      "X-SKYPE",
      "X-SOCIALPROFILE",
      "X-YAHOO",
  };
  return kLists.count(name) != 0;
}

// For each entry of `a`, the index of the entry of `b` it is matched with, or -1: first
// identical entries, then those of one value (the label changed), then those of one label
// in order (the value changed). Each step walks both lists once.
std::vector<int> Match(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  std::vector<int> to(a.size(), -1);
  std::vector<bool> taken(b.size(), false);
  for (std::string Entry::*key : {&Entry::body, &Entry::value, &Entry::label}) {
    struct Queue {
      std::vector<size_t> at;
      size_t next = 0;
    };
    std::unordered_map<std::string_view, Queue> free;
    for (size_t j = 0; j < b.size(); ++j) {
      if (!taken[j]) free[b[j].*key].at.push_back(j);
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (to[i] >= 0) continue;
      auto it = free.find(a[i].*key);
      if (it == free.end() || it->second.next == it->second.at.size()) continue;
      size_t j = it->second.at[it->second.next++];
      to[i] = static_cast<int>(j);
      taken[j] = true;
    }
  }
  return to;
}

std::vector<int> Inverse(const std::vector<int>& to, size_t size) {
  std::vector<int> from(size, -1);
  for (size_t i = 0; i < to.size(); ++i) {
    if (to[i] >= 0) from[static_cast<size_t>(to[i])] = static_cast<int>(i);
  }
  return from;
}

// `merged` with no more copies of an entry than one side alone holds, the first ones kept:
// an entry both sides hold once merged, whatever way each came to it (changed on one side to
// what the other added, say), is one entry and not two.
std::vector<const Entry*> WithoutExtraCopies(std::vector<const Entry*> merged,
                                             const std::vector<Entry>& local,
                                             const std::vector<Entry>& remote) {
  struct Copies {
    size_t local = 0, remote = 0, kept = 0;
  };
  std::unordered_map<std::string_view, Copies> copies;
  for (const Entry& entry : local) ++copies[entry.body].local;
  for (const Entry& entry : remote) ++copies[entry.body].remote;
  std::vector<const Entry*> out;
  out.reserve(merged.size());
  for (const Entry* entry : merged) {
    Copies& of = copies[entry->body];
    if (of.kept < std::max(of.local, of.remote)) {
      ++of.kept;
      out.push_back(entry);
    }
  }
  return out;
}

// The entries of a list merged one by one, in the local order, with those that come from
// the remote side alone after them, an entry both sides hold written once. Null properties
// have no entries; `has_base` false: nothing is known in common, and entries matched across
// the sides that differ conflict.
std::vector<const Entry*> MergeEntries(const Property* base, const Property* local,
                                       const Property* remote, bool has_base, bool local_later,
                                       bool* conflict) {
  const std::vector<Entry>& b = EntriesOf(base);
  const std::vector<Entry>& l = EntriesOf(local);
  const std::vector<Entry>& r = EntriesOf(remote);
  std::vector<const Entry*> out;
  if (!has_base) {
    std::vector<int> l_to_r = Match(l, r);
    std::vector<int> r_from_l = Inverse(l_to_r, r.size());
    for (size_t i = 0; i < l.size(); ++i) {
      int j = l_to_r[i];
      if (j < 0 || l[i].body == r[j].body) {
        out.push_back(&l[i]);
        continue;
      }
      *conflict = true;
      out.push_back(local_later ? &l[i] : &r[j]);
    }
    for (size_t j = 0; j < r.size(); ++j) {
      if (r_from_l[j] < 0) out.push_back(&r[j]);
    }
    return WithoutExtraCopies(std::move(out), l, r);
  }
  std::vector<int> b_to_l = Match(b, l), b_to_r = Match(b, r);
  std::vector<int> l_from_b = Inverse(b_to_l, l.size()), r_from_b = Inverse(b_to_r, r.size());
  // What each entry of the base becomes: null when it goes.
  std::vector<const Entry*> becomes(b.size(), nullptr);
  for (size_t k = 0; k < b.size(); ++k) {
    const Entry* here = b_to_l[k] < 0 ? nullptr : &l[b_to_l[k]];
    const Entry* there = b_to_r[k] < 0 ? nullptr : &r[b_to_r[k]];
    bool same_here = here && here->body == b[k].body;
    bool same_there = there && there->body == b[k].body;
    if (same_here && same_there) {
      becomes[k] = here;
    } else if (same_here) {
      becomes[k] = there;  // changed or removed there only
    } else if (same_there) {
      becomes[k] = here;  // changed or removed here only
    } else if (here && there && here->body == there->body) {
      becomes[k] = here;  // changed alike on both sides
    } else if (here || there) {
      *conflict = true;  // changed on both sides, or changed on one and removed on the other
      becomes[k] = local_later ? here : there;
    }
  }
  // Added on both sides alike: one entry.
  std::vector<int> added_l_to_r(l.size(), -1);
  {
    std::unordered_map<std::string_view, std::vector<size_t>> there_added;
    for (size_t j = r.size(); j-- > 0;) {
      if (r_from_b[j] < 0) there_added[r[j].body].push_back(j);
    }
    for (size_t i = 0; i < l.size(); ++i) {
      if (l_from_b[i] >= 0) continue;
      auto it = there_added.find(l[i].body);
      if (it == there_added.end() || it->second.empty()) continue;
      added_l_to_r[i] = static_cast<int>(it->second.back());
      it->second.pop_back();
    }
  }
  std::vector<int> added_r_from_l = Inverse(added_l_to_r, r.size());
  std::vector<bool> placed(b.size(), false);
  for (size_t i = 0; i < l.size(); ++i) {
    int k = l_from_b[i];
    if (k < 0) {
      out.push_back(&l[i]);  // added here
    } else if (becomes[k] && !placed[k]) {
      placed[k] = true;
      out.push_back(becomes[k]);
    }
  }
  for (size_t j = 0; j < r.size(); ++j) {
    int k = r_from_b[j];
    if (k < 0) {
      if (added_r_from_l[j] < 0) out.push_back(&r[j]);  // added there
    } else if (becomes[k] && !placed[k]) {
      placed[k] = true;
      out.push_back(becomes[k]);
    }
  }
  return WithoutExtraCopies(std::move(out), l, r);
}

// The lines of the merged entries, each group's name used by one entry only: the same
// entry may have another group's name on each side, and a name taken from one side may be
// another entry's on the other.
std::vector<std::string> LinesOf(const std::vector<std::vector<const Entry*>>& properties) {
  std::set<std::string> used;
  for (const auto& entries : properties) {
    for (const Entry* entry : entries) {
      if (!entry->group.empty()) used.insert(Upper(entry->group));
    }
  }
  std::set<std::string> claimed;
  int next = 0;
  std::vector<std::string> texts;
  for (const auto& entries : properties) {
    for (const Entry* entry : entries) {
      if (entry->group.empty() || claimed.insert(Upper(entry->group)).second) {
        texts.insert(texts.end(), entry->lines.begin(), entry->lines.end());
        continue;
      }
      std::string group;
      do {
        group = "item" + std::to_string(++next);
      } while (!used.insert(Upper(group)).second);
      claimed.insert(Upper(group));
      for (const std::string& line : entry->lines) {
        std::string_view rest = WithoutGroup(line, entry->group);
        texts.push_back(rest.size() == line.size() ? line : group + "." + std::string(rest));
      }
    }
  }
  return texts;
}

// Seconds since 2001-01-01 GMT of a UTC date and time.
double Since2001(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the local time zone. The constant is the Unix time of
  // 2001-01-01 GMT, so ten seconds past that midnight gives 10.
  return static_cast<double>(timegm(&tm)) - 978307200.0;
}

}  // namespace

CardProperties SplitCard(std::string_view card) {
  CardProperties out;
  for (const Property& property : ReadProperties(card)) {
    std::vector<std::string> lines;
    for (const Entry& entry : property.entries) {
      lines.insert(lines.end(), entry.lines.begin(), entry.lines.end());
    }
    out.emplace_back(property.name, std::move(lines));
  }
  return out;
}

std::string JoinCard(const CardProperties& properties) {
  std::vector<std::string> texts;
  for (const auto& [name, lines] : properties)
    texts.insert(texts.end(), lines.begin(), lines.end());
  return store::sync::WriteCard(texts);
}

bool SameProperties(std::string_view a, std::string_view b) {
  Properties x = ReadProperties(a), y = ReadProperties(b);
  if (x.size() != y.size()) return false;
  PropertyIndex in_y = IndexOf(y);
  for (const Property& property : x) {
    if (!Equal(&property, Find(in_y, property.name))) return false;
  }
  return true;
}

MergeOutcome MergeCards(std::string_view base, std::string_view local, std::string_view remote,
                        bool local_later) {
  bool local_read = false, remote_read = false;
  Properties b = ReadProperties(base), l = ReadProperties(local, &local_read),
             r = ReadProperties(remote, &remote_read);
  MergeOutcome outcome;
  if (!local_read || !remote_read) {
    // A side that holds no card (an error page in a server's answer) has not removed every
    // property: nothing is merged, and neither side is changed.
    outcome.card = std::string(local_read ? local : remote);
    return outcome;
  }
  PropertyIndex in_b = IndexOf(b), in_l = IndexOf(l), in_r = IndexOf(r);
  std::vector<std::vector<const Entry*>> merged;
  std::set<std::string> names;
  std::vector<std::string> order;
  for (const Properties* side : {&r, &l}) {
    for (const Property& property : *side) {
      if (names.insert(property.name).second) order.push_back(property.name);
    }
  }
  for (const std::string& name : order) {
    const Property* bp = base.empty() ? nullptr : Find(in_b, name);
    const Property* lp = Find(in_l, name);
    const Property* rp = Find(in_r, name);
    bool list = ListProperty(name);
    for (const Property* side : {bp, lp, rp}) list = list || (side && side->grouped);
    // A list changed on one side only is that side's, in its order; changed on both, it is
    // merged entry by entry.
    bool both_changed = !Equal(lp, rp) && (base.empty() || (!Equal(lp, bp) && !Equal(rp, bp)));
    if (list && both_changed) {
      merged.push_back(MergeEntries(bp, lp, rp, !base.empty(), local_later, &outcome.conflict));
      continue;
    }
    const Property* take;
    if (Equal(lp, rp)) {
      take = rp;
    } else if (!base.empty() && Equal(lp, bp)) {
      take = rp;  // changed there only
    } else if (!base.empty() && Equal(rp, bp)) {
      take = lp;  // changed here only
    } else if (base.empty() && (Equal(lp, nullptr) || Equal(rp, nullptr))) {
      take = Equal(lp, nullptr) ? rp : lp;  // nothing known in common: on one side only, kept
    } else {
      outcome.conflict = true;
      take = local_later ? lp : rp;
    }
    merged.emplace_back();
    for (const Entry& entry : EntriesOf(take)) merged.back().push_back(&entry);
  }
  outcome.card = store::sync::WriteCard(LinesOf(merged));
  outcome.local_changed = !SameProperties(outcome.card, local);
  outcome.remote_changed = !SameProperties(outcome.card, remote);
  return outcome;
}

bool CardRevision(std::string_view card, double* at) {
  std::string version;
  std::vector<store::sync::CardLine> lines;
  if (!store::sync::ReadCardLines(card, &version, &lines)) return false;
  for (const auto& line : lines) {
    // The first REV decides: when it does not read as a date, the result is false and no later one
    // is tried.
    if (line.name != "REV") continue;
    std::string digits;
    for (char c : line.value) {
      if (c >= '0' && c <= '9') digits += c;
    }
    // 20261224T053300Z, 2026-12-24T05:33:00Z, or a date alone.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (digits.size() >= 14) {
      // The widths cut the run of digits: 20261224053300 gives 2026, 12, 24, 5, 33 and 0.
      std::sscanf(digits.c_str(), "%4d%2d%2d%2d%2d%2d", &y, &mo, &d, &h, &mi, &s);
    } else if (digits.size() == 8) {
      std::sscanf(digits.c_str(), "%4d%2d%2d", &y, &mo, &d);
    } else {
      return false;
    }
    if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > 31) return false;
    *at = Since2001(y, mo, d, h, mi, s);
    return true;
  }
  return false;
}

std::string CardUid(std::string_view card) {
  std::string version;
  std::vector<store::sync::CardLine> lines;
  if (!store::sync::ReadCardLines(card, &version, &lines)) return "";
  for (const auto& line : lines) {
    if (line.name == "UID") return line.value;
  }
  return "";
}

bool IsGroupCard(std::string_view card) {
  std::string version;
  std::vector<store::sync::CardLine> lines;
  if (!store::sync::ReadCardLines(card, &version, &lines)) return false;
  for (const auto& line : lines) {
    // The value's case is ignored, so "Group" counts as well; MEMBER lines are not needed.
    if ((line.name == "KIND" || line.name == "X-ADDRESSBOOKSERVER-KIND") &&
        Upper(line.value) == "GROUP") {
      return true;
    }
  }
  return false;
}

std::string CardForServer(std::string_view card, const std::string& uid, double changed) {
  std::string version;
  std::vector<store::sync::CardLine> lines;
  store::sync::ReadCardLines(card, &version, &lines);
  std::vector<std::string> texts;
  std::string escaped;
  for (char c : uid) {
    // A UID of "a,b" is written as "a\,b". Line breaks are dropped, since one would end the UID
    // line and start another property.
    if (c == ',' || c == ';' || c == '\\') escaped += '\\';
    if (c != '\r' && c != '\n') escaped += c;
  }
  texts.push_back("UID:" + escaped);
  for (const auto& line : lines) {
    if (line.name == "UID" || line.name == "REV" || line.name == "PRODID") continue;
    texts.push_back(line.text);
  }
  // The reverse of Since2001, with fractions of a second cut off: 10.7 becomes
  // REV:20010101T000010Z, a form CardRevision reads back as 10.
  std::time_t t = static_cast<std::time_t>(changed + 978307200.0);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char rev[32];
  std::strftime(rev, sizeof rev, "REV:%Y%m%dT%H%M%SZ", &tm);
  texts.push_back(rev);
  return store::sync::WriteCard(texts);
}

namespace {

std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// The parts of a line of ours: its group with the dot, its name, its parameters (each
// without the semicolon), its value.
struct LineParts {
  std::string group;
  std::string name;
  std::vector<std::string> params;
  std::string value;
};

LineParts PartsOf(std::string_view line) {
  LineParts parts;
  size_t colon = ValueColon(line);
  std::string_view head = line.substr(0, colon);
  if (colon != std::string_view::npos) parts.value = std::string(line.substr(colon + 1));
  bool quoted = false;
  size_t start = 0;
  std::vector<std::string> pieces;
  for (size_t i = 0; i <= head.size(); ++i) {
    if (i < head.size() && head[i] == '"') quoted = !quoted;
    if (i == head.size() || (head[i] == ';' && !quoted)) {
      pieces.emplace_back(head.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string& first = pieces.front();
  size_t dot = first.rfind('.');
  if (dot != std::string::npos) {
    parts.group = first.substr(0, dot + 1);
    first.erase(0, dot + 1);
  }
  parts.name = first;
  parts.params.assign(pieces.begin() + 1, pieces.end());
  return parts;
}

bool TelUriSafe(std::string_view number) {
  bool digit = false;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '+' && c != '-' && c != '.' && c != '(' && c != ')' && c != '*' && c != '#') {
      return false;
    }
  }
  return digit;
}

bool HandleUriSafe(std::string_view handle) {
  if (handle.empty()) return false;
  for (char c : handle) {
    if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == ';' || c == '\\' || c == '?' ||
        c == ':' || c == '"') {
      return false;
    }
  }
  return true;
}

// The URI scheme of the book's instant-messaging lines.
const char* SchemeOf(const std::string& name) {
  static const std::pair<const char*, const char*> kSchemes[] = {
      {"X-AIM", "aim:"},     {"X-MSN", "msnim:"},   {"X-ICQ", "icq:"},
      {"X-YAHOO", "ymsgr:"}, {"X-JABBER", "xmpp:"},
  };
  for (const auto& [line, scheme] : kSchemes) {
    if (name == line) return scheme;
  }
  return nullptr;
}

const char* MediaTypeOf(std::string type) {
  type = Upper(type);
  if (type == "JPEG" || type == "JPG") return "image/jpeg";
  if (type == "PNG") return "image/png";
  if (type == "GIF") return "image/gif";
  if (type == "TIFF") return "image/tiff";
  return nullptr;
}

}  // namespace

std::string LineInVersion4(std::string_view line, bool impp) {
  LineParts parts = PartsOf(line);
  std::string name = Upper(parts.name);
  const char* scheme = SchemeOf(name);
  const bool to_impp = scheme && impp && HandleUriSafe(parts.value);
  // The lines the book reads PREF=1 on; on the others TYPE=pref stays as it is.
  const bool pref_param = to_impp || name == "TEL" || name == "EMAIL" || name == "ADR" ||
                          name == "IMPP" || name == "URL";
  bool pref = false;
  std::string photo_type;
  bool inline_photo = false;
  std::vector<std::string> params;
  for (const std::string& param : parts.params) {
    std::string upper = Upper(param);
    if (upper.starts_with("TYPE=") && (pref_param || name == "PHOTO")) {
      std::string kept;
      size_t at = 5;
      while (at <= param.size()) {
        size_t comma = param.find(',', at);
        if (comma == std::string::npos) comma = param.size();
        std::string type = param.substr(at, comma - at);
        at = comma + 1;
        if (Upper(type) == "PREF") {
          pref = true;
          continue;
        }
        if (type.empty()) continue;
        kept += kept.empty() ? "" : ",";
        kept += type;
      }
      if (name == "PHOTO") {
        photo_type = kept;
        continue;
      }
      if (!kept.empty()) params.push_back("TYPE=" + kept);
      continue;
    }
    if (upper == "PREF" && pref_param) {
      pref = true;
      continue;
    }
    if (name == "PHOTO" && (upper == "ENCODING=B" || upper == "ENCODING=BASE64")) {
      inline_photo = true;
      continue;
    }
    params.push_back(param);
  }
  std::string value = parts.value;
  if (name == "PHOTO") {
    const char* media = MediaTypeOf(photo_type);
    if (!inline_photo || !media) return std::string(line);
    value = std::string("data:") + media + ";base64," + value;
  } else if (name == "TEL") {
    bool uri = TelUriSafe(value);
    params.insert(params.begin(), uri ? "VALUE=uri" : "VALUE=text");
    if (uri) value = "tel:" + value;
  } else if (to_impp) {
    parts.name = "IMPP";
    value = scheme + value;
  } else if (name == "BDAY" && value.size() == 10 && value[4] == '-' && value[7] == '-') {
    value.erase(7, 1);
    value.erase(4, 1);
  }
  if (pref) params.push_back("PREF=1");
  std::string out = parts.group + parts.name;
  for (const std::string& param : params) out += ";" + param;
  return out + ":" + value;
}

std::string RevisionLine(double changed) {
  std::time_t t = static_cast<std::time_t>(changed + 978307200.0);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char rev[32];
  std::strftime(rev, sizeof rev, "REV:%Y%m%dT%H%M%SZ", &tm);
  return rev;
}

std::string UidLine(const std::string& uid) {
  std::string line = "UID:";
  for (char c : uid) {
    if (c == ',' || c == ';' || c == '\\') line += '\\';
    if (c != '\r' && c != '\n') line += c;
  }
  return line;
}

std::string FoldedLine(std::string_view line) {
  std::string out;
  size_t width = 0;
  for (size_t i = 0; i < line.size();) {
    size_t size = 1;
    unsigned char lead = static_cast<unsigned char>(line[i]);
    if (lead >= 0xF0) {
      size = 4;
    } else if (lead >= 0xE0) {
      size = 3;
    } else if (lead >= 0xC0) {
      size = 2;
    }
    size = std::min(size, line.size() - i);
    if (width + size > 75) {
      out += "\r\n ";
      width = 1;
    }
    out.append(line.substr(i, size));
    width += size;
    i += size;
  }
  return out + "\r\n";
}

bool ReadRawCardLines(std::string_view raw, std::vector<RawCardLine>* lines, std::string* version) {
  lines->clear();
  version->clear();
  bool begun = false;
  size_t at = 0;
  auto finish = [](RawCardLine* line) {
    std::string_view text = line->unfolded;
    size_t colon = ValueColon(text);
    std::string_view head = text.substr(0, std::min(colon, text.find(';')));
    size_t dot = head.rfind('.');
    if (dot != std::string_view::npos) {
      line->group = Upper(std::string(head.substr(0, dot)));
      head.remove_prefix(dot + 1);
    }
    line->name = Upper(Trimmed(head));
    if (colon != std::string_view::npos) line->value = std::string(text.substr(colon + 1));
  };
  while (at < raw.size()) {
    size_t end = raw.find('\n', at);
    end = end == std::string_view::npos ? raw.size() : end + 1;
    std::string_view physical = raw.substr(at, end - at);
    at = end;
    std::string_view bare = physical;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    bool continued = !bare.empty() && (bare[0] == ' ' || bare[0] == '\t');
    if (!begun) {
      if (Upper(Trimmed(bare)) != "BEGIN:VCARD") continue;
      begun = true;
    }
    if (continued && !lines->empty()) {
      lines->back().bytes.append(bare);
      lines->back().bytes += "\r\n";
      lines->back().unfolded.append(bare.substr(1));
      continue;
    }
    if (bare.empty()) continue;
    if (!lines->empty()) finish(&lines->back());
    RawCardLine line;
    line.bytes = std::string(bare) + "\r\n";
    line.unfolded = std::string(bare);
    lines->push_back(std::move(line));
    if (lines->size() > 1 && Upper(Trimmed(bare)) == "BEGIN:VCARD") return false;  // nested
    if (Upper(Trimmed(bare)) == "END:VCARD") {
      finish(&lines->back());
      for (const RawCardLine& read : *lines) {
        if (read.name == "VERSION" && read.group.empty()) *version = Trimmed(read.value);
      }
      return true;
    }
  }
  return false;
}

std::string SpliceCard(std::string_view raw, std::string_view local, const std::string& uid,
                       double changed, const BookForm& book_form) {
  std::vector<RawCardLine> lines;
  std::string version;
  if (!ReadRawCardLines(raw, &lines, &version)) return "";
  if (version != "3.0" && version != "4.0") return "";
  const bool four = version == "4.0";
  // The units of the card as it came: a line alone, or every line of one group.
  struct Unit {
    std::vector<size_t> lines;
    // The entries the unit gives the book (their bodies), by property.
    std::map<std::string, std::vector<std::string>> entries;
  };
  std::vector<Unit> units;
  std::vector<int> unit_of(lines.size(), -1);
  std::map<std::string, size_t> unit_of_group;
  bool impp = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const RawCardLine& line = lines[i];
    if (line.name == "IMPP") impp = true;
    if (line.group.empty() && (line.name == "BEGIN" || line.name == "END" ||
                               line.name == "VERSION" || Ignored(line.name))) {
      continue;
    }
    size_t index = units.size();
    if (!line.group.empty()) {
      index = unit_of_group.emplace(line.group, units.size()).first->second;
    }
    if (index == units.size()) units.emplace_back();
    units[index].lines.push_back(i);
    unit_of[i] = static_cast<int>(index);
  }
  // What each unit gives the book: the properties of the unit alone, read in the book's form,
  // that a card without it lacks.
  const std::string head = "BEGIN:VCARD\r\nVERSION:" + version + "\r\n";
  const std::string tail = "END:VCARD\r\n";
  Properties empty = ReadProperties(book_form(head + tail));
  PropertyIndex in_empty = IndexOf(empty);
  for (Unit& unit : units) {
    std::string card = head;
    for (size_t i : unit.lines) card += lines[i].bytes;
    Properties alone = ReadProperties(book_form(card + tail));
    for (const Property& property : alone) {
      if (Equal(&property, Find(in_empty, property.name))) continue;
      std::vector<std::string>& bodies = unit.entries[property.name];
      for (const Entry& entry : property.entries) bodies.push_back(entry.body);
    }
  }
  bool read = false;
  Properties base = ReadProperties(book_form(raw), &read);
  Properties here = ReadProperties(local);
  if (!read) return "";
  PropertyIndex in_base = IndexOf(base), in_here = IndexOf(here);
  std::set<std::string> changed_once;
  for (const Properties* side : {&base, &here}) {
    for (const Property& property : *side) {
      if (!Equal(Find(in_base, property.name), Find(in_here, property.name))) {
        changed_once.insert(property.name);
      }
    }
  }
  // The card made with the units of the properties changed here dropped, and those
  // properties written anew; `by_entry`: of a changed property, a unit whose entries the
  // card here holds still stays, and only the entries it lacks are written.
  auto splice = [&](bool by_entry) -> std::string {
    std::set<std::string> changed_names = changed_once;
    std::vector<bool> dropped(units.size(), false);
    // The entries here of each changed property that no unit kept gives, by property.
    std::map<std::string, std::vector<bool>> left;
    // A dropped unit's properties are all written anew: until nothing more goes.
    for (bool more = true; more;) {
      more = false;
      std::fill(dropped.begin(), dropped.end(), false);
      left.clear();
      for (const std::string& name : changed_names) {
        left[name].assign(EntriesOf(Find(in_here, name)).size(), true);
      }
      for (size_t u = 0; u < units.size(); ++u) {
        bool gives_changed = false, all_here = by_entry;
        std::map<std::string, std::vector<size_t>> taken;
        for (const auto& [name, bodies] : units[u].entries) {
          if (!changed_names.count(name)) continue;
          gives_changed = true;
          const std::vector<Entry>& entries = EntriesOf(Find(in_here, name));
          std::vector<bool>& free = left[name];
          for (const std::string& body : bodies) {
            bool found = false;
            for (size_t k = 0; k < entries.size() && !found; ++k) {
              if (!free[k] || entries[k].body != body) continue;
              if (std::find(taken[name].begin(), taken[name].end(), k) != taken[name].end()) {
                continue;
              }
              taken[name].push_back(k);
              found = true;
            }
            all_here = all_here && found;
          }
        }
        if (!gives_changed) continue;
        if (all_here) {
          for (const auto& [name, at] : taken) {
            for (size_t k : at) left[name][k] = false;
          }
          continue;
        }
        dropped[u] = true;
        for (const auto& [name, bodies] : units[u].entries) {
          if (changed_names.insert(name).second) more = true;
        }
      }
    }
    // The lines written anew, their groups renamed away from those of the lines kept.
    std::set<std::string> used;
    for (size_t u = 0; u < units.size(); ++u) {
      if (dropped[u]) continue;
      for (size_t i : units[u].lines) {
        if (!lines[i].group.empty()) used.insert(lines[i].group);
      }
    }
    std::map<std::string, std::string> renamed;  // our group, upper case -> the one written
    int next = 0;
    std::set<std::string> written;
    auto written_anew = [&](const std::string& name) {
      std::string out;
      if (!written.insert(name).second) return out;
      const std::vector<Entry>& entries = EntriesOf(Find(in_here, name));
      const std::vector<bool>& free = left[name];
      for (size_t k = 0; k < entries.size(); ++k) {
        if (!free[k]) continue;
        const Entry& entry = entries[k];
        std::string group;
        if (!entry.group.empty()) {
          auto [it, added] = renamed.emplace(Upper(entry.group), entry.group);
          if (added && used.count(Upper(entry.group))) {
            do {
              it->second = "item" + std::to_string(++next);
            } while (used.count(Upper(it->second)));
          }
          if (added) used.insert(Upper(it->second));
          group = it->second;
        }
        for (const std::string& text : entry.lines) {
          std::string line(WithoutGroup(text, entry.group));
          if (!group.empty()) line = group + "." + line;
          out += FoldedLine(four ? LineInVersion4(line, impp) : line);
        }
      }
      return out;
    };
    std::string out;
    bool uid_written = false, rev_written = false;
    const bool has_uid = std::any_of(lines.begin(), lines.end(), [](const RawCardLine& l) {
      return l.group.empty() && l.name == "UID";
    });
    for (size_t i = 0; i < lines.size(); ++i) {
      const RawCardLine& line = lines[i];
      if (unit_of[i] < 0) {
        if (line.name == "UID") {
          if (uid_written) continue;
          uid_written = true;
          std::string value;  // the value unescaped
          for (size_t k = 0; k < line.value.size(); ++k) {
            if (line.value[k] == '\\' && k + 1 < line.value.size()) ++k;
            value += line.value[k];
          }
          out += value == uid ? line.bytes : FoldedLine(UidLine(uid));
          continue;
        }
        if (line.name == "REV") {
          if (!rev_written) out += FoldedLine(RevisionLine(changed));
          rev_written = true;
          continue;
        }
        if (line.name == "END") {
          // Added here: before END, in the order of the card here.
          for (const Property& property : here) {
            if (changed_names.count(property.name)) out += written_anew(property.name);
          }
          if (!rev_written) out += FoldedLine(RevisionLine(changed));
          rev_written = true;
        }
        out += line.bytes;
        if (line.name == "VERSION" && !has_uid && !uid_written) {
          out += FoldedLine(UidLine(uid));
          uid_written = true;
        }
        continue;
      }
      size_t u = static_cast<size_t>(unit_of[i]);
      if (!dropped[u]) {
        out += line.bytes;
        continue;
      }
      if (units[u].lines.front() != i) continue;
      // In the place of the first line it replaces, in the order of the card here.
      for (const Property& property : here) {
        if (units[u].entries.count(property.name)) out += written_anew(property.name);
      }
    }
    // Read back as the book reads it, it must be the card here, or a next round would find a
    // change to send again.
    std::string again = book_form(out);
    if (again.empty() || !SameProperties(again, local)) return "";
    return out;
  };
  std::string out = splice(true);
  return out.empty() ? splice(false) : out;
}

}  // namespace absync
