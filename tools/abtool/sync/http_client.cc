#include "tools/abtool/sync/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace absync {

namespace {

// The handle of libcurl's URL parser, released on every path.
class Url {
 public:
  // curl_url may return null when memory is short; the methods below test for that, so such a Url
  // acts like one whose address does not parse.
  Url() : handle_(curl_url()) {}
  ~Url() { curl_url_cleanup(handle_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  bool Set(const std::string& url) {
    return handle_ && curl_url_set(handle_, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  }
  // CURLU_URLENCODE escapes the characters that would change the meaning of the address: a user
  // "a@b" is stored as "a%40b", so its "@" does not end the user part.
  bool SetPart(CURLUPart part, const std::string& value) {
    return handle_ && curl_url_set(handle_, part, value.c_str(), CURLU_URLENCODE) == CURLUE_OK;
  }
  // A part that is absent and a part that cannot be read both give "". The string libcurl hands
  // out belongs to the caller, so it is copied and then released with curl_free.
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (!handle_ || curl_url_get(handle_, part, &value, flags) != CURLUE_OK) return "";
    std::string result = value ? value : "";
    curl_free(value);
    return result;
  }

 private:
  CURLU* handle_;
};

// Changes ASCII letters only, so the result does not depend on the process's locale.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Decides from the text alone, without a name lookup: a name other than localhost is not loopback,
// even if it would resolve to 127.0.0.1.
bool LoopbackHost(std::string host) {
  host = Lower(host);
  if (host == "localhost") return true;
  // The URL parser gives an IPv6 host with its brackets, which inet_pton does not accept: "[::1]"
  // becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// call_once makes threads that create clients at the same time wait until the global set-up has
// finished, and runs it once for the process.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string* body;
  size_t max_body;
  bool too_large = false;
  HttpResponse* response;
  std::string* location;
  bool sent_credentials = false;  // the last request sent carried an Authorization header
  int* challenges;                // counts the 401 answers
  bool taken_scheme = false;      // its credentials went by a scheme taken, not learnt
  bool challenged = false;        // a 401 came (libcurl may have answered it)
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  // A body that exactly fills the bound passes: with a bound of 4194304 and 4194000 bytes held, a
  // chunk of 304 is kept and one of 305 aborts. The flag is needed because libcurl reports the
  // abort as a plain write error.
  if (transfer->body->size() + n > transfer->max_body) {
    transfer->too_large = true;
    return 0;  // aborts the transfer: nothing past the bound is read
  }
  transfer->body->append(data, n);
  return n;
}

// Keeps the few headers the sync reads. A header line arrives whole, with its CRLF.
size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1).starts_with("401")) {
      ++*transfer->challenges;
      transfer->challenged = true;
    }
    // A new response (after a 401 or 100 Continue): forget the headers of the one before.
    transfer->response->etag.clear();
    transfer->response->content_type.clear();
    transfer->location->clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = Lower(std::string(line.substr(0, colon)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // The line's end, then the padding before it (spaces and tabs): what is left, a control
  // character included, is the value.
  if (value.ends_with('\n')) value.remove_suffix(1);
  if (value.ends_with('\r')) value.remove_suffix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() > 8192) return n;  // no header of ours is that long
  if (name == "etag") transfer->response->etag = std::string(value);
  if (name == "content-type") transfer->response->content_type = std::string(value);
  if (name == "location") *transfer->location = std::string(value);
  return n;
}

// Sees each request's head as sent, only to note whether it carried credentials: nothing of
// it is kept or printed.
int WatchRequests(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view head(data, size);
  transfer->sent_credentials = false;
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (head.size() - at > 14 && strncasecmp(head.data() + at + 1, "authorization:", 14) == 0) {
      transfer->sent_credentials = true;
    }
  }
  return 0;
}

// The user pointer is the client's own settings_.stopped. PerformOnce installs this callback only
// when that function is set, because calling an empty std::function throws.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* stopped = static_cast<const std::function<bool()>*>(user);
  return (*stopped)() ? 1 : 0;  // non-zero aborts the transfer
}

