// What one round of the sync does with each record, decided before anything is written: a
// pure function of the state's rows, the book's changes and the server's changes (the
// table of cases is in plan.cc, on one screen). The round's steps in syncer.cc then carry
// the actions out in the write order.
#ifndef TOOLS_ABTOOL_SYNC_PLAN_H_
#define TOOLS_ABTOOL_SYNC_PLAN_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/abtool/sync/collection.h"
#include "tools/abtool/sync/sync_state.h"

namespace absync {

// What the plan reads of the book (it writes nothing).
class BookView {
 public:
  virtual ~BookView() = default;
  // The record's card in the form its base is kept in (a person's card in the book's form;
  // a group's card of our form, with the members of `base` that name no record here kept),
  // or nullopt when the book has no record `uid`.
  virtual std::optional<std::string> LocalCard(const std::string& uid,
                                               const std::string& base) const = 0;
  // When the record last changed, in seconds since 2001-01-01 GMT.
  virtual double ModifiedAt(const std::string& uid) const = 0;
};

// What changed on the server since the state's token.
struct ServerChanges {
  std::string collection;            // the address book's address (names cards without UID)
  std::vector<FetchedCard> fetched;  // the cards added or changed, persons before groups
  std::vector<std::string> removed;  // the hrefs of cards gone
};

// What changed in the book since the state's counter.
struct BookChanges {
  std::vector<std::string> written;  // identifiers of records written
  std::vector<std::string> deleted;  // ... of records deleted
  std::string me;                    // the own person's identifier, or empty
  // Of a restored or replaced book: records the state does not know that were there before
  // the last complete round. Not sent; deleted here when the state knows them deleted.
  std::set<std::string> stale;
};

enum class ActionKind {
  kNothing,      // in step: the state's row takes the server's ETag (`settle`)
  kReceive,      // the record takes `card` here (made when missing)
  kSend,         // the record's card goes there (If-Match `etag`, or a new card)
  kMerge,        // the record takes `card` here, then goes there
  kDeleteHere,   // the record is removed here, its row forgotten
  kDeleteThere,  // the card at `href` is deleted there (If-Match `etag`)
  kResend,       // deleted there while it changed here: sent again as a new card
  kForget,       // gone on both sides: the row is forgotten
  kSkip,         // the server's card cannot be taken in (`why`)
};
const char* ActionName(ActionKind kind);

struct Action {
  ActionKind kind = ActionKind::kNothing;
  std::string uid;       // the record's identifier
  std::string card_uid;  // its card's UID
  std::string href;      // the card's place there; empty for a new card (named by its UID)
  std::string etag;      // the server's ETag: the precondition of a write there
  std::string card;      // kReceive, kMerge: what the record takes here
  std::string base;      // kNothing: the base kept (the record's card here)
  // kReceive, kMerge: the server's card in the form of a base, noted before the book's
  // save (SyncState::Received); a merged record's base once the book is saved.
  std::string received;
  // With a server's card: its bytes as they came (SyncState's CardState::raw).
  std::string raw;
  bool group = false;     // a group's card
  bool settle = false;    // kNothing: a row to keep with `etag` and `base`
  bool send_uid = false;  // kReceive, kNothing: the server's card has no UID; ours goes there
  // kDeleteThere of a card we sent that the state never took in: its row, with the card
  // sent as base, is kept until the deletion is done.
  bool keep_sent_row = false;
  std::string why;  // kSkip: the warning; kSend: a warning to give, or empty
  bool operator==(const Action&) const = default;
};

// One record's identity from a server's card: the state's row for its place, else the
// card's UID, else a name made from the place.
struct CardIdentity {
  std::string uid;
  std::string card_uid;
  bool send_uid = false;  // the card has no UID
};
CardIdentity IdentifyCard(const SyncState& state, const std::string& collection,
                          const FetchedCard& card);

// The round's actions: one a record met in `server` or `book`, the server's cards first (in
// their order), then the cards gone there, then the book's changes. A record met twice (a
// second card with its UID) takes the first.
std::vector<Action> PlanRound(const SyncState& state, const BookView& book,
                              const ServerChanges& server, const BookChanges& book_changes);

// The action for the record `uid` (present here) and the server's `remote` card, met
// again after a PUT answered 412: kReceive, kSend, kMerge or kNothing.
Action PlanMerge(const SyncState& state, const BookView& book, const std::string& uid,
                 const std::string& card_uid, const FetchedCard& remote);

// True when the server's `card` is what we know of the record `uid`: the card as last
// synced, or the card we noted as being sent.
bool KnownThere(const SyncState& state, const std::string& uid, const std::string& card);

// A card in the book's own form: read as a person (8-bit text of no character set as UTF-8,
// else Windows-1252) and written again (empty when unreadable).
std::string InBookForm(const std::string& card);
// True when the record's card here (`local`, in the form of a base) holds what `base` holds.
bool SameAsSynced(const std::string& local, const std::string& base);
// True when the server's `card` holds what `base` (a card as last synced) holds.
bool SameAsBase(const std::string& card, const std::string& base, bool group);
// True when `remote` (a server's card) holds what `ours` (a card in the form of a base)
// holds: the card we sent, as the server keeps it.
bool SameCard(const std::string& ours, const std::string& remote);

// The name a new card of the record `uid` takes on the server (before ".vcf"): its UID
// `card_uid` when that is of letters, digits and "-._~@" alone and starts with no dot,
// else the one the record's identifier gives (the UID line stays `card_uid`): the same name
// every round.
std::string HrefNameFor(const std::string& card_uid, const std::string& uid);

// A card's UID for a record's identifier: the identifier without its ":ABPerson" or
// ":ABGroup" part.
std::string CardUidForRecord(const std::string& uid);

}  // namespace absync

// The identifier of the record made from a card without UID at `href` of `collection`: a
// name-based UUID of the two, the same every time, with ":ABPerson" or ":ABGroup".
std::string RecordUidForPlace(const std::string& collection, const std::string& href, bool group);

#endif  // TOOLS_ABTOOL_SYNC_PLAN_H_
