// The order of a round, and why a crash at any point of it loses nothing:
//  1. Read the book's changes (the records its saves wrote after the stored counter, read
//     with the counter they reach; every record when the book is not the one last synced:
//     a backup restored, another book at its path) and the server's (sync-collection from
//     the token, or a full listing: at a first sync, on a rejected or forgotten token, and
//     once a day), and fetch the server's changed cards. A card there that cannot be taken
//     in (over the bound, an ETag that could not go back in a request, an answer that is no
//     card) is skipped: named, never taken for one gone, and the round fails at its end
//     with the counter kept, so that a deletion here of it still goes out later.
//     The state's rows are read as these name them; the book itself is opened only when
//     either side changed, or when the file is not as the last complete round left it (its
//     counter, count of records and first and last records, kept in the state), to look for
//     the records synced.
//  2. Plan: one action a record (plan.cc), decided before anything is written. A plan that
//     deletes most of one side stops the round here unless allowed.
//  3. Carry out here, in memory, what the plan takes into the book (receive, merge, delete
//     here).
//  4. Note the server's cards the book takes (SyncState::Received), save the book, then
//     commit the new token with the state of the records that need nothing sent, and of
//     the merged ones with the server's card as their base. Each save of the book (here,
//     and after a 412 in 5) first tells the observer (set_changes) what the records it
//     changes or deletes were, which abtool keeps in its journal, a file of its own: a
//     crash between the two leaves a note of a change not made, which undoes to what is
//     there. Until that commit the old token brings the same changes again, and merging
//     them into a book that already holds them changes nothing: the values noted as
//     received count as the server's, not as changes here. The records still to send keep
//     a base they differ from, so a crash here leaves them local changes again; the card
//     each is about to send is noted with the token (SyncState::Sent).
//  5. Send: the PUTs (every person answered before a group goes), then the DELETEs, several
//     at once. Each PUT carries If-Match (or If-None-Match: * for a new card, at the place
//     its UID names, so that a card sent before a crash is found, not doubled); each success
//     puts that record's state, committed with the others answered at the same time. A
//     card refused, or answered 412 at every try, is named and left for the next round;
//     the others go. A 412 fetches the server's card, merges (noting it as received first),
//     saves the book and sends again. A crash after the server took a card and before that
//     commit leaves the old ETag: the next round meets the card as changed there, and knows
//     it for the one it noted, which is then no change there (a merge takes it as the base;
//     a deletion here still goes out).
//  6. Take a token past our own writes, when the changes since the round's token are ours
//     alone, so that the next round does not fetch them again.
//  7. Commit the counter read in 1, with the round's time: every local change up to it has
//     gone out. The book's own saves of this round come after it and read as local changes
//     next time, which the merge finds equal to their base.
// Each write is a named step (set_step_hook), so that a test can stop the round before any.
#include "tools/abtool/sync/syncer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "store/book_sync.h"
#include "store/book_tools.h"
#include "store/holder.h"
#include "tools/abtool/sync/card_merge.h"
#include "tools/abtool/sync/group_card.h"
#include "tools/abtool/sync/plan.h"

namespace absync {

namespace {

template <typename T>
using Ref = store::Holder<T>;

ABPersonRef AsPerson(ABRecordRef record) {
  return static_cast<ABPersonRef>(const_cast<void*>(record));
}

std::string CardOf(ABRecordRef person) {
  Ref<CFDataRef> data(ABPersonCopyVCardRepresentation(AsPerson(person)));
  if (!data) return "";
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())),
                     static_cast<size_t>(CFDataGetLength(data.get())));
}

bool IsPerson(ABRecordRef record) {
  Ref<CFStringRef> type(ABRecordCopyRecordType(record));
  return type && CFEqual(type.get(), kABPersonRecordType);
}

double ModifiedAt(ABRecordRef record) {
  Ref<CFTypeRef> date(ABRecordCopyValue(record, kABModificationDateProperty));
  return date ? CFDateGetAbsoluteTime(static_cast<CFDateRef>(date.get())) : 0;
}

struct Upload {
  std::string uid;
  std::string card_uid;
  std::string href;
  std::string etag;  // the precondition: empty for a new card
  // The server's card as it came, when the round read it: what the card sent keeps (else the
  // state's).
  std::string raw = {};
};

struct Removal {
  std::string uid;
  std::string href;
  std::string etag;
};

}  // namespace

std::string SummaryLine(const SyncSummary& s) {
  return "received " + std::to_string(s.received) + ", sent " + std::to_string(s.sent) +
         ", deleted here " + std::to_string(s.deleted_here) + ", deleted there " +
         std::to_string(s.deleted_there) + ", merged " + std::to_string(s.merged);
}

namespace {

// What a round needs to see persons and groups alike: a record's card in the form its
// base is kept in (what the plan reads), and applying a card to it.
class Records : public BookView {
 public:
  // `book` may be null until the round opens it (set_book).
  Records(ABAddressBookRef book, SyncState* state) : book_(book), state_(state) {}

  void set_book(ABAddressBookRef book) { book_ = book; }
  // The card UIDs of every record the state knows, for the look-ups by card UID (a group's
  // members). Read once, when first needed, as the state then is; what the round learnt
  // (Learn) stays over it.
  void LearnState() const {
    if (learnt_state_) return;
    learnt_state_ = true;
    std::map<std::string, std::string> by_card, by_record;
    for (const auto& [uid, card] : state_->cards()) {
      by_card[Bare(card.card_uid)] = uid;
      by_record[uid] = card.card_uid;
      synced_.insert(Bare(card.card_uid));
    }
    record_by_card_.merge(by_card);
    card_by_record_.merge(by_record);
  }

  // The record of `uid` (retained), or null.
  ABRecordRef Find(const std::string& uid) const {
    if (!book_) return nullptr;
    Ref<CFStringRef> text(store::tools::CreateStringFromUtf8(uid));
    return ABCopyRecordForUniqueId(book_, text.get());
  }
  // The own person's identifier: never sent as a member of a group.
  void set_me(const std::string& uid) { me_ = uid; }
  void Learn(const std::string& uid, const std::string& card_uid) {
    record_by_card_[Bare(card_uid)] = uid;
    card_by_record_[uid] = card_uid;
  }
  // The UID of the record's card: as learnt this round or kept in the state, else the one
  // the record's identifier gives.
  std::string CardUidOf(const std::string& uid) const {
    LearnState();
    auto it = card_by_record_.find(uid);
    if (it != card_by_record_.end()) return it->second;
    return CardUidForRecord(uid);
  }
  // The record whose card has UID `card_uid` (retained), or null.
  ABRecordRef ByCardUid(const std::string& card_uid) const {
    LearnState();
    auto it = record_by_card_.find(Bare(card_uid));
    if (it != record_by_card_.end()) {
      if (ABRecordRef record = Find(it->second)) return record;
    }
    // By the rules every program of the book follows (abtool's import too).
    ABRecordRef found = store::tools::CopyRecordForMember(book_, card_uid);
    std::string key = Bare(card_uid);
    if (!found && card_uid.find(key) == std::string::npos) {
      found = store::tools::CopyRecordForMember(book_, key);  // a UUID in another case
    }
    return found;
  }

  // The record's card as its base is kept: a person's card in the book's form; a group's
  // card of our form, with the members of `base` that name no record here kept as they are.
  std::string LocalCard(ABRecordRef record, const std::string& base) const {
    if (IsPerson(record)) return CardOf(record);
    return WriteGroupCard(LocalGroup(record, base));
  }
  // BookView.
  std::optional<std::string> LocalCard(const std::string& uid,
                                       const std::string& base) const override {
    Ref<ABRecordRef> record(Find(uid));
    if (!record) return std::nullopt;
    return LocalCard(record.get(), base);
  }
  double ModifiedAt(const std::string& uid) const override {
    Ref<ABRecordRef> record(Find(uid));
    return record ? absync::ModifiedAt(record.get()) : 0;
  }

