// Real CardDAV servers for the sync's tests: Radicale, Xandikos or SabreDAV (a PHP library,
// served by sabre_server.php beside this file through `php -S`), started on a free loopback
// port with storage in a temporary folder of their own, stopped (and the folder removed)
// when the object goes. Every wait is bounded: a server that does not listen in
// time fails the start, and one that does not stop is killed.
//
// Also a third client of the same server (plain libcurl calls, nothing of the sync's code),
// and a fault server that answers every connection the same broken way.
#ifndef TESTS_TOOLS_ABTOOL_SYNC_CARDDAV_SERVER_TESTUTIL_H_
#define TESTS_TOOLS_ABTOOL_SYNC_CARDDAV_SERVER_TESTUTIL_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testutil {
class ChildProcess;
}

namespace abtest {

enum class ServerKind { kRadicale, kXandikos, kSabre };
const char* ServerName(ServerKind kind);
enum class Auth { kNone, kBasic, kDigest };

class CardDavServer {
 public:
  // Starts a server; null, with `error`, when it does not listen within a few seconds.
  // With Auth::kBasic (Radicale or SabreDAV) it asks for Basic authentication of one user
  // with a random password (an htpasswd file, or SabreDAV's own check); SabreDAV without
  // it takes every request as that user's. With Auth::kDigest (Xandikos only) an Apache
  // front on a port of its own asks for Digest authentication against an htdigest file of
  // that user and passes the requests on to the server; root(), port() and collection()
  // are the front's.
  // With `tls` (Radicale only) it answers https with a certificate of its own for
  // 127.0.0.1, which no system store trusts (cert_file() holds it).
  static std::unique_ptr<CardDavServer> Start(ServerKind kind, Auth auth, std::string* error,
                                              bool tls = false);
  ~CardDavServer();
  CardDavServer(const CardDavServer&) = delete;
  CardDavServer& operator=(const CardDavServer&) = delete;

  ServerKind kind() const { return kind_; }
  std::string root() const;  // "http://127.0.0.1:PORT/"
  int port() const { return auth_ == Auth::kDigest ? front_port_ : port_; }
  std::string collection() const;  // the address book made at start, with its slash
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // A file holding the password, mode 0600.
  const std::string& password_file() const { return password_file_; }
  // A scratch folder removed with the server.
  const std::string& scratch() const { return scratch_; }
  const std::string& cert_file() const { return cert_file_; }

  // Makes another address book `name` beside the first; its address, or empty.
  std::string MakeAddressBook(const std::string& name);

  // A third client's requests (with the server's credentials). The status, or 0 when the
  // request failed; `body` and `etag` receive the answer.
  long Request(const std::string& method, const std::string& url, const std::string& body,
               const std::vector<std::string>& headers, std::string* answer = nullptr,
               std::string* etag = nullptr);
  // PUTs a card at `name` in the collection (no precondition). The status.
  long PutCard(const std::string& name, const std::string& card, std::string* etag = nullptr);
  // The hrefs of the cards in the collection (PROPFIND depth 1), sorted.
  std::vector<std::string> ListHrefs();
  // The card at `href` (a path), empty when it cannot be read.
  std::string GetCard(const std::string& href);
  // How many 401 answers the server gave so far, by its log (Radicale with Auth::kBasic,
  // and the Digest front); 0 for a server without authentication.
  int Unauthorized() const;

 private:
  CardDavServer() = default;
  bool Launch(std::string* error);
  bool LaunchFront(std::string* error);
  bool PrepareSabre(const std::string& store, std::string* error);
  void Stop();

  ServerKind kind_ = ServerKind::kRadicale;
  Auth auth_ = Auth::kNone;
  int front_port_ = 0;
  std::unique_ptr<testutil::ChildProcess> front_;
  bool tls_ = false;
  std::string cert_file_;
  int port_ = 0;
  std::unique_ptr<testutil::ChildProcess> process_;
  std::string dir_;
  std::string scratch_;
  std::string collection_path_;
  std::string user_ = "alice";
  std::string password_;
  std::string password_file_;
};

// A loopback server that answers each connection with `reply` (raw bytes, sent whole after
// the request's headers arrive) and then closes it, or with nothing at all when `silent`
// (the connection stays open until the client gives up or the server stops).
class FaultServer {
 public:
  FaultServer(std::string reply, bool silent);
  // A server that answers each request (head and body, read whole) with what `answer`
  // makes of it: answers of a kind no real server gives (truncated listings, hostile hrefs).
  explicit FaultServer(std::function<std::string(const std::string& request)> answer);
  ~FaultServer();
  std::string root() const;
  // The requests' heads (request line and headers) received so far.
  std::vector<std::string> requests() const;

 private:
  void Serve();
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  void Listen();
  std::string reply_;
  std::function<std::string(const std::string&)> answer_;
  bool silent_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback proxy in front of a server that cuts the network after a budget of bytes from
// the server: the connection that passes it is closed mid-response, and every later one is
// closed at once, until the budget is lifted (-1).
class FaultProxy {
 public:
  explicit FaultProxy(int target_port);
  ~FaultProxy();
  // The server's `url` with the proxy's port in place of the server's.
  std::string Through(const std::string& url) const;
  void SetBudget(long bytes) { budget_ = bytes; }

 private:
  void Serve();
  void Pipe(int client);
  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<long> budget_{-1};
  std::atomic<bool> stop_{false};
  std::atomic<int> active_{0};
  std::thread thread_;
};

// A loopback server that serves every connection on a thread of its own and keeps it alive,
// so that several requests are answered at once, each with what `answer` makes of it (an
// empty answer leaves the request unanswered until the client gives up).
class ConcurrentServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string head;  // the request line and headers
    std::string body;
    int at_once = 0;  // the requests the server was handling when this one came, itself included
  };
  explicit ConcurrentServer(std::function<std::string(const Request&)> answer);
  ~ConcurrentServer();
  ConcurrentServer(const ConcurrentServer&) = delete;
  ConcurrentServer& operator=(const ConcurrentServer&) = delete;
  std::string root() const;
  int port() const { return port_; }
  // The requests answered (or left unanswered) so far, in the order they came.
  std::vector<Request> requests() const;

 private:
  void Accept();
  void Serve(int fd);
  std::function<std::string(const Request&)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> at_once_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// An HTTP/1.1 answer of `status` with `headers` (each line with its CRLF) and `body`.
std::string HttpAnswer(int status, const std::string& headers = "", const std::string& body = "");

// A made-up temporary folder, removed by the caller (or by the objects above).
std::string MakeTempDir(const std::string& prefix);

}  // namespace abtest

#endif  // TESTS_TOOLS_ABTOOL_SYNC_CARDDAV_SERVER_TESTUTIL_H_
