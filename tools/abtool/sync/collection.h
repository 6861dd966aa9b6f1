// One address book collection as the sync's round sees it: what changed since a token, a
// listing, the cards of some hrefs, and conditional writes. DavClient is the one that
// speaks CardDAV; the tests have one in memory.
#ifndef TOOLS_ABTOOL_SYNC_COLLECTION_H_
#define TOOLS_ABTOOL_SYNC_COLLECTION_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace absync {

struct CardRef {
  std::string href;
  std::string etag;
};

struct FetchedCard {
  std::string href;
  std::string etag;
  std::string data;
};

// A card that is there but cannot be taken in (too large, an ETag that could never go back
// in a request): never to be taken for one gone.
struct SkippedCard {
  std::string href;  // as asked for
  std::string why;   // the warning: names the card and the cause
};

class Collection {
 public:
  virtual ~Collection() = default;

  // The address book's address, with a trailing slash.
  virtual const std::string& collection() const = 0;

  enum class SyncOutcome { kOk, kTokenRejected, kIncomplete, kFailed };
  // The changes since `token` (empty: every card). kTokenRejected when the collection does
  // not answer for `token` (an expired or unknown token, or no such request at all): the
  // caller lists the collection instead. kIncomplete when no complete answer comes (the
  // caller lists the collection instead). `changed` holds cards added or changed,
  // `removed` the hrefs of cards deleted; both are complete only with kOk.
  virtual SyncOutcome SyncCollection(const std::string& token, std::vector<CardRef>* changed,
                                     std::vector<std::string>* removed, std::string* new_token,
                                     std::string* error) = 0;

  // Every card of the collection with its ETag, and the collection's sync token when it has
  // one (empty otherwise). False, with `error`, when no complete listing comes.
  virtual bool ListCards(std::vector<CardRef>* cards, std::string* token, std::string* error) = 0;

  // The cards of `hrefs`. A card that is gone (404, 410) is left out; a card that is there
  // but cannot be taken (too large, an ETag holding a control character) is left out and
  // named in `skipped`: it is still there. False, with `error`, on a failure other than a
  // card being gone or skipped. The cards carry the hrefs as asked for.
  virtual bool Fetch(const std::vector<std::string>& hrefs, std::vector<FetchedCard>* cards,
                     std::vector<SkippedCard>* skipped, std::string* error) = 0;

  // Called as Fetch goes with the number of hrefs done so far (a progress bar); null: none.
  virtual void set_progress(std::function<void(size_t done)> progress) = 0;

  // kRefused: the collection will not take this card (it finds it malformed, too large, or
  // of a kind it does not store); `error` says so. Other cards may still go.
  enum class WriteOutcome { kOk, kPreconditionFailed, kRefused, kFailed };
  // Stores `card` at `href`: if the card there has ETag `etag`, or if there is none when
  // `etag` is empty (a new card). kPreconditionFailed when that does not hold.
  // `new_etag` receives the ETag of the card stored (empty when the answer gave none).
  virtual WriteOutcome Put(const std::string& href, const std::string& card,
                           const std::string& etag, std::string* new_etag, std::string* error) = 0;
  // Deletes `href` if its card has ETag `etag`. A card already gone counts as deleted; an
  // empty `etag` is refused (kRefused), never a deletion without precondition.
  virtual WriteOutcome Delete(const std::string& href, const std::string& etag,
                              std::string* error) = 0;

  // One write of several sent at once: a PUT of `card` at `href` with the precondition
  // `etag` as Put takes it, or, with `remove`, a DELETE as Delete takes it.
  struct Write {
    bool remove = false;
    std::string href;
    std::string card;
    std::string etag;
    size_t tag = 0;  // the caller's, handed back with the answer
  };
  struct WriteAnswer {
    WriteOutcome outcome = WriteOutcome::kFailed;
    std::string new_etag;  // a PUT's, as Put gives it
    std::string error;
  };
  // Several writes at once, at most `in_flight` of them unanswered. `next` is asked for one
  // more each time a place is free (false: none more). `answered` is handed each write with
  // its answer as it comes, in any order, with `more` true when other answers follow at
  // once (the caller may commit them together); false from it starts no more writes. Each
  // answer is that write's alone, as Put's or Delete's, except that a DELETE answered 412
  // is kPreconditionFailed without a look at the card (the caller looks). Returns once every
  // write started is answered. This one sends them one after another.
  virtual void WriteMany(
      size_t in_flight, const std::function<bool(Write*)>& next,
      const std::function<bool(const Write&, WriteAnswer&&, bool more)>& answered) {
    (void)in_flight;
    for (Write write; next(&write); write = Write()) {
      WriteAnswer answer;
      answer.outcome =
          write.remove ? Delete(write.href, write.etag, &answer.error)
                       : Put(write.href, write.card, write.etag, &answer.new_etag, &answer.error);
      if (!answered(write, std::move(answer), false)) break;
    }
  }

  // The place of a new card of UID `uid` in the collection.
  virtual std::string HrefForUid(const std::string& uid) const = 0;

  // The requests made so far.
  virtual int requests() const = 0;

  // The login the requests go with (empty: none).
  virtual std::string user() const = 0;
};

}  // namespace absync

#endif  // TOOLS_ABTOOL_SYNC_COLLECTION_H_