  // Gives `record` the values of `card` (a person's card, or a group's). For a group, the
  // base to keep afterwards is `card` in our form (members not here included); for a person,
  // its card as the book now writes it.
  bool Apply(ABRecordRef record, const std::string& card, std::string* base) const {
    if (IsPerson(record)) {
      store::tools::CardFacts facts;
      Ref<ABPersonRef> from(store::tools::CreatePersonFromCard(card, &facts));
      if (!from || !store::tools::UpdatePersonFrom(AsPerson(record), from.get())) return false;
      *base = CardOf(record);
      return true;
    }
    GroupCard wanted;
    if (!ReadGroupCard(card, &wanted)) return false;
    ABGroupRef group = static_cast<ABGroupRef>(const_cast<void*>(record));
    Ref<CFTypeRef> name(ABRecordCopyValue(record, kABGroupNameProperty));
    if (store::tools::Utf8Of(static_cast<CFStringRef>(name.get())) != wanted.name) {
      Ref<CFStringRef> text(store::tools::CreateStringFromUtf8(wanted.name));
      ABRecordSetValue(record, kABGroupNameProperty, text.get());
    }
    if (SyncedKeptLines(store::tools::CopyGroupKeptLines(record)) != wanted.kept) {
      store::tools::SetGroupKeptLines(record, wanted.kept);
    }
    std::map<std::string, ABRecordRef> current;
    Ref<CFArrayRef> members(ABGroupCopyArrayOfAllMembers(group));
    Ref<CFArrayRef> subgroups(ABGroupCopyArrayOfAllSubgroups(group));
    for (CFArrayRef list : {members.get(), subgroups.get()}) {
      for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i) {
        auto member = static_cast<ABRecordRef>(CFArrayGetValueAtIndex(list, i));
        Ref<CFStringRef> uid(ABRecordCopyUniqueId(member));
        // The own person stays local: in no card sent, so its membership is none of theirs.
        if (!me_.empty() && store::tools::Utf8Of(uid.get()) == me_) continue;
        current[Bare(CardUidOf(store::tools::Utf8Of(uid.get())))] = member;
      }
    }
    for (const std::string& member : wanted.members) {
      if (current.count(Bare(member))) continue;
      Ref<ABRecordRef> found(ByCardUid(member));
      if (!found || found.get() == record) continue;
      auto other = static_cast<ABRecordObject*>(const_cast<void*>(found.get()));
      if (IsPerson(found.get())) {
        ABGroupAddMember(group, other);
      } else {
        ABGroupAddGroup(group, other);
      }
    }
    std::set<std::string> wanted_bare;
    for (const std::string& member : wanted.members) wanted_bare.insert(Bare(member));
    for (const auto& [member, found] : current) {
      if (wanted_bare.count(member)) continue;
      auto other = static_cast<ABRecordObject*>(const_cast<void*>(found));
      if (IsPerson(found)) {
        ABGroupRemoveMember(group, other);
      } else {
        ABGroupRemoveGroup(group, other);
      }
    }
    *base = WriteGroupCard(wanted);
    return true;
  }

  // The card that goes to the server for `record` (`local` its card as its base is kept),
  // with UID `card_uid` and REV `changed`: the server's card as it came (`raw`, else the
  // state's), changed where `local` differs from it (SpliceCard, SpliceGroupCard); else, or
  // when it cannot be so changed (`*lost_four` then says it was a 4.0 card), ours.
  std::string CardToSend(ABRecordRef record, const std::string& uid, const std::string& raw,
                         const std::string& local, const std::string& card_uid, double changed,
                         bool* lost_four) const {
    *lost_four = false;
    const CardState* row = state_->ByUid(uid);
    const std::string& came = !raw.empty() ? raw : row ? row->raw : raw;
    if (!came.empty()) {
      std::string spliced;
      GroupCard group;
      if (IsPerson(record)) {
        spliced = SpliceCard(came, local, card_uid, changed,
                             [](std::string_view card) { return InBookForm(std::string(card)); });
      } else if (ReadGroupCard(local, &group)) {
        spliced = SpliceGroupCard(came, group, card_uid, changed);
      }
      if (!spliced.empty()) return spliced;
      std::vector<RawCardLine> lines;
      std::string version;
      *lost_four = ReadRawCardLines(came, &lines, &version) && version == "4.0";
    }
    return CardForServer(local, card_uid, changed);
  }

  // A new record of identifier `uid` in the book (the book holds it; not retained), made
  // from `card`; null when the book takes none.
  ABRecordRef Make(const std::string& uid, bool group, const std::string& card) const {
    if (group) {
      Ref<ABGroupRef> made(store::tools::CreateGroupWithUniqueId(uid));
      if (!made || !ABAddRecord(book_, made.get())) return nullptr;
      return made.get();
    }
    store::tools::CardFacts facts;
    ABRecordRef made = nullptr;
    store::tools::Applied applied = store::tools::ApplyCard(book_, card, uid, &facts, &made);
    return applied == store::tools::Applied::kMade ? made : nullptr;
  }

  // A record made here from the server's card (new, or back after a deletion here) takes
  // its place in the groups whose cards, as last synced, hold it: the book could not keep
  // those memberships while the record was missing.
  void RejoinGroups(ABRecordRef record, const std::string& card_uid) const {
    bool person = IsPerson(record);
    for (const auto& [uid, card] : state_->cards()) {
      GroupCard group;
      if (!IsGroupCard(card.base) || !ReadGroupCard(card.base, &group)) continue;
      if (!group.members.count(Bare(card_uid))) continue;
      Ref<ABRecordRef> holder(Find(uid));
      if (!holder || holder.get() == record || IsPerson(holder.get())) continue;
      auto group_ref = static_cast<ABGroupRef>(const_cast<void*>(holder.get()));
      auto member = static_cast<ABRecordObject*>(const_cast<void*>(record));
      if (person) {
        ABGroupAddMember(group_ref, member);  // false when it is a member already
      } else {
        ABGroupAddGroup(group_ref, member);
      }
    }
  }

 private:
  // The key a card UID or member reference is known by (UUIDs without regard to case).
  static std::string Bare(const std::string& card_uid) { return MemberKey(card_uid); }

  GroupCard LocalGroup(ABRecordRef record, const std::string& base) const {
    GroupCard group;
    Ref<CFTypeRef> name(ABRecordCopyValue(record, kABGroupNameProperty));
    group.name = store::tools::Utf8Of(static_cast<CFStringRef>(name.get()));
    group.kept = SyncedKeptLines(store::tools::CopyGroupKeptLines(record));
    ABGroupRef ref = static_cast<ABGroupRef>(const_cast<void*>(record));
    Ref<CFArrayRef> members(ABGroupCopyArrayOfAllMembers(ref));
    Ref<CFArrayRef> subgroups(ABGroupCopyArrayOfAllSubgroups(ref));
    for (CFArrayRef list : {members.get(), subgroups.get()}) {
      for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i) {
        auto member = static_cast<ABRecordRef>(CFArrayGetValueAtIndex(list, i));
        Ref<CFStringRef> uid(ABRecordCopyUniqueId(member));
        if (!me_.empty() && store::tools::Utf8Of(uid.get()) == me_)
          continue;  // the own person stays local
        group.members.insert(MemberReferenceFor(CardUidOf(store::tools::Utf8Of(uid.get()))));
      }
    }
    // A member of the base that names no record here stays (a card the book could not
    // take), unless it names a record synced before: that one was deleted here.
    GroupCard before;
    LearnState();
    if (!base.empty() && ReadGroupCard(base, &before)) {
      for (const std::string& member : before.members) {
        if (synced_.count(Bare(member))) continue;
        Ref<ABRecordRef> here(ByCardUid(member));
        if (!here) group.members.insert(member);
      }
    }
    return group;
  }

  ABAddressBookRef book_;
  SyncState* state_;
  std::string me_;
  mutable bool learnt_state_ = false;
  mutable std::map<std::string, std::string> record_by_card_;  // bare card UID -> record uid
  mutable std::map<std::string, std::string> card_by_record_;  // record uid -> card UID
  mutable std::set<std::string> synced_;  // bare card UIDs of the records the state knows
};