// "scheme://host:port" of `url` (the port given or the scheme's), lower case; empty when it
// is not a valid address.
std::string OriginOf(const std::string& url) {
  Url parsed;
  if (!parsed.Set(url)) return "";
  std::string host = Lower(parsed.Get(CURLUPART_HOST));
  if (host.empty()) return "";
  return Lower(parsed.Get(CURLUPART_SCHEME)) + "://" + host + ":" +
         parsed.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Other 3xx statuses, such as 304, are not redirects to follow and reach the caller as responses.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Secret::~Secret() { Wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // The old secret is zeroed before the assignment, which may release or reuse its buffer.
    // Without the self-check above, assigning a Secret to itself would erase it.
    Wipe();
    value_ = std::move(other.value_);
    other.Wipe();
  }
  return *this;
}

void Secret::Wipe() {
  // explicit_bzero is not optimised away as a memset before a clear could be. It must run first,
  // because clear sets the size to 0.
  if (!value_.empty()) explicit_bzero(value_.data(), value_.size());
  value_.clear();
}

bool IsLoopbackUrl(const std::string& url) {
  Url parsed;
  return parsed.Set(url) && LoopbackHost(parsed.Get(CURLUPART_HOST));
}

// Perform calls this for redirect targets too, so a Location with a user or password in it is
// refused like a first address. `plain_http` is written only once the earlier checks have passed,
// so callers initialise it.
bool CheckUrl(const std::string& url, bool allow_http, bool* plain_http, std::string* error) {
  Url parsed;
  if (!parsed.Set(url)) {
    *error = "not a valid address: " + url;
    return false;
  }
  std::string scheme = Lower(parsed.Get(CURLUPART_SCHEME));
  if (scheme != "https" && scheme != "http") {
    *error = "only http and https addresses are supported: " + url;
    return false;
  }
  if (parsed.Get(CURLUPART_HOST).empty()) {
    *error = "no host in the address: " + url;
    return false;
  }
  if (!parsed.Get(CURLUPART_USER).empty() || !parsed.Get(CURLUPART_PASSWORD).empty()) {
    *error = "the address may not hold a user or password (use --user and --password-file)";
    return false;
  }
  *plain_http = scheme == "http";
  if (*plain_http && !allow_http && !LoopbackHost(parsed.Get(CURLUPART_HOST))) {
    *error =
        "plain http to a host that is not a loopback address is refused (use https, or "
        "--allow-http)";
    return false;
  }
  return true;
}

std::string ResolveUrl(const std::string& base, const std::string& reference) {
  Url parsed;
  if (!parsed.Set(base)) return "";
  // Set on a handle that holds an address resolves a relative reference against it.
  if (!parsed.Set(reference)) return "";
  return parsed.Get(CURLUPART_URL);
}

