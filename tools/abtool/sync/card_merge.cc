#include "tools/abtool/sync/card_merge.h"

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

// The lines of each property by name, so that a lookup costs no walk through the card.
using PropertyIndex = std::unordered_map<std::string_view, const std::vector<std::string>*>;

PropertyIndex IndexOf(const CardProperties& properties) {
  PropertyIndex index;
  index.reserve(properties.size());
  for (const auto& [name, lines] : properties) index.emplace(name, &lines);
  return index;
}

const std::vector<std::string>* Find(const PropertyIndex& index, const std::string& name) {
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

bool Equal(const std::vector<std::string>* a, const std::vector<std::string>* b) {
  if (!a || !b) return (a ? a->empty() : true) && (b ? b->empty() : true);
  return *a == *b;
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
  std::string version;
  std::vector<store::sync::CardLine> lines;
  CardProperties out;
  if (!store::sync::ReadCardLines(card, &version, &lines)) return out;
  // The property that leads each group: its first line that is not a label or an extra.
  std::map<std::string, std::string> leader;
  std::unordered_map<std::string, size_t> position;  // of each name in `out`
  for (const auto& line : lines) {
    if (line.group.empty() || leader.count(Upper(line.group))) continue;
    if (!line.name.starts_with("X-AB")) leader[Upper(line.group)] = line.name;
  }
  for (const auto& line : lines) {
    if (Ignored(line.name)) continue;
    std::string name = line.name;
    if (!line.group.empty()) {
      auto it = leader.find(Upper(line.group));
      if (it != leader.end()) name = it->second;
    }
    // By index, not by pointer: `out` grows.
    auto [at, added] = position.emplace(name, out.size());
    if (added) out.emplace_back(name, std::vector<std::string>());
    out[at->second].second.push_back(line.text);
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
  CardProperties x = SplitCard(a), y = SplitCard(b);
  if (x.size() != y.size()) return false;
  PropertyIndex in_y = IndexOf(y);
  for (const auto& [name, lines] : x) {
    if (!Equal(&lines, Find(in_y, name))) return false;
  }
  return true;
}

MergeOutcome MergeCards(std::string_view base, std::string_view local, std::string_view remote,
                        bool local_later) {
  CardProperties b = SplitCard(base), l = SplitCard(local), r = SplitCard(remote);
  PropertyIndex in_b = IndexOf(b), in_l = IndexOf(l), in_r = IndexOf(r);
  MergeOutcome outcome;
  CardProperties merged;
  std::set<std::string> names;
  std::vector<std::string> order;
  for (const CardProperties* side : {&r, &l}) {
    for (const auto& [name, lines] : *side) {
      if (names.insert(name).second) order.push_back(name);
    }
  }
  for (const std::string& name : order) {
    const std::vector<std::string>* bl = base.empty() ? nullptr : Find(in_b, name);
    const std::vector<std::string>* ll = Find(in_l, name);
    const std::vector<std::string>* rl = Find(in_r, name);
    const std::vector<std::string>* take;
    if (Equal(ll, rl)) {
      take = rl;
    } else if (!base.empty() && Equal(ll, bl)) {
      take = rl;  // changed there only
    } else if (!base.empty() && Equal(rl, bl)) {
      take = ll;  // changed here only
    } else if (base.empty() && (Equal(ll, nullptr) || Equal(rl, nullptr))) {
      take = Equal(ll, nullptr) ? rl : ll;  // nothing in common: what one side alone holds stays
    } else {
      outcome.conflict = true;
      take = local_later ? ll : rl;
    }
    if (take && !take->empty()) merged.emplace_back(name, *take);
  }
  outcome.card = JoinCard(merged);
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