const std::string kNoBase;
const std::string kUnconfirmed = kUnconfirmedEtag;

// The card that goes for `up`: the server's card as it came, changed where `local` changed,
// or ours when that card cannot hold the change (said, when it was a 4.0 card).
std::string SendableCard(const Records& records, ABRecordRef record, const Upload& up,
                         const std::string& local,
                         const std::function<void(const std::string&)>& note) {
  bool lost_four = false;
  // REV: when the record last changed, so that other books weigh the change by its time.
  std::string body = records.CardToSend(record, up.uid, up.raw, local, up.card_uid,
                                        ModifiedAt(record), &lost_four);
  if (lost_four) {
    note("warning: " + up.href +
         " goes as a vCard 3.0 card of ours: its 4.0 card could not hold the change here");
  }
  return body;
}

}  // namespace

// The working state of one round, handed from step to step.
struct Syncer::Round {
  Round(ABAddressBookRef book, SyncState* state, SyncSummary* summary)
      : summary(summary), records(book, state) {}

  SyncSummary* summary;
  // What changed there: the cards listed as changed, the hrefs gone, the token they reach.
  std::vector<CardRef> changed;
  std::vector<std::string> removed;
  std::string token;
  bool full = false;  // a full listing, not the changes since a token
  std::vector<std::string> to_fetch;
  std::set<std::string> unconfirmed;  // hrefs of cards sent and not seen since
  // What changed here: the records written and deleted since the stored counter, which
  // reaches `seq_now`; with `compare` (not the book last synced), every record.
  std::vector<std::string> written, deleted;
  bool compare = false;
  std::set<std::string> stale;  // records older than the last round, unknown to the state
  int64_t seq_now = 0;
  std::string me;  // the own person's record, if any (read when the book is opened)
  bool book_open = false;
  bool as_left = false;  // the book file as the last complete round left it
  std::vector<FetchedCard> fetched;
  Records records;
  // The plan, and what carrying it out here leaves to write.
  std::vector<Action> actions;
  std::vector<CardState> settled;  // records that need nothing sent
  std::vector<Upload> uploads;
  std::vector<Removal> removals;
  std::vector<std::string> forget;  // record uids the state drops
  // The sending's outcome.
  int refused = 0;                                  // cards the server would not take
  int unsettled = 0;                                // cards answered 412 at every try
  std::map<std::string, std::string> written_here;  // href -> the ETag the server gave
  std::set<std::string> deleted_there;
  // Hrefs of cards there that could not be taken in: neither gone nor in step.
  std::set<std::string> skipped_there;
  std::set<std::string> legacy_named;  // hrefs of cards named for their 8-bit text
};

namespace {

const std::string& BaseOf(const SyncState& state, const std::string& uid) {
  const CardState* known = state.ByUid(uid);
  return known ? known->base : kNoBase;
}

double NowSince2001() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
             .count() -
         978307200.0;
}

// The book file at `path` as SyncState::book_stamp keeps it: its save counter, its count of
// records and the identifiers of its first and last records; empty when it cannot be read.
std::string BookStampOf(const std::string& path) {
  int64_t now = 0, records = 0;
  std::string first, last;
  if (store::sync::CountRecords(path, &now, &records, &first, &last) !=
      store::sync::ChangesOutcome::kRead) {
    return "";
  }
  return std::to_string(now) + " " + std::to_string(records) + " " + first + " " + last;
}

// The longest time between two rounds that compare the server's full listing.
constexpr double kCompareEvery = 24 * 3600;

// The line for a failed save of `book`, with its cause.
std::string SaveError(ABAddressBookRef book) {
  std::string cause = store::tools::LastSaveError(book);
  return "the book could not be saved" + (cause.empty() ? "" : ": " + cause);
}
const char kStopped[] = "stopped before the round was complete (the next sync completes it)";

}  // namespace

bool Syncer::Run(SyncSummary* summary, std::string* error) {
  *summary = SyncSummary();
  // The login that pairs the book with the address book: a first sync's, kept with its
  // first commit; a state that knows none takes that of its next complete round.
  if (state_->user().empty() && state_->token().empty() && state_->CardCount() == 0) {
    state_->SetUser(dav_->user());
  }
  if (changes_) changes_->RoundBegins();
  Round round(book_, state_, summary);
  // 1. What changed on either side, and the server's changed cards.
  if (!ReadBookChanges(&round, error)) return false;
  if (!ReadServerChanges(&round, error)) return false;
  if (round.compare) CompareWholeBook(&round);
  if (!FetchChanged(&round, error)) return false;
  // Nothing changed on either side: the book is not needed (nor opened).
  bool work = round.compare || !round.fetched.empty() || !round.removed.empty() ||
              !round.written.empty() || !round.deleted.empty();
  if (work && !OpenBook(&round, error)) return false;

  // 2. The plan: one action a record.
  FollowOneCardAUid(&round);
  ServerChanges server{dav_->collection(), round.fetched, round.removed};
  BookChanges here{round.written, round.deleted, round.me, round.stale};
  for (const FetchedCard& card : round.fetched) {
    CardIdentity id = IdentifyCard(*state_, dav_->collection(), card);
    round.records.Learn(id.uid, id.card_uid);
  }
  // A deletion on either side takes rows out of the state during the round: the look-ups by
  // card UID (a group's members) read the state as it was before.
  if (!round.removed.empty() || !round.deleted.empty() || round.compare) {
    round.records.LearnState();
  }
  round.actions = PlanRound(*state_, round.records, server, here);
  // A new card's UID names its record in the groups sent with it.
  for (const Action& a : round.actions) {
    if (a.kind == ActionKind::kSend && !state_->ByUid(a.uid))
      round.records.Learn(a.uid, a.card_uid);
  }
  if (!CheckMassDeletion(round, error)) return false;
  // 3. Carried out here, in memory.
  ApplyHere(&round);
  // A row of the state that could not be read leaves the plan unsound: nothing is written,
  // nor said as what would be done.
  if (!state_->read_error().empty()) {
    *error = state_->read_error() + ": nothing was changed";
    return false;
  }

  if (dry_run_) {
    for (const Upload& up : round.uploads) note_("would send " + up.href);
    for (const Removal& rm : round.removals) note_("would delete there " + rm.href);
    summary->sent = static_cast<int>(round.uploads.size());
    summary->deleted_there = static_cast<int>(round.removals.size());
    return true;
  }

  // 4. The book, then the token with the records settled.
  if (!CommitMerged(&round, error)) return false;
  // 5. Send.
  if (!SendUploads(&round, error)) return false;
  if (!SendRemovals(&round, error)) return false;

  if (progress_ && !round.uploads.empty()) {
    progress_("sending", round.uploads.size(), round.uploads.size());
  }
  // 6. A token past our own writes.
  if (!TakeTokenPastOwnWrites(&round, error)) return false;
  if (round.refused > 0 || round.unsettled > 0 || !round.skipped_there.empty()) {
    // The counter stays, so that the cards not taken are local changes again next time (a
    // deletion here of a card skipped there among them).
    auto cards = [](size_t n) { return std::to_string(n) + (n == 1 ? " card" : " cards"); };
    std::string what;
    if (round.refused > 0) what = "the server refused " + cards(round.refused);
    if (round.unsettled > 0) {
      what +=
          (what.empty() ? "" : " and ") + cards(round.unsettled) + " kept changing on the server";
    }
    if (!round.skipped_there.empty()) {
      size_t n = round.skipped_there.size();
      what += (what.empty() ? "" : " and ") + cards(n) + " on the server " +
              (n == 1 ? "was" : "were") + " skipped";
    }
    *error = what + " (see the warnings); everything else is in step";
    return false;
  }
  // 7. Every local change up to the counter read has gone out.
  if (state_->user().empty()) state_->SetUser(dav_->user());
  state_->SetSeq(round.seq_now);
  // The book as this round leaves it, for the next round to know it again (as the last
  // round left it, when this one found it so and did not open it).
  if (!round.as_left || round.book_open) state_->SetBookStamp(BookStampOf(book_path_));
  state_->SetSyncedAt(NowSince2001());
  if (round.full) state_->SetComparedAt(NowSince2001());
  return Step("commit counter", error) && state_->Commit(error);
}