std::string UrlHost(const std::string& url) {
  Url parsed;
  if (!parsed.Set(url)) return "";
  std::string host = Lower(parsed.Get(CURLUPART_HOST));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::string UrlPath(const std::string& url) {
  Url parsed;
  if (!parsed.Set(url)) return "";
  return parsed.Get(CURLUPART_PATH);
}

bool SameOrigin(const std::string& a, const std::string& b) {
  Url x, y;
  if (!x.Set(a) || !y.Set(b)) return false;
  return Lower(x.Get(CURLUPART_SCHEME)) == Lower(y.Get(CURLUPART_SCHEME)) &&
         Lower(x.Get(CURLUPART_HOST)) == Lower(y.Get(CURLUPART_HOST)) &&
         x.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT) == y.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

std::unique_ptr<HttpClient> HttpClient::Create(HttpSettings settings, std::string* error) {
  InitCurlOnce();
  // The constructor is private, which rules out make_unique. Ownership is taken before the handle
  // is made, so the failure return below destroys the client, whose destructor accepts a null
  // handle.
  std::unique_ptr<HttpClient> client(new HttpClient(std::move(settings)));
  client->curl_ = curl_easy_init();
  if (!client->curl_) {
    *error = "libcurl could not be set up";
    return nullptr;
  }
  return client;
}

HttpClient::~HttpClient() {
  for (void* handle : pool_) {
    if (multi_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(handle));
    curl_easy_cleanup(static_cast<CURL*>(handle));
  }
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

bool HttpClient::MayGo(const HttpRequest& request, const std::string& url, std::string* error) {
  for (const auto& [name, value] : request.headers) {
    // A line break in a value would end the header and start another of the server's
    // choosing (an ETag sent back in If-Match, say).
    if (HasControlCharacter(name) || HasControlCharacter(value)) {
      *error = request.method + " " + UrlPath(url) + ": the " + name +
               " header would hold a control character, not sent";
      return false;
    }
  }
  if (settings_.origin.empty()) settings_.origin = url;
  bool plain_http = false;
  if (!CheckUrl(url, settings_.allow_http, &plain_http, error)) return false;
  if (!SameOrigin(url, settings_.origin)) {
    // An address a server named (an href, a principal): nothing goes there, the
    // credentials least of all.
    *error = request.method + " " + url + ": another scheme, host or port than " +
             "the server's, refused";
    return false;
  }
  return true;
}

bool HttpClient::Perform(const HttpRequest& request, HttpResponse* response, std::string* error) {
  *response = HttpResponse();
  return PerformFrom(request, request.url, 0, false, response, error);
}

bool HttpClient::PerformFrom(const HttpRequest& request, std::string url, int redirects,
                             bool retried, HttpResponse* response, std::string* error) {
  for (;; ++redirects) {
    if (!MayGo(request, url, error)) return false;
    std::string location;
    bool retry = false;
    if (!PerformOnce(request, url, response, &location, &retry, error)) return false;
    if (retry && !retried) {
      retried = true;
      --redirects;
      continue;
    }
    int follow = NextUrl(request, *response, location, redirects, &url, error);
    if (follow <= 0) return follow == 0;
  }
}

int HttpClient::NextUrl(const HttpRequest& request, const HttpResponse& response,
                        const std::string& location, int redirects, std::string* url,
                        std::string* error) {
  if (!IsRedirect(response.status) || location.empty()) return 0;
  std::string next = ResolveUrl(*url, location);
  if (next.empty() || !SameOrigin(*url, next)) {
    *error = request.method + " " + UrlPath(*url) + ": redirect to another scheme, host or port " +
             "refused";
    return -1;
  }
  if (redirects >= kMaxRedirects) {
    *error = request.method + " " + UrlPath(*url) + ": too many redirects";
    return -1;
  }
  *url = next;
  return 1;
}

namespace {

// The line of a transfer that failed with `code` (too large when its body passed `max_body`).
std::string TransferError(CURLcode code, bool too_large, const std::string& method,
                          const std::string& url, size_t max_body) {
  std::string what = method + " " + UrlPath(url) + ": ";
  // The size test comes first because a body stopped by WriteBody arrives with libcurl's write
  // error code, whose text would hide the cause. The bound is shown in KB: 4194304 >> 10 is 4096.
  if (too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return what + "the response is larger than " + std::to_string(max_body >> 10) + " KB, not read";
  }
  // This code comes from Progress returning 1, so it means the caller asked to stop, not that the
  // server failed.
  if (code == CURLE_ABORTED_BY_CALLBACK) return what + "stopped";
  if (code == CURLE_OPERATION_TIMEDOUT) return what + "the server did not answer in time";
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE) {
    return what + "the server's certificate could not be verified (" + curl_easy_strerror(code) +
           ")";
  }
  if (code == CURLE_COULDNT_CONNECT) return what + "could not connect to the server";
  if (code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE) {
    return what + "the server closed the connection before the response was complete";
  }
  return what + curl_easy_strerror(code);
}

}  // namespace

std::string HttpClient::LearntScheme() const {
  if (auth_taken_ || settings_.origin.empty()) return "";
  const char* scheme = auth_ == CURLAUTH_BASIC    ? "basic"
                       : auth_ == CURLAUTH_DIGEST ? "digest"
                                                  : nullptr;
  return scheme ? std::string(scheme) + " " + OriginOf(settings_.origin) : "";
}

void HttpClient::UseLearntScheme(const std::string& learnt) {
  if (auth_ != (CURLAUTH_BASIC | CURLAUTH_DIGEST) || settings_.origin.empty()) return;
  size_t space = learnt.find(' ');
  if (space == std::string::npos) return;
  std::string origin = learnt.substr(space + 1);
  if (origin.empty() || origin != OriginOf(settings_.origin)) return;
  std::string scheme = learnt.substr(0, space);
  if (scheme == "basic") {
    // Basic shows the password to whoever reads the connection: sent before the server asks
    // only where nobody else can (https, or a loopback address), never to plain http
    // elsewhere, which --allow-http lets through.
    bool plain_http = false;
    std::string refused;
    if (!CheckUrl(settings_.origin, false, &plain_http, &refused)) return;
    auth_ = CURLAUTH_BASIC;
  } else if (scheme == "digest") {
    auth_ = CURLAUTH_DIGEST;
  } else {
    return;
  }
  auth_taken_ = true;
}

bool HttpClient::PerformOnce(const HttpRequest& request, const std::string& url,
                             HttpResponse* response, std::string* location, bool* retry,
                             std::string* error) {
  CURL* curl = static_cast<CURL*>(curl_);
  // No curl_easy_reset: it would forget the Digest nonce the server gave, and every request
  // would meet a 401 again. Each option a request changes is set here for every request.
  *response = HttpResponse();
  response->url = url;
  Transfer transfer{&response->body, request.max_body, false, response, location,
                    false,           &challenges_};
  void* headers = nullptr;
  SetUp(curl, request, url, &transfer, &headers);
  ++requests_;
  CURLcode code = curl_easy_perform(curl);
  bool ok = Finish(curl, code, request, url, &transfer, headers, error);
  *retry = ok && response->status == 401 && transfer.taken_scheme;
  return ok;
}

void HttpClient::SetUp(void* handle, const HttpRequest& request, const std::string& url,
                       void* transfer_data, void** headers_out) {
  CURL* curl = static_cast<CURL*>(handle);
  auto* transfer = static_cast<Transfer*>(transfer_data);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings_.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings_.stall_timeout_s);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, settings_.total_timeout_s);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // what libcurl can decode
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);  // no body of the request before
  curl_easy_setopt(curl, CURLOPT_NOBODY, request.method == "HEAD" ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty() || request.method == "PUT" || request.method == "REPORT" ||
      request.method == "PROPFIND") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, transfer);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "abtool-sync");
  if (settings_.stopped) {
    // Called about once a second, and on every chunk: a stop aborts the transfer promptly.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &settings_.stopped);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  // Perform let through only the client's origin; the credentials are bound to it here too.
  // CURLOPT_UNRESTRICTED_AUTH stays off, and redirects are never libcurl's to follow.
  if (!settings_.password.empty() && SameOrigin(url, settings_.origin)) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.password.value().c_str());
    // Basic and Digest, whichever the server asks for: libcurl learns it from a 401, and
    // once known it is the only one offered, so that Basic goes with the first request.
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, auth_);
    transfer->taken_scheme = auth_taken_;
    // To tell a 401 that refused the credentials from one that answered before they went.
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, WatchRequests);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, transfer);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" wait before a body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  *headers_out = headers;
}

