/*
 * Gives tests real CardDAV servers on the loopback address, and small built-in servers and a proxy
 * for answers a real one would not give on demand. CardDavServer::Start prepares a temporary
 * folder, a password and, with TLS, a certificate; Launch then writes the server's settings there,
 * spawns it and waits until it accepts connections, with Apache in front when digest
 * authentication is asked for. Requests to it go through libcurl in Request, which the card and
 * address book helpers share. FaultServer, ConcurrentServer and FaultProxy listen from their
 * constructors and serve on their own threads, polling in 50 ms slices so that they notice stop_;
 * their destructors set it and wait for the threads before closing the listener.
 */
#include "tests/tools/abtool/sync/carddav_server_testutil.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "tests/testutil/child_process.h"

namespace abtest {

namespace {

// A socket listening on a free port of 127.0.0.1; `port` receives the port.
int ListenOnLoopback(int* port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still zero, so the kernel chooses a free one; getsockname below reads
  // back which it was.
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 16);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return listener;
}

using Clock = std::chrono::steady_clock;

// Replaces the file's content, looping because write may take only part of the text. A file that
// cannot be opened is passed over without a report.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // open applies `mode` only to a file it creates, and less the umask; this sets the exact bits in
  // both cases.
  fchmod(fd, mode);
  close(fd);
}

// Lets the kernel pick a port by binding to port 0, then gives it up again so that a server
// started next can bind it. Nothing reserves the number in between. Returns 0 when no port could
// be bound.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// A connection succeeds once the server has called listen, even before it accepts, so this tells
// that the port is open and nothing about the protocol behind it. That makes it fit for TLS
// servers as well.
bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Letters and digits only, so that the token can stand in configuration files and on a tool's
// standard input without quoting.
std::string RandomToken(size_t length) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::mt19937 random(device());
  std::string out;
  // The array's size counts the closing NUL, hence the minus one: indexes run from 0 to 35.
  for (size_t i = 0; i < length; ++i) out += kChars[random() % (sizeof kChars - 1)];
  return out;
}

// Ends `child` and the process group it leads (SIGTERM, then SIGKILL after a few seconds).
void StopProcess(std::unique_ptr<testutil::ChildProcess>* child) {
  // An empty pointer is accepted and the pointer is left empty, so stopping twice, once after a
  // failed launch and again in the destructor, does no harm.
  if (!*child) return;
  (*child)->Kill(SIGTERM);
  (*child)->Wait(3000);
  child->reset();
}