// True when an answer from a token lists no deletion and, as unchanged, at least half the
// cards the state knows: a server that forgot the token and answered as for a first sync.
bool Syncer::AsIfFromScratch(const Round& round) const {
  if (!round.removed.empty()) return false;
  size_t unchanged = 0;
  for (const CardRef& ref : round.changed) {
    const CardState* known = state_->ByHref(ref.href);
    if (known && known->etag == ref.etag) ++unchanged;
  }
  return unchanged > 0 && 2 * unchanged >= state_->CardCount();
}

bool Syncer::CheckMassDeletion(const Round& round, std::string* error) const {
  size_t here = 0, there = 0;
  for (const Action& a : round.actions) {
    if (a.kind == ActionKind::kDeleteHere) ++here;
    if (a.kind == ActionKind::kDeleteThere) ++there;
  }
  // Few deletions are never many: the state's rows are counted only past the bound.
  if (here + there <= kMassDeletion) return true;
  size_t cards = state_->CardCount();
  auto mass = [&](size_t n) { return n > kMassDeletion && 2 * n > cards; };
  // The round's deletions count together as well: a contact deleted here and another gone
  // from the server both leave both places.
  bool both = mass(here + there);
  if (allow_mass_delete_ || (!mass(here) && !mass(there) && !both)) return true;
  std::string what;
  if (mass(here) || (both && here > 0)) {
    what = "delete " + std::to_string(here) + " of " + std::to_string(cards) +
           " contacts here (gone from the server)";
  }
  if (mass(there) || (both && there > 0)) {
    what += (what.empty() ? "delete " : " and ") + std::to_string(there) + " of " +
            std::to_string(cards) + " cards on the server (deleted here)";
  }
  *error = "stopped: this sync would " + what +
           "; nothing was changed. If that is what you want, sync once with "
           "--allow-mass-delete";
  return false;
}

bool Syncer::SaveBook(std::string* error) {
  if (changes_ && !changes_->BeforeSave(error)) return false;
  bool saved = ABSave(book_);
  if (changes_) changes_->AfterSave(saved);
  if (!saved) *error = SaveError(book_);
  return saved;
}

bool Syncer::Step(const std::string& name, std::string* error) {
  if (step_ && step_(name)) {
    *error = kStopped;
    return false;
  }
  return true;
}

// The server's changes: sync-collection from the token, or a full listing; and the cards to
// fetch.
bool Syncer::ReadServerChanges(Round* round, std::string* error) {
  // Now and then the full listing, which alone shows every deletion: a server may drop
  // what its tokens name and answer as if from scratch, deletions left out.
  bool due = NowSince2001() - state_->compared_at() > kCompareEvery;
  round->full = state_->token().empty() || round->compare || due;
  if (!round->full) {
    Collection::SyncOutcome outcome = dav_->SyncCollection(state_->token(), &round->changed,
                                                           &round->removed, &round->token, error);
    if (outcome == Collection::SyncOutcome::kFailed) return false;
    if (outcome == Collection::SyncOutcome::kOk && AsIfFromScratch(*round)) {
      note_("the server answered as if from scratch: comparing its full listing");
      round->full = true;
    }
    if (outcome == Collection::SyncOutcome::kTokenRejected) {
      note_("the server no longer knows the sync token: listing every card");
      round->full = true;
    } else if (outcome == Collection::SyncOutcome::kIncomplete) {
      note_("the server's changes stay truncated: listing every card");
      round->full = true;
    }
  }
  if (round->full) {
    Collection::SyncOutcome outcome =
        dav_->SyncCollection("", &round->changed, &round->removed, &round->token, error);
    if (outcome == Collection::SyncOutcome::kFailed) return false;
    // Only a complete listing tells what is gone there: when the server cannot give one
    // through sync-collection, PROPFIND lists every card (and fails on a truncated one).
    if (outcome != Collection::SyncOutcome::kOk &&
        !dav_->ListCards(&round->changed, &round->token, error)) {
      return false;
    }
    // A full listing: what the state knows and the server no longer lists is gone there.
    std::set<std::string> listed;
    for (const CardRef& ref : round->changed) listed.insert(ref.href);
    round->removed.clear();
    for (const auto& [uid, card] : state_->cards()) {
      if (!listed.count(card.href)) round->removed.push_back(card.href);
    }
  }
  std::set<std::string> fetching;
  for (const CardRef& ref : round->changed) {
    const CardState* known = state_->ByHref(ref.href);
    // Our own uploads come back with the ETag we hold: nothing to fetch.
    // (A row of an older state, without the server's card as it came, takes it now.)
    if (known && !known->etag.empty() && known->etag == ref.etag && !known->raw.empty()) continue;
    if (fetching.insert(ref.href).second) round->to_fetch.push_back(ref.href);
  }
  // Cards we sent that the server did not report afterwards (see the end of the round): a
  // server need not report a card made and deleted since a token, so they are looked at.
  for (const CardState& card : round->full ? std::vector<CardState>() : state_->Unconfirmed()) {
    round->unconfirmed.insert(card.href);
    if (fetching.insert(card.href).second) round->to_fetch.push_back(card.href);
  }
  return true;
}

// The book's changes: the records its saves wrote after the stored counter, and the
// counter they reach.
bool Syncer::ReadBookChanges(Round* round, std::string* error) {
  switch (store::sync::ChangesSince(book_path_, state_->seq(), &round->written, &round->deleted,
                                    &round->seq_now)) {
    case store::sync::ChangesOutcome::kRead:
      break;
    case store::sync::ChangesOutcome::kNotWritable:
      *error = "the book " + book_path_ + " cannot be written";
      return false;
    case store::sync::ChangesOutcome::kFailed:
      *error = "the book's changes cannot be read from " + book_path_;
      return false;
  }
  // Not the book last synced: its counter went back (a backup restored), or records synced
  // are missing with no deletion since (another book at its path, or one made anew). Its
  // counter says nothing of what changed: every record is compared. A file as the last
  // round left it is that book: its records are not looked for. The counter the last round
  // left is the stored one, or past it when that round saved into the book what it
  // received (the stamp's): a counter below it went back.
  if (!Step("check the book", error)) return false;
  int64_t left_at = state_->seq();
  const std::string& stamp = state_->book_stamp();
  int64_t stamped = 0;
  if (std::from_chars(stamp.data(), stamp.data() + stamp.size(), stamped).ec == std::errc()) {
    left_at = std::max(left_at, stamped);
  }
  round->compare = round->seq_now < left_at;
  round->as_left = !round->compare && AsLastLeft();
  if (!round->compare && !round->as_left) {
    if (!OpenBook(round, error)) return false;
    std::set<std::string> deleted(round->deleted.begin(), round->deleted.end());
    std::vector<std::string> missing;
    for (const auto& [uid, card] : state_->cards()) {
      if (deleted.count(uid)) continue;
      Ref<ABRecordRef> record(round->records.Find(uid));
      if (!record) missing.push_back(uid);
    }
    if (!missing.empty()) {
      // The book may have seen a deletion saved since the changes were read: read again,
      // after, so that only records gone with no deletion at all count.
      std::vector<std::string> written_since, deleted_since;
      int64_t now = 0;
      if (store::sync::ChangesSince(book_path_, state_->seq(), &written_since, &deleted_since,
                                    &now) != store::sync::ChangesOutcome::kRead) {
        *error = "the book's changes cannot be read from " + book_path_;
        return false;
      }
      deleted.insert(deleted_since.begin(), deleted_since.end());
      for (const std::string& uid : missing) {
        if (!deleted.count(uid)) round->compare = true;
      }
    }
  }
  if (round->compare) {
    if (!OpenBook(round, error)) return false;
    note_("the book is not the one last synced (restored or replaced): comparing every card");
    std::vector<std::string> tombstones;
    int64_t now = 0;
    if (store::sync::ChangesSince(book_path_, 0, &round->written, &tombstones, &now) !=
        store::sync::ChangesOutcome::kRead) {
      *error = "the book's changes cannot be read from " + book_path_;
      return false;
    }
    // The book's own deletions still show what was deleted in it: a record synced, missing
    // and deleted here is a deletion to send, not a record the book lost.
    round->deleted.clear();
    for (const std::string& uid : tombstones) {
      if (!state_->ByUid(uid)) continue;
      Ref<ABRecordRef> record(round->records.Find(uid));
      if (!record) round->deleted.push_back(uid);
    }
  }
  return true;
}

