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

bool Ignored(const std::string& name) {
  return name == "PRODID" || name == "REV" || name == "UID" || name == "X-ABUID" ||
         name == "VERSION";
}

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
    if (line.name != "REV") continue;
    std::string digits;
    for (char c : line.value) {
      if (c >= '0' && c <= '9') digits += c;
    }
    // 20261224T053300Z, 2026-12-24T05:33:00Z, or a date alone.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (digits.size() >= 14) {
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
    if (c == ',' || c == ';' || c == '\\') escaped += '\\';
    if (c != '\r' && c != '\n') escaped += c;
  }
  texts.push_back("UID:" + escaped);
  for (const auto& line : lines) {
    if (line.name == "UID" || line.name == "REV" || line.name == "PRODID") continue;
    texts.push_back(line.text);
  }
  std::time_t t = static_cast<std::time_t>(changed + 978307200.0);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char rev[32];
  std::strftime(rev, sizeof rev, "REV:%Y%m%dT%H%M%SZ", &tm);
  texts.push_back(rev);
  return store::sync::WriteCard(texts);
}

}  // namespace absync