// Starts `args` in a process group of its own that dies with the test, its output in `log`,
// and waits (bounded) until it listens on `port`; `child` receives it.
bool Spawn(const std::vector<std::string>& args, const std::string& log, const std::string& name,
           int port, std::unique_ptr<testutil::ChildProcess>* child, std::string* error) {
  testutil::ChildOptions options;
  // args[0] is the program itself and goes to Start; only the rest are its arguments.
  options.args.assign(args.begin() + 1, args.end());
  options.output_file = log;
  options.error_file = log;
  options.own_group = true;
  // The server dies with the test, even when the test is killed.
  options.dies_with_test = true;
  *child = std::make_unique<testutil::ChildProcess>();
  if (!(*child)->Start(args[0], options)) {
    child->reset();
    *error = name + " did not start (" + args[0] + ")";
    return false;
  }
  // It reads nothing: its standard input ends at once.
  (*child)->CloseInput();
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    // Checked before the port on each round: a server that ended, for example because its port was
    // taken, is reported at once with its own log instead of after the whole wait.
    if (!(*child)->Running()) {
      testutil::ChildResult ended = (*child)->Wait(1000);
      child->reset();
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      *error = name + " exited at start (status " + std::to_string(ended.status) +
               "): " + text.substr(0, 2000);
      return false;
    }
    if (Listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The child runs but never opened its port. It is ended here, so that on each failure path
  // `child` is left empty and the caller may try again.
  StopProcess(child);
  *error = name + " did not listen in time";
  return false;
}

// Runs a helper program to its end (bounded) with `input`; false, with `error` saying what
// it wrote, when it did not start or did not exit 0.
bool RunTool(const std::string& program, const std::vector<std::string>& args,
             const std::string& input, std::string* error) {
  testutil::ChildOptions options;
  options.args = args;
  // The input is handed over whole, which lets callers give passwords on standard input and keep
  // them off the command line.
  testutil::ChildResult result = testutil::RunChild(program, options, input, 60000);
  if (result.exited(0)) return true;
  *error = program + (result.timed_out ? " did not finish in time" : " failed") + " (status " +
           std::to_string(result.status) + "): " + (result.out + result.err).substr(0, 2000);
  return false;
}

// libcurl's write callback. It may be called many times for one answer, so it appends; returning
// anything but the full byte count would make libcurl abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl's header callback, called with one header line at a time. The name is compared without
// regard to case, as HTTP requires. The line `ETag: "a1"` with its line break leaves `"a1"`,
// quotes included, since they belong to the tag. When several answers arrive in one transfer, the
// last ETag seen stays.
size_t Header(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  if (line.size() > 5 && strncasecmp(line.c_str(), "etag:", 5) == 0) {
    std::string value = line.substr(5);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    *static_cast<std::string*>(user) = value;
  }
  return size * count;
}

// The PHP front of SabreDAV, beside this file in the source tree.
std::string SabreScript() {
  // The environment variable names the source tree's root when it is set; otherwise the path the
  // compiler recorded for this source is used, which holds only while the tree stays where it was
  // built.
  const char* root = std::getenv("AB_SOURCE_DIR");
  std::filesystem::path folder = root ? std::filesystem::path(root) / "tests/tools/abtool/sync"
                                      : std::filesystem::path(__FILE__).parent_path();
  return (folder / "sabre_server.php").string();
}

}  // namespace

const char* ServerName(ServerKind kind) {
  switch (kind) {
    case ServerKind::kRadicale:
      return "Radicale";
    case ServerKind::kXandikos:
      return "Xandikos";
    case ServerKind::kSabre:
      return "SabreDAV";
  }
  return "?";
}

// Returns the new folder's path, or an empty string when it could not be made.
std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer with
  // its own closing NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return "";
  return buffer.data();
}

// Returns a server ready for requests, or null with `error` set. The folder, password and
// certificate are made once, ahead of the launch attempts, because the settings written by Launch
// refer to them. On an early return the half-made server is destroyed, and its destructor removes
// the folder.
std::unique_ptr<CardDavServer> CardDavServer::Start(ServerKind kind, Auth auth, std::string* error,
                                                    bool tls) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CardDavServer> server(new CardDavServer());
  server->kind_ = kind;
  server->auth_ = auth;
  server->tls_ = tls;
  server->dir_ = MakeTempDir("carddav-server");
  if (server->dir_.empty()) {
    *error = "no temporary folder";
    return nullptr;
  }
  server->scratch_ = server->dir_ + "/scratch";
  std::filesystem::create_directories(server->scratch_);
  // Request passes a user and password to libcurl in every mode, so there is a value even when the
  // server asks for none.
  server->password_ = auth != Auth::kNone ? RandomToken(20) : "unused";
  server->password_file_ = server->dir_ + "/password";
  WriteFile(server->password_file_, server->password_ + "\n");
  if (tls) {
    server->cert_file_ = server->dir_ + "/cert.pem";
    if (!RunTool("openssl",
                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                  server->dir_ + "/key.pem", "-out", server->cert_file_},
                 "", error)) {
      *error = "openssl made no certificate: " + *error;
      return nullptr;
    }
  }
  // A port picked free may be taken again before the server binds it: a few tries.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (server->Launch(error)) return server;
  }
  return nullptr;
}

