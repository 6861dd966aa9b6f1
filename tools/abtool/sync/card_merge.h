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

#include <functional>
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

// A card in the book's own form (what SplitCard and MergeCards compare), made of any card;
// empty when it holds none.
using BookForm = std::function<std::string(std::string_view card)>;

// The server's card `raw` (its bytes as they came, vCard 3.0 or 4.0) made to hold what
// `local` (a person's card in the book's form) holds, for the server: its version, and each
// of its properties that `local` holds alike as it came, verbatim (parameters, folding,
// escapes, group names, lines of no property of the book's, order; each line ended by CRLF).
// Of a property changed here, the entries `local` still holds stay as they came, and those
// changed or added are written in the card's version (LineInVersion4 for 4.0), in the place
// of the first line they replace, else before END; what was removed here is dropped. When
// the entries kept could not stand in the order `local` has them, the property is written
// anew whole. The UID line is `uid` (raw's line kept when it says that), REV `changed`
// (seconds since 2001). Empty when `raw` is of another version or holds no card, or when the
// card made would not read back (`book_form`) as `local`: the caller then sends its own.
std::string SpliceCard(std::string_view raw, std::string_view local, const std::string& uid,
                       double changed, const BookForm& book_form);

// A line of the book's form (a vCard 3.0 line, unfolded) in vCard 4.0's form: a preferred
// entry PREF=1 in place of TYPE=pref on the lines the book reads it on (TEL, EMAIL, ADR,
// IMPP, URL; an x- line such as X-ABDATE keeps TYPE=pref); a phone number a tel: URI
// (VALUE=text when it is no number a URI can hold); BDAY of the basic form (19900517); an
// inline photo a data: URI; with `impp`, a handle of a service of the book's (X-JABBER,
// X-AIM, ...) an IMPP URI of that service's scheme. Other lines as they are.
std::string LineInVersion4(std::string_view line, bool impp);

// The REV line for `changed` (seconds since 2001-01-01 GMT).
std::string RevisionLine(double changed);
// The UID line for `uid`, escaped as text.
std::string UidLine(const std::string& uid);

// A card's lines as they came: each whole, its folding kept (a server may serve bare LFs:
// the lines of a card sent back all end in CRLF).
struct RawCardLine {
  std::string bytes;     // the line as it came, with its continuations, each ended by CRLF
  std::string unfolded;  // without line breaks and folding
  std::string group;     // upper case, or empty
  std::string name;      // upper case
  std::string value;     // the unfolded text after the colon, as written
};
// The lines of the first card of `raw` from BEGIN to END, and its version; false when it
// holds no card of its own (none, no END, or a card nested in it).
bool ReadRawCardLines(std::string_view raw, std::vector<RawCardLine>* lines, std::string* version);
// A line of ours folded at 75 octets (never inside a UTF-8 character), CRLF ended.
std::string FoldedLine(std::string_view line);

}  // namespace absync

#endif  // TOOLS_ABTOOL_SYNC_CARD_MERGE_H_
