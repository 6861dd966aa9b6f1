// The sync's HTTP: one libcurl handle a server, with the sync's rules of safety built in.
//
// - Only http and https. https verifies the server's certificate and name; plain http is
//   refused unless the host is a loopback address or the caller allows it (see CheckUrl).
// - A client talks to one origin (scheme, host and port): the one of `origin` in its settings,
//   else that of its first request. A request anywhere else is refused before it is sent,
//   so that neither the credentials nor anything else goes to a host a server names.
// - Redirects are followed here, not by libcurl, and only to the same scheme, host and port,
//   at most kMaxRedirects times; any other redirect fails the request.
// - A response body is read into memory up to the request's bound; a longer one aborts the
//   transfer and the request fails with `too_large` set, so nothing is read without bound.
// - Every transfer has a connect timeout, a stall timeout (no byte for that long) and an
//   overall timeout, so that no request waits for ever.
// - The password is handed to libcurl and kept nowhere else; no error message, warning or
//   verbose line holds it, and libcurl's own verbose output (which shows headers) is never
//   printed: it goes only to a callback that notes whether a request carried credentials.
#ifndef TOOLS_ABTOOL_SYNC_HTTP_CLIENT_H_
#define TOOLS_ABTOOL_SYNC_HTTP_CLIENT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace absync {

// A secret held in memory: wiped when destroyed, never copied by accident.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.Wipe(); }
  Secret& operator=(Secret&& other) noexcept;

  const std::string& value() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  void Wipe();
  std::string value_;
};

struct HttpSettings {
  // The address whose scheme, host and port are the only ones requests go to (the --url);
  // empty: the first request's.
  std::string origin;
  bool allow_http = false;  // plain http to a host that is not a loopback address
  // The credentials, sent only with a password (a user alone goes nowhere). libcurl never
  // reads a netrc file: the caller looks the password up (see ReadNetrc in sync.h).
  std::string user;
  Secret password;
  std::string ca_file;  // empty: the system's certificates
  long connect_timeout_ms = 10000;
  long stall_timeout_s = 30;  // fails a transfer that moves no byte for this long
  long total_timeout_s = 600;
  // Asked while a transfer runs: true aborts it (the request fails, "stopped"). Null: never.
  std::function<bool()> stopped;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;
  size_t max_body = 4u << 20;  // the most of a response body read
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string etag;          // the ETag header, as sent (quotes included); empty when none
  std::string content_type;  // empty when none
  std::string url;           // the address that answered, after any redirects
  bool too_large = false;    // the body passed the request's bound (and the request failed)
};

constexpr int kMaxRedirects = 3;

// One request of several sent at once (HttpClient::PerformMany), with its outcome.
struct Exchange {
  HttpRequest request;
  size_t tag = 0;   // the caller's, handed back with the answer
  bool ok = false;  // as Perform returns
  HttpResponse response;
  std::string error;
};

// The most requests PerformMany has in flight, whatever it is asked for.
constexpr size_t kMaxInFlight = 16;
// The answers PerformMany times with every place used, then with one, to keep the faster
// (only answers that came whole with a 2xx status count: a quick refusal tells nothing of
// how fast the server writes).
constexpr size_t kTrial = 24;
// The answers after which the choice is tried again, so that one unlucky trial (a server
// busy with another client at the time) is not for ever.
constexpr size_t kRetrial = 20 * kTrial;

// True when `url` may be used: http or https with a host. `plain_http` is set when the
// scheme is http (the caller warns when it carries a password to a host that is not a
// loopback address). Plain http to a host that is not a loopback address needs
// `allow_http`. On refusal `error` says why.
bool CheckUrl(const std::string& url, bool allow_http, bool* plain_http, std::string* error);
// True when the host of `url` is a loopback address (127.0.0.0/8, ::1, localhost).
bool IsLoopbackUrl(const std::string& url);
// `reference` (an href, absolute or relative) resolved against `base`; empty when either is
// not a valid address.
std::string ResolveUrl(const std::string& base, const std::string& reference);
// The host of `url` in lower case, an IPv6 address without its brackets; empty when it is
// not a valid address.
std::string UrlHost(const std::string& url);
// The path of `url` as sent (percent-encoding kept); empty when it is not a valid address.
std::string UrlPath(const std::string& url);
// True when `a` and `b` have the same scheme, host and port.
bool SameOrigin(const std::string& a, const std::string& b);
// True when `text` holds a control character (a byte below 0x20, or 0x7f): such a value,
// when a server chose it, never goes into a request header.
bool HasControlCharacter(std::string_view text);

class HttpClient {
 public:
  // A client for requests to the origin of `base_url`; null (and `error` set) when libcurl
  // cannot be set up.
  static std::unique_ptr<HttpClient> Create(HttpSettings settings, std::string* error);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the response. False when no complete response came
  // (connection refused or lost, timeout, a body over the bound, a refused redirect, a
  // refused address, an address of another origin than the client's, a header holding a
  // control character: neither of the last two is sent);
  // `error` then says what, in one line without any credentials. Any
  // HTTP status, 4xx and 5xx included, is a response: true, the status in `response`.
  bool Perform(const HttpRequest& request, HttpResponse* response, std::string* error);