// One attempt at starting the server on a fresh port. It is called again after a failure, so it
// overwrites its configuration and leaves no process running when it returns false.
bool CardDavServer::Launch(std::string* error) {
  port_ = FreePort();
  // The store is named after the port, so an attempt on another port does not meet what an earlier
  // one left behind.
  std::string store = dir_ + "/store-" + std::to_string(port_);
  std::vector<std::string> args;
  if (kind_ == ServerKind::kRadicale) {
    std::string config = dir_ + "/config";
    std::string rights = dir_ + "/rights";
    WriteFile(rights, "[all]\nuser: .*\ncollection: .*\npermissions: RrWw\n");
    std::string text = "[server]\nhosts = 127.0.0.1:" + std::to_string(port_) +
                       "\n[storage]\nfilesystem_folder = " + store +
                       // With authentication each answer is logged, its 401s counted.
                       "\n[logging]\nlevel = " + (auth_ == Auth::kBasic ? "info" : "warning") +
                       "\n";
    if (tls_) {
      // Inserted just before the next section's heading, the lines become the last ones of
      // [server], where Radicale looks for its TLS settings.
      text.insert(text.find("[storage]"),
                  "ssl = True\ncertificate = " + cert_file_ + "\nkey = " + dir_ + "/key.pem\n");
    }
    // Without authentication anyone may do anything; with it, each user only their own.
    text += auth_ == Auth::kBasic ? "[rights]\ntype = owner_only\n"
                                  : "[rights]\ntype = from_file\nfile = " + rights + "\n";
    if (auth_ == Auth::kBasic) {
      std::string htpasswd = dir_ + "/htpasswd";
      // htpasswd writes the file; -i reads the password from standard input.
      if (!RunTool("htpasswd", {"-c", "-i", "-p", htpasswd, user_}, password_, error)) return false;
      // The plain format matches the -p given to htpasswd above. The zero delay keeps tests that
      // log in wrongly on purpose from being slowed down.
      text += "[auth]\ntype = htpasswd\nhtpasswd_filename = " + htpasswd +
              "\nhtpasswd_encryption = plain\ndelay = 0\n";
    } else {
      text += "[auth]\ntype = none\n";
    }
    WriteFile(config, text);
    args = {"radicale", "-C", config};
    collection_path_ = "/" + user_ + "/book/";
  } else if (kind_ == ServerKind::kXandikos) {
    // --defaults makes Xandikos create its standard collections, which is why the address book's
    // path is fixed here and no MKCOL follows.
    args = {"xandikos", "-d", store, "--defaults", "-l", "127.0.0.1", "-p", std::to_string(port_)};
    collection_path_ = "/user/contacts/addressbook/";
  } else {
    if (!PrepareSabre(store, error)) return false;
    args = {"php", "-S", "127.0.0.1:" + std::to_string(port_), "-t", store, SabreScript()};
    collection_path_ = "/addressbooks/" + user_ + "/book/";
  }
  if (!Spawn(args, dir_ + "/server.log", ServerName(kind_), port_, &process_, error)) return false;
  // The front comes second because its settings name the port of the server behind it, which must
  // be known and answering by then.
  if (auth_ == Auth::kDigest && !LaunchFront(error)) {
    Stop();
    return false;
  }
  // Radicale starts with an empty store, so the book that collection_path_ points to has to be
  // made over HTTP, once the server and any front are up.
  if (kind_ == ServerKind::kRadicale && MakeAddressBook("book").empty()) {
    Stop();
    *error = "Radicale made no address book";
    return false;
  }
  return true;
}

// Must run before the PHP server starts, since that serves from this store. The script is told to
// check passwords only for basic authentication; with digest the Apache front does the checking
// and the script gets "none".
bool CardDavServer::PrepareSabre(const std::string& store, std::string* error) {
  std::filesystem::create_directories(store);
  // The script makes the store and keeps the password's hash, read from its standard input.
  if (!RunTool("php", {SabreScript(), store, user_, auth_ == Auth::kBasic ? "basic" : "none"},
               password_, error)) {
    *error = "SabreDAV's store was not made: " + *error;
    return false;
  }
  return true;
}

