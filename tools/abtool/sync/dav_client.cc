#include "tools/abtool/sync/dav_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <set>

#include "tools/abtool/sync/dav_xml.h"

namespace absync {

namespace {

const std::vector<std::pair<std::string, std::string>> kXmlHeaders(size_t depth) {
  return {{"Content-Type", "application/xml; charset=utf-8"}, {"Depth", std::to_string(depth)}};
}

std::string WithSlash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

// A PROPFIND or REPORT that should answer 207, each response handed to `each` as it is
// read; the answer's body is let go once parsed.
bool MultiEach(HttpClient* http, const std::string& method, const std::string& url, size_t depth,
               std::string body, size_t max_body, const std::function<void(DavResponse&&)>& each,
               std::string* sync_token, long* status, std::string* error) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = kXmlHeaders(depth);
  request.body = std::move(body);
  request.max_body = max_body;
  HttpResponse response;
  if (!http->Perform(request, &response, error)) return false;
  *status = response.status;
  if (response.status != 207) {
    *error = StatusError(method, response.url, response.status);
    return false;
  }
  std::string parse_error;
  if (!ForEachResponse(response.body, each, sync_token, &parse_error)) {
    *error = method + " " + UrlPath(response.url) + ": " + parse_error;
    return false;
  }
  return true;
}

// The same, the responses kept in `out`.
bool Multi(HttpClient* http, const std::string& method, const std::string& url, size_t depth,
           std::string body, size_t max_body, Multistatus* out, long* status, std::string* error) {
  *out = Multistatus();
  std::vector<DavResponse>& responses = out->responses;
  return MultiEach(
      http, method, url, depth, std::move(body), max_body,
      [&responses](DavResponse&& response) { responses.push_back(std::move(response)); },
      &out->sync_token, status, error);
}

const std::vector<std::string> kDiscoveryProps = {"DAV:resourcetype", "DAV:displayname",
                                                  "DAV:current-user-principal",
                                                  "CARDDAV:addressbook-home-set"};

// The response about `url` itself among those of a depth-0 PROPFIND.
const DavResponse* Self(const Multistatus& multi) {
  return multi.responses.empty() ? nullptr : &multi.responses.front();
}

// Percent-encodes what is not safe in a path segment, with libcurl's escaping.
std::string EscapeSegment(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

// An address a discovery answer named, resolved against `base`: empty (and `error` set) when
// it is of another origin than `url` the user gave, so that discovery never leads away.
std::string Follow(const std::string& url, const std::string& base, const std::string& href,
                   const char* what, std::string* error) {
  std::string resolved = ResolveUrl(base, href);
  if (resolved.empty() || !SameOrigin(resolved, url)) {
    *error = "PROPFIND " + UrlPath(base) + ": the server names a " + what + " at " +
             (resolved.empty() ? href : resolved) +
             ", another scheme, host or port than the server's; refused";
    return "";
  }
  return resolved;
}

// True when a card's name, percent-decoded as a server may decode it, could lead out of the
// collection: a dot segment, or a slash.
bool LeavesCollection(std::string_view segment) {
  std::string decoded;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size()) {
      decoded += static_cast<char>(
          std::strtol(std::string(segment.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      decoded += segment[i];
    }
  }
  return decoded == "." || decoded == ".." || decoded.find_first_of("/\\") != std::string::npos;
}

std::string OutsideError(const char* method, const std::string& href) {
  return std::string(method) + " " + href + ": not a card of the address book, refused";
}

// A card whose ETag could not go back in an If-Match is not taken: it would be the one
// value of the server's that reaches a request header.
std::string BadEtagWarning(const std::string& url) {
  return UrlPath(url) + ": the server's ETag holds a control character, card skipped";
}

std::string BadPreconditionError(const char* method, const std::string& href) {
  return std::string(method) + " " + href +
         ": the ETag to make it conditional on holds a control character, not sent";
}

}  // namespace

std::string StatusError(const std::string& method, const std::string& url, long status) {
  std::string line = method + " " + UrlPath(url) + ": HTTP " + std::to_string(status);
  if (status == 401) line += " (authentication failed)";
  if (status == 403) line += " (access refused)";
  if (status == 404) line += " (not found)";
  if (status >= 500) line += " (server error)";
  return line;
}

bool DiscoverAddressBook(HttpClient* http, const std::string& url, std::string* collection,
                         std::vector<AddressBookInfo>* found, std::string* error) {
  found->clear();
  Multistatus multi;
  long status = 0;
  std::string start = url;
  std::string path = UrlPath(url);
  if (path.empty() || path == "/") {
    // A bare server: its well-known address leads to the CardDAV context (RFC 6764).
    std::string well_known = ResolveUrl(url, "/.well-known/carddav");
    std::string ignored;
    if (Multi(http, "PROPFIND", well_known, 0, PropfindBody(kDiscoveryProps), 1 << 20, &multi,
              &status, &ignored)) {
      start = well_known;
    } else if (!Multi(http, "PROPFIND", url, 0, PropfindBody(kDiscoveryProps), 1 << 20, &multi,
                      &status, error)) {
      return false;
    }
  } else if (!Multi(http, "PROPFIND", url, 0, PropfindBody(kDiscoveryProps), 1 << 20, &multi,
                    &status, error)) {
    return false;
  }
  const DavResponse* self = Self(multi);
  if (!self) {
    *error = "PROPFIND " + UrlPath(start) + ": the server sent no properties (not CardDAV?)";
    return false;
  }
  if (self->IsAddressBook()) {
    *collection = WithSlash(url);
    return true;
  }
  std::vector<std::string> homes = self->home_set;
  if (homes.empty() && !self->principal.empty()) {
    std::string principal = Follow(url, start, self->principal.front(), "principal", error);
    if (principal.empty()) return false;
    Multistatus about;
    if (!Multi(http, "PROPFIND", principal, 0, PropfindBody({"CARDDAV:addressbook-home-set"}),
               1 << 20, &about, &status, error)) {
      return false;
    }
    if (const DavResponse* p = Self(about)) homes = p->home_set;
    for (std::string& home : homes) {
      home = Follow(url, principal, home, "address book home", error);
      if (home.empty()) return false;
    }
  } else {
    for (std::string& home : homes) {
      home = Follow(url, start, home, "address book home", error);
      if (home.empty()) return false;
    }
  }
  if (homes.empty()) {
    // A collection with neither: perhaps the home itself.
    bool collection_type = std::find(self->resource_types.begin(), self->resource_types.end(),
                                     "DAV:collection") != self->resource_types.end();
    if (!collection_type) {
      *error = "PROPFIND " + UrlPath(start) +
               ": no address book, principal or address book home here (not CardDAV?)";
      return false;
    }
    homes.push_back(url);
  }
  std::set<std::string> seen;
  for (const std::string& home : homes) {
    Multistatus listing;
    if (!Multi(http, "PROPFIND", home, 1, PropfindBody({"DAV:resourcetype", "DAV:displayname"}),
               8 << 20, &listing, &status, error)) {
      return false;
    }
    for (const DavResponse& r : listing.responses) {
      if (!r.IsAddressBook()) continue;
      std::string address = Follow(url, home, r.href, "address book", error);
      if (address.empty()) return false;
      address = WithSlash(address);
      if (!seen.insert(address).second) continue;
      found->push_back({address, r.display_name});
    }
  }
  if (found->size() == 1) {
    *collection = found->front().url;
    return true;
  }
  if (found->empty()) *error = "no address book found from " + url;
  return false;
}

DavClient::DavClient(HttpClient* http, std::string collection, Bounds bounds)
    : http_(http), collection_(WithSlash(std::move(collection))), bounds_(bounds) {}

std::string DavClient::UrlOf(const std::string& href) const {
  std::string url = ResolveUrl(collection_, href);
  if (url.empty() || !SameOrigin(url, collection_)) return "";
  std::string base = UrlPath(collection_);
  std::string path = UrlPath(url);
  // A card lies in the collection itself, by a name of its own: not deeper, not the
  // collection, not through a dot segment into another collection, no query.
  if (!path.starts_with(base) || path.size() == base.size()) return "";
  std::string_view name = std::string_view(path).substr(base.size());
  if (name.find('/') != std::string_view::npos || LeavesCollection(name)) return "";
  if (url.find_first_of("?#") != std::string::npos) return "";
  return url;
}

bool DavClient::IsSelf(const std::string& href) const {
  std::string url = ResolveUrl(collection_, href);
  return !url.empty() && SameOrigin(url, collection_) &&
         WithSlash(UrlPath(url)) == UrlPath(collection_);
}

std::string DavClient::HrefForUid(const std::string& uid) const {
  return WithSlash(UrlPath(collection_)) + EscapeSegment(uid) + ".vcf";
}

DavClient::SyncOutcome DavClient::SyncCollection(const std::string& token,
                                                 std::vector<CardRef>* changed,
                                                 std::vector<std::string>* removed,
                                                 std::string* new_token, std::string* error) {
  changed->clear();
  removed->clear();
  // What each href came to, the later page's word over the earlier's: an ETag, or empty
  // for a deletion.
  std::map<std::string, std::string> outcome;
  std::vector<std::string> order;
  std::string from = token;
  for (int page = 0;; ++page) {
    HttpRequest request;
    request.method = "REPORT";
    request.url = collection_;
    request.headers = kXmlHeaders(0);
    request.body = SyncCollectionBody(from);
    request.max_body = bounds_.max_multistatus;
    HttpResponse response;
    if (!http_->Perform(request, &response, error)) return SyncOutcome::kFailed;
    if (response.status == 401 || (page > 0 && response.status != 207)) {
      *error = StatusError("REPORT", response.url, response.status);
      return SyncOutcome::kFailed;
    }
    if (response.status != 207) return SyncOutcome::kTokenRejected;
    bool truncated = false;
    auto each = [&](DavResponse&& r) {
      if (IsSelf(r.href)) {
        // 507 for the collection itself: the server sent only part of the changes, up to
        // the token it gives (RFC 6578 3.6).
        if (r.status == 507) truncated = true;
        return;
      }
      // Anything a server names outside the collection is no card of ours.
      if (UrlOf(r.href).empty()) return;
      if (r.status == 404) {
        if (outcome.insert_or_assign(r.href, "").second) order.push_back(r.href);
      } else if (!r.etag.empty()) {
        if (outcome.insert_or_assign(r.href, std::move(r.etag)).second) order.push_back(r.href);
      }
    };
    std::string sync_token, parse_error;
    bool parsed = ForEachResponse(response.body, each, &sync_token, &parse_error);
    response = HttpResponse();  // the body, let go before the next page
    if (!parsed) {
      *error = "REPORT " + UrlPath(collection_) + ": " + parse_error;
      return SyncOutcome::kFailed;
    }
    if (sync_token.empty()) {
      *error = "REPORT " + UrlPath(collection_) + ": the answer holds no sync token";
      return SyncOutcome::kFailed;
    }
    if (!truncated) {
      *new_token = sync_token;
      break;
    }
    if (sync_token == from || page + 1 >= kMaxSyncPages) {
      *error = "REPORT " + UrlPath(collection_) + ": the server's changes stay truncated";
      return SyncOutcome::kIncomplete;
    }
    from = sync_token;
  }
  for (std::string& href : order) {
    std::string etag = std::move(outcome[href]);
    if (etag.empty()) {
      removed->push_back(std::move(href));
    } else {
      changed->push_back({std::move(href), std::move(etag)});
    }
  }
  return SyncOutcome::kOk;
}

bool DavClient::ListCards(std::vector<CardRef>* cards, std::string* token, std::string* error) {
  cards->clear();
  token->clear();
  long status = 0;
  bool truncated = false;
  std::string top_token;
  auto each = [&](DavResponse&& r) {
    if (IsSelf(r.href)) {
      if (r.status == 507) truncated = true;
      *token = r.sync_token;
      return;
    }
    if (UrlOf(r.href).empty()) return;  // not in the collection: no card of ours
    // Cards only: no subcollection, nothing without an ETag.
    if (!r.resource_types.empty() || r.etag.empty()) return;
    cards->push_back({std::move(r.href), std::move(r.etag)});
  };
  if (!MultiEach(http_, "PROPFIND", collection_, 1,
                 PropfindBody({"DAV:resourcetype", "DAV:getetag", "DAV:sync-token"}),
                 bounds_.max_multistatus, each, &top_token, &status, error)) {
    cards->clear();
    return false;
  }
  if (truncated) {
    // A listing the server cut short would read as cards deleted there.
    cards->clear();
    token->clear();
    *error = "PROPFIND " + UrlPath(collection_) + ": the server's listing is truncated";
    return false;
  }
  return true;
}

bool DavClient::Fetch(const std::vector<std::string>& hrefs, std::vector<FetchedCard>* cards,
                      std::vector<SkippedCard>* skipped, std::string* error) {
  for (size_t begin = 0; begin < hrefs.size(); begin += bounds_.multiget_batch) {
    size_t end = std::min(hrefs.size(), begin + bounds_.multiget_batch);
    std::vector<std::string> batch(hrefs.begin() + begin, hrefs.begin() + end);
    HttpRequest request;
    request.method = "REPORT";
    request.url = collection_;
    request.headers = kXmlHeaders(1);
    request.body = MultigetBody(batch);
    request.max_body = bounds_.max_multistatus;
    HttpResponse response;
    std::string fetch_error;
    bool whole = http_->Perform(request, &response, &fetch_error);
    if (!whole && !response.too_large) {
      *error = fetch_error;
      return false;
    }
    if (!whole || response.status >= 500 || response.status == 404) {
      // Too much at once, or a card the server cannot put in a multiget (some answer the
      // whole report 404 when one card of it is gone): card by card, so that only a card
      // over its own bound is lost, a gone card is left out, and a card the server cannot
      // give is named.
      for (const std::string& href : batch) {
        FetchedCard card;
        Got got = GetOne(href, &card, skipped, error);
        if (got == Got::kFailed) return false;
        if (got == Got::kCard) cards->push_back(std::move(card));
      }
      if (progress_) progress_(end);
      continue;
    }
    if (response.status != 207) {
      *error = StatusError("REPORT", response.url, response.status);
      return false;
    }
    Multistatus multi;
    std::string parse_error;
    if (!ParseMultistatus(response.body, &multi, &parse_error)) {
      *error = "REPORT " + UrlPath(collection_) + ": " + parse_error;
      return false;
    }
    // The hrefs asked for, by their paths (a server may answer with another form of one).
    std::map<std::string, const std::string*> asked;
    for (const std::string& href : batch) asked.emplace(UrlPath(UrlOf(href)), &href);
    for (DavResponse& r : multi.responses) {
      if (!r.has_address_data) continue;  // looked at by itself below
      std::string url = UrlOf(r.href);
      if (url.empty()) continue;  // not in the collection: no card of ours
      auto it = asked.find(UrlPath(url));
      if (it == asked.end()) continue;  // not asked for
      std::string href = *it->second;
      asked.erase(it);
      if (HasControlCharacter(r.etag)) {
        skipped->push_back({href, BadEtagWarning(url)});
        continue;
      }
      if (r.address_data.size() > bounds_.max_card) {
        skipped->push_back({href, UrlPath(url) + ": card of " +
                                      std::to_string(r.address_data.size() >> 10) +
                                      " KB is over the bound, skipped"});
        continue;
      }
      cards->push_back({std::move(href), std::move(r.etag), std::move(r.address_data)});
    }
    // A card asked for and not in the answer (gone since it was listed, or a status of its
    // own that the multiget gave in its place): by itself, so that only a card that is gone
    // is left out, and any other failure fails the fetch (and the round, before its token).
    for (const auto& [path, href] : asked) {
      FetchedCard card;
      Got got = GetOne(*href, &card, skipped, error);
      if (got == Got::kFailed) return false;
      if (got == Got::kCard) cards->push_back(std::move(card));
    }
    if (progress_) progress_(end);
  }
  return true;
}

DavClient::Got DavClient::GetOne(const std::string& href, FetchedCard* card,
                                 std::vector<SkippedCard>* skipped, std::string* error) {
  HttpRequest request;
  request.url = UrlOf(href);
  if (request.url.empty()) {
    *error = OutsideError("GET", href);
    return Got::kFailed;
  }
  request.max_body = bounds_.max_card;
  HttpResponse response;
  if (!http_->Perform(request, &response, error)) {
    if (!response.too_large) return Got::kFailed;
    skipped->push_back({href, UrlPath(request.url) + ": card is over the bound, skipped"});
    return Got::kSkipped;
  }
  if (response.status == 404 || response.status == 410) return Got::kGone;
  if (response.status != 200) {
    *error = StatusError("GET", response.url, response.status);
    return Got::kFailed;
  }
  if (HasControlCharacter(response.etag)) {
    skipped->push_back({href, BadEtagWarning(request.url)});
    return Got::kSkipped;
  }
  *card = {href, response.etag, std::move(response.body)};
  return Got::kCard;
}

bool DavClient::PutRequest(const std::string& href, const std::string& card,
                           const std::string& etag, HttpRequest* request,
                           std::string* error) const {
  request->method = "PUT";
  request->url = UrlOf(href);
  if (request->url.empty()) {
    *error = OutsideError("PUT", href);
    return false;
  }
  if (HasControlCharacter(etag)) {
    *error = BadPreconditionError("PUT", href);
    return false;
  }
  request->headers = {{"Content-Type", "text/vcard; charset=utf-8"}};
  if (etag.empty()) {
    request->headers.emplace_back("If-None-Match", "*");
  } else {
    request->headers.emplace_back("If-Match", etag);
  }
  request->body = card;
  request->max_body = 1 << 20;
  return true;
}

DavClient::WriteOutcome DavClient::PutAnswer(const HttpResponse& response, std::string* new_etag,
                                             std::string* error) {
  if (response.status == 412) return WriteOutcome::kPreconditionFailed;
  long status = response.status;
  // A refusal of this card (a precondition of RFC 6352 fails with 403 or 409), not of the
  // others; a multistatus to a PUT carries the server's objection to the card.
  if (status == 400 || status == 403 || status == 409 || status == 413 || status == 415 ||
      status == 422 || status == 507 || status == 207) {
    std::string reason = ServerReason(response.body, response.content_type);
    *error = "PUT " + UrlPath(response.url) + ": HTTP " + std::to_string(status) +
             " (the server refused the card)" + (reason.empty() ? "" : ": " + reason);
    return WriteOutcome::kRefused;
  }
  if (response.status < 200 || response.status >= 300) {
    *error = StatusError("PUT", response.url, response.status);
    return WriteOutcome::kFailed;
  }
  // An ETag that could never be sent back is as good as none.
  *new_etag = HasControlCharacter(response.etag) ? "" : response.etag;
  return WriteOutcome::kOk;
}

DavClient::WriteOutcome DavClient::Put(const std::string& href, const std::string& card,
                                       const std::string& etag, std::string* new_etag,
                                       std::string* error) {
  HttpRequest request;
  if (!PutRequest(href, card, etag, &request, error)) return WriteOutcome::kRefused;
  HttpResponse response;
  if (!http_->Perform(request, &response, error)) return WriteOutcome::kFailed;
  return PutAnswer(response, new_etag, error);
}

DavClient::WriteOutcome DavClient::DeleteRequest(const std::string& href, const std::string& etag,
                                                 HttpRequest* request, std::string* error) const {
  request->method = "DELETE";
  request->url = UrlOf(href);
  if (request->url.empty()) {
    *error = OutsideError("DELETE", href);
    return WriteOutcome::kRefused;
  }
  if (etag.empty()) {
    // Never a blind deletion.
    *error = "DELETE " + href + ": no ETag to make it conditional on, refused";
    return WriteOutcome::kRefused;
  }
  if (HasControlCharacter(etag)) {
    // Failed, not refused: the card stays known here and there until the server gives
    // an ETag that can be sent.
    *error = BadPreconditionError("DELETE", href);
    return WriteOutcome::kFailed;
  }
  request->headers = {{"If-Match", etag}};
  request->max_body = 1 << 20;
  return WriteOutcome::kOk;
}

DavClient::WriteOutcome DavClient::DeleteAnswer(const HttpResponse& response, std::string* error) {
  if (response.status == 412) return WriteOutcome::kPreconditionFailed;
  if (response.status == 404 || response.status == 410) return WriteOutcome::kOk;
  if (response.status < 200 || response.status >= 300) {
    *error = StatusError("DELETE", response.url, response.status);
    return WriteOutcome::kFailed;
  }
  return WriteOutcome::kOk;
}

DavClient::WriteOutcome DavClient::Delete(const std::string& href, const std::string& etag,
                                          std::string* error) {
  HttpRequest request;
  if (WriteOutcome refused = DeleteRequest(href, etag, &request, error);
      refused != WriteOutcome::kOk) {
    return refused;
  }
  HttpResponse response;
  if (!http_->Perform(request, &response, error)) return WriteOutcome::kFailed;
  WriteOutcome outcome = DeleteAnswer(response, error);
  if (outcome == WriteOutcome::kPreconditionFailed) {
    // A server may answer a precondition on a card that is gone with 412 as well: gone is
    // deleted. A card there that cannot be taken in is not gone.
    FetchedCard card;
    std::vector<SkippedCard> ignored;
    switch (GetOne(href, &card, &ignored, error)) {
      case Got::kFailed:
        return WriteOutcome::kFailed;
      case Got::kGone:
        return WriteOutcome::kOk;
      case Got::kCard:
      case Got::kSkipped:
        break;
    }
  }
  return outcome;
}

void DavClient::WriteMany(
    size_t in_flight, const std::function<bool(Write*)>& next,
    const std::function<bool(const Write&, WriteAnswer&&, bool more)>& answered) {
  // The writes handed out, by their place in the order `next` gave them: an answer is
  // matched to its write by that place, never by its href.
  std::map<size_t, Write> out;
  size_t count = 0;
  // A write refused before it is sent is answered in the next call to `answered`'s turn.
  std::vector<std::pair<Write, WriteAnswer>> early;
  auto deliver_early = [&](bool more) {
    bool go_on = true;
    for (size_t i = 0; i < early.size(); ++i) {
      if (!answered(early[i].first, std::move(early[i].second), more || i + 1 < early.size())) {
        go_on = false;
      }
    }
    early.clear();
    return go_on;
  };
  bool go_on = true;
  http_->PerformMany(
      in_flight,
      [&](Exchange* exchange) {
        for (;;) {
          if (!go_on) return false;
          Write write;
          if (!next(&write)) return false;
          WriteAnswer answer;
          bool sendable =
              write.remove
                  ? (answer.outcome = DeleteRequest(write.href, write.etag, &exchange->request,
                                                    &answer.error)) == WriteOutcome::kOk
                  : PutRequest(write.href, write.card, write.etag, &exchange->request,
                               &answer.error);
          if (sendable) {
            exchange->tag = count;
            out[count++] = std::move(write);
            return true;
          }
          if (!write.remove) answer.outcome = WriteOutcome::kRefused;
          early.emplace_back(std::move(write), std::move(answer));
          go_on = deliver_early(false);
        }
      },
      [&](Exchange&& exchange, bool more) {
        auto it = out.find(exchange.tag);
        Write write = std::move(it->second);
        out.erase(it);
        WriteAnswer answer;
        if (!exchange.ok) {
          answer.outcome = WriteOutcome::kFailed;
          answer.error = exchange.error;
        } else if (write.remove) {
          answer.outcome = DeleteAnswer(exchange.response, &answer.error);
        } else {
          answer.outcome = PutAnswer(exchange.response, &answer.new_etag, &answer.error);
        }
        if (!answered(write, std::move(answer), more)) go_on = false;
        return go_on;
      });
}

}  // namespace absync