// Two cards of one UID (a server may keep both) are one record: the card its row names is
// followed while it is there, else the first met; the other is noted as a copy (followed
// when the first goes or when it changes alone, deleted with the record) and left out of
// the plan.
void Syncer::FollowOneCardAUid(Round* round) {
  std::set<std::string> removed(round->removed.begin(), round->removed.end());
  std::set<std::string> fetched;
  for (const FetchedCard& card : round->fetched) fetched.insert(card.href);
  std::map<std::string, std::string> followed;  // record uid -> href
  std::vector<FetchedCard> kept;
  for (FetchedCard& card : round->fetched) {
    std::string uid = IdentifyCard(*state_, dav_->collection(), card).uid;
    const CardState* row = state_->ByUid(uid);
    std::string first = row && !removed.count(row->href) ? row->href : card.href;
    if (row && first != card.href && !fetched.count(first) && state_->IsCopy(card.href) &&
        !state_->Sent(uid) && !state_->Received(uid) && !KnownThere(*state_, uid, card.data)) {
      // The other card changed there, the followed one did not: it is followed from now on
      // (from the ETag it had when it held what we knew), so that its change is taken in
      // like any change there, and the followed card becomes the other one.
      std::string copy_etag;
      for (const CardRef& copy : state_->Copies(uid)) {
        if (copy.href == card.href) copy_etag = copy.etag;
      }
      CardState now = *row;
      state_->NoteCopy(now.href, uid, now.etag);
      now.href = card.href;
      now.etag = copy_etag;
      state_->Put(now);
      first = card.href;
    }
    auto [it, added] = followed.emplace(uid, first);
    if (it->second == card.href) {
      kept.push_back(std::move(card));
      continue;
    }
    if (!state_->IsCopy(card.href)) {
      note_("warning: " + card.href + " holds the UID of " + it->second +
            ": one contact at both places");
    }
    state_->NoteCopy(card.href, uid, card.etag);
  }
  round->fetched = std::move(kept);
}

// A round on a restored or replaced book: the state's rows are checked against the book.
// What the book misses comes back from the server; a value older than the last complete
// round is an old copy, so the server's card is taken; a record deleted in the book (it
// keeps its deletions) is a deletion here; a record the state does not know and
// that was there before that round is not sent (it is no change of the user's), and goes when
// the state knows it deleted.
void Syncer::CompareWholeBook(Round* round) {
  Records& records = round->records;
  double last = state_->synced_at();
  std::set<std::string> fetching(round->to_fetch.begin(), round->to_fetch.end());
  std::set<std::string> deleted(round->deleted.begin(), round->deleted.end());
  std::vector<CardState> rows;
  for (const auto& [uid, card] : state_->cards()) rows.push_back(card);
  for (CardState& row : rows) {
    if (deleted.count(row.uid)) continue;  // deleted here: the plan sends the deletion
    Ref<ABRecordRef> record(records.Find(row.uid));
    if (!record) {
      state_->Remove(row.uid);
    } else {
      std::string local = records.LocalCard(record.get(), row.base);
      if (SameAsSynced(local, row.base) || records.ModifiedAt(row.uid) > last) continue;
      row.base = local;
      state_->Put(row);
    }
    if (fetching.insert(row.href).second) round->to_fetch.push_back(row.href);
  }
  for (const std::string& uid : round->written) {
    if (!state_->ByUid(uid) && records.ModifiedAt(uid) <= last) round->stale.insert(uid);
  }
  if (!round->stale.empty()) {
    note_(std::to_string(round->stale.size()) +
          " records older than the last sync and unknown to it: kept here, not sent");
  }
}

bool Syncer::FetchChanged(Round* round, std::string* error) {
  // A card followed that is gone there, while the server holds another of its UID: that one
  // is fetched, to be followed instead.
  std::set<std::string> fetching(round->to_fetch.begin(), round->to_fetch.end());
  std::set<std::string> copies_asked;
  for (const std::string& href : round->removed) {
    state_->ForgetCopy(href);
    const CardState* known = state_->ByHref(href);
    if (!known) continue;
    for (const CardRef& copy : state_->Copies(known->uid)) {
      if (fetching.insert(copy.href).second) round->to_fetch.push_back(copy.href);
      copies_asked.insert(copy.href);
    }
  }
  std::vector<SkippedCard> skipped;
  if (progress_) {
    size_t total = round->to_fetch.size();
    dav_->set_progress([this, total](size_t done) { progress_("receiving", done, total); });
  }
  bool fetched_all = FetchCards(round, round->to_fetch, &round->fetched, &skipped, error);
  dav_->set_progress(nullptr);
  if (!fetched_all) return false;
  for (const FetchedCard& card : round->fetched) {
    round->unconfirmed.erase(card.href);
    copies_asked.erase(card.href);
  }
  // A card skipped is still there: neither a card we sent that is gone since nor a copy gone.
  for (const SkippedCard& card : skipped) {
    round->unconfirmed.erase(card.href);
    copies_asked.erase(card.href);
  }
  NoteSkipped(round, skipped);
  for (const std::string& href : copies_asked) state_->ForgetCopy(href);  // gone too
  round->removed.insert(round->removed.end(), round->unconfirmed.begin(), round->unconfirmed.end());
  // Persons first, so that the groups' members are there when the groups are read.
  std::stable_partition(round->fetched.begin(), round->fetched.end(),
                        [](const FetchedCard& card) { return !IsGroupCard(card.data); });
  return true;
}

bool Syncer::OpenBook(Round* round, std::string* error) {
  if (!book_ && open_book_) book_ = open_book_();
  if (!book_) {
    *error = "the book " + book_path_ + " cannot be written";
    return false;
  }
  if (round->book_open) return true;
  round->book_open = true;
  round->records.set_book(book_);
  if (ABPersonRef own = ABGetMe(book_)) {
    Ref<CFStringRef> uid(ABRecordCopyUniqueId(own));
    round->me = store::tools::Utf8Of(uid.get());
  }
  round->records.set_me(round->me);
  return true;
}

bool Syncer::AsLastLeft() const {
  return !state_->book_stamp().empty() && state_->book_stamp() == BookStampOf(book_path_);
}

