// CardDAV requests on one address book collection (RFC 6352, RFC 6578 sync-collection), and
// the discovery of that collection from a server root or principal (RFC 6764).
//
// Hrefs are kept as the server sends them (paths, percent-encoded) and resolved against the
// collection's address for each request. Only hrefs of cards directly in the collection are
// used: an href that leads elsewhere (another origin, another collection) is left out of a
// listing and refused for a request, and discovery follows nothing of another origin. Every
// function that fails sets `error` to one line that names the request and the cause, never a
// credential.
#ifndef TOOLS_ABTOOL_SYNC_DAV_CLIENT_H_
#define TOOLS_ABTOOL_SYNC_DAV_CLIENT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/abtool/sync/collection.h"
#include "tools/abtool/sync/http_client.h"

namespace absync {

// The most sync-collection requests of one round that a server truncating its answers gets.
constexpr int kMaxSyncPages = 1000;

struct Bounds {
  size_t max_card = 4u << 20;          // a card larger than this is skipped with a warning
  size_t max_multistatus = 64u << 20;  // the most of one listing or multiget answer
  size_t multiget_batch = 100;         // hrefs in one addressbook-multiget
};

struct AddressBookInfo {
  std::string url;
  std::string name;
};

// Finds the address book collection from `url`: the collection itself, a principal, an
// address book home, or a server root (through /.well-known/carddav and the
// current-user-principal). True with `collection` set when exactly one address book is
// found. With several, false and `found` lists them; with none, or a server that does not
// answer as CardDAV, false and `error` says so.
bool DiscoverAddressBook(HttpClient* http, const std::string& url, std::string* collection,
                         std::vector<AddressBookInfo>* found, std::string* error);

class DavClient : public Collection {
 public:
  // `collection` is the address book's address (a trailing slash is added when missing).
  DavClient(HttpClient* http, std::string collection, Bounds bounds = Bounds());

  const std::string& collection() const override { return collection_; }

  // The changes since `token` (empty: every card). kTokenRejected when the server answered
  // but not with a multistatus (an expired or unknown token, or no sync-collection at
  // all): the caller lists the collection instead. An answer the server truncated (507 for
  // the collection) is followed by requests from the token it gives until one is complete;
  // kIncomplete when none comes within kMaxSyncPages or the token does not move (the
  // caller lists the collection instead). `changed` holds cards added or changed,
  // `removed` the hrefs of cards deleted; both are complete only with kOk.
  SyncOutcome SyncCollection(const std::string& token, std::vector<CardRef>* changed,
                             std::vector<std::string>* removed, std::string* new_token,
                             std::string* error) override;

  // Every card of the collection with its ETag (PROPFIND, depth 1), and the collection's
  // sync token when it has one (empty otherwise). False when the server says the listing
  // is truncated (507 for the collection).
  bool ListCards(std::vector<CardRef>* cards, std::string* token, std::string* error) override;

  // The cards of `hrefs`, by addressbook-multiget in batches. A card that is gone is left
  // out; a card over the bound, or whose ETag holds a control character (it could never go
  // back in an If-Match), is left out and named in `skipped`. A batch whose answer
  // passes the multistatus bound is fetched card by card instead, and so is each card the
  // answer leaves out: false when one of those fails otherwise than by being gone (404,
  // 410). The cards carry the hrefs as asked for.
  bool Fetch(const std::vector<std::string>& hrefs, std::vector<FetchedCard>* cards,
             std::vector<SkippedCard>* skipped, std::string* error) override;

  // Called after each batch of Fetch with the number of hrefs done so far (a progress bar).
  void set_progress(std::function<void(size_t done)> progress) override {
    progress_ = std::move(progress);
  }

  // Stores `card` at `href`: with If-Match `etag`, or If-None-Match: * when `etag` is empty
  // (a new card). kPreconditionFailed on 412 (the server's card is not the one we had);
  // kRefused, nothing sent, when `etag` holds a control character.
  // `new_etag` receives the ETag the server answered (empty when it sent none, or one
  // holding a control character).
  WriteOutcome Put(const std::string& href, const std::string& card, const std::string& etag,
                   std::string* new_etag, std::string* error) override;
  // Deletes `href` with If-Match `etag`. A card already gone counts as deleted (a 412 is
  // looked at: a card there, skipped or not, is kPreconditionFailed); an empty
  // `etag` is refused (kRefused), never sent as a deletion without precondition; one holding
  // a control character fails (kFailed), not sent.
  WriteOutcome Delete(const std::string& href, const std::string& etag,
                      std::string* error) override;

  // The PUTs and DELETEs at once over a few connections (HttpClient::PerformMany).
  void WriteMany(
      size_t in_flight, const std::function<bool(Write*)>& next,
      const std::function<bool(const Write&, WriteAnswer&&, bool more)>& answered) override;

  // The path of a new card's resource: the collection's path and the UID made safe for a
  // path segment, with ".vcf".
  std::string HrefForUid(const std::string& uid) const override;

  int requests() const override { return http_->requests(); }
  std::string user() const override { return http_->user(); }

 private:
  enum class Got { kCard, kGone, kSkipped, kFailed };
  // One card by GET: kCard with `card`; kGone on 404 or 410; kSkipped, named in `skipped`,
  // for a card there that cannot be taken; kFailed with `error`.
  Got GetOne(const std::string& href, FetchedCard* card, std::vector<SkippedCard>* skipped,
             std::string* error);
  // The request of a PUT (false, with `error`, when it may not be sent: kRefused), and the
  // outcome of its answer.
  bool PutRequest(const std::string& href, const std::string& card, const std::string& etag,
                  HttpRequest* request, std::string* error) const;
  static WriteOutcome PutAnswer(const HttpResponse& response, std::string* new_etag,
                                std::string* error);
  // The request of a DELETE: kOk when it may be sent, else the outcome to give (with
  // `error`); and the outcome of its answer, a 412 not looked into.
  WriteOutcome DeleteRequest(const std::string& href, const std::string& etag, HttpRequest* request,
                             std::string* error) const;
  static WriteOutcome DeleteAnswer(const HttpResponse& response, std::string* error);
  // The address of the card at `href`; empty when `href` is not a card of the collection
  // (another origin, the collection itself, a deeper path or a dot segment that leaves it).
  std::string UrlOf(const std::string& href) const;
  // True when `href` names the collection itself.
  bool IsSelf(const std::string& href) const;

  HttpClient* http_;
  std::string collection_;
  Bounds bounds_;
  std::function<void(size_t)> progress_;
};

// One line for a status the sync did not expect: "PROPFIND /path: HTTP 401 (authentication
// failed)".
std::string StatusError(const std::string& method, const std::string& url, long status);

}  // namespace absync

#endif  // TOOLS_ABTOOL_SYNC_DAV_CLIENT_H_
