// An address book collection in memory for the sync's round: cards with ETags, a log of
// changes that its sync tokens name, preconditions answered 412, and refusals and failures
// on demand. The rounds run on it against real book and state files (MemoryRound); the
// real servers stay the truth for what CardDAV servers do.
#ifndef TESTS_TOOLS_ABTOOL_SYNC_MEMORY_COLLECTION_TESTUTIL_H_
#define TESTS_TOOLS_ABTOOL_SYNC_MEMORY_COLLECTION_TESTUTIL_H_

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/abtool/sync/collection.h"
#include "tools/abtool/sync/syncer.h"

namespace abtest {

class MemoryCollection : public absync::Collection {
 public:
  MemoryCollection() = default;

  // Collection.
  const std::string& collection() const override { return url_; }
  SyncOutcome SyncCollection(const std::string& token, std::vector<absync::CardRef>* changed,
                             std::vector<std::string>* removed, std::string* new_token,
                             std::string* error) override;
  bool ListCards(std::vector<absync::CardRef>* cards, std::string* token,
                 std::string* error) override;
  // As DavClient's: a card over max_card, or whose ETag holds a control character, is
  // skipped (named in `skipped`).
  bool Fetch(const std::vector<std::string>& hrefs, std::vector<absync::FetchedCard>* cards,
             std::vector<absync::SkippedCard>* skipped, std::string* error) override;
  void set_progress(std::function<void(size_t)>) override {}
  WriteOutcome Put(const std::string& href, const std::string& card, const std::string& etag,
                   std::string* new_etag, std::string* error) override;
  WriteOutcome Delete(const std::string& href, const std::string& etag,
                      std::string* error) override;
  // As a server taking several at once: up to `in_flight` writes are carried out before
  // the first is answered, and their answers then come together, so that a round stopped
  // before a commit leaves writes done there whose answers it never kept.
  void WriteMany(
      size_t in_flight, const std::function<bool(Write*)>& next,
      const std::function<bool(const Write&, WriteAnswer&&, bool more)>& answered) override;
  // The most writes of one WriteMany done before any was answered.
  size_t most_in_flight() const { return most_in_flight_; }
  std::string HrefForUid(const std::string& uid) const override;
  int requests() const override { return requests_; }
  std::string user() const override { return user_; }
  // The login the rounds run under.
  void set_user(const std::string& user) { user_ = user; }

  // Another client's writes, without preconditions: a card stored (its ETag) and one deleted.
  std::string PutCard(const std::string& name, const std::string& card);
  void DeleteCard(const std::string& href);
  // The card at `href`, empty when none; the hrefs of every card, sorted.
  std::string Card(const std::string& href) const;
  std::vector<std::string> Hrefs() const;
  // Another client's write that leaves the card at `href` as it is with the ETag `etag`
  // (any bytes, as a hostile server may give).
  void SetEtag(const std::string& href, const std::string& etag);
  // The href of the card whose UID is `uid` (empty when none).
  std::string HrefOfUid(const std::string& uid) const;
  // The number of PUTs and DELETEs that reached the collection.
  int writes() const { return writes_; }

  // Faults on demand.
  // PUTs of `href` are refused (kRefused) with `reason` in the error line.
  void Refuse(const std::string& href, const std::string& reason) { refused_[href] = reason; }
  // PUTs of `href` answer 412 whatever their precondition.
  void AlwaysPreconditionFailed(const std::string& href) { always_412_.insert(href); }
  // Called before each PUT and DELETE with its method and href: true makes it fail as a
  // lost connection (kFailed), the card untouched.
  void set_fail(std::function<bool(const std::string& method, const std::string& href)> fail) {
    fail_ = std::move(fail);
  }
  // No refusal, 412 or failure on demand any more.
  void ClearFaults() {
    refused_.clear();
    always_412_.clear();
    fail_ = nullptr;
  }
  // A collection that forgets its tokens: every token but the latest is answered like a
  // first sync (every card, no deletions) instead of being rejected.
  void set_forgets_tokens(bool forgets) { forgets_tokens_ = forgets; }
  // A collection whose answers from a token leave deletions out.
  void set_hides_deletions(bool hides) { hides_deletions_ = hides; }
  // The largest card Fetch takes (as --max-card-size).
  void set_max_card(size_t max_card) { max_card_ = max_card; }
  // A collection whose PUTs answer without an ETag.
  void set_put_gives_etag(bool gives) { put_gives_etag_ = gives; }
  // A collection that answers late and out of order: every write of a WriteMany is carried
  // out before the first is answered, and the answers come last first.
  void set_late_answers(bool late) { late_answers_ = late; }
  // What WriteMany did, in order: "write HREF" when a write was carried out, "answer HREF"
  // when it was answered.
  const std::vector<std::string>& write_events() const { return write_events_; }

 private:
  struct Stored {
    std::string etag;
    std::string data;
  };
  std::string Token() const { return "memory-token-" + std::to_string(log_.size()); }
  void Log(const std::string& href) { log_.push_back(href); }

  std::string url_ = "http://127.0.0.1:9/book/";
  std::map<std::string, Stored> cards_;
  std::vector<std::string> log_;  // the href of each change, in order; a token is a length
  int next_etag_ = 0;
  int requests_ = 0;
  int writes_ = 0;
  std::map<std::string, std::string> refused_;
  std::set<std::string> always_412_;
  std::function<bool(const std::string&, const std::string&)> fail_;
  bool forgets_tokens_ = false;
  bool late_answers_ = false;
  std::vector<std::string> write_events_;
  bool hides_deletions_ = false;
  size_t max_card_ = 4u << 20;
  std::string user_ = "alice";
  bool put_gives_etag_ = true;
  size_t most_in_flight_ = 0;
};

struct RoundResult {
  bool ok = false;
  absync::SyncSummary summary;
  std::string error;
  std::vector<std::string> notes;  // the round's --verbose and warning lines
  bool book_opened = false;        // the round opened the book (it had work for it)
  bool state_read_whole = false;   // the round read every row of the state
};

// One round of the book file at `book_path` (its state beside it, as abtool keeps it) with
// `collection`, each file opened afresh as a new process would (the book, when its file and
// the state are there, only when the round asks for it, as abtool opens it). `step` (when set) is
// the round's step hook (Syncer::set_step_hook); `allow_mass_delete` as --allow-mass-delete,
// `dry_run` as --dry-run.
RoundResult MemoryRound(const std::string& book_path, absync::Collection* collection,
                        std::function<bool(const std::string& step)> step = nullptr,
                        bool allow_mass_delete = false, bool dry_run = false);

}  // namespace abtest

#endif  // TESTS_TOOLS_ABTOOL_SYNC_MEMORY_COLLECTION_TESTUTIL_H_
