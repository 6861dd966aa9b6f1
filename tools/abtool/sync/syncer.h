// One round of the sync: the server's changes since the stored token, the book's changes
// since the stored save counter, merged per record and sent both ways.
#ifndef TOOLS_ABTOOL_SYNC_SYNCER_H_
#define TOOLS_ABTOOL_SYNC_SYNCER_H_

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "store/address_book.h"
#include "tools/abtool/sync/change_observer.h"
#include "tools/abtool/sync/collection.h"
#include "tools/abtool/sync/plan.h"
#include "tools/abtool/sync/sync_state.h"

namespace absync {

// The most deletions on one side (or on both together) a round makes without --allow-mass-delete,
// whatever the share of the cards.
constexpr size_t kMassDeletion = 10;

// The most PUTs and DELETEs of a round sent and not yet answered.
constexpr size_t kWritesInFlight = 6;

struct SyncSummary {
  int received = 0;
  int sent = 0;
  int deleted_here = 0;
  int deleted_there = 0;
  int merged = 0;
  int skipped = 0;
};

// The line printed after a sync: "received N, sent N, deleted here N, deleted there N,
// merged N".
std::string SummaryLine(const SyncSummary& summary);

class Syncer {
 public:
  // `note` receives the lines of --verbose and --dry-run (what is done, or would be), and
  // warnings (cards skipped), one a call.
  // `book` is open on the file at `book_path`, or null: then the round opens it through
  // set_open_book's function when it first needs it (a round with nothing to do here or
  // there never does).
  Syncer(ABAddressBookRef book, std::string book_path, Collection* dav, SyncState* state,
         bool dry_run, std::function<void(const std::string&)> note)
      : book_(book),
        book_path_(std::move(book_path)),
        dav_(dav),
        state_(state),
        dry_run_(dry_run),
        note_(std::move(note)) {}

  // One round. False, with `error` (one line), when it could not complete: what it did is
  // kept (in the book, on the server, in the state) so that the next round completes it.
  bool Run(SyncSummary* summary, std::string* error);

  // Called as cards arrive and go, with what is done of how many ("receiving" or "sending"),
  // for a progress bar.
  void set_progress(std::function<void(const char* what, size_t done, size_t total)> progress) {
    progress_ = std::move(progress);
  }

  // Asked before each PUT and DELETE: true stops the round there (it fails, and the next
  // round completes it).
  void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }

  // Called before each write of the round (the book's save, a commit of the state, a PUT, a
  // DELETE), and before the book read is checked for being the one last synced, with the
  // step's name ("check the book", "save book", "commit token", "put HREF", ...): true stops
  // the round there, before that step, as a crash would (tests).
  void set_step_hook(std::function<bool(const std::string& step)> hook) { step_ = std::move(hook); }

  // True: the round may delete more than half of the cards (and more than
  // kMassDeletion) on either side or on both together. False (the default): such a round stops
  // before it writes anything, and says so.
  void set_allow_mass_delete(bool allow) { allow_mass_delete_ = allow; }

  // Told of the records the round changes or deletes in the book, and of each save of the
  // book (see the write order in syncer.cc); null: nobody. Not owned.
  void set_changes(ChangeObserver* changes) { changes_ = changes; }

  // Opens the book at `book_path` for a round given none; it stays the caller's. Null: it
  // cannot be opened.
  void set_open_book(std::function<ABAddressBookRef()> open) { open_book_ = std::move(open); }

  // Called before each PUT and DELETE with its href (tests).
  void set_before_write(std::function<void(const std::string&)> hook) {
    before_write_ = std::move(hook);
  }

 private:
  // The working state of one round (syncer.cc).
  struct Round;

  // The steps of Run, in its order (see the top of syncer.cc). Each that can fail returns
  // false with `error`.
  bool ReadServerChanges(Round* round, std::string* error);
  bool AsIfFromScratch(const Round& round) const;
  // False, with `error`, when the plan deletes more than half of the cards (and more than
  // kMassDeletion) on one side or on both counted together, and that is not allowed.
  bool CheckMassDeletion(const Round& round, std::string* error) const;
  bool ReadBookChanges(Round* round, std::string* error);
  // The book opened, when it was not, with the own person read: false with `error` when it
  // cannot be.
  bool OpenBook(Round* round, std::string* error);
  // True when the book file is as the last complete round left it (its counter, count of
  // records and first and last records unchanged): the book last synced, with no record
  // lost since.
  bool AsLastLeft() const;
  void CompareWholeBook(Round* round);
  bool FetchChanged(Round* round, std::string* error);
  // The cards of `hrefs` (Collection::Fetch), added to `cards`: an answer that is no card
  // at all (an error page, an empty body) is skipped too, never merged; a card whose 8-bit
  // text has no character set is named, once a round (it is read as UTF-8, else
  // Windows-1252).
  bool FetchCards(Round* round, const std::vector<std::string>& hrefs,
                  std::vector<FetchedCard>* cards, std::vector<SkippedCard>* skipped,
                  std::string* error);
  // Names each card of `skipped` not named yet this round, and counts it.
  void NoteSkipped(Round* round, const std::vector<SkippedCard>& skipped);
  void FollowOneCardAUid(Round* round);
  void ApplyHere(Round* round);
  bool CommitMerged(Round* round, std::string* error);
  bool SendUploads(Round* round, std::string* error);
  bool SendUploadsAtOnce(Round* round, size_t begin, size_t end, size_t* uploads_done,
                         std::string* error);
  bool SendUpload(Round* round, size_t index, bool answered_412, std::string* error);
  bool CommitAnswered(const std::string& step, std::vector<std::string>* uncommitted,
                      std::string* error);
  bool SendRemovals(Round* round, std::string* error);
  bool SendRemoval(Round* round, size_t index, std::string* error);
  bool TakeTokenPastOwnWrites(Round* round, std::string* error);
  // Saves the book, its changes told to the observer first; false with `error`.
  bool SaveBook(std::string* error);
  // False, with `error`, when the step hook stops the round before the step `name`.
  bool Step(const std::string& name, std::string* error);

  ABAddressBookRef book_;
  std::string book_path_;
  Collection* dav_;
  SyncState* state_;
  bool dry_run_;
  bool allow_mass_delete_ = false;
  std::function<void(const std::string&)> note_;
  std::function<void(const std::string&)> before_write_;
  ChangeObserver* changes_ = nullptr;
  std::function<void(const char*, size_t, size_t)> progress_;
  std::function<bool()> stop_;
  std::function<bool(const std::string&)> step_;
  std::function<ABAddressBookRef()> open_book_;
};

}  // namespace absync

#endif  // TOOLS_ABTOOL_SYNC_SYNCER_H_
