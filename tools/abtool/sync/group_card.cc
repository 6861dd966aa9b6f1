/*
 * Reads a contact group's vCard into a name, a set of members and the other lines worth keeping,
 * compares and three-way merges such groups, and writes them back. Writing takes one of two ways:
 * a fresh card from the group alone, or a splice that carries the server's own bytes over and
 * changes only what differs. Comparison, merge and splice all rest on the same reading of a card,
 * and the splice reads its own result again before returning it.
 */
#include "tools/abtool/sync/group_card.h"

#include <cctype>
#include <map>
#include <vector>

#include "store/book_sync.h"
#include "store/book_tools.h"
#include "tools/abtool/sync/card_merge.h"

namespace absync {

namespace {

std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// The inverse of Unescaped for the text it writes: "Smith, A" becomes "Smith\, A" and a line feed
// becomes backslash and n. Carriage returns are dropped, so a value can never break out of its
// line.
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

// A member line's value as the store reads it: backslash and n a line break, a backslash
// before a comma, semicolon, colon or backslash dropped, any other backslash kept.
std::string Unescaped(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // At the last character `next` is a null byte that matches no escape, so a trailing backslash
    // is kept as it is.
    char next = i + 1 < value.size() ? value[i + 1] : '\0';
    if (value[i] == '\\' && (next == 'n' || next == 'N')) {
      out += '\n';
      ++i;
    } else if (value[i] == '\\' && (next == ',' || next == ';' || next == ':' || next == '\\')) {
      out += next;
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

// The reference without "urn:uuid:" (in any case).
std::string_view WithoutUrn(std::string_view value) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (value.size() < kUrn.size()) return value;
  for (size_t i = 0; i < kUrn.size(); ++i) {
    // Only the value is lowered, because the constant is lower case already. The result is a view
    // into the argument and must not outlive it.
    if (std::tolower(static_cast<unsigned char>(value[i])) != kUrn[i]) return value;
  }
  return value.substr(kUrn.size());
}

bool IsUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The dashes of the 8-4-4-4-12 form fall at these four indexes, and every other position must
    // be a hex digit.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The name of an unfolded line ("REV" of "rev;VALUE=timestamp:..."), upper case.
std::string NameOf(std::string_view line) {
  std::string_view head = line.substr(0, line.find_first_of(";:"));
  // Cutting at the first ";" or ":" comes first, so a dot in the value is not taken for a group
  // prefix. "item1.X-ABLabel:Work" gives "X-ABLABEL".
  if (size_t dot = head.rfind('.'); dot != std::string_view::npos) head.remove_prefix(dot + 1);
  std::string name(head);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

// Only UUIDs are folded to upper case, as their letter case carries no meaning. Any other
// identifier keeps its case, so two that differ in case stay two keys.
std::string MemberKey(std::string_view member) {
  std::string key(WithoutUrn(member));
  if (IsUuid(key)) {
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return key;
}

std::string MemberReferenceFor(const std::string& card_uid) {
  // A shorter result means the prefix was there, so a UID that already carries "urn:uuid:" is
  // returned unchanged and never gets a second one.
  if (WithoutUrn(card_uid).size() != card_uid.size()) return card_uid;
  return "urn:uuid:" + card_uid;
}

bool GroupCard::operator==(const GroupCard& other) const {
  if (name != other.name || kept != other.kept || members.size() != other.members.size()) {
    return false;
  }
  // With equal sizes, finding each member on the other side proves the sets equal. The set's own
  // lookup decides what counts as the same member, not the spelling of the reference.
  for (const std::string& member : members) {
    if (!other.members.count(member)) return false;
  }
  return true;
}

// UID and REV are left out because the splice writes them itself. If they stayed, a new revision
// time alone would make two otherwise equal groups compare as different.
std::vector<std::string> SyncedKeptLines(const std::vector<std::string>& kept) {
  std::vector<std::string> out;
  for (const std::string& line : kept) {
    std::string name = NameOf(line);
    if (name != "UID" && name != "REV") out.push_back(line);
  }
  return out;
}

bool ReadGroupCard(std::string_view card, GroupCard* group) {
  *group = GroupCard();
  // What the store reads of a group card, so that the lines kept here are those the
  // group keeps.
  store::tools::CardFacts facts;
  if (!store::tools::ReadCardFacts(card, &facts)) return false;
  group->name = facts.group_name;
  for (const std::string& value : facts.members) {
    // A reference with nothing behind its prefix, such as a bare "urn:uuid:", has an empty key and
    // names no card, so it is dropped.
    if (!MemberKey(value).empty()) group->members.insert(value);
  }
  group->kept = SyncedKeptLines(facts.kept_lines);
  return true;
}

// The name serves as both FN and the first of N's five components. Name and members are escaped
// here, while the kept lines are complete lines already and go in as they are.
std::string WriteGroupCard(const GroupCard& group) {
  std::vector<std::string> lines = {"FN:" + Escaped(group.name),
                                    "N:" + Escaped(group.name) + ";;;;",
                                    "X-ADDRESSBOOKSERVER-KIND:group"};
  for (const std::string& member : group.members) {
    lines.push_back("X-ADDRESSBOOKSERVER-MEMBER:" + Escaped(member));
  }
  lines.insert(lines.end(), group.kept.begin(), group.kept.end());
  return store::sync::WriteCard(lines);
}

// Three-way merge of name, members and kept lines, each on its own. A null `base` means no common
// ancestor: differing names are then a conflict and members are united. Membership alone never
// raises a conflict.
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
  MemberSet all = local.members;
  // The insert leaves entries already present alone, so a member both sides have keeps the local
  // spelling.
  all.insert(remote.members.begin(), remote.members.end());
  for (const std::string& member : all) {
    bool in_base = base && base->members.count(member);
    bool here = local.members.count(member), there = remote.members.count(member);
    // With base {A, B}, local {A, C} and remote {A, B, D}, the result is {A, C, D}: B was dropped
    // locally, and C and D were each added on one side.
    if (in_base ? (here && there) : (here || there)) merged.members.insert(member);
  }
  if (local.kept == remote.kept || (base && remote.kept == base->kept)) {
    merged.kept = local.kept;
  } else if (base && local.kept == base->kept) {
    merged.kept = remote.kept;
  } else {
    // Changed on both sides: property by property, as a person's lines.
    MergeOutcome kept = MergeCards(base ? store::sync::WriteCard(base->kept) : std::string(),
                                   store::sync::WriteCard(local.kept),
                                   store::sync::WriteCard(remote.kept), local_later);
    if (kept.conflict) *conflict = true;
    for (auto& [name, lines] : SplitCard(kept.card)) {
      merged.kept.insert(merged.kept.end(), lines.begin(), lines.end());
    }
  }
  return merged;
}

// Rewrites the server's card `raw` to say what `local` says, keeping the original bytes, folding
// included, of every line that still holds. An empty result means the splice was not possible, so
// the caller must check for it.
std::string SpliceGroupCard(std::string_view raw, const GroupCard& local, const std::string& uid,
                            double changed) {
  std::vector<RawCardLine> lines;
  std::string version;
  GroupCard came;
  if (!ReadRawCardLines(raw, &lines, &version) || (version != "3.0" && version != "4.0") ||
      !ReadGroupCard(raw, &came)) {
    return "";
  }
  auto is_member = [](const RawCardLine& line) {
    return line.name == "MEMBER" || line.name == "X-ADDRESSBOOKSERVER-MEMBER";
  };
  auto is_kind = [](const RawCardLine& line) {
    return line.name == "KIND" || line.name == "X-ADDRESSBOOKSERVER-KIND";
  };
  bool kind_form = false, has_uid = false;
  // Ends as the last member line or, without members, the last kind line. With KIND at 3 and
  // members at 5 and 6 it is 6. The value lines.size() means neither was found.
  size_t anchor = lines.size();  // the line new members follow
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].name == "KIND") kind_form = true;
    if (lines[i].name == "UID") has_uid = true;
    if (is_member(lines[i]) ||
        (is_kind(lines[i]) && (anchor == lines.size() || !is_member(lines[anchor])))) {
      anchor = i;
    }
  }
  // Counts rather than a set, because a line may occur twice: each copy in the server's card uses
  // up one, and what is left over at END is a local addition.
  std::map<std::string, int> kept_left;
  for (const std::string& line : local.kept) ++kept_left[line];
  MemberSet members_there;
  std::string out;
  bool fn_seen = false, n_seen = false, uid_written = false, rev_written = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const RawCardLine& line = lines[i];
    const std::string& name = line.name;
    if (name == "BEGIN" || name == "PRODID" || name == "X-ABUID" || is_kind(line)) {
      out += line.bytes;
    } else if (name == "VERSION") {
      out += line.bytes;
      // A card without a UID gets one right after VERSION, which vCard 4.0 wants directly behind
      // BEGIN.
      if (!has_uid && !uid_written) {
        out += FoldedLine(UidLine(uid));
        uid_written = true;
      }
    } else if (name == "UID") {
      if (uid_written) continue;
      uid_written = true;
      std::string value;
      // Takes the character after a backslash literally, so "a\:b" compares equal to "a:b" and the
      // server's escaped line can stay as it is.
      for (size_t k = 0; k < line.value.size(); ++k) {
        if (line.value[k] == '\\' && k + 1 < line.value.size()) ++k;
        value += line.value[k];
      }
      out += value == uid ? line.bytes : FoldedLine(UidLine(uid));
    } else if (name == "REV") {
      if (!rev_written) out += FoldedLine(RevisionLine(changed));
      // The first REV is replaced by the new time and later ones are dropped. Only the first FN
      // and N are handled as the group's name below; further ones fall to the last branch as
      // ordinary lines.
      rev_written = true;
    } else if (name == "FN" && !fn_seen) {
      fn_seen = true;
      out += came.name == local.name ? line.bytes : FoldedLine("FN:" + Escaped(local.name));
    } else if (name == "N" && !n_seen) {
      n_seen = true;
      out += came.name == local.name ? line.bytes : FoldedLine("N:" + Escaped(local.name) + ";;;;");
    } else if (is_member(line)) {
      std::string value = Unescaped(Trimmed(line.value));
      // A member line stays only if the local group still has the member, and a second line for
      // the same member is dropped.
      if (local.members.count(value) && members_there.insert(value).second) out += line.bytes;
    } else if (name == "END") {
      // Lines still counted were not found in the server's card, so they are written before END,
      // in the local order.
      for (const std::string& kept : local.kept) {
        auto it = kept_left.find(kept);
        if (it == kept_left.end() || it->second == 0) continue;
        --it->second;
        out += FoldedLine(kept);
      }
      if (!rev_written) out += FoldedLine(RevisionLine(changed));
      rev_written = true;
      out += line.bytes;
    } else {
      // Compared unfolded, so a line the server folds differently still matches. A line with no
      // count left was removed locally and is not copied.
      auto it = kept_left.find(line.unfolded);
      if (it != kept_left.end() && it->second > 0) {
        --it->second;
        out += line.bytes;
      }
    }
    // Runs after the anchor's own line was handled, so new members are added even when that line
    // itself was dropped. They take the property name that fits the card's kind line.
    if (i == anchor) {
      for (const std::string& member : local.members) {
        if (came.members.count(member)) continue;
        out +=
            FoldedLine((kind_form ? "MEMBER:" : "X-ADDRESSBOOKSERVER-MEMBER:") + Escaped(member));
      }
    }
  }
  GroupCard back;
  // The finished card must read back as exactly the local group. Whatever the line rules above
  // could not express ends here as an empty result instead of a card that says something else.
  if (!ReadGroupCard(out, &back) || !(back == local)) return "";
  return out;
}

}  // namespace absync