bool HttpClient::Finish(void* handle, int result, const HttpRequest& request,
                        const std::string& url, void* transfer_data, void* headers,
                        std::string* error) {
  CURL* curl = static_cast<CURL*>(handle);
  auto* transfer = static_cast<Transfer*>(transfer_data);
  auto code = static_cast<CURLcode>(result);
  HttpResponse* response = transfer->response;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(static_cast<curl_slist*>(headers));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->status);
  long offered = 0;
  if (curl_easy_getinfo(curl, CURLINFO_HTTPAUTH_AVAIL, &offered) == CURLE_OK) {
    if (offered & CURLAUTH_DIGEST) {
      auth_ = CURLAUTH_DIGEST;
    } else if (offered & CURLAUTH_BASIC) {
      auth_ = CURLAUTH_BASIC;
    }
  }
  if (transfer->taken_scheme && code == CURLE_OK && transfer->challenged) {
    // A challenge met: what the server offers wins over the scheme taken, learnt from this
    // answer (or, when it named none we answer, from the next). Only a challenge teaches a
    // scheme: an answer to Basic sent before the server asked (a server open to all says
    // nothing of what it would ask) confirms nothing, and the scheme stays a taken one.
    if (response->status == 401 && !(offered & (CURLAUTH_BASIC | CURLAUTH_DIGEST))) {
      auth_ = CURLAUTH_BASIC | CURLAUTH_DIGEST;
    }
    auth_taken_ = false;
  }
  // Nothing of the connection's settings stays behind the call: the password least of all.
  curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);

  // (After a scheme taken, a 401 the request then could not answer is sent again instead.)
  if (code == CURLE_OK && response->status == 401 && !settings_.password.empty() &&
      !transfer->sent_credentials && !transfer->taken_scheme &&
      (offered & (CURLAUTH_BASIC | CURLAUTH_DIGEST))) {
    // A challenge we can answer, and no request with the credentials after it: the
    // connection ended inside the challenge, so the password was never tried.
    *error = request.method + " " + UrlPath(url) +
             ": the server closed the connection during authentication";
    return false;
  }
  if (code == CURLE_OK) return true;
  if (transfer->too_large || code == CURLE_FILESIZE_EXCEEDED) response->too_large = true;
  *error = TransferError(code, transfer->too_large, request.method, url, request.max_body);
  return false;
}