// Asks the running server for a new address book and returns its full URL, or an empty string
// unless the answer is 201 Created. The name goes into both the URL and the XML as it is, so it
// should consist of characters that need no escaping in either.
std::string CardDavServer::MakeAddressBook(const std::string& name) {
  std::string home = kind_ == ServerKind::kRadicale ? "/" + user_ + "/"
                     : kind_ == ServerKind::kSabre  ? "/addressbooks/" + user_ + "/"
                                                    : "/user/contacts/";
  // root() ends in a slash and `home` begins with one, so one of the two is dropped.
  std::string url = root() + home.substr(1) + name + "/";
  std::string body =
      "<?xml version=\"1.0\"?><d:mkcol xmlns:d=\"DAV:\" "
      "xmlns:c=\"urn:ietf:params:xml:ns:carddav\"><d:set><d:prop><d:resourcetype>"
      "<d:collection/><c:addressbook/></d:resourcetype><d:displayname>" +
      name + "</d:displayname></d:prop></d:set></d:mkcol>";
  long status = Request("MKCOL", url, body, {"Content-Type: application/xml"});
  return status == 201 ? url : "";
}

// The processes are stopped before the folder goes, as they keep their stores and logs in it. The
// error_code form of remove_all reports a failure without throwing, which a destructor must not
// do.
CardDavServer::~CardDavServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// The front goes first, so that it does not forward to a server already gone. Either may be
// absent.
void CardDavServer::Stop() {
  StopProcess(&front_);
  StopProcess(&process_);
}

// Puts Apache before the running server as a reverse proxy that asks for digest authentication.
// Needs port_ to be set, since the proxy lines are built from it.
bool CardDavServer::LaunchFront(std::string* error) {
  // htdigest asks for the password twice on its standard input.
  std::string htdigest = dir_ + "/htdigest";
  // The realm "CardDAV" must equal AuthName in the configuration below: a digest hash covers user,
  // realm and password together, so with another realm no login would match.
  if (!RunTool("htdigest", {"-c", htdigest, "CardDAV", user_}, password_ + "\n" + password_ + "\n",
               error)) {
    return false;
  }
  std::string config = dir_ + "/httpd.conf";
  std::string run = dir_ + "/run";
  std::filesystem::create_directories(run);
  std::string modules = "/usr/lib/apache2/modules/";
  std::string text = "ServerRoot " + dir_ + "\nServerName 127.0.0.1\n";
  if (geteuid() == 0) {
    // Apache serves as another user when started as root: that user reads the htdigest
    // file, through the folder.
    text += "User nobody\nGroup nogroup\n";
    chmod(dir_.c_str(), 0711);
    chmod(htdigest.c_str(), 0644);
  }
  for (const char* module : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
                             "auth_digest", "proxy", "proxy_http"}) {
    text += std::string("LoadModule ") + module + "_module " + modules + "mod_" + module + ".so\n";
  }
  std::string back = "http://127.0.0.1:" + std::to_string(port_) + "/";
  // The access log's format is the final status alone, one per line, which is what Unauthorized
  // counts. ProxyPreserveHost passes on the client's Host header, so the server behind sees the
  // address the client used.
  text += "PidFile " + run + "/httpd.pid\nDefaultRuntimeDir " + run + "\nMutex file:" + run +
          " default\nErrorLog " + dir_ + "/front.log\nLogLevel warn\nCustomLog " + dir_ +
          "/access.log \"%>s\"\n" + "ProxyPreserveHost On\nProxyPass / " + back +
          "\nProxyPassReverse / " + back +
          "\n<Location />\n  AuthType Digest\n  AuthName CardDAV\n"
          "  AuthDigestProvider file\n  AuthUserFile " +
          htdigest + "\n  Require valid-user\n</Location>\n";
  // Only the Listen line differs between attempts; the digest file and the rest of the settings
  // are reused.
  for (int attempt = 0; attempt < 3; ++attempt) {
    front_port_ = FreePort();
    WriteFile(config, text + "Listen 127.0.0.1:" + std::to_string(front_port_) + "\n");
    // -DFOREGROUND keeps Apache from detaching. Otherwise the started process would end at once
    // and Spawn would take that for a failed start.
    if (Spawn({"/usr/sbin/apache2", "-f", config, "-DFOREGROUND"}, dir_ + "/front.out", "Apache",
              front_port_, &front_, error)) {
      return true;
    }
  }
  return false;
}

