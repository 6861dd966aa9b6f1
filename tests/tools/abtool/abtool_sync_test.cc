// abtool sync as a user runs it: the built program, two books in folders of their own (two
// machines) and one real CardDAV server on a loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/abtool/abtool_testutil.h"

namespace {

namespace fs = std::filesystem;
using abtest::Outcome;

class AbtoolSyncTest : public abtest::MachinesSyncTest {
 protected:
  // abtool sync on a machine whose home folder holds a .netrc of `netrc` (0600), with the
  // arguments after `--url URL`.
  Outcome SyncWithNetrc(const std::string& machine, const std::string& url,
                        const std::string& netrc, const std::vector<std::string>& extra) {
    std::string home = dir_ + "/" + machine + "-home";
    fs::create_directories(home);
    std::ofstream(home + "/.netrc", std::ios::trunc) << netrc;
    fs::permissions(home + "/.netrc", fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> args = {"HOME=" + home,
                                     abtest::AbtoolPath(),
                                     "--book",
                                     dir_ + "/" + machine + "/AddressBook.sqlite",
                                     "sync",
                                     "--url",
                                     url};
    args.insert(args.end(), extra.begin(), extra.end());
    // Through env(1): the program's HOME is the test's, whatever the test's own.
    return abtest::RunProgram("/usr/bin/env", args);
  }
  Outcome Sync(const std::string& machine, const std::string& url) {
    return Abtool(machine, {"sync", "--url", url, "--user", server_->user(), "--password-file",
                            server_->password_file()});
  }
};

TEST_F(AbtoolSyncTest, TwoMachinesShareTheirBooksThroughTheServer) {
  Outcome made = Abtool("one", {"import", "-"},
                        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ada-1\r\nN:Lovelace;Ada;;;\r\n"
                        "FN:Ada Lovelace\r\nEMAIL;TYPE=WORK:ada@example.com\r\nEND:VCARD\r\n");
  ASSERT_EQ(made.status, 0) << made.err;
  // The first machine names the server's root: the address book is found from it.
  Outcome sent = Sync("one", server_->root());
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "received 0, sent 1, deleted here 0, deleted there 0, merged 0\n");
  Outcome received = Sync("two", server_->collection());
  ASSERT_EQ(received.status, 0) << received.err;
  EXPECT_EQ(received.out, "received 1, sent 0, deleted here 0, deleted there 0, merged 0\n");
  Outcome exported = Abtool("two", {"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_NE(exported.out.find("FN:Ada Lovelace\r\n"), std::string::npos) << exported.out;
  EXPECT_NE(exported.out.find("ada@example.com"), std::string::npos) << exported.out;
  // The state beside each book is its user's alone, as the book is.
  EXPECT_EQ(fs::status(dir_ + "/two/AddressBook.sqlite.sync").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Nothing changed: nothing moves.
  Outcome again = Sync("one", server_->root());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n");
}

TEST_F(AbtoolSyncTest, BadCommandLinesAndRefusedPeersSayWhy) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;  // in standard error
  } cases[] = {
      {{"sync"}, 2, "--url"},
      {{"sync", "--url"}, 2, "--url"},
      {{"sync", "--url", server_->root(), "--user", "alice", "--password-file", dir_ + "-missing"},
       1,
       "password"},
      {{"sync", "--url", "http://127.0.0.1:1/"}, 1, "abtool sync: "},
  };
  for (const auto& c : cases) {
    Outcome run = Abtool("one", c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back() << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  Outcome help = Abtool("one", {"sync", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--password-file"), std::string::npos) << help.out;
}

// libcurl's netrc matching sent `--user alice` with the password of bob's entry: only the
// login's own entry gives a password, and without --user the machine's first login goes.
TEST_F(AbtoolSyncTest, ANetrcPasswordGoesOnlyWithItsLogin) {
  std::string own =
      "machine 127.0.0.1 login " + server_->user() + " password " + server_->password() + "\n";
  std::string bobs = "machine 127.0.0.1 login bob password BOBPW\n";
  Outcome among_others =
      SyncWithNetrc("one", server_->collection(), bobs + own, {"--user", server_->user()});
  EXPECT_EQ(among_others.status, 0) << among_others.err;
  Outcome first_login = SyncWithNetrc("two", server_->collection(), own + bobs, {});
  EXPECT_EQ(first_login.status, 0) << first_login.err;

  // Only bob's entry: nothing of it goes, and the server's refusal is the one line.
  abtest::FaultServer refusing(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"dav\"\r\n"
      "Content-Length: 0\r\n\r\n",
      false);
  Outcome refused = SyncWithNetrc("three", refusing.root() + "book/", bobs, {"--user", "alice"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("abtool sync: "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("no password given: use --password-file FILE or a netrc entry for "
                             "127.0.0.1"),
            std::string::npos)
      << refused.err;
  ASSERT_FALSE(refusing.requests().empty());
  for (const std::string& head : refusing.requests()) {
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
  }
}

// A first sync that failed left an empty book and a .sync behind, and a forgotten password
// read as "authentication failed": the failure says what to do, and nothing is made here.
TEST_F(AbtoolSyncTest, AFirstSyncThatFailsLeavesNothingBehind) {
  std::string wrong = dir_ + "/wrong-password";
  fs::create_directories(dir_);
  std::ofstream(wrong) << "not-" << server_->password() << "\n";
  fs::permissions(wrong, fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> extra;  // after --url URL
    const char* says;
  } cases[] = {
      {"no password",
       server_->collection(),
       {"--user", server_->user()},
       "abtool sync: no password given: use --password-file FILE or a netrc entry for "
       "127.0.0.1\n"},
      {"no password, found from the root", server_->root(), {}, "no password given"},
      {"a wrong password",
       server_->collection(),
       {"--user", server_->user(), "--password-file", wrong},
       "HTTP 401 (authentication failed)"},
      {"the server down", "http://127.0.0.1:1/book/", {}, "could not connect"},
  };
  int machine = 0;
  for (const auto& c : cases) {
    std::string name = "m" + std::to_string(machine++);
    Outcome run = SyncWithNetrc(name, c.url, "", c.extra);
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
    EXPECT_FALSE(fs::exists(dir_ + "/" + name + "/AddressBook.sqlite")) << c.name;
    EXPECT_FALSE(fs::exists(dir_ + "/" + name + "/AddressBook.sqlite.sync")) << c.name;
  }
  // The same book, the password given: the first sync makes both.
  Outcome run =
      SyncWithNetrc("m0", server_->collection(), "",
                    {"--user", server_->user(), "--password-file", server_->password_file()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(dir_ + "/m0/AddressBook.sqlite.sync"));
}

// What a first sync leaves in the folder of `machine`: the names of its files.
std::vector<std::string> FilesOf(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A loopback stub of one address book at /book/ holding one card, that fails as `fault`
// says once discovery has found the book.
enum class Fault { kUnavailable, kRefused, kCutMultiget };
std::string StubAnswer(Fault fault, const std::string& request) {
  auto reply = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  auto multistatus = [](const std::string& href, const std::string& props,
                        const std::string& extra) {
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
           "xmlns:c=\"urn:ietf:params:xml:ns:carddav\"><d:response><d:href>" +
           href + "</d:href><d:propstat><d:prop>" + props +
           "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>" + extra +
           "</d:multistatus>";
  };
  if (request.starts_with("PROPFIND /book/") && request.find("\r\nDepth: 0") != std::string::npos) {
    return reply(
        "207 Multi-Status",
        multistatus("/book/", "<d:resourcetype><d:collection/><c:addressbook/></d:resourcetype>",
                    ""));
  }
  if (fault == Fault::kUnavailable) return reply("503 Service Unavailable", "");
  if (fault == Fault::kRefused) return reply("403 Forbidden", "");
  if (request.find("sync-collection") != std::string::npos) {
    return reply("207 Multi-Status", multistatus("/book/ann.vcf", "<d:getetag>\"1\"</d:getetag>",
                                                 "<d:sync-token>tok-1</d:sync-token>"));
  }
  if (request.find("addressbook-multiget") != std::string::npos) {
    // The connection closes in the middle of the answer.
    std::string whole = reply(
        "207 Multi-Status",
        multistatus("/book/ann.vcf",
                    "<d:getetag>\"1\"</d:getetag><c:address-data>BEGIN:VCARD&#13;\nVERSION:3.0"
                    "&#13;\nUID:ann-1&#13;\nFN:Ann&#13;\nN:;Ann;;;&#13;\nEND:VCARD&#13;\n"
                    "</c:address-data>",
                    ""));
    return whole.substr(0, whole.size() - 60);
  }
  return reply("404 Not Found", "");
}

// A first sync that failed after discovery left the book it made and its .sync behind, and
// the next sync took the empty state for a pairing: a first sync runs on scratch files
// beside the book, put in place only when it succeeded.
TEST_F(AbtoolSyncTest, AFirstSyncThatFailsAfterDiscoveryLeavesNoStateOrNewBook) {
  const struct {
    const char* name;
    Fault fault;
  } faults[] = {
      {"REPORT 503", Fault::kUnavailable},
      {"403 after discovery", Fault::kRefused},
      {"cut in the multiget", Fault::kCutMultiget},
  };
  int machine = 0;
  for (const auto& f : faults) {
    abtest::FaultServer stub(
        [&](const std::string& request) { return StubAnswer(f.fault, request); });
    for (bool book_before : {false, true}) {
      std::string name = "m" + std::to_string(machine++);
      std::string what = std::string(f.name) + (book_before ? ", an unpaired book" : ", no book");
      std::string folder = dir_ + "/" + name;
      if (book_before) {
        Outcome made = Abtool(name, {"import", "-"},
                              "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ada-1\r\nN:Lovelace;Ada;;;\r\n"
                              "FN:Ada Lovelace\r\nEND:VCARD\r\n");
        ASSERT_EQ(made.status, 0) << made.err;
      }
      Outcome run = SyncWithNetrc(name, stub.root() + "book/", "", {});
      EXPECT_EQ(run.status, 1) << what << ": " << run.err;
      EXPECT_NE(run.err.find("abtool sync: "), std::string::npos) << what;
      std::vector<std::string> left = FilesOf(folder);
      if (book_before) {
        // The book and the journal of the import that made it.
        EXPECT_EQ(left,
                  (std::vector<std::string>{"AddressBook.sqlite", "AddressBook.sqlite.journal"}))
            << what;
        Outcome exported = Abtool(name, {"export"});
        EXPECT_NE(exported.out.find("FN:Ada Lovelace"), std::string::npos) << what;
      } else {
        EXPECT_EQ(left, std::vector<std::string>{}) << what;
      }
    }
  }

  // A first sync that succeeds leaves both, its user's alone, into no book and an unpaired one.
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  for (bool book_before : {false, true}) {
    std::string name = book_before ? "paired-old" : "paired-new";
    if (book_before) {
      ASSERT_EQ(Abtool(name, {"import", "-"},
                       "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:bea-1\r\nN:Beaumont;Bea;;;\r\n"
                       "FN:Bea Beaumont\r\nEND:VCARD\r\n")
                    .status,
                0);
    }
    Outcome run = Sync(name, server_->collection());
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    std::string book = dir_ + "/" + name + "/AddressBook.sqlite";
    std::vector<std::string> files = {"AddressBook.sqlite", "AddressBook.sqlite.sync"};
    if (book_before) files.insert(files.begin() + 1, "AddressBook.sqlite.journal");
    EXPECT_EQ(FilesOf(dir_ + "/" + name), files) << name;
    EXPECT_EQ(fs::status(book).permissions(), owner) << name;
    EXPECT_EQ(fs::status(book + ".sync").permissions(), owner) << name;
    // Paired: the next sync is no first one, and finds nothing to do.
    Outcome again = Sync(name, server_->collection());
    EXPECT_EQ(again.status, 0) << name << ": " << again.err;
    EXPECT_EQ(again.out, "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n") << name;
  }
  // The book moved into place takes what the other sent.
  Outcome later = Sync("paired-new", server_->collection());
  EXPECT_EQ(later.out, "received 1, sent 0, deleted here 0, deleted there 0, merged 0\n")
      << later.err;
  Outcome exported = Abtool("paired-new", {"export"});
  EXPECT_NE(exported.out.find("FN:Bea Beaumont"), std::string::npos) << exported.out;
}

// A book synced through the server's root stopped syncing once a second address book was
// made there: a paired book keeps its address book; only a book not yet paired is asked to
// choose, and an --url naming another address book is still refused.
TEST_F(AbtoolSyncTest, APairedBookKeepsItsAddressBookWhenAnotherIsMade) {
  ASSERT_EQ(Sync("one", server_->root()).status, 0);
  std::string second = server_->MakeAddressBook("second");
  ASSERT_FALSE(second.empty());
  Outcome made = Abtool("one", {"import", "-"},
                        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ben-1\r\nN:Ben;;;;\r\nFN:Ben\r\n"
                        "END:VCARD\r\n");
  ASSERT_EQ(made.status, 0) << made.err;
  for (const std::string& url : {server_->root(), server_->root() + server_->user() + "/"}) {
    Outcome paired = Sync("one", url);
    EXPECT_EQ(paired.status, 0) << url << ": " << paired.err;
  }
  EXPECT_EQ(server_->ListHrefs().size(), 1u);  // Ben, in the paired address book

  Outcome unpaired = Sync("two", server_->root());
  EXPECT_EQ(unpaired.status, 1) << unpaired.err;
  EXPECT_NE(unpaired.err.find("several address books; choose one with --url:\n"), std::string::npos)
      << unpaired.err;
  EXPECT_NE(unpaired.err.find("\n  " + second), std::string::npos) << unpaired.err;
  EXPECT_NE(unpaired.err.find("\n  " + server_->collection()), std::string::npos) << unpaired.err;

  Outcome other = Sync("one", second);
  EXPECT_EQ(other.status, 1) << other.err;
  EXPECT_NE(other.err.find("the book is synced with " + server_->collection()), std::string::npos)
      << other.err;
}

// An address book emptied on the server (every card deleted by another client) would empty
// the book: the built program stops before deleting anything, says what it would do and
// how to go on, and deletes only when told to for that run.
TEST_F(AbtoolSyncTest, AnEmptiedAddressBookDeletesNothingHereUntilAllowed) {
  std::string cards;
  for (int i = 0; i < 12; ++i) {
    std::string n = std::to_string(i);
    cards += "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:mass-" + n + "\r\nN:Mass" + n + ";;;;\r\nFN:Mass" +
             n + "\r\nEND:VCARD\r\n";
  }
  ASSERT_EQ(Abtool("one", {"import", "-"}, cards).status, 0);
  ASSERT_EQ(Sync("one", server_->collection()).status, 0);
  for (const std::string& href : server_->ListHrefs()) {
    server_->Request("DELETE", server_->root() + href.substr(1), "", {});
  }
  ASSERT_TRUE(server_->ListHrefs().empty());

  Outcome stopped = Sync("one", server_->collection());
  EXPECT_EQ(stopped.status, 1) << stopped.err;
  EXPECT_NE(stopped.err.find("would delete 12 of 12 contacts here"), std::string::npos)
      << stopped.err;
  EXPECT_NE(stopped.err.find("--allow-mass-delete"), std::string::npos) << stopped.err;
  Outcome kept = Abtool("one", {"export"});
  EXPECT_NE(kept.out.find("FN:Mass11\r\n"), std::string::npos) << kept.out;

  Outcome allowed =
      Abtool("one", {"sync", "--url", server_->collection(), "--user", server_->user(),
                     "--password-file", server_->password_file(), "--allow-mass-delete"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(Abtool("one", {"export"}).out.find("FN:Mass"), std::string::npos);
}

}  // namespace