  // Several requests at once over up to `in_flight` connections (at most kMaxInFlight),
  // kept alive from one call to the next. `next` is asked for one more request each time a
  // place is free (false: none more). `done` is handed each exchange as its answer comes, in
  // any order, with `more` true when other answers are ready to follow at once (a caller
  // may wait for the last of them to write what they settle); false from it starts no more
  // requests. Each exchange is what Perform would make of its request alone: the same rules
  // of origin and headers, timeouts and bounds, and a redirect followed (that request then
  // alone, on from where it points, counted against kMaxRedirects). Returns once every request
  // started is answered. A server found to answer one at a time faster than several (see
  // kTrial) gets one at a time, until the choice is tried again (kRetrial); the trial goes
  // on over the client's calls.
  void PerformMany(size_t in_flight, const std::function<bool(Exchange*)>& next,
                   const std::function<bool(Exchange&&, bool more)>& done);

  // How many requests were made (a redirect is one more; libcurl's authentication round
  // after a 401 is not counted).
  int requests() const { return requests_; }
  // How many 401 answers came, those libcurl answered with the credentials included. Once a
  // 401 taught the client the server's scheme, later requests carry the credentials from
  // the start (Basic at once, Digest with the nonce the server gave): one client for many
  // requests, and many rounds, meets the challenge once.
  int challenges() const { return challenges_; }

  // The login the credentials go with (empty: none).
  const std::string& user() const { return settings_.user; }

  // The authentication scheme a 401 of the client's origin taught it, with that origin:
  // "basic http://host:port" or "digest https://host:port"; empty when none was learnt. No
  // secret: what a later client needs to send the credentials with its first request.
  std::string LearntScheme() const;
  // Takes `learnt` (from LearntScheme of an earlier client) when it names this client's
  // origin and nothing was learnt yet; anything else is ignored. For Basic the credentials
  // then go with the first request; for Digest only Digest is answered (the first request
  // of each connection still meets the server's challenge, whose nonce is its own). A 401
  // to credentials sent so is answered as an unknown server's: the scheme the server offers
  // is learnt and the request sent once more. Basic goes before the server asks only over
  // https or to a loopback address (a kept Basic for plain http elsewhere is ignored), and
  // only a challenge confirms a taken scheme: an answer to credentials the server never
  // asked for (a server open to all) leaves it taken, and LearntScheme empty.
  void UseLearntScheme(const std::string& learnt);

  // The address whose origin the client talks to (empty before its first request when
  // none was set).
  const std::string& origin() const { return settings_.origin; }

 private:
  explicit HttpClient(HttpSettings settings) : settings_(std::move(settings)) {}
  // Checks what Perform checks before a request goes (its headers, its address, its
  // origin); false with `error` when it may not go.
  bool MayGo(const HttpRequest& request, const std::string& url, std::string* error);
  // Sends `request` to `url`, the `redirects` followed so far counted against kMaxRedirects,
  // and follows what it answers as Perform does (`retried`: the one sending again after a
  // 401 to a scheme taken is spent).
  bool PerformFrom(const HttpRequest& request, std::string url, int redirects, bool retried,
                   HttpResponse* response, std::string* error);
  // After `response` to `request` at `url` (its Location header `location`, after
  // `redirects` followed): 0 when it is no redirect to follow, 1 with `url` set to the
  // address it names, -1 with `error` when that may not be followed (another origin, or the
  // bound reached).
  static int NextUrl(const HttpRequest& request, const HttpResponse& response,
                     const std::string& location, int redirects, std::string* url,
                     std::string* error);
  // `retry` is set when a 401 answered credentials sent by a scheme taken from an earlier
  // client: the scheme is learnt anew, and the request is to be sent again.
  bool PerformOnce(const HttpRequest& request, const std::string& url, HttpResponse* response,
                   std::string* location, bool* retry, std::string* error);
  // Sets `curl` (a CURL*) up for one request to `url`, its answer read through `transfer`
  // (http_client.cc's Transfer); the headers (a curl_slist*) are handed back to be freed.
  void SetUp(void* curl, const HttpRequest& request, const std::string& url, void* transfer,
             void** headers);
  // After the transfer of `curl` ended with `code` (a CURLcode): the status, the scheme
  // learnt, the headers freed, and whether a complete response came (false with `error`).
  bool Finish(void* curl, int code, const HttpRequest& request, const std::string& url,
              void* transfer, void* headers, std::string* error);

  HttpSettings settings_;
  void* curl_ = nullptr;     // CURL*
  void* multi_ = nullptr;    // CURLM*, for PerformMany
  std::vector<void*> pool_;  // CURL* handles of PerformMany, each with its connection
  // The requests at once PerformMany found the faster, and its trial, which goes on from
  // one call to the next for the client's whole life: a call too small to end it leaves it
  // to the next.
  size_t window_ = 0;             // 0: not settled yet
  int trial_ = 0;                 // 0: every place; 1: one; 2: settled
  size_t trial_answers_ = 0;      // the trial's answers counted so far
  double trial_seconds_[2] = {};  // the time each trial took, summed over the calls it spans
  size_t settled_answers_ = 0;    // answers since it settled; at kRetrial it is tried again
  int requests_ = 0;
  int challenges_ = 0;
  long auth_ = (1L << 0) | (1L << 1);  // CURLAUTH_BASIC | CURLAUTH_DIGEST until one is known
  bool auth_taken_ = false;            // auth_ is the one UseLearntScheme took, unconfirmed
};

}  // namespace absync

#endif  // TOOLS_ABTOOL_SYNC_HTTP_CLIENT_H_