// The result always ends in a slash; code that appends a path drops the path's leading one.
std::string CardDavServer::root() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + "/";
}

std::string CardDavServer::collection() const { return root() + collection_path_.substr(1); }

// Sends one request and returns its HTTP status, or 0 when the transfer itself failed, as on a
// refused connection or a timeout. `answer` and `etag` may be null; when given they are
// overwritten, with empty strings if nothing came.
long CardDavServer::Request(const std::string& method, const std::string& url,
                            const std::string& body, const std::vector<std::string>& headers,
                            std::string* answer, std::string* etag) {
  CURL* curl = curl_easy_init();
  std::string sink, tag;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Keeps libcurl from using signals for its timeouts, which do not go well with the threads
  // running in these tests.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (tls_) curl_easy_setopt(curl, CURLOPT_CAINFO, cert_file_.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
  // With digest, libcurl first has to be challenged, so a successful request can still leave a 401
  // in the front's log. Basic credentials go out with the first request.
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH,
                   auth_ == Auth::kDigest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
  if (!body.empty()) {
    // libcurl does not copy the body, which therefore has to live until the transfer ends. Setting
    // it would by itself mean POST; CURLOPT_CUSTOMREQUEST above keeps the caller's method.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  // A header name without a value removes libcurl's own header: no "Expect: 100-continue", and so
  // no waiting for an interim answer before a larger body is sent.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &tag);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  // Freed only now because libcurl uses the list itself during the transfer, not a copy.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (answer) *answer = sink;
  if (etag) *etag = tag;
  return status;
}

// Sends no If-Match or If-None-Match, so the request puts no condition on a card already stored
// under that name.
long CardDavServer::PutCard(const std::string& name, const std::string& card, std::string* etag) {
  return Request("PUT", collection() + name, card, {"Content-Type: text/vcard; charset=utf-8"},
                 nullptr, etag);
}

// Lists what the collection holds by a PROPFIND of depth 1, sorted so that tests can compare
// without depending on the server's order. The paths are returned as the server wrote them, with
// no percent-decoding.
std::vector<std::string> CardDavServer::ListHrefs() {
  std::string answer;
  Request("PROPFIND", collection(),
          "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/>"
          "</d:prop></d:propfind>",
          {"Depth: 1", "Content-Type: application/xml"}, &answer);
  std::vector<std::string> hrefs;
  // Servers choose their own namespace prefix or none, so `<D:href>`, `<d:href>` and `<href>` all
  // match.
  std::regex href("<(?:[A-Za-z0-9]+:)?href>([^<]*)</(?:[A-Za-z0-9]+:)?href>");
  for (auto it = std::sregex_iterator(answer.begin(), answer.end(), href);
       it != std::sregex_iterator(); ++it) {
    std::string h = (*it)[1];
    // A depth of 1 includes the collection itself, which is not a card.
    if (h != collection_path_) hrefs.push_back(h);
  }
  std::sort(hrefs.begin(), hrefs.end());
  return hrefs;
}

// Counts the 401 answers logged so far. A log that cannot be opened counts as 0.
int CardDavServer::Unauthorized() const {
  // Radicale's lines "... response status for '/path' in 0.001 seconds: 401 Unauthorized";
  // the front's access log, one status a line.
  bool front = auth_ == Auth::kDigest;
  std::ifstream in(dir_ + (front ? "/access.log" : "/server.log"));
  int count = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (front ? line == "401"
              : line.find("response status") != std::string::npos &&
                    line.find(": 401 ") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// Takes a path with or without its leading slash, such as those from ListHrefs: "/u/book/a.vcf"
// loses its slash because root() already ends in one. `href` must not be empty. Any status but 200
// gives an empty string.
std::string CardDavServer::GetCard(const std::string& href) {
  std::string answer;
  long status = Request("GET", root() + href.substr(href.front() == '/' ? 1 : 0), "", {}, &answer);
  return status == 200 ? answer : "";
}

// Gives the same reply to every request or, when `silent`, reads requests and never answers them.
FaultServer::FaultServer(std::string reply, bool silent)
    : reply_(std::move(reply)), silent_(silent) {
  Listen();
}

// Computes each reply from the whole request, headers and body. `answer` runs on the server's
// thread, so whatever it shares with the test needs its own protection.
FaultServer::FaultServer(std::function<std::string(const std::string&)> answer)
    : answer_(std::move(answer)), silent_(false) {
  Listen();
}

void FaultServer::Listen() {
  // The port is known and open before the thread starts, so a client may connect as soon as the
  // constructor returns.
  listener_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] { Serve(); });
}

FaultServer::~FaultServer() {
  stop_ = true;
  // The listener is closed only after the join, since Serve polls it until then.
  thread_.join();
  close(listener_);
}

std::string FaultServer::root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// Returns a copy taken under the lock, because the serving thread may be adding to the list
// meanwhile.
std::vector<std::string> FaultServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Handles one connection at a time and one request on each. A client that sends too little holds
// up the others until the two-second deadline, which covers headers and body together.
void FaultServer::Serve() {
  std::vector<int> open_connections;
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    // Reads the request's headers (bounded in time), then answers.
    std::string request;
    char buffer[4096];
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 50) <= 0) continue;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the reply goes out, so a test that has its answer finds the request in the
      // list. Without a blank line find gives npos, and what did arrive is kept whole.
      requests_.push_back(request.substr(0, request.find("\r\n\r\n")));
    }
    std::string reply = reply_;
    if (answer_) {
      // The body too, as long as its Content-Length says.
      size_t head = request.find("\r\n\r\n");
      size_t length = 0;
      std::smatch m;
      std::string headers = request.substr(0, head);
      if (std::regex_search(headers, m,
                            std::regex("Content-Length: *([0-9]+)", std::regex::icase))) {
        length = std::stoul(m[1]);
      }
      // The full size is the headers, four bytes for the blank line, and the body: headers of 100
      // bytes and a Content-Length of 20 mean reading until 124 bytes are there. Without complete
      // headers there is no body to wait for.
      while (head != std::string::npos && request.size() < head + 4 + length &&
             Clock::now() < deadline) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      reply = answer_(request);
    }
    if (silent_) {
      // Held open until the server stops, so that the client runs into its own timeout instead of
      // seeing the connection closed.
      open_connections.push_back(fd);
      continue;
    }
    size_t done = 0;
    while (done < reply.size()) {
      // MSG_NOSIGNAL turns a client that has gone away into an error return; a SIGPIPE would end
      // the whole test program.
      ssize_t n = send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  }
  for (int fd : open_connections) close(fd);
}

