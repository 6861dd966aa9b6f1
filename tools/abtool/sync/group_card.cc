#include "tools/abtool/sync/group_card.h"

#include <vector>

#include "store/book_sync.h"

namespace absync {

namespace {

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == ',' || c == ';') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c != '\r') out += c;
  }
  return out;
}

std::string WithoutUrn(std::string value) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (value.size() >= kUrn.size()) {
    std::string head = value.substr(0, kUrn.size());
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == kUrn) value = value.substr(kUrn.size());
  }
  return value;
}

}  // namespace

bool ReadGroupCard(std::string_view card, GroupCard* group) {
  *group = GroupCard();
  std::string version;
  std::vector<store::sync::CardLine> lines;
  if (!store::sync::ReadCardLines(card, &version, &lines)) return false;
  std::string n;
  for (const auto& line : lines) {
    if (line.name == "FN") group->name = line.value;
    if (line.name == "N" && n.empty()) n = line.value.substr(0, line.value.find(';'));
    if (line.name == "MEMBER" || line.name == "X-ADDRESSBOOKSERVER-MEMBER") {
      std::string member = WithoutUrn(line.value);
      if (!member.empty()) group->members.insert(member);
    }
  }
  if (group->name.empty()) group->name = n;
  return true;
}

std::string WriteGroupCard(const GroupCard& group) {
  std::vector<std::string> lines = {"FN:" + Escaped(group.name),
                                    "N:" + Escaped(group.name) + ";;;;",
                                    "X-ADDRESSBOOKSERVER-KIND:group"};
  for (const std::string& member : group.members) {
    lines.push_back("X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:" + member);
  }
  return store::sync::WriteCard(lines);
}

GroupCard MergeGroupCards(const GroupCard* base, const GroupCard& local, const GroupCard& remote,
                          bool local_later, bool* conflict) {
  *conflict = false;
  GroupCard merged;
  if (local.name == remote.name) {
    merged.name = local.name;
  } else if (base && local.name == base->name) {
    merged.name = remote.name;
  } else if (base && remote.name == base->name) {
    merged.name = local.name;
  } else {
    *conflict = true;
    merged.name = local_later ? local.name : remote.name;
  }
  // A member is kept unless a side that had it in the base dropped it.
  std::set<std::string> all = local.members;
  all.insert(remote.members.begin(), remote.members.end());
  for (const std::string& member : all) {
    bool in_base = base && base->members.count(member);
    bool here = local.members.count(member), there = remote.members.count(member);
    if (in_base ? (here && there) : (here || there)) merged.members.insert(member);
  }
  return merged;
}

}  // namespace absync