void HttpClient::PerformMany(size_t in_flight, const std::function<bool(Exchange*)>& next,
                             const std::function<bool(Exchange&&, bool more)>& done) {
  in_flight = std::clamp<size_t>(in_flight, 1, kMaxInFlight);
  if (!multi_) multi_ = curl_multi_init();
  auto* multi = static_cast<CURLM*>(multi_);
  while (multi && pool_.size() < in_flight) {
    CURL* handle = curl_easy_init();
    if (!handle) break;
    pool_.push_back(handle);
  }
  if (!multi || pool_.empty()) {
    // No way to send several at once: one after another, as Perform sends them.
    for (bool more = true; more;) {
      Exchange exchange;
      if (!next(&exchange)) break;
      exchange.ok = Perform(exchange.request, &exchange.response, &exchange.error);
      more = done(std::move(exchange), false);
    }
    return;
  }
  in_flight = std::min(in_flight, pool_.size());
  // As many connections to the origin as requests in flight, each kept for the next.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(in_flight));

  struct Slot {
    CURL* curl = nullptr;
    bool busy = false;
    Exchange exchange;
    std::string location;
    std::unique_ptr<Transfer> transfer;
    void* headers = nullptr;
    int trial = 0;  // the trial that started its request
  };
  std::vector<Slot> slots(in_flight);
  for (size_t i = 0; i < in_flight; ++i) slots[i].curl = static_cast<CURL*>(pool_[i]);
  size_t busy = 0;
  bool starting = true;
  std::vector<Exchange> answered;
  // How many go at once. A server that takes one write at a time, and makes those who wait
  // sleep (SQLite's lock), answers several slower than one: kTrial answers come with every
  // place used, the next kTrial with one, and the faster of the two stays, for this call and
  // the client's later ones, until kRetrial answers later. The trial's state is the
  // client's: a call of a few writes carries it on, and the next call goes on from there.
  // Its time is counted only inside the calls, from the first request it starts.
  auto places_now = [&] {
    if (trial_ == 0) return in_flight;
    if (trial_ == 1) return size_t{1};
    return std::min(window_, in_flight);
  };
  size_t places = places_now();
  std::chrono::steady_clock::time_point trial_start;
  bool trial_begun = false;
  auto trial_time = [&] {
    if (!trial_begun || trial_ == 2) return;
    trial_seconds_[trial_] +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - trial_start).count();
    trial_begun = false;
  };
  auto count_answer = [&](int started_in, const Exchange& exchange) {
    if (trial_ == 2) {
      if (++settled_answers_ < kRetrial || in_flight == 1) return;
      // Tried again: the server, or what else it serves, may have changed.
      trial_ = 0;
      trial_answers_ = 0;
      trial_seconds_[0] = trial_seconds_[1] = 0;
      places = places_now();
      return;
    }
    bool written = exchange.ok && exchange.response.status >= 200 && exchange.response.status < 300;
    if (started_in != trial_ || !written || ++trial_answers_ < kTrial) return;
    trial_time();
    trial_answers_ = 0;
    if (trial_ == 0) {
      trial_ = 1;
    } else {
      window_ = trial_seconds_[1] < trial_seconds_[0] ? 1 : in_flight;
      trial_ = 2;
      settled_answers_ = 0;
    }
    places = places_now();
  };
  while (starting || busy > 0) {
    // Fill the free places; a request that may not go is answered at once.
    for (Slot& slot : slots) {
      if (!starting || busy >= places) break;
      if (slot.busy) continue;
      Exchange exchange;
      if (!next(&exchange)) {
        starting = false;
        break;
      }
      const std::string& url = exchange.request.url;
      if (!MayGo(exchange.request, url, &exchange.error)) {
        answered.push_back(std::move(exchange));
        continue;
      }
      slot.exchange = std::move(exchange);
      slot.exchange.response = HttpResponse();
      slot.exchange.response.url = slot.exchange.request.url;
      slot.location.clear();
      slot.transfer.reset(new Transfer{&slot.exchange.response.body, slot.exchange.request.max_body,
                                       false, &slot.exchange.response, &slot.location, false,
                                       &challenges_});
      SetUp(slot.curl, slot.exchange.request, slot.exchange.request.url, slot.transfer.get(),
            &slot.headers);
      curl_easy_setopt(slot.curl, CURLOPT_PRIVATE, &slot);
      ++requests_;
      if (curl_multi_add_handle(multi, slot.curl) != CURLM_OK) {
        Finish(slot.curl, CURLE_FAILED_INIT, slot.exchange.request, slot.exchange.request.url,
               slot.transfer.get(), slot.headers, &slot.exchange.error);
        slot.exchange.error = slot.exchange.request.method + " " +
                              UrlPath(slot.exchange.request.url) + ": libcurl could not send it";
        answered.push_back(std::move(slot.exchange));
        continue;
      }
      slot.busy = true;
      ++busy;
      // A call of one place at a time tries nothing.
      slot.trial = in_flight == 1 ? -1 : trial_;
      if (slot.trial >= 0 && slot.trial < 2 && !trial_begun) {
        trial_begun = true;
        trial_start = std::chrono::steady_clock::now();
      }
    }
    if (busy > 0) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* curl = message->easy_handle;
        CURLcode code = message->data.result;
        Slot* slot = nullptr;
        curl_easy_getinfo(curl, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
        curl_multi_remove_handle(multi, curl);
        slot->busy = false;
        --busy;
        Exchange& exchange = slot->exchange;
        exchange.ok = Finish(curl, code, exchange.request, exchange.request.url,
                             slot->transfer.get(), slot->headers, &exchange.error);
        bool retry = exchange.ok && exchange.response.status == 401 && slot->transfer->taken_scheme;
        std::string url = exchange.request.url;
        // Rare enough to be followed as Perform follows them, this request alone: after a
        // 401 to a scheme taken, sent again; a redirect, on from where it points.
        if (retry) {
          exchange.ok =
              PerformFrom(exchange.request, url, 0, true, &exchange.response, &exchange.error);
        } else if (exchange.ok) {
          int follow = NextUrl(exchange.request, exchange.response, slot->location, 0, &url,
                               &exchange.error);
          if (follow != 0) {
            exchange.ok = follow > 0 && PerformFrom(exchange.request, url, 1, false,
                                                    &exchange.response, &exchange.error);
          }
        }
        count_answer(slot->trial, exchange);
        answered.push_back(std::move(exchange));
      }
      if (answered.empty()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (size_t i = 0; i < answered.size(); ++i) {
      if (!done(std::move(answered[i]), i + 1 < answered.size())) starting = false;
    }
    answered.clear();
  }
  trial_time();
}

}  // namespace absync