// `answer` is called from the connections' threads, possibly from several at once, so it must be
// able to run in parallel with itself.
ConcurrentServer::ConcurrentServer(std::function<std::string(const Request&)> answer)
    : answer_(std::move(answer)) {
  listener_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] { Accept(); });
}

ConcurrentServer::~ConcurrentServer() {
  stop_ = true;
  // Joined first because Accept is what adds to connections_; after this the list no longer
  // changes and can be walked.
  thread_.join();
  for (std::thread& connection : connections_) connection.join();
  close(listener_);
}

std::string ConcurrentServer::root() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<ConcurrentServer::Request> ConcurrentServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ConcurrentServer::Accept() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    // Each connection gets a thread, kept in the list so that the destructor can join it.
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Serves requests on one connection until the client closes it or the server stops. Bytes read
// beyond the current request stay in `input` and begin the next one.
void ConcurrentServer::Serve(int fd) {
  std::string input;
  char buffer[16384];
  // Reads until `enough` holds or the server stops; false when the client closed.
  auto read_until = [&](const std::function<bool()>& enough) {
    while (!enough()) {
      if (stop_) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      input.append(buffer, static_cast<size_t>(n));
    }
    return true;
  };
  while (read_until([&] { return input.find("\r\n\r\n") != std::string::npos; })) {
    size_t end = input.find("\r\n\r\n");
    Request request;
    request.head = input.substr(0, end);
    input.erase(0, end + 4);
    size_t space = request.head.find(' ');
    request.method = request.head.substr(0, space);
    // For "PUT /a/b.vcf HTTP/1.1" the first space is at 3 and the second at 12, so the path is the
    // 12 - 3 - 1 = 8 characters from position 4.
    request.path = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
    size_t length = 0;
    std::smatch m;
    if (std::regex_search(request.head, m,
                          std::regex("Content-Length: *([0-9]+)", std::regex::icase))) {
      length = std::stoul(m[1]);
    }
    if (!read_until([&] { return input.size() >= length; })) break;
    request.body = input.substr(0, length);
    input.erase(0, length);
    // The number of requests being answered at this moment, this one included: 1 when it is alone.
    // It is taken down again right after `answer_`, so a slow `answer_` is what makes requests
    // overlap.
    request.at_once = ++at_once_;
    std::string reply = answer_(request);
    --at_once_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Added after the answer was computed, so the list follows the order in which answers were
      // finished, not that of arrival.
      requests_.push_back(request);
    }
    size_t done = 0;
    while (done < reply.size()) {
      ssize_t n = send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  close(fd);
}

// `headers` is either empty or whole lines, each with its own line break, as Content-Length
// follows directly. The length is what tells a client where the body ends on a connection that
// stays open, so `headers` should not give one too.
std::string HttpAnswer(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

FaultProxy::FaultProxy(int target_port) : target_port_(target_port) {
  listener_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] { Serve(); });
}

