// The three-way merge of a person's card, property by property, against the card as last
// synced.
//
// Cards are compared in the book's own form (the store writes every card it reads the same
// way), as groups of lines by property: the lines of one name, and a grouped line
// (item1.X-ABLabel) with the property that leads its group. A property changed on one side
// takes that side's lines; changed on both to different lines, the side that changed later
// wins. A list (phones, e-mail and postal addresses, messaging handles, web pages, and any
// property of grouped lines) changed on both sides is merged entry by entry instead: an
// entry is a line, or a group's lines (its X-ABLabel with it), and one changed, added or
// removed on one side takes that change. Group names take no part in comparing: each side
// numbers its groups in its own way. Lines that say nothing of the person (VERSION, PRODID,
// REV, UID, X-ABUID) take no part.
#ifndef TOOLS_ABTOOL_SYNC_CARD_MERGE_H_
#define TOOLS_ABTOOL_SYNC_CARD_MERGE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace absync {

// A card's properties in order of first appearance: name, then the lines' texts.
using CardProperties = std::vector<std::pair<std::string, std::vector<std::string>>>;

CardProperties SplitCard(std::string_view card);
std::string JoinCard(const CardProperties& properties);
// True when the two cards hold the same properties with the same entries in the same order
// (the order of properties and the names of groups aside).
bool SameProperties(std::string_view a, std::string_view b);

struct MergeOutcome {
  std::string card;
  bool local_changed = false;   // the merged card differs from the local one
  bool remote_changed = false;  // ... from the remote one
  bool conflict = false;        // a property changed on both sides to different lines
};

// `base` empty: nothing in common (a property on both sides that differs is a conflict, and
// so is an entry of a list matched across the sides that differs; a property or an entry
// on one side only is kept). `local_later` decides conflicts. A list's entries are matched
// first when identical, then by value (the label changed), then by label in order (the
// value changed); a list so merged has the local order, the entries from the server alone
// after, and holds no more copies of an entry than one side alone holds. The merged card
// gives each group name to one entry only. When `local` or `remote` holds no card, nothing
// is merged: `card` is the other, and neither side counts as changed.
MergeOutcome MergeCards(std::string_view base, std::string_view local, std::string_view remote,
                        bool local_later);

// The time a card's REV gives, in seconds since 2001-01-01 GMT; false when it has none that
// reads as a date.
bool CardRevision(std::string_view card, double* at);

// The card's UID value, or empty.
std::string CardUid(std::string_view card);
// True when the card is a group's (KIND:group, or X-ADDRESSBOOKSERVER-KIND:group).
bool IsGroupCard(std::string_view card);

// `card` made ready for the server: its UID `uid`, its REV `changed` (seconds since 2001),
// in place of any it had.
std::string CardForServer(std::string_view card, const std::string& uid, double changed);

}  // namespace absync

#endif  // TOOLS_ABTOOL_SYNC_CARD_MERGE_H_
