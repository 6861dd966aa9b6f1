// Group cards, in both forms that CardDAV clients write: vCard 4.0 KIND:group with
// MEMBER:urn:uuid:..., and the X-ADDRESSBOOKSERVER-KIND:group / X-ADDRESSBOOKSERVER-MEMBER
// lines of 3.0 cards. A group's members are the UIDs of the cards of its persons and
// subgroups; the lines the store does not model (another client's) travel with the group.
#ifndef TOOLS_ABTOOL_SYNC_GROUP_CARD_H_
#define TOOLS_ABTOOL_SYNC_GROUP_CARD_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace absync {

// The key a member reference compares by: without "urn:uuid:", and a UUID in upper case
// (UUIDs compare without regard to case); any other UID as written.
std::string MemberKey(std::string_view member);
// The member reference for the card UID `card_uid`: "urn:uuid:" and the UID.
std::string MemberReferenceFor(const std::string& card_uid);

struct MemberOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    return MemberKey(a) < MemberKey(b);
  }
};
// Members by their keys, each kept as first written.
using MemberSet = std::set<std::string, MemberOrder>;

struct GroupCard {
  std::string name;
  // The member references, as their lines wrote them ("urn:uuid:" and a card's UID, or
  // another URI): a member this book cannot resolve goes back as it came.
  MemberSet members;
  // The card's lines that the store does not model (store::tools::CardFacts::kept_lines), in
  // order, whole: what the group keeps of another client's card. UID and REV, which the sync
  // writes itself, are left out (SyncedKeptLines).
  std::vector<std::string> kept;
  bool operator==(const GroupCard& other) const;
};

// Reads a group card of either form; false when `card` holds no card.
bool ReadGroupCard(std::string_view card, GroupCard* group);
// The group as a vCard 3.0 card of the X-ADDRESSBOOKSERVER form (FN, N, the kind, a member
// line a member in the order of their keys, each reference escaped as text, then the kept
// lines as they are): the same group gives the same text.
std::string WriteGroupCard(const GroupCard& group);
// The lines of `kept` (as a group record keeps them) that travel in GroupCard::kept: all
// but UID and REV.
std::vector<std::string> SyncedKeptLines(const std::vector<std::string>& kept);

// The server's group card `raw` (its bytes as they came, vCard 3.0 or 4.0) made to hold
// `local`: its version and its form of kind and members kept, and its lines verbatim where
// `local` holds them alike (the name, each member still in, each kept line). A new name
// goes in place of its FN and N, new members after its last member line (MEMBER for a card
// of KIND:group, else X-ADDRESSBOOKSERVER-MEMBER), kept lines added before END; members and
// kept lines gone are dropped. The UID line is `uid` (raw's kept when it says that), REV
// `changed` (seconds since 2001). Empty when `raw` is of another version or no group card,
// or when the card made would not read back as `local`: the caller then sends its own.
std::string SpliceGroupCard(std::string_view raw, const GroupCard& local, const std::string& uid,
                            double changed);

// Three-way merge: the name as a property, the members as a set (an addition or removal on
// either side is kept), the kept lines property by property as a person's card's
// (MergeCards). `conflict` is set when both changed the name, or a kept property,
// differently; `local_later` then decides.
GroupCard MergeGroupCards(const GroupCard* base, const GroupCard& local, const GroupCard& remote,
                          bool local_later, bool* conflict);

}  // namespace absync

#endif  // TOOLS_ABTOOL_SYNC_GROUP_CARD_H_