// The connections' threads are detached and use this object's members, so it must outlive them:
// the count of active ones has to reach zero first.
FaultProxy::~FaultProxy() {
  stop_ = true;
  thread_.join();
  // The connections' threads end within their poll interval once stopped.
  while (active_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close(listener_);
}

// Points a URL of the target at the proxy by swapping the port: with target 8001 and proxy 9001,
// ":8001/" becomes ":9001/". A URL without the target's port comes back unchanged.
std::string FaultProxy::Through(const std::string& url) const {
  std::string from = ":" + std::to_string(target_port_) + "/";
  std::string out = url;
  size_t at = out.find(from);
  if (at != std::string::npos) out.replace(at, from.size(), ":" + std::to_string(port_) + "/");
  return out;
}

void FaultProxy::Serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    // The budget is used up: new clients are accepted and closed at once, as if the server had
    // broken down.
    if (budget_ == 0) {
      close(client);
      continue;
    }
    // Raised here and not inside the new thread, so that the destructor cannot read zero while a
    // thread is still on its way to starting.
    ++active_;
    std::thread([this, client] {
      Pipe(client);
      --active_;
    }).detach();
  }
}

// Copies bytes both ways between the client and a new connection to the target until either side
// closes, the budget runs out or the proxy stops. It owns `client` and closes it on every path.
void FaultProxy::Pipe(int client) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(target_port_));
  if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(server);
    close(client);
    return;
  }
  char buffer[16384];
  bool open_connection = true;
  while (open_connection && !stop_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && open_connection; ++i) {
      // A hang-up or error counts as readable too: the read below then returns 0 or less, which
      // ends the loop instead of polling the same state again.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? client : server, to = i == 0 ? server : client;
      ssize_t n = read(from, buffer, sizeof buffer);
      if (n <= 0) {
        open_connection = false;
        break;
      }
      size_t pass = static_cast<size_t>(n);
      if (i == 1) {
        long budget = budget_;
        // Only bytes from the server count, and a negative budget means no limit. With a budget of
        // 100 and two reads of 60, the first passes whole and leaves 40; the second is cut to 40,
        // sets the budget to 0 and ends the connection. An answer that fits exactly ends it as
        // well.
        if (budget >= 0 && static_cast<long>(pass) >= budget) {
          pass = static_cast<size_t>(budget);
          budget_ = 0;
          open_connection = false;
        } else if (budget >= 0) {
          budget_ = budget - static_cast<long>(pass);
        }
      }
      size_t done = 0;
      // Runs even when the budget has just ended the connection, so the client still receives the
      // bytes allowed before the cut.
      while (done < pass) {
        ssize_t w = send(to, buffer + done, pass - done, MSG_NOSIGNAL);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
    }
  }
  close(server);
  close(client);
}

}  // namespace abtest
