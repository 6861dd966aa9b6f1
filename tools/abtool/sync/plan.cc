#include "tools/abtool/sync/plan.h"

#include <uuid/uuid.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "store/book_sync.h"
#include "store/book_tools.h"
#include "store/holder.h"
#include "tools/abtool/sync/card_merge.h"
#include "tools/abtool/sync/group_card.h"
#include "tools/abtool/sync/http_client.h"

namespace absync {

namespace {

template <typename T>
using Ref = store::Holder<T>;

// Name-based UUIDs of the places of cards without UID.
constexpr const char* kPlaceNamespace = "3e0c6a52-9d1b-4f7e-8a35-c2b7d41f6e90";

const std::string kNoBase;

// One record as the round meets it.
struct Sides {
  std::string uid, card_uid;
  const CardState* row = nullptr;          // the state's row of the record
  const CardState* row_at_href = nullptr;  // ... of the server's card's place
  const std::string* sent = nullptr;       // the card noted as being sent
  const std::string* received = nullptr;   // the server's card noted as being taken here
  std::optional<std::string> local;        // the record's card here, against the row's base
  const FetchedCard* remote = nullptr;     // the server's card, changed there
  bool removed_there = false;
  bool deleted_here = false;
  bool send_uid = false;
  bool me = false;
  bool old_copy = false;  // of a restored book, unknown to the state, older than its round
};

}  // namespace

bool SameAsSynced(const std::string& local, const std::string& base) {
  if (IsGroupCard(local)) {
    GroupCard a, b;
    return ReadGroupCard(local, &a) && ReadGroupCard(base, &b) && a == b;
  }
  return SameProperties(local, base);
}

namespace {

bool SameHere(const std::string& local, const std::string& base) {
  return SameAsSynced(local, base);
}

// The base to compare `local` with, when the server's card `received` was being taken into
// the record (a round stopped after the book's save, before its commit): a value the
// record holds of it is the server's, unchanged here.
std::string WithReceived(const std::string& base, const std::string* received,
                         const std::string& local) {
  if (!received) return base;
  if (IsGroupCard(local)) {
    GroupCard b, r, l;
    ReadGroupCard(base, &b);
    if (!ReadGroupCard(*received, &r) || !ReadGroupCard(local, &l)) return base;
    if (l.name == r.name) b.name = r.name;
    MemberSet all = b.members;
    all.insert(r.members.begin(), r.members.end());
    all.insert(l.members.begin(), l.members.end());
    for (const std::string& member : all) {
      bool here = l.members.count(member), there = r.members.count(member);
      if (here != there) continue;
      if (there) {
        b.members.insert(member);
      } else {
        b.members.erase(member);
      }
    }
    if (l.kept == r.kept) b.kept = r.kept;
    return WriteGroupCard(b);
  }
  CardProperties b = SplitCard(base), r = SplitCard(*received), l = SplitCard(local);
  auto lines_of = [](const CardProperties& card, const std::string& name) {
    for (const auto& [at, lines] : card) {
      if (at == name) return lines;
    }
    return std::vector<std::string>();
  };
  CardProperties out;
  std::set<std::string> names;
  for (const CardProperties* side : {&b, &r, &l}) {
    for (const auto& [name, lines] : *side) {
      if (!names.insert(name).second) continue;
      std::vector<std::string> here = lines_of(l, name), there = lines_of(r, name);
      std::vector<std::string> taken = here == there ? there : lines_of(b, name);
      if (!taken.empty()) out.emplace_back(name, taken);
    }
  }
  return JoinCard(out);
}

// The server's card in the form of a base.
std::string BaseForm(const std::string& card) {
  if (!IsGroupCard(card)) return InBookForm(card);
  GroupCard group;
  return ReadGroupCard(card, &group) ? WriteGroupCard(group) : "";
}

// The three-way merge of the server's `remote` into `local`, against `base` (empty: none).
MergeOutcome MergeWith(const std::string& base, const std::string& local, const std::string& remote,
                       double local_at) {
  // REV has whole seconds: so are the book's dates compared, and within one second the
  // server's card, sent first, wins.
  double remote_at = 0;
  bool local_later = CardRevision(remote, &remote_at) && std::floor(local_at) > remote_at;
  if (!IsGroupCard(local)) return MergeCards(base, local, InBookForm(remote), local_later);
  GroupCard base_group, local_group, remote_group;
  bool has_base = !base.empty() && ReadGroupCard(base, &base_group);
  ReadGroupCard(local, &local_group);
  ReadGroupCard(remote, &remote_group);
  MergeOutcome outcome;
  GroupCard merged = MergeGroupCards(has_base ? &base_group : nullptr, local_group, remote_group,
                                     local_later, &outcome.conflict);
  outcome.card = WriteGroupCard(merged);
  outcome.local_changed = !(merged == local_group);
  outcome.remote_changed = !(merged == remote_group);
  return outcome;
}

// The record present here and its card changed there: the merge's outcome says which side
// takes what.
Action MergeAction(const BookView& book, const Sides& s) {
  const std::string& remote = s.remote->data;
  // The card we noted as being sent, when the server holds it (a round killed after the
  // server took it and before its answer was committed: that card is ours, not another
  // client's change), else the card as last synced.
  const std::string* chosen = s.row ? &s.row->base : &kNoBase;
  if (s.sent && SameCard(*s.sent, remote)) chosen = s.sent;
  std::string local = book.LocalCard(s.uid, *chosen).value_or("");
  std::string base = WithReceived(*chosen, s.received, local);
  MergeOutcome merge = MergeWith(base, local, remote, book.ModifiedAt(s.uid));
  Action a;
  a.uid = s.uid;
  a.card_uid = s.card_uid;
  a.href = s.remote->href;
  a.etag = s.remote->etag;
  a.group = IsGroupCard(remote);
  a.raw = remote;
  if (merge.local_changed) {
    a.card = merge.card;
    a.received = BaseForm(remote);
  }
  if (merge.local_changed && merge.remote_changed) {
    a.kind = ActionKind::kMerge;
  } else if (merge.remote_changed) {
    a.kind = ActionKind::kSend;
  } else {
    a.kind = merge.local_changed ? ActionKind::kReceive : ActionKind::kNothing;
    a.send_uid = s.send_uid;
    a.settle = true;
    a.base = local;
  }
  return a;
}

// True when `card_uid` goes in a group's member reference as it is: a comma, semicolon or
// backslash there is cut or read otherwise by some servers and clients, and a control
// character ends the line.
bool FitsMemberReference(const std::string& card_uid) {
  for (char c : card_uid) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

// The UID of a new card of the record `uid` (its card here `local`): the UID the person
// came with, as written (text that is no UUID, a UUID in lower case), which is its identity
// on every device; else the one its identifier gives, also when another card of
// `taken_uids` has it or it cannot stand in a member reference (`*why` then says which).
// The UID chosen joins `taken_uids`.
std::string NewCardUid(const std::string& uid, const std::string& local,
                       std::set<std::string>* taken_uids, std::string* why) {
  std::string own = IsGroupCard(local) ? "" : CardUid(local);
  std::string chosen = own.empty() ? CardUidForRecord(uid) : own;
  if (!own.empty() && taken_uids->count(MemberKey(own))) {
    *why = "has the UID " + own + " of another card";
    chosen = CardUidForRecord(uid);
  } else if (!own.empty() && !FitsMemberReference(own)) {
    *why =
        "has a UID that a group cannot name (a comma, semicolon, backslash or control "
        "character in it)";
    chosen = CardUidForRecord(uid);
  }
  taken_uids->insert(MemberKey(chosen));
  return chosen;
}

// The table of cases: one action for one record.
//
//  here     there            changed here  server's card known  action
//  own      gone, known      -             -                    forget
//  own      -                -             -                    nothing
//  yes      changed          the merge decides                  receive | send | merge | nothing
//  other kind changed        -             -                    skip
//  no       changed          -             yes                  delete there
//  no       changed          -             no                   receive (made here)
//  no       gone             -             -                    forget
//  yes      gone             no            -                    delete here
//  yes      gone             yes           -                    keep and resend
//  yes      -                yes (or new)  -                    send
//  yes      -                no            -                    nothing
//  deleted  -                -             (a row)              delete there
//  old copy -                -             (gone since)         delete here
//  old copy -                -             -                    nothing
Action Decide(const SyncState& state, const BookView& book, const Sides& s) {
  Action a;
  a.uid = s.uid;
  a.card_uid = s.card_uid;
  if (s.me) {
    // The own person stays whatever the server does.
    a.kind = s.removed_there && s.row ? ActionKind::kForget : ActionKind::kNothing;
    return a;
  }
  if (s.remote) {
    a.group = IsGroupCard(s.remote->data);
    a.href = s.remote->href;
    a.etag = s.remote->etag;
    if (s.local && IsGroupCard(*s.local) != a.group) {
      a.kind = ActionKind::kSkip;
      a.why = s.remote->href + " is a " + (a.group ? "group" : "person") +
              " card for a record of the other kind, skipped";
      return a;
    }
    if (s.local) return MergeAction(book, s);
    // Deleted here, and the server's card is the one last synced or the one we sent (our
    // own upload under an ETag we did not hold): the deletion goes there instead of being
    // undone here.
    bool known = (s.row_at_href && SameAsBase(s.remote->data, s.row_at_href->base, a.group)) ||
                 (s.sent && SameCard(*s.sent, s.remote->data));
    if (known) {
      a.kind = ActionKind::kDeleteThere;
      a.keep_sent_row = !s.row_at_href;
      if (a.keep_sent_row) a.base = *s.sent;
      return a;
    }
    // New here, or deleted here while it changed there: the server's card is kept.
    a.kind = ActionKind::kReceive;
    a.card = s.remote->data;
    a.received = BaseForm(s.remote->data);
    a.raw = s.remote->data;
    a.send_uid = s.send_uid;
    return a;
  }
  if (s.removed_there) {
    a.href = s.row->href;
    if (!s.local) {
      a.kind = ActionKind::kForget;
    } else if (SameHere(*s.local, WithReceived(s.row->base, s.received, *s.local))) {
      a.kind = ActionKind::kDeleteHere;
    } else {
      a.kind = ActionKind::kResend;  // the change is kept, as a new card
    }
    return a;
  }
  if (s.old_copy) {
    // Deleted since it was synced, or none of this sync's.
    if (state.IsGone(s.uid)) a.kind = ActionKind::kDeleteHere;
    return a;
  }
  if (s.local) {
    if (s.row && SameHere(*s.local, WithReceived(s.row->base, s.received, *s.local))) return a;
    if (!s.row && s.received && SameHere(*s.local, *s.received)) {
      // Taken in from the server by a round stopped before its token's commit, and no change
      // here since: that token's changes would name the card again if the server still had
      // it, so it is gone there. Sent back, it would come back as a card of ours.
      a.kind = ActionKind::kDeleteHere;
      return a;
    }
    a.kind = ActionKind::kSend;
    a.group = IsGroupCard(*s.local);
    if (s.row) {
      a.href = s.row->href;
      a.etag = s.row->etag;
    }
    return a;
  }
  if (s.deleted_here && s.row) {
    a.kind = ActionKind::kDeleteThere;
    a.href = s.row->href;
    a.etag = s.row->etag;
  }
  return a;
}

}  // namespace

const char* ActionName(ActionKind kind) {
  switch (kind) {
    case ActionKind::kNothing:
      return "nothing";
    case ActionKind::kReceive:
      return "receive";
    case ActionKind::kSend:
      return "send";
    case ActionKind::kMerge:
      return "merge";
    case ActionKind::kDeleteHere:
      return "delete here";
    case ActionKind::kDeleteThere:
      return "delete there";
    case ActionKind::kResend:
      return "keep and resend";
    case ActionKind::kForget:
      return "forget";
    case ActionKind::kSkip:
      return "skip";
  }
  return "?";
}

CardIdentity IdentifyCard(const SyncState& state, const std::string& collection,
                          const FetchedCard& card) {
  CardIdentity id;
  const CardState* known = state.ByHref(card.href);
  id.card_uid = CardUid(card.data);
  // The server's card holds no UID: ours goes there, so that other clients name it too.
  id.send_uid = id.card_uid.empty();
  if (id.card_uid.empty() && known) id.card_uid = known->card_uid;
  store::tools::CardFacts facts;
  store::tools::ReadCardFacts(card.data, &facts);
  id.uid = known ? known->uid : facts.record_uid;
  if (id.uid.empty()) {
    // A card without a usable UID gets one made from its place, the same every round (a
    // stop before the state's commit finds the same record again).
    id.uid = RecordUidForPlace(collection, card.href, IsGroupCard(card.data));
    if (id.card_uid.empty()) id.card_uid = CardUidForRecord(id.uid);
  }
  return id;
}

std::vector<Action> PlanRound(const SyncState& state, const BookView& book,
                              const ServerChanges& server, const BookChanges& changes) {
  std::vector<Action> actions;
  std::set<std::string> met;
  auto sides_of = [&](const std::string& uid) {
    Sides s;
    s.uid = uid;
    s.row = state.ByUid(uid);
    s.sent = state.Sent(uid);
    s.received = state.Received(uid);
    s.local = book.LocalCard(uid, s.row ? s.row->base : kNoBase);
    s.me = !changes.me.empty() && uid == changes.me;
    return s;
  };
  for (const FetchedCard& card : server.fetched) {
    CardIdentity id = IdentifyCard(state, server.collection, card);
    if (!met.insert(id.uid).second) continue;
    Sides s = sides_of(id.uid);
    s.card_uid = id.card_uid;
    s.send_uid = id.send_uid;
    s.row_at_href = state.ByHref(card.href);
    s.remote = &card;
    actions.push_back(Decide(state, book, s));
  }
  for (const std::string& href : server.removed) {
    const CardState* known = state.ByHref(href);
    if (!known || !met.insert(known->uid).second) continue;
    Sides s = sides_of(known->uid);
    s.card_uid = known->card_uid;
    s.removed_there = true;
    actions.push_back(Decide(state, book, s));
  }
  // A record deleted here leaves the groups it was in: their cards change too, though the
  // book lists the deletion alone.
  std::vector<std::string> written = changes.written;
  if (!changes.deleted.empty()) {
    std::map<std::string, MemberSet> groups;  // uid -> members as last synced
    for (const auto& [uid, row] : state.cards()) {
      GroupCard group;
      if (IsGroupCard(row.base) && ReadGroupCard(row.base, &group)) groups[uid] = group.members;
    }
    for (const std::string& uid : changes.deleted) {
      const CardState* row = state.ByUid(uid);
      if (!row) continue;
      for (const auto& [group, members] : groups) {
        if (members.count(row->card_uid)) written.push_back(group);
      }
    }
  }
  // The UIDs of cards known, so that a new card does not take another's: gathered (every
  // row of the state read) only when a new card's UID is chosen.
  std::optional<std::set<std::string>> card_uids;
  auto taken_uids = [&] {
    if (!card_uids) {
      card_uids.emplace();
      for (const auto& [uid, row] : state.cards()) card_uids->insert(MemberKey(row.card_uid));
      for (const Action& a : actions) card_uids->insert(MemberKey(a.card_uid));
    }
    return &*card_uids;
  };
  for (const std::string& uid : written) {
    if (!met.insert(uid).second) continue;
    Sides s = sides_of(uid);
    if (!s.local) continue;  // written, then deleted: among the deletions if it was there
    std::string why;
    s.card_uid = s.row ? s.row->card_uid : NewCardUid(uid, *s.local, taken_uids(), &why);
    s.old_copy = changes.stale.count(uid) != 0;
    actions.push_back(Decide(state, book, s));
    if (!why.empty() && actions.back().kind == ActionKind::kSend) {
      actions.back().why = "the card of " + uid + " " + why + ": sent with the UID " + s.card_uid;
    }
  }
  for (const std::string& uid : changes.deleted) {
    if (!met.insert(uid).second) continue;
    Sides s = sides_of(uid);
    s.card_uid = s.row ? s.row->card_uid : CardUidForRecord(uid);
    s.deleted_here = true;
    actions.push_back(Decide(state, book, s));
  }
  return actions;
}

Action PlanMerge(const SyncState& state, const BookView& book, const std::string& uid,
                 const std::string& card_uid, const FetchedCard& remote) {
  Sides s;
  s.uid = uid;
  s.card_uid = card_uid;
  s.row = state.ByUid(uid);
  s.sent = state.Sent(uid);
  s.received = state.Received(uid);
  s.remote = &remote;
  return MergeAction(book, s);
}

bool KnownThere(const SyncState& state, const std::string& uid, const std::string& card) {
  const CardState* known = state.ByUid(uid);
  const std::string* sent = state.Sent(uid);
  return (known && SameAsBase(card, known->base, IsGroupCard(card))) ||
         (sent && SameCard(*sent, card));
}

std::string InBookForm(const std::string& card) {
  // As the round reads a card into the book: 8-bit text of no character set is UTF-8, else
  // Windows-1252.
  store::tools::CardFacts facts;
  Ref<ABPersonRef> person(store::tools::CreatePersonFromCard(card, &facts));
  if (!person) return "";
  Ref<CFDataRef> written(ABPersonCopyVCardRepresentation(person.get()));
  if (!written) return "";
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(written.get())),
                     static_cast<size_t>(CFDataGetLength(written.get())));
}