bool Syncer::FetchCards(Round* round, const std::vector<std::string>& hrefs,
                        std::vector<FetchedCard>* cards, std::vector<SkippedCard>* skipped,
                        std::string* error) {
  size_t from = cards->size();
  if (!dav_->Fetch(hrefs, cards, skipped, error)) return false;
  auto kept = cards->begin() + static_cast<std::ptrdiff_t>(from);
  for (auto it = kept; it != cards->end(); ++it) {
    store::tools::CardFacts facts;
    if (!store::tools::ReadCardFacts(it->data, &facts)) {
      skipped->push_back({it->href, it->href + ": the server's answer is no card, skipped"});
      continue;
    }
    if (facts.legacy_text && round->legacy_named.insert(it->href).second) {
      note_("warning: " + it->href +
            ": text of no character set that is not UTF-8, read as Windows-1252");
    }
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  cards->erase(kept, cards->end());
  return true;
}

void Syncer::NoteSkipped(Round* round, const std::vector<SkippedCard>& skipped) {
  for (const SkippedCard& card : skipped) {
    if (!round->skipped_there.insert(card.href).second) continue;  // named already
    note_("warning: " + card.why);
    ++round->summary->skipped;
  }
}

// The plan's actions carried out in the book (in memory: the book is saved by
// CommitMerged), and what they leave to send and to keep in the state.
void Syncer::ApplyHere(Round* round) {
  Records& records = round->records;
  SyncSummary* summary = round->summary;
  // Groups read, given their members again once every record is here: a group read before
  // its subgroup missed it.
  std::vector<std::pair<std::string, std::string>> applied_groups;  // uid, card
  for (const Action& a : round->actions) {
    Ref<ABRecordRef> record(records.Find(a.uid));
    std::string base = a.base;
    switch (a.kind) {
      case ActionKind::kNothing:
        if (!a.settle) break;
        if (a.send_uid) {
          round->uploads.push_back({a.uid, a.card_uid, a.href, a.etag, a.raw});
        } else {
          round->settled.push_back({a.uid, a.card_uid, a.href, a.etag, base, a.raw});
        }
        break;
      case ActionKind::kReceive:
      case ActionKind::kMerge:
        if (!record) {
          // New here, or deleted here while it changed there: made from the server's card.
          ABRecordRef made = records.Make(a.uid, a.group, a.card);
          if (!made || !records.Apply(made, a.card, &base)) {
            note_("warning: " + a.href + " could not be read, skipped");
            ++summary->skipped;
            break;
          }
          if (a.group) applied_groups.emplace_back(a.uid, a.card);
          records.RejoinGroups(made, a.card_uid);
          note_("receive " + a.href);
          ++summary->received;
          if (a.send_uid) {
            // Settled with no base, so that the record reads as changed here until the card
            // with its UID is there: a round that stops before the upload sends it with the
            // next.
            round->settled.push_back({a.uid, a.card_uid, a.href, a.etag, "", a.raw});
            round->uploads.push_back({a.uid, a.card_uid, a.href, a.etag, a.raw});
          } else {
            round->settled.push_back({a.uid, a.card_uid, a.href, a.etag, base, a.raw});
          }
          break;
        }
        if (changes_) changes_->BeforeChange(record.get(), false);
        records.Apply(record.get(), a.card, &base);
        if (a.group) applied_groups.emplace_back(a.uid, a.card);
        note_((a.kind == ActionKind::kMerge ? "merge " : "receive ") + a.href);
        if (a.kind == ActionKind::kMerge) {
          ++summary->merged;
          round->uploads.push_back({a.uid, a.card_uid, a.href, a.etag, a.raw});
        } else {
          ++summary->received;
          if (a.send_uid) {
            round->uploads.push_back({a.uid, a.card_uid, a.href, a.etag, a.raw});
          } else {
            round->settled.push_back({a.uid, a.card_uid, a.href, a.etag, base, a.raw});
          }
        }
        break;
      case ActionKind::kSend:
        if (!a.why.empty()) note_("warning: " + a.why);
        round->uploads.push_back(
            {a.uid, a.card_uid,
             a.href.empty() ? dav_->HrefForUid(HrefNameFor(a.card_uid, a.uid)) : a.href, a.etag,
             a.raw});
        break;
      case ActionKind::kResend:
        note_("send again " + a.href + " (deleted on the server, changed here)");
        round->uploads.push_back({a.uid, a.card_uid, a.href, ""});
        break;
      case ActionKind::kDeleteHere:
        note_("delete here " +
              (a.href.empty() ? a.uid + " (deleted since it was synced)" : a.href));
        if (changes_) changes_->BeforeChange(record.get(), true);
        ABRemoveRecord(book_, record.get());
        ++summary->deleted_here;
        round->forget.push_back(a.uid);
        state_->NoteGone(a.uid);
        break;
      case ActionKind::kDeleteThere:
        round->removals.push_back({a.uid, a.href, a.etag});
        for (const CardRef& copy : state_->Copies(a.uid)) {
          if (copy.href != a.href) round->removals.push_back({a.uid, copy.href, copy.etag});
        }
        if (a.keep_sent_row) {
          // A new card of ours the state never took in: known from the token's commit on,
          // so that a round stopped before this deletion leaves it to the next as a
          // deletion here.
          round->settled.push_back({a.uid, a.card_uid, a.href, a.etag, a.base});
        }
        break;
      case ActionKind::kForget:
        round->forget.push_back(a.uid);
        state_->NoteGone(a.uid);
        break;
      case ActionKind::kSkip:
        note_("warning: " + a.why);
        ++summary->skipped;
        break;
    }
  }
  for (const auto& [uid, card] : applied_groups) {
    Ref<ABRecordRef> record(records.Find(uid));
    std::string ignored;
    if (record) records.Apply(record.get(), card, &ignored);
  }
}

// The book saved, then the token committed with the records settled and the cards about to
// be sent.
bool Syncer::CommitMerged(Round* round, std::string* error) {
  // The server's cards the book takes, noted before its save: a crash after the save and
  // before the commit below must not make their values look like changes here next round.
  bool noted = false;
  for (const Action& a : round->actions) {
    if ((a.kind == ActionKind::kReceive || a.kind == ActionKind::kMerge) && !a.received.empty()) {
      state_->SetReceived(a.uid, a.received);
      noted = true;
    }
  }
  if (noted && (!Step("note received", error) || !state_->Commit(error))) return false;
  if (book_ && ABHasUnsavedChanges(book_)) {
    if (!Step("save book", error)) return false;
    if (!SaveBook(error)) return false;
  }
  state_->ClearReceived();
  state_->SetToken(round->token);
  for (CardState& card : round->settled) state_->Put(std::move(card));
  // A merged record's base is the server's card as received, with its ETag: the merged
  // card, still to be sent, is a change here against it, whatever happens to its PUT.
  for (const Action& a : round->actions) {
    if (a.kind == ActionKind::kMerge && !a.received.empty()) {
      state_->Put({a.uid, a.card_uid, a.href, a.etag, a.received, a.raw});
    }
  }
  for (const std::string& uid : round->forget) state_->Remove(uid);
  // The cards about to be sent, noted with the token: a kill after the server took one and
  // before its answer is committed must not make that card, met again next round, look
  // like another client's change (which, within the second of its REV, would win).
  for (const Upload& up : round->uploads) {
    Ref<ABRecordRef> record(round->records.Find(up.uid));
    if (record) {
      state_->SetSent(up.uid, round->records.LocalCard(record.get(), BaseOf(*state_, up.uid)));
    }
  }
  return Step("commit token", error) && state_->Commit(error);
}

// Persons before groups, so that a group's new members are there before it: the persons
// are sent, and answered, before any group goes.
bool Syncer::SendUploads(Round* round, std::string* error) {
  auto persons_end =
      std::stable_partition(round->uploads.begin(), round->uploads.end(), [&](const Upload& up) {
        Ref<ABRecordRef> record(round->records.Find(up.uid));
        return !record || IsPerson(record.get());
      });
  size_t persons = static_cast<size_t>(persons_end - round->uploads.begin());
  size_t uploads_done = 0;
  return SendUploadsAtOnce(round, 0, persons, &uploads_done, error) &&
         SendUploadsAtOnce(round, persons, round->uploads.size(), &uploads_done, error);
}

// The PUTs of uploads [begin, end), several at once (kWritesInFlight). Each card was noted
// as being sent with the round's token (CommitMerged), before any of them goes; each answer
// puts its record's row, and the rows of answers that come together are committed in one
// transaction: a kill before that commit is a kill after the server took those cards and
// before their answers were kept, which the notes cover. A card refused is named and left
// for the next round, one answered 412 is merged and sent again once the others are
// answered; neither stops the others. A failure (no answer) starts no more PUTs, keeps the
// answers of those already sent, and fails the round.
bool Syncer::SendUploadsAtOnce(Round* round, size_t begin, size_t end, size_t* uploads_done,
                               std::string* error) {
  std::vector<std::string> sent(end - begin);  // each card as sent, in the form of its base
  std::vector<size_t> answered_412;
  std::vector<std::string> uncommitted;  // hrefs of answers whose rows wait for their commit
  size_t at = begin;
  bool stopped = false;  // by a step (as a crash would) or a stop: nothing more is written
  bool failed = false;
  std::string failure;
  auto next = [&](Collection::Write* write) {
    while (!stopped && !failed && at < end) {
      size_t i = at++;
      Upload& up = round->uploads[i];
      if (stop_ && stop_()) {
        // What went is committed; the rest stays local changes for the next round.
        failure = kStopped;
        failed = true;
        return false;
      }
      Ref<ABRecordRef> record(round->records.Find(up.uid));
      if (!record) continue;
      std::string local = round->records.LocalCard(record.get(), BaseOf(*state_, up.uid));
      if (const std::string* noted = state_->Sent(up.uid); !noted || *noted != local) {
        state_->SetSent(up.uid, local);
        if (!Step("note sent " + up.href, &failure) || !state_->Commit(&failure)) {
          stopped = true;
          return false;
        }
      }
      if (progress_) progress_("sending", (*uploads_done)++, round->uploads.size());
      if (before_write_) before_write_(up.href);
      if (!Step("put " + up.href, &failure)) {
        stopped = true;
        return false;
      }
      write->href = up.href;
      write->card = SendableCard(round->records, record.get(), up, local, note_);
      write->etag = up.etag;
      write->tag = i;
      sent[i - begin] = std::move(local);
      return true;
    }
    return false;
  };
  auto answered = [&](const Collection::Write& write, Collection::WriteAnswer&& answer, bool more) {
    if (stopped) return false;
    Upload& up = round->uploads[write.tag];
    switch (answer.outcome) {
      case Collection::WriteOutcome::kFailed:
        if (!failed) failure = answer.error;
        failed = true;
        break;
      case Collection::WriteOutcome::kRefused:
        // The others still go; this one stays a local change, tried again next time.
        note_("warning: " + answer.error);
        ++round->refused;
        break;
      case Collection::WriteOutcome::kPreconditionFailed:
        answered_412.push_back(write.tag);
        break;
      case Collection::WriteOutcome::kOk:
        note_("send " + up.href);
        ++round->summary->sent;
        round->written_here[up.href] = answer.new_etag;
        state_->Put({up.uid, up.card_uid, up.href, answer.new_etag,
                     std::move(sent[write.tag - begin]), write.card});
        uncommitted.push_back(up.href);
        break;
    }
    if (!more && !CommitAnswered("commit put ", &uncommitted, &failure)) {
      stopped = true;
      return false;
    }
    return !failed;
  };
  dav_->WriteMany(kWritesInFlight, next, answered);
  if (!stopped && !CommitAnswered("commit put ", &uncommitted, &failure)) stopped = true;
  if (stopped || failed) {
    *error = failure;
    return false;
  }
  // The 412s, in the order they were sent: merged with the server's card and sent again.
  std::sort(answered_412.begin(), answered_412.end());
  for (size_t i : answered_412) {
    if (stop_ && stop_()) {
      *error = kStopped;
      return false;
    }
    if (!SendUpload(round, i, /*answered_412=*/true, error)) return false;
  }
  return true;
}

// The state's rows of the writes answered since the last commit, committed in one transaction
// (a step named `step` and the last of their hrefs); true when there were none.
bool Syncer::CommitAnswered(const std::string& step, std::vector<std::string>* uncommitted,
                            std::string* error) {
  if (uncommitted->empty()) return true;
  if (!Step(step + uncommitted->back(), error) || !state_->Commit(error)) return false;
  uncommitted->clear();
  return true;
}

// One PUT, merged with the server's card and sent again while it answers 412; with
// `answered_412`, its first PUT was sent (in SendUploads) and answered 412.
bool Syncer::SendUpload(Round* round, size_t index, bool answered_412, std::string* error) {
  Upload& up = round->uploads[index];
  Records& records = round->records;
  for (int attempt = 0;; ++attempt) {
    Ref<ABRecordRef> record(records.Find(up.uid));
    if (!record) return true;
    std::string local = records.LocalCard(record.get(), BaseOf(*state_, up.uid));
    if (attempt == 0 && answered_412) {
      // Straight to the merge below, as after the 412 of a PUT sent here.
    } else {
      if (const std::string* sent = state_->Sent(up.uid); !sent || *sent != local) {
        // Changed by a merge after a 412: noted again before it goes.
        state_->SetSent(up.uid, local);
        if (!Step("note sent " + up.href, error) || !state_->Commit(error)) return false;
      }
      std::string body = SendableCard(records, record.get(), up, local, note_);
      std::string new_etag;
      if (before_write_) before_write_(up.href);
      if (!Step("put " + up.href, error)) return false;
      Collection::WriteOutcome outcome = dav_->Put(up.href, body, up.etag, &new_etag, error);
      if (outcome == Collection::WriteOutcome::kFailed) return false;
      if (outcome == Collection::WriteOutcome::kRefused) {
        // The others still go; this one stays a local change, tried again next time.
        note_("warning: " + *error);
        ++round->refused;
        return true;
      }
      if (outcome == Collection::WriteOutcome::kOk) {
        note_("send " + up.href);
        ++round->summary->sent;
        round->written_here[up.href] = new_etag;
        state_->Put({up.uid, up.card_uid, up.href, new_etag, local, body});
        return Step("commit put " + up.href, error) && state_->Commit(error);
      }
    }
    if (attempt == 3) {
      // The others still go; this one stays a local change, tried again next time.
      note_("warning: PUT " + up.href +
            ": the card kept changing on the server (412 each time); tried again next sync");
      ++round->unsettled;
      return true;
    }
    // 412: the server's card is not the one merged with. Merge with it and send again.
    std::vector<FetchedCard> now;
    std::vector<SkippedCard> skipped;
    if (!FetchCards(round, {up.href}, &now, &skipped, error)) return false;
    if (!skipped.empty()) {
      // There, and not to be merged with: this one stays a local change.
      NoteSkipped(round, skipped);
      return true;
    }
    if (now.empty()) {
      up.etag.clear();  // gone: a new card
      continue;
    }
    Action merge = PlanMerge(*state_, records, up.uid, up.card_uid, now[0]);
    std::string base = merge.base;
    up.raw = now[0].data;  // what the card sent again keeps
    if (merge.kind == ActionKind::kReceive || merge.kind == ActionKind::kMerge) {
      state_->SetReceived(up.uid, merge.received);
      if (!Step("note received " + up.href, error) || !state_->Commit(error)) return false;
      if (changes_) changes_->BeforeChange(record.get(), false);
      records.Apply(record.get(), merge.card, &base);
      if (!Step("save merge " + up.href, error)) return false;
      if (!SaveBook(error)) return false;
      ++round->summary->merged;
    }
    up.etag = now[0].etag;
    if (merge.kind == ActionKind::kMerge) {
      // As in the round's commit: the server's card is the base the merged card changes.
      // Committed with the card noted as being sent, at the top of the loop.
      state_->Put({up.uid, up.card_uid, up.href, up.etag, merge.received, merge.raw});
    }
    if (merge.kind == ActionKind::kReceive || merge.kind == ActionKind::kNothing) {
      state_->Put({up.uid, up.card_uid, up.href, up.etag, base, merge.raw});
      return Step("commit merge " + up.href, error) && state_->Commit(error);
    }
  }
}

// The DELETEs with an ETag to make them conditional on, several at once, their rows
// removed and committed as their answers come (together, as the PUTs' are). One answered
// 412 or refused, and one without an ETag, then goes by SendRemoval, one after another.
bool Syncer::SendRemovals(Round* round, std::string* error) {
  std::vector<size_t> one_by_one;
  std::vector<std::string> uncommitted;
  size_t at = 0;
  bool stopped = false, failed = false;
  std::string failure;
  auto next = [&](Collection::Write* write) {
    while (!stopped && !failed && at < round->removals.size()) {
      size_t i = at++;
      const Removal& rm = round->removals[i];
      if (stop_ && stop_()) {
        failure = kStopped;
        failed = true;
        return false;
      }
      if (rm.etag.empty() || rm.etag == kUnconfirmed) {
        one_by_one.push_back(i);
        continue;
      }
      if (before_write_) before_write_(rm.href);
      if (!Step("delete " + rm.href, &failure)) {
        stopped = true;
        return false;
      }
      write->remove = true;
      write->href = rm.href;
      write->etag = rm.etag;
      write->tag = i;
      return true;
    }
    return false;
  };
  auto answered = [&](const Collection::Write& write, Collection::WriteAnswer&& answer, bool more) {
    if (stopped) return false;
    const Removal& rm = round->removals[write.tag];
    if (answer.outcome == Collection::WriteOutcome::kFailed) {
      if (!failed) failure = answer.error;
      failed = true;
    } else if (answer.outcome == Collection::WriteOutcome::kOk) {
      note_("delete there " + rm.href);
      ++round->summary->deleted_there;
      round->deleted_there.insert(rm.href);
      state_->Remove(rm.uid);
      state_->NoteGone(rm.uid);
      state_->ForgetCopy(rm.href);
      uncommitted.push_back(rm.href);
    } else {
      one_by_one.push_back(write.tag);
    }
    if (!more && !CommitAnswered("commit delete ", &uncommitted, &failure)) {
      stopped = true;
      return false;
    }
    return !failed;
  };
  dav_->WriteMany(kWritesInFlight, next, answered);
  if (!stopped && !CommitAnswered("commit delete ", &uncommitted, &failure)) stopped = true;
  if (stopped || failed) {
    *error = failure;
    return false;
  }
  std::sort(one_by_one.begin(), one_by_one.end());
  for (size_t i : one_by_one) {
    if (stop_ && stop_()) {
      *error = kStopped;
      return false;
    }
    if (!SendRemoval(round, i, error)) return false;
  }
  return true;
}

// One DELETE, made only while the server's card is ours; when it changed there since, the
// card comes back here.
bool Syncer::SendRemoval(Round* round, size_t index, std::string* error) {
  Removal& rm = round->removals[index];
  Records& records = round->records;
  // The server's card is no change there when it holds what we last knew of it, or the
  // card we sent (a round stopped before the server's answer was committed).
  auto ours = [&](const FetchedCard& card) { return KnownThere(*state_, rm.uid, card.data); };
  std::vector<FetchedCard> now;
  std::vector<SkippedCard> skipped;
  // A card there that cannot be read is neither ours nor gone: its row stays, and so does
  // the deletion here (the round's counter is not committed), for a later round.
  auto skip = [&] {
    NoteSkipped(round, skipped);
    return true;
  };
  if (rm.etag.empty() || rm.etag == kUnconfirmed) {
    // No ETag to make the deletion conditional on: the server's card is read first, and
    // goes only when it is ours.
    if (!FetchCards(round, {rm.href}, &now, &skipped, error)) return false;
    if (!skipped.empty()) return skip();
    if (now.empty()) {
      state_->Remove(rm.uid);
      return state_->Commit(error);
    }
    rm.etag = ours(now[0]) ? now[0].etag : "";
  }
  Collection::WriteOutcome outcome = Collection::WriteOutcome::kPreconditionFailed;
  for (int attempt = 0; !rm.etag.empty() && rm.etag != kUnconfirmed; ++attempt) {
    if (before_write_) before_write_(rm.href);
    if (!Step("delete " + rm.href, error)) return false;
    outcome = dav_->Delete(rm.href, rm.etag, error);
    if (outcome == Collection::WriteOutcome::kOk || outcome == Collection::WriteOutcome::kFailed) {
      break;
    }
    now.clear();
    if (!FetchCards(round, {rm.href}, &now, &skipped, error)) return false;
    if (!skipped.empty()) return skip();
    // The card moved since its ETag was kept: it goes after all when it is still ours.
    if (outcome != Collection::WriteOutcome::kPreconditionFailed || now.empty() || !ours(now[0]) ||
        attempt == 1) {
      break;
    }
    rm.etag = now[0].etag;
  }
  if (outcome == Collection::WriteOutcome::kFailed) return false;
  if (outcome == Collection::WriteOutcome::kOk) {
    note_("delete there " + rm.href);
    ++round->summary->deleted_there;
    round->deleted_there.insert(rm.href);
    state_->Remove(rm.uid);
    state_->NoteGone(rm.uid);
    state_->ForgetCopy(rm.href);
    return Step("commit delete " + rm.href, error) && state_->Commit(error);
  }
  // Changed there since: the server's card comes back here.
  const CardState* known = state_->ByUid(rm.uid);
  // A card of ours the state never took in has the UID the plan chose: the one it holds.
  std::string card_uid = known ? known->card_uid : now.empty() ? "" : CardUid(now[0].data);
  if (card_uid.empty()) card_uid = CardUidForRecord(rm.uid);
  if (now.empty()) {
    state_->Remove(rm.uid);
  } else {
    ABRecordRef made = records.Make(rm.uid, IsGroupCard(now[0].data), now[0].data);
    std::string base;
    if (made && records.Apply(made, now[0].data, &base)) {
      state_->SetReceived(rm.uid, base);
      if (!Step("note received " + rm.href, error) || !state_->Commit(error)) return false;
      records.RejoinGroups(made, card_uid);
      if (!Step("save receive " + rm.href, error)) return false;
      if (!SaveBook(error)) return false;
      note_("receive " + rm.href + " (changed on the server, deleted here)");
      ++round->summary->received;
      state_->Put({rm.uid, card_uid, rm.href, now[0].etag, base, now[0].data});
    }
  }
  return state_->Commit(error);
}

// A token past our own writes, so that the next round does not fetch them again. It is
// taken only when the changes since the round's token are ours alone; a card we sent that
// is not among them (deleted since by another client: a server need not report a card
// made and deleted since a token) is marked to be looked at by the next round.
bool Syncer::TakeTokenPastOwnWrites(Round* round, std::string* error) {
  if (round->written_here.empty() && round->deleted_there.empty()) return true;
  std::vector<CardRef> after;
  std::vector<std::string> gone;
  std::string later_token, ignored;
  if (dav_->SyncCollection(round->token, &after, &gone, &later_token, &ignored) !=
      Collection::SyncOutcome::kOk) {
    return true;
  }
  bool others = false;
  std::set<std::string> reported;
  for (const CardRef& ref : after) {
    reported.insert(ref.href);
    auto ours = round->written_here.find(ref.href);
    if (ours == round->written_here.end() || ours->second.empty() || ours->second != ref.etag) {
      others = true;
    }
  }
  for (const std::string& href : gone) {
    if (!round->deleted_there.count(href)) others = true;
  }
  for (const auto& [href, etag] : round->written_here) {
    if (reported.count(href)) continue;
    if (const CardState* known = state_->ByHref(href)) {
      CardState marked = *known;
      marked.etag = kUnconfirmed;
      state_->Put(std::move(marked));
    }
  }
  if (!others) state_->SetToken(later_token);
  return Step("take token", error) && state_->Commit(error);
}

}  // namespace absync