bool SameAsBase(const std::string& card, const std::string& base, bool group) {
  if (base.empty()) return false;
  if (group) {
    GroupCard read, before;
    return ReadGroupCard(card, &read) && ReadGroupCard(base, &before) && read == before;
  }
  std::string book_form = InBookForm(card);
  return !book_form.empty() && SameProperties(book_form, base);
}

bool SameCard(const std::string& ours, const std::string& remote) {
  if (IsGroupCard(remote)) {
    GroupCard a, b;
    return ReadGroupCard(ours, &a) && ReadGroupCard(remote, &b) && a == b;
  }
  return SameProperties(ours, InBookForm(remote));
}

std::string HrefNameFor(const std::string& card_uid, const std::string& uid) {
  // Letters, digits and "-._~@" (no percent-encoding), within what every server's file
  // names hold; not starting with a dot (a dot segment, or a hidden file a server refuses).
  bool plain = !card_uid.empty() && card_uid.size() <= 200 && card_uid[0] != '.';
  for (char c : card_uid) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~' || c == '@';
    plain = plain && ok;
  }
  return plain ? card_uid : CardUidForRecord(uid);
}

std::string CardUidForRecord(const std::string& uid) {
  for (std::string_view suffix : {std::string_view(":ABPerson"), std::string_view(":ABGroup")}) {
    if (uid.size() > suffix.size() && uid.ends_with(suffix)) {
      return uid.substr(0, uid.size() - suffix.size());
    }
  }
  return uid;
}

}  // namespace absync

std::string RecordUidForPlace(const std::string& collection, const std::string& href, bool group) {
  std::string place = collection + "\n" + absync::UrlPath(absync::ResolveUrl(collection, href));
  uuid_t space, made;
  uuid_parse(absync::kPlaceNamespace, space);
  uuid_generate_sha1(made, space, place.data(), place.size());
  char text[37];
  uuid_unparse_upper(made, text);
  return std::string(text, 36) + (group ? ":ABGroup" : ":ABPerson");
}
