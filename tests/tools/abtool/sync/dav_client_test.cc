// The CardDAV requests against real servers (Radicale and Xandikos on loopback ports), and
// the HTTP rules of safety against a fault server.
#include "tools/abtool/sync/dav_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "tests/tools/abtool/sync/carddav_server_testutil.h"
#include "tools/abtool/sync/dav_xml.h"
#include "tools/abtool/sync/http_client.h"

namespace absync {
namespace {

using abtest::CardDavServer;
using abtest::FaultServer;
using abtest::ServerKind;

std::string Card(const std::string& uid, const std::string& name) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name +
         ";;;;\r\nEND:VCARD\r\n";
}

std::unique_ptr<HttpClient> Client(HttpSettings settings = HttpSettings()) {
  std::string error;
  auto client = HttpClient::Create(std::move(settings), &error);
  EXPECT_TRUE(client) << error;
  return client;
}

class DavClientTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    std::string error;
    server_ = CardDavServer::Start(GetParam(), abtest::Auth::kNone, &error);
    ASSERT_TRUE(server_) << error;
    http_ = Client();
  }
  std::unique_ptr<CardDavServer> server_;
  std::unique_ptr<HttpClient> http_;
};

TEST_P(DavClientTest, DiscoversTheAddressBookFromRootPrincipalAndItself) {
  std::string principal = GetParam() == ServerKind::kRadicale ? server_->root() + "alice/"
                          : GetParam() == ServerKind::kSabre ? server_->root() + "principals/alice/"
                                                             : server_->root() + "user/";
  for (const std::string& start : {server_->root(), principal, server_->collection()}) {
    HttpSettings settings;
    // Radicale without authentication takes the name as it comes, with any password (no
    // credentials go without one).
    settings.user = "alice";
    settings.password = Secret("any");
    auto http = Client(std::move(settings));
    std::string collection, error;
    std::vector<AddressBookInfo> found;
    EXPECT_TRUE(DiscoverAddressBook(http.get(), start, &collection, &found, &error))
        << start << ": " << error;
    EXPECT_EQ(collection, server_->collection()) << start;
  }
}

TEST_P(DavClientTest, DiscoveryListsSeveralAddressBooksInsteadOfChoosing) {
  std::string second = server_->MakeAddressBook("second");
  ASSERT_FALSE(second.empty());
  HttpSettings settings;
  settings.user = "alice";
  settings.password = Secret("any");
  auto http = Client(std::move(settings));
  std::string collection, error;
  std::vector<AddressBookInfo> found;
  EXPECT_FALSE(DiscoverAddressBook(http.get(), server_->root(), &collection, &found, &error));
  std::vector<std::string> urls;
  for (const auto& book : found) urls.push_back(book.url);
  std::sort(urls.begin(), urls.end());
  std::vector<std::string> expected = {server_->collection(), second};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(urls, expected);
}

TEST_P(DavClientTest, SyncCollectionReportsChangesAndDeletionsSinceItsToken) {
  DavClient dav(http_.get(), server_->collection());
  std::vector<CardRef> changed;
  std::vector<std::string> removed;
  std::string token, error;
  if (GetParam() == ServerKind::kSabre) {
    // SabreDAV 1.8 has no sync-collection: the answer sends the caller to a listing.
    EXPECT_EQ(dav.SyncCollection("", &changed, &removed, &token, &error),
              DavClient::SyncOutcome::kTokenRejected)
        << error;
    return;
  }
  ASSERT_EQ(dav.SyncCollection("", &changed, &removed, &token, &error), DavClient::SyncOutcome::kOk)
      << error;
  EXPECT_TRUE(changed.empty());

  std::string etag_a, etag_b;
  ASSERT_EQ(dav.Put(dav.HrefForUid("a"), Card("a", "Ann"), "", &etag_a, &error),
            DavClient::WriteOutcome::kOk)
      << error;
  ASSERT_EQ(dav.Put(dav.HrefForUid("b"), Card("b", "Bob"), "", &etag_b, &error),
            DavClient::WriteOutcome::kOk);
  std::string token2;
  ASSERT_EQ(dav.SyncCollection(token, &changed, &removed, &token2, &error),
            DavClient::SyncOutcome::kOk);
  ASSERT_EQ(changed.size(), 2u);
  for (const CardRef& ref : changed) {
    EXPECT_EQ(ref.etag, ref.href == dav.HrefForUid("a") ? etag_a : etag_b) << ref.href;
  }

  // Nothing since: no change, the same token back.
  std::string token3;
  ASSERT_EQ(dav.SyncCollection(token2, &changed, &removed, &token3, &error),
            DavClient::SyncOutcome::kOk);
  EXPECT_TRUE(changed.empty());
  EXPECT_TRUE(removed.empty());

  ASSERT_EQ(dav.Delete(dav.HrefForUid("a"), etag_a, &error), DavClient::WriteOutcome::kOk);
  std::string token4;
  ASSERT_EQ(dav.SyncCollection(token3, &changed, &removed, &token4, &error),
            DavClient::SyncOutcome::kOk);
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(removed, std::vector<std::string>{dav.HrefForUid("a")});

  // A token the server never gave: rejected, so that the caller lists instead.
  EXPECT_EQ(dav.SyncCollection("http://example.invalid/no-such-token", &changed, &removed, &token4,
                               &error),
            DavClient::SyncOutcome::kTokenRejected);
}

TEST_P(DavClientTest, ListingAndMultigetInBatchesFetchEveryCard) {
  for (int i = 0; i < 7; ++i) {
    std::string uid = "card-" + std::to_string(i);
    ASSERT_EQ(server_->PutCard(uid + ".vcf", Card(uid, "Person " + std::to_string(i))), 201);
  }
  Bounds bounds;
  bounds.multiget_batch = 3;
  DavClient dav(http_.get(), server_->collection(), bounds);
  std::vector<CardRef> cards;
  std::string token, error;
  ASSERT_TRUE(dav.ListCards(&cards, &token, &error)) << error;
  ASSERT_EQ(cards.size(), 7u);
  if (GetParam() != ServerKind::kSabre) {
    EXPECT_FALSE(token.empty());  // SabreDAV gives none
  }
  std::vector<std::string> hrefs;
  for (const auto& c : cards) hrefs.push_back(c.href);
  hrefs.push_back(dav.HrefForUid("gone"));  // listed, then deleted by someone: left out
  std::vector<FetchedCard> fetched;
  std::vector<SkippedCard> skipped;
  ASSERT_TRUE(dav.Fetch(hrefs, &fetched, &skipped, &error)) << error;
  ASSERT_EQ(fetched.size(), 7u);
  EXPECT_TRUE(skipped.empty());
  for (const FetchedCard& card : fetched) {
    auto listed = std::find_if(cards.begin(), cards.end(),
                               [&](const CardRef& c) { return c.href == card.href; });
    ASSERT_NE(listed, cards.end());
    EXPECT_EQ(card.etag, listed->etag);
    EXPECT_NE(card.data.find("BEGIN:VCARD"), std::string::npos);
  }
}

// PUTs and DELETEs sent several at once: each answer is that of its own write (a 412, a
// refusal, one refused before it went), the others go, and each new ETag is its card's.
TEST_P(DavClientTest, WritesAtOnceAreEachAnsweredForTheirOwnCard) {
  std::string old_etag;
  ASSERT_EQ(server_->PutCard("old.vcf", Card("old", "Old"), &old_etag), 201);
  DavClient dav(http_.get(), server_->collection());
  using Write = Collection::Write;
  using Outcome = Collection::WriteOutcome;
  struct Case {
    Write write;
    Outcome want;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 9; ++i) {
    std::string uid = "many-" + std::to_string(i);
    cases.push_back({{false, dav.HrefForUid(uid), Card(uid, "Many " + uid), ""}, Outcome::kOk});
  }
  cases.insert(cases.begin() + 3, {{false, UrlPath(server_->collection()) + "old.vcf",
                                    Card("old", "Old 2"), "\"stale\""},
                                   Outcome::kPreconditionFailed});
  cases.insert(cases.begin() + 5,
               {{false, dav.HrefForUid("junk"), "this is no card", ""}, Outcome::kRefused});
  cases.insert(cases.begin() + 7,
               {{false, "/elsewhere/x.vcf", Card("x", "X"), ""}, Outcome::kRefused});
  auto run = [&](std::vector<Case>* batch) {
    std::map<size_t, Collection::WriteAnswer> answers;
    size_t at = 0;
    dav.WriteMany(
        4,
        [&](Write* write) {
          if (at == batch->size()) return false;
          *write = (*batch)[at].write;
          write->tag = at++;
          return true;
        },
        [&](const Write& write, Collection::WriteAnswer&& answer, bool) {
          EXPECT_EQ(write.href, (*batch)[write.tag].write.href);
          EXPECT_TRUE(answers.emplace(write.tag, std::move(answer)).second) << write.href;
          return true;
        });
    EXPECT_EQ(answers.size(), batch->size());
    return answers;
  };
  auto etags_there = [&] {
    std::vector<CardRef> cards;
    std::string token, error;
    EXPECT_TRUE(dav.ListCards(&cards, &token, &error)) << error;
    std::map<std::string, std::string> etags;
    for (const CardRef& card : cards) etags[card.href] = card.etag;
    return etags;
  };
  auto answers = run(&cases);
  std::map<std::string, std::string> there = etags_there();
  std::vector<Case> deletions;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Collection::WriteAnswer& answer = answers[i];
    const std::string& href = cases[i].write.href;
    EXPECT_EQ(answer.outcome, cases[i].want) << href << ": " << answer.error;
    if (cases[i].want == Outcome::kRefused) {
      EXPECT_FALSE(answer.error.empty()) << href;
    }
    if (cases[i].want != Outcome::kOk) continue;
    ASSERT_TRUE(there.count(href)) << href;
    if (!answer.new_etag.empty()) {
      EXPECT_EQ(answer.new_etag, there[href]) << href;
    }
    // Every other new card is deleted again, the first with an ETag it no longer has.
    if (deletions.size() < 4 && i % 2 == 0) {
      bool stale = deletions.empty();
      deletions.push_back({{true, href, "", stale ? "\"stale\"" : there[href]},
                           stale ? Outcome::kPreconditionFailed : Outcome::kOk});
    }
  }
  EXPECT_EQ(there.size(), 10u);  // the old card and the nine new ones
  // The 412 left the old card as it was.
  if (!old_etag.empty()) {
    EXPECT_EQ(there[UrlPath(server_->collection()) + "old.vcf"], old_etag);
  }
  auto deleted = run(&deletions);
  there = etags_there();
  for (size_t i = 0; i < deletions.size(); ++i) {
    const std::string& href = deletions[i].write.href;
    EXPECT_EQ(deleted[i].outcome, deletions[i].want) << href << ": " << deleted[i].error;
    EXPECT_EQ(there.count(href), deletions[i].want == Outcome::kOk ? 0u : 1u) << href;
  }
  EXPECT_EQ(there.size(), 7u);
}

TEST_P(DavClientTest, CardsOverTheBoundAreSkippedWithAWarning) {
  std::string big =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:big\r\nFN:Big\r\nNOTE:" + std::string(300000, 'x') +
      "\r\nEND:VCARD\r\n";
  ASSERT_EQ(server_->PutCard("big.vcf", big), 201);
  ASSERT_EQ(server_->PutCard("small.vcf", Card("small", "Small")), 201);
  // A multiget answer over its bound is fetched card by card; the big card alone is lost.
  Bounds bounds;
  bounds.max_card = 100000;
  bounds.max_multistatus = 200000;
  DavClient dav(http_.get(), server_->collection(), bounds);
  std::vector<FetchedCard> fetched;
  std::vector<SkippedCard> skipped;
  std::string error;
  ASSERT_TRUE(
      dav.Fetch({dav.HrefForUid("big"), dav.HrefForUid("small")}, &fetched, &skipped, &error))
      << error;
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].href, dav.HrefForUid("small"));
  // Named as still there, not taken for gone.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].href, dav.HrefForUid("big"));
  EXPECT_NE(skipped[0].why.find("big.vcf"), std::string::npos);
}

TEST_P(DavClientTest, WritesNeverOverwriteACardThatMoved) {
  DavClient dav(http_.get(), server_->collection());
  std::string etag, error;
  std::string href = dav.HrefForUid("x");
  ASSERT_EQ(dav.Put(href, Card("x", "One"), "", &etag, &error), DavClient::WriteOutcome::kOk);
  EXPECT_FALSE(etag.empty());
  // A second new card at the same place, an update with a stale ETag, a stale deletion.
  std::string ignored;
  EXPECT_EQ(dav.Put(href, Card("x", "Two"), "", &ignored, &error),
            DavClient::WriteOutcome::kPreconditionFailed);
  std::string etag2;
  ASSERT_EQ(dav.Put(href, Card("x", "Two"), etag, &etag2, &error), DavClient::WriteOutcome::kOk);
  EXPECT_NE(etag2, etag);
  EXPECT_EQ(dav.Put(href, Card("x", "Three"), etag, &ignored, &error),
            DavClient::WriteOutcome::kPreconditionFailed);
  EXPECT_EQ(dav.Delete(href, etag, &error), DavClient::WriteOutcome::kPreconditionFailed);
  EXPECT_NE(server_->GetCard(href).find("FN:Two"), std::string::npos);
  EXPECT_EQ(dav.Delete(href, etag2, &error), DavClient::WriteOutcome::kOk);
  EXPECT_EQ(dav.Delete(href, etag2, &error), DavClient::WriteOutcome::kOk);  // already gone
  EXPECT_TRUE(server_->ListHrefs().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, DavClientTest,
                         ::testing::Values(ServerKind::kRadicale, ServerKind::kXandikos,
                                           ServerKind::kSabre),
                         [](const auto& info) { return abtest::ServerName(info.param); });

TEST(DavAuthTest, RightPasswordPassesWrongOneFailsWithOneLine) {
  std::string error;
  auto server = CardDavServer::Start(ServerKind::kRadicale, abtest::Auth::kBasic, &error);
  ASSERT_TRUE(server) << error;
  HttpSettings good;
  good.user = server->user();
  good.password = Secret(server->password());
  auto http = Client(std::move(good));
  std::string collection;
  std::vector<AddressBookInfo> found;
  ASSERT_TRUE(DiscoverAddressBook(http.get(), server->root(), &collection, &found, &error))
      << error;
  EXPECT_EQ(collection, server->collection());
  DavClient dav(http.get(), collection);
  std::string etag;
  EXPECT_EQ(dav.Put(dav.HrefForUid("a"), Card("a", "Ann"), "", &etag, &error),
            DavClient::WriteOutcome::kOk)
      << error;

  HttpSettings bad;
  bad.user = server->user();
  bad.password = Secret("not-" + server->password());
  auto wrong = Client(std::move(bad));
  DavClient refused(wrong.get(), collection);
  std::vector<CardRef> cards;
  std::string token;
  EXPECT_FALSE(refused.ListCards(&cards, &token, &error));
  EXPECT_NE(error.find("HTTP 401"), std::string::npos) << error;
  EXPECT_EQ(error.find(server->password()), std::string::npos);
}

// Digest answered every request's 401 anew (the client forgot the server's nonce), and each
// new client met the challenge again: one client meets it once, whatever it sends after.
TEST(DavAuthTest, OneClientMeetsTheChallengeOnce) {
  for (abtest::Auth auth : {abtest::Auth::kBasic, abtest::Auth::kDigest}) {
    std::string error;
    auto server = CardDavServer::Start(
        auth == abtest::Auth::kBasic ? ServerKind::kRadicale : ServerKind::kXandikos, auth, &error);
    ASSERT_TRUE(server) << error;
    HttpSettings settings;
    settings.user = server->user();
    settings.password = Secret(server->password());
    auto http = Client(std::move(settings));
    DavClient dav(http.get(), server->collection());
    std::vector<CardRef> cards;
    std::string token, etag;
    ASSERT_TRUE(dav.ListCards(&cards, &token, &error)) << error;
    for (const char* uid : {"a", "b", "c"}) {
      ASSERT_EQ(dav.Put(dav.HrefForUid(uid), Card(uid, uid), "", &etag, &error),
                DavClient::WriteOutcome::kOk)
          << error;
    }
    ASSERT_TRUE(dav.ListCards(&cards, &token, &error)) << error;
    EXPECT_EQ(cards.size(), 3u);
    EXPECT_EQ(http->challenges(), 1) << (auth == abtest::Auth::kBasic ? "Basic" : "Digest");
  }
}

// https verifies the server's certificate: one that no trusted authority signed fails with a
// line that says so, and the same server passes once its certificate is trusted.
TEST(HttpSafetyTest, HttpsVerifiesTheCertificate) {
  std::string error;
  auto server =
      CardDavServer::Start(ServerKind::kRadicale, abtest::Auth::kNone, &error, /*tls=*/true);
  ASSERT_TRUE(server) << error;
  ASSERT_TRUE(server->collection().starts_with("https://"));
  auto untrusting = Client();
  DavClient refused(untrusting.get(), server->collection());
  std::vector<CardRef> cards;
  std::string token;
  EXPECT_FALSE(refused.ListCards(&cards, &token, &error));
  EXPECT_NE(error.find("certificate could not be verified"), std::string::npos) << error;

  HttpSettings settings;
  settings.ca_file = server->cert_file();
  auto trusting = Client(std::move(settings));
  DavClient dav(trusting.get(), server->collection());
  EXPECT_TRUE(dav.ListCards(&cards, &token, &error)) << error;
}

TEST(HttpSafetyTest, AddressesThatAreRefused) {
  struct Case {
    const char* url;
    bool allow_http;
    bool ok;
  } cases[] = {
      {"https://dav.example.com/book/", false, true},
      {"http://127.0.0.1:8080/", false, true},
      {"http://127.5.6.7/", false, true},
      {"http://[::1]:5232/", false, true},
      {"http://localhost/", false, true},
      {"http://dav.example.com/", false, false},
      {"http://dav.example.com/", true, true},
      {"http://127.0.0.1.example.com/", false, false},
      {"ftp://127.0.0.1/", true, false},
      {"file:///etc/passwd", true, false},
      {"https://alice:secret@dav.example.com/", false, false},
      {"not an address", false, false},
  };
  for (const Case& c : cases) {
    bool plain = false;
    std::string error;
    EXPECT_EQ(CheckUrl(c.url, c.allow_http, &plain, &error), c.ok) << c.url << ": " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.url;
    }
  }
}

// A server that answers each request the same broken way fails the request with one line.
TEST(HttpSafetyTest, BrokenAnswersFailWithOneLine) {
  struct Case {
    const char* name;
    std::string reply;
    bool silent;
    const char* expected;
  } cases[] = {
      {"garbage", "this is not HTTP at all\r\n\r\n", false, ""},
      {"closed mid-body",
       "HTTP/1.1 207 Multi-Status\r\nContent-Length: 5000\r\n\r\n<?xml version=\"1.0\"?><d:mul",
       false, "closed the connection"},
      {"nothing", "", false, "closed the connection"},
      {"silent", "", true, "did not answer in time"},
  };
  for (const Case& c : cases) {
    FaultServer fault(c.reply, c.silent);
    HttpSettings settings;
    settings.stall_timeout_s = 1;
    settings.total_timeout_s = 2;
    auto http = Client(std::move(settings));
    DavClient dav(http.get(), fault.root() + "book/");
    std::vector<CardRef> cards;
    std::string token, error;
    EXPECT_FALSE(dav.ListCards(&cards, &token, &error)) << c.name;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
  }
}

// A connection cut inside the 401 challenge (the challenge itself cut short, or the answer
// to the request with credentials) was reported as a wrong password: it is the network's
// failure, and says so.
TEST(HttpSafetyTest, ACutInsideTheAuthenticationChallengeIsANetworkFailure) {
  const std::string challenge =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"dav\"\r\n";
  struct Case {
    const char* name;
    std::string first;   // the answer to the request without credentials
    std::string second;  // the answer to the one with them
  } cases[] = {
      {"challenge cut mid-body", challenge + "Content-Length: 5000\r\n\r\n<html>", ""},
      {"challenge cut in its head", challenge, ""},
      {"answer with credentials cut", challenge + "Content-Length: 0\r\n\r\n", ""},
      {"answer with credentials cut mid-body", challenge + "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 207 Multi-Status\r\nContent-Length: 5000\r\n\r\n<?xml"},
  };
  for (const Case& c : cases) {
    FaultServer server([&](const std::string& request) {
      return request.find("Authorization:") == std::string::npos ? c.first : c.second;
    });
    HttpSettings settings;
    settings.user = "alice";
    settings.password = Secret("secret-password");
    settings.stall_timeout_s = 2;
    settings.total_timeout_s = 4;
    auto http = Client(std::move(settings));
    DavClient dav(http.get(), server.root() + "book/");
    std::vector<CardRef> cards;
    std::string token, error;
    EXPECT_FALSE(dav.ListCards(&cards, &token, &error)) << c.name;
    EXPECT_EQ(error.find("401"), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find("closed the connection"), std::string::npos) << c.name << ": " << error;
  }
}

TEST(HttpSafetyTest, RedirectsLeaveNeitherTheHostNorTheScheme) {
  FaultServer other("HTTP/1.1 207 Multi-Status\r\nContent-Length: 0\r\n\r\n", false);
  struct Case {
    std::string location;
    const char* expected;
  } cases[] = {
      {"http://localhost:1/elsewhere/", "redirect to another scheme, host or port refused"},
      {"https://127.0.0.1/book/", "redirect to another scheme, host or port refused"},
      {other.root(), "redirect to another scheme, host or port refused"},
      {"/book/", "too many redirects"},  // the same place again and again
  };
  for (const Case& c : cases) {
    FaultServer fault(
        "HTTP/1.1 301 Moved\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n", false);
    auto http = Client();
    DavClient dav(http.get(), fault.root() + "book/");
    std::vector<CardRef> cards;
    std::string token, error;
    EXPECT_FALSE(dav.ListCards(&cards, &token, &error)) << c.location;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.location << ": " << error;
  }
}

// A server could steer our requests, and with them the password, to another host or port
// by naming it as a principal, a home or an address book: nothing goes there.
TEST(HttpSafetyTest, DiscoveryFollowsNoAddressOfAnotherOrigin) {
  FaultServer elsewhere("HTTP/1.1 207 Multi-Status\r\nContent-Length: 0\r\n\r\n", false);
  auto answer = [](const std::string& props) {
    std::string body =
        "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
        "xmlns:c=\"urn:ietf:params:xml:ns:carddav\"><d:response><d:href>/dav/</d:href>"
        "<d:propstat><d:prop>" +
        props +
        "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
        "</d:multistatus>";
    return "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::string port_b = elsewhere.root();  // http://127.0.0.1:B/
  struct Case {
    const char* name;
    std::string props;
  } cases[] = {
      {"principal", "<d:resourcetype/><d:current-user-principal><d:href>" + port_b +
                        "p/</d:href></d:current-user-principal>"},
      {"home", "<d:resourcetype/><c:addressbook-home-set><d:href>" + port_b +
                   "home/</d:href></c:addressbook-home-set>"},
  };
  for (const Case& c : cases) {
    FaultServer server(answer(c.props), false);
    HttpSettings settings;
    settings.user = "alice";
    settings.password = Secret("secret-password");
    auto http = Client(std::move(settings));
    std::string collection, error;
    std::vector<AddressBookInfo> found;
    EXPECT_FALSE(
        DiscoverAddressBook(http.get(), server.root() + "dav/", &collection, &found, &error))
        << c.name;
    EXPECT_NE(error.find("another scheme, host or port"), std::string::npos)
        << c.name << ": " << error;
    EXPECT_TRUE(elsewhere.requests().empty()) << c.name;
  }
  // The client itself sends nothing to another origin than its own, https to http included.
  struct Refused {
    std::string origin;
    std::string url;
  } refused[] = {
      {"http://127.0.0.1:1/dav/", port_b + "dav/"},
      {"https://127.0.0.1:" + port_b.substr(port_b.rfind(':') + 1), port_b + "dav/"},
  };
  for (const Refused& r : refused) {
    HttpSettings settings;
    settings.origin = r.origin;
    settings.user = "alice";
    settings.password = Secret("secret-password");
    auto http = Client(std::move(settings));
    HttpRequest request;
    request.url = r.url;
    HttpResponse response;
    std::string error;
    EXPECT_FALSE(http->Perform(request, &response, &error)) << r.origin;
    EXPECT_NE(error.find("another scheme, host or port"), std::string::npos) << error;
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Card hrefs lie in the collection: one of another origin, another collection, a dot
// segment out of it or a deeper path is no card of ours, neither listed nor written.
TEST(HttpSafetyTest, CardHrefsOutsideTheCollectionAreRefused) {
  const char* hostile[] = {
      "http://127.0.0.1:1/book/b.vcf",
      "/other/c.vcf",
      "/book/../other/d.vcf",
      "/book/%2e%2e/other/e.vcf",
      "/book/..%2Fother%2Fh.vcf",
      "/book/sub/f.vcf",
      "../other/g.vcf",
  };
  std::string responses =
      "<d:response><d:href>/book/</d:href><d:propstat><d:prop>"
      "<d:resourcetype><d:collection/></d:resourcetype></d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
  auto card = [](const std::string& href) {
    return "<d:response><d:href>" + href +
           "</d:href><d:propstat><d:prop><d:resourcetype/>"
           "<d:getetag>\"1\"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
           "</d:propstat></d:response>";
  };
  responses += card("/book/a.vcf");
  for (const char* href : hostile) responses += card(href);
  std::string body =
      "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" + responses + "</d:multistatus>";
  FaultServer server(
      "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n"
      "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      false);
  auto http = Client();
  DavClient dav(http.get(), server.root() + "book/");
  std::vector<CardRef> cards;
  std::string token, error;
  ASSERT_TRUE(dav.ListCards(&cards, &token, &error)) << error;
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].href, "/book/a.vcf");
  size_t sent = server.requests().size();
  for (const char* href : hostile) {
    std::string etag;
    EXPECT_EQ(dav.Put(href, Card("x", "X"), "", &etag, &error), DavClient::WriteOutcome::kRefused)
        << href;
    EXPECT_NE(error.find("not a card of the address book"), std::string::npos) << error;
    EXPECT_EQ(dav.Delete(href, "\"1\"", &error), DavClient::WriteOutcome::kRefused) << href;
  }
  EXPECT_EQ(server.requests().size(), sent);
}

std::string Multistatus207(const std::string& responses, const std::string& token = "") {
  std::string body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" + responses +
                     (token.empty() ? "" : "<d:sync-token>" + token + "</d:sync-token>") +
                     "</d:multistatus>";
  return "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string CardResponse(const std::string& href, const std::string& etag) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etag +
         "</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}
std::string StatusResponse(const std::string& href, const std::string& status) {
  return "<d:response><d:href>" + href + "</d:href><d:status>HTTP/1.1 " + status +
         "</d:status></d:response>";
}

// A sync-collection answer the server cut short (507 for the collection itself) passed for
// the whole: the rest of the changes went unread, and a first sync took the cards not yet
// listed as deleted there. The answer is followed from the token it gives to its end.
TEST(DavTruncatedTest, ATruncatedSyncAnswerIsFollowedToItsEnd) {
  FaultServer server([](const std::string& request) {
    std::string truncated = StatusResponse("/book/", "507 Insufficient Storage");
    if (request.find(">tok-2<") != std::string::npos) {
      return Multistatus207(CardResponse("/book/d.vcf", "\"3\""), "tok-3");
    }
    if (request.find(">tok-1<") != std::string::npos) {
      return Multistatus207(truncated + StatusResponse("/book/b.vcf", "404 Not Found") +
                                CardResponse("/book/c.vcf", "\"2\""),
                            "tok-2");
    }
    return Multistatus207(
        truncated + CardResponse("/book/a.vcf", "\"1\"") + CardResponse("/book/b.vcf", "\"1\""),
        "tok-1");
  });
  auto http = Client();
  DavClient dav(http.get(), server.root() + "book/");
  std::vector<CardRef> changed;
  std::vector<std::string> removed;
  std::string token, error;
  ASSERT_EQ(dav.SyncCollection("", &changed, &removed, &token, &error), DavClient::SyncOutcome::kOk)
      << error;
  std::vector<std::string> hrefs;
  for (const CardRef& ref : changed) hrefs.push_back(ref.href);
  EXPECT_EQ(hrefs, (std::vector<std::string>{"/book/a.vcf", "/book/c.vcf", "/book/d.vcf"}));
  EXPECT_EQ(removed, std::vector<std::string>{"/book/b.vcf"});
  EXPECT_EQ(token, "tok-3");
  EXPECT_EQ(server.requests().size(), 3u);
}

// A server whose answers stay truncated gives no complete listing: neither sync-collection
// nor PROPFIND passes one off as complete.
TEST(DavTruncatedTest, AnAnswerThatStaysTruncatedIsNoListing) {
  FaultServer server([](const std::string& request) {
    return Multistatus207(
        StatusResponse("/book/", "507 Insufficient Storage") + CardResponse("/book/a.vcf", "\"1\""),
        "tok-1");
  });
  auto http = Client();
  DavClient dav(http.get(), server.root() + "book/");
  std::vector<CardRef> changed;
  std::vector<std::string> removed;
  std::string token, error;
  EXPECT_EQ(dav.SyncCollection("tok-0", &changed, &removed, &token, &error),
            DavClient::SyncOutcome::kIncomplete);
  EXPECT_NE(error.find("truncated"), std::string::npos) << error;
  EXPECT_FALSE(dav.ListCards(&changed, &token, &error));
  EXPECT_NE(error.find("truncated"), std::string::npos) << error;
}

// A card asked for by multiget and left out of the answer (a status of its own in place of
// its data) was dropped while the round's token moved on: it is asked for by itself, and a
// failure other than its being gone fails the fetch. One that cannot be taken is named as
// skipped (still there), never left out as if gone; an ETag's padding is no part of it.
TEST(DavFetchTest, ACardLeftOutOfAMultigetIsFetchedByItself) {
  auto card = [](const std::string& uid) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + uid + "\r\nEND:VCARD\r\n";
  };
  struct Case {
    const char* name;
    std::string get_b;  // the answer to GET /book/b.vcf
    bool ok;
    std::vector<std::string> hrefs;  // the cards fetched
    std::vector<std::string> skipped = {};
  } cases[] = {
      {"there by itself",
       "HTTP/1.1 200 OK\r\nETag: \"b\"\r\nContent-Length: " + std::to_string(card("b").size()) +
           "\r\n\r\n" + card("b"),
       true,
       {"/book/a.vcf", "/book/b.vcf"}},
      {"there, its ETag padded with a tab and spaces",
       "HTTP/1.1 200 OK\r\nETag: \"b\"\t \t\r\nContent-Length: " +
           std::to_string(card("b").size()) + "\r\n\r\n" + card("b"),
       true,
       {"/book/a.vcf", "/book/b.vcf"}},
      {"there, a control character in its ETag",
       "HTTP/1.1 200 OK\r\nETag: \"b\x01\"\t\r\nContent-Length: " +
           std::to_string(card("b").size()) + "\r\n\r\n" + card("b"),
       true,
       {"/book/a.vcf"},
       {"/book/b.vcf"}},
      {"gone", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true, {"/book/a.vcf"}},
      {"failing", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", false, {}},
  };
  for (const Case& c : cases) {
    FaultServer server([&](const std::string& request) -> std::string {
      if (request.starts_with("GET /book/b.vcf")) return c.get_b;
      if (request.starts_with("GET /book/c.vcf")) {
        return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      }
      // a.vcf with its data, b.vcf with a status of its own, c.vcf not at all.
      return Multistatus207(
          "<d:response><d:href>/book/a.vcf</d:href><d:propstat><d:prop><d:getetag>\"a\""
          "</d:getetag><c:address-data xmlns:c=\"urn:ietf:params:xml:ns:carddav\">" +
          card("a") +
          "</c:address-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
          "</d:response><d:response><d:href>/book/b.vcf</d:href><d:propstat><d:prop>"
          "<d:getetag/></d:prop><d:status>HTTP/1.1 403 Forbidden</d:status></d:propstat>"
          "</d:response>");
    });
    auto http = Client();
    DavClient dav(http.get(), server.root() + "book/");
    std::vector<FetchedCard> cards;
    std::vector<SkippedCard> skipped;
    std::string error;
    EXPECT_EQ(dav.Fetch({"/book/a.vcf", "/book/b.vcf", "/book/c.vcf"}, &cards, &skipped, &error),
              c.ok)
        << c.name << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find("HTTP 500"), std::string::npos) << c.name << ": " << error;
      continue;
    }
    std::vector<std::string> hrefs;
    for (const FetchedCard& f : cards) {
      hrefs.push_back(f.href);
      if (f.href == "/book/b.vcf") {
        EXPECT_EQ(f.etag, "\"b\"") << c.name;
      }
    }
    EXPECT_EQ(hrefs, c.hrefs) << c.name;
    std::vector<std::string> skipped_hrefs;
    for (const SkippedCard& f : skipped) skipped_hrefs.push_back(f.href);
    EXPECT_EQ(skipped_hrefs, c.skipped) << c.name;
  }
}

// A server's ETag holding "\r\n" reached the PUT's If-Match verbatim and added headers of
// the server's choosing: such a card is skipped, and no such value is ever sent.
TEST(HttpSafetyTest, ServerValuesWithControlCharactersNeverReachAHeader) {
  const std::string injected = "\"1\"\r\nX-Injected: yes";
  FaultServer server([](const std::string& request) -> std::string {
    if (request.starts_with("GET /book/c.vcf")) {
      // A header cannot carry a line break; any other control character it can.
      std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c\r\nFN:c\r\nEND:VCARD\r\n";
      return "HTTP/1.1 200 OK\r\nETag: \"c\x01\"\r\nContent-Length: " +
             std::to_string(card.size()) + "\r\n\r\n" + card;
    }
    if (request.starts_with("PUT")) {
      return "HTTP/1.1 201 Created\r\nETag: \"n\x7f\"\r\nContent-Length: 0\r\n\r\n";
    }
    auto data = [](const std::string& href, const std::string& etag) {
      return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etag +
             "</d:getetag><c:address-data xmlns:c=\"urn:ietf:params:xml:ns:carddav\">"
             "BEGIN:VCARD&#13;\nVERSION:3.0&#13;\nFN:x&#13;\nEND:VCARD&#13;\n</c:address-data>"
             "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    };
    return Multistatus207(data("/book/a.vcf", "\"1\"&#13;&#10;X-Injected: yes") +
                          data("/book/b.vcf", "\"2\""));
  });
  auto http = Client();
  DavClient dav(http.get(), server.root() + "book/");
  std::vector<FetchedCard> cards;
  std::vector<SkippedCard> skipped;
  std::string error;
  ASSERT_TRUE(dav.Fetch({"/book/a.vcf", "/book/b.vcf", "/book/c.vcf"}, &cards, &skipped, &error))
      << error;
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].href, "/book/b.vcf");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(skipped[0].why.find("/book/a.vcf: the server's ETag holds a control character"),
            std::string::npos)
      << skipped[0].why;
  EXPECT_NE(skipped[1].why.find("/book/c.vcf"), std::string::npos) << skipped[1].why;

  // Were such a value kept (an older state), it still goes nowhere.
  std::string etag;
  EXPECT_EQ(dav.Put("/book/a.vcf", Card("a", "A"), injected, &etag, &error),
            DavClient::WriteOutcome::kRefused);
  EXPECT_NE(error.find("control character"), std::string::npos) << error;
  EXPECT_EQ(dav.Delete("/book/a.vcf", injected, &error), DavClient::WriteOutcome::kFailed);
  EXPECT_NE(error.find("control character"), std::string::npos) << error;
  // The ETag a PUT answers with is dropped when it could not be sent back.
  ASSERT_EQ(dav.Put("/book/d.vcf", Card("d", "D"), "", &etag, &error), DavClient::WriteOutcome::kOk)
      << error;
  EXPECT_EQ(etag, "");
  for (const std::string& head : server.requests()) {
    EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
  }

  // And the client itself sends no header with one, whoever made it.
  for (const std::string& value : {injected, std::string("a\nb"), std::string("a\0b", 3),
                                   std::string("a\x1f"), std::string("a\x7f")}) {
    size_t before = server.requests().size();
    HttpRequest request;
    request.url = server.root() + "book/d.vcf";
    request.headers = {{"If-Match", value}};
    HttpResponse response;
    EXPECT_FALSE(http->Perform(request, &response, &error));
    EXPECT_NE(error.find("If-Match header would hold a control character"), std::string::npos)
        << error;
    EXPECT_EQ(server.requests().size(), before);
  }
}

// A card the server refused was named without the server's reason, and a 403 (how a
// failed precondition of CardDAV answers) stopped every other upload: the refusal names the
// precondition and its text, on one short line.
TEST(DavWriteTest, ARefusedCardIsNamedWithTheServersReason) {
  auto error_body = [](const std::string& inner) {
    return "<?xml version=\"1.0\"?><D:error xmlns:D=\"DAV:\" "
           "xmlns:C=\"urn:ietf:params:xml:ns:carddav\">" +
           inner + "</D:error>";
  };
  struct Case {
    const char* name;
    int status;
    std::string content_type;
    std::string body;
    std::string expected;  // the whole line
  } cases[] = {
      {"precondition with its text", 403, "application/xml",
       error_body("<C:valid-address-data>Two N&#13;&#10;properties\t here</C:valid-address-data>"),
       "PUT /book/a.vcf: HTTP 403 (the server refused the card): valid-address-data (Two N "
       "properties here)"},
      {"precondition naming a card", 409, "application/xml; charset=utf-8",
       error_body("<C:no-uid-conflict><D:href>/book/other.vcf</D:href></C:no-uid-conflict>"),
       "PUT /book/a.vcf: HTTP 409 (the server refused the card): no-uid-conflict "
       "(/book/other.vcf)"},
      {"precondition and a description", 403, "text/xml",
       error_body("<C:supported-address-data/><D:responsedescription>vCard 4.0 only"
                  "</D:responsedescription>"),
       "PUT /book/a.vcf: HTTP 403 (the server refused the card): supported-address-data (vCard "
       "4.0 only)"},
      {"a message of another namespace", 415, "application/xml",
       error_body("<s:exception xmlns:s=\"urn:x\">Ex</s:exception><s:message xmlns:s=\"urn:x\">"
                  "Validation error in vCard</s:message>"),
       "PUT /book/a.vcf: HTTP 415 (the server refused the card): Validation error in vCard"},
      {"plain text", 507, "text/plain", "Quota\r\nexceeded\x1b[2J",
       "PUT /book/a.vcf: HTTP 507 (the server refused the card): Quota exceeded [2J"},
      {"a long text cut", 403, "text/plain", std::string(400, 'x'),
       "PUT /book/a.vcf: HTTP 403 (the server refused the card): " + std::string(160, 'x') + "..."},
      {"no body", 400, "", "", "PUT /book/a.vcf: HTTP 400 (the server refused the card)"},
      {"a body of no use", 403, "text/html", "<html><body>Forbidden</body></html>",
       "PUT /book/a.vcf: HTTP 403 (the server refused the card)"},
  };
  for (const Case& c : cases) {
    std::string reply = "HTTP/1.1 " + std::to_string(c.status) + " No\r\n" +
                        (c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n") +
                        "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    FaultServer server(reply, false);
    auto http = Client();
    DavClient dav(http.get(), server.root() + "book/");
    std::string etag, error;
    EXPECT_EQ(dav.Put("/book/a.vcf", Card("a", "A"), "\"1\"", &etag, &error),
              DavClient::WriteOutcome::kRefused)
        << c.name;
    EXPECT_EQ(error, c.expected) << c.name;
  }
}

TEST(DavXmlTest, AnswersWithADtdOrNotMultistatusAreRefused) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"plain", "<d:multistatus xmlns:d=\"DAV:\"><d:sync-token>t</d:sync-token></d:multistatus>",
       true},
      {"entity bomb",
       "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><d:multistatus "
       "xmlns:d=\"DAV:\"><d:response><d:href>&b;</d:href></d:response></d:multistatus>",
       false},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE m SYSTEM \"file:///etc/passwd\"><d:multistatus "
       "xmlns:d=\"DAV:\"/>",
       false},
      {"html", "<html><body>It works!</body></html>", false},
      {"truncated", "<d:multistatus xmlns:d=\"DAV:\"><d:response>", false},
      {"wrong namespace", "<multistatus xmlns=\"urn:other\"/>", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    Multistatus multi;
    std::string error;
    EXPECT_EQ(ParseMultistatus(c.body, &multi, &error), c.ok) << c.name << ": " << error;
  }
}

TEST(DavXmlTest, RequestBodiesEscapeWhatTheyCarry) {
  std::string body = MultigetBody({"/book/a&b<c>.vcf"});
  EXPECT_NE(body.find("/book/a&amp;b&lt;c&gt;.vcf"), std::string::npos) << body;
  Multistatus multi;
  std::string error;
  // Read back as a server would see it: the href intact.
  std::string answer =
      "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/book/a&amp;b.vcf</d:href>"
      "<d:propstat><d:prop><d:getetag>\"1\"</d:getetag></d:prop><d:status>HTTP/1.1 200 "
      "OK</d:status></d:propstat></d:response></d:multistatus>";
  ASSERT_TRUE(ParseMultistatus(answer, &multi, &error)) << error;
  ASSERT_EQ(multi.responses.size(), 1u);
  EXPECT_EQ(multi.responses[0].href, "/book/a&b.vcf");
  EXPECT_EQ(multi.responses[0].etag, "\"1\"");
}

// Several writes at once (HttpClient::PerformMany) against a server that answers several
// connections at once.
using abtest::ConcurrentServer;
using abtest::HttpAnswer;

// PUTs of `count` cards, c<first>.vcf and on, each with a body of its own; the answers by tag.
std::map<size_t, Exchange> PutMany(HttpClient* http, const std::string& root, int first, int count,
                                   size_t in_flight = 6) {
  std::map<size_t, Exchange> answers;
  int at = first;
  http->PerformMany(
      in_flight,
      [&](Exchange* exchange) {
        if (at == first + count) return false;
        exchange->request.method = "PUT";
        exchange->request.url = root + "c" + std::to_string(at) + ".vcf";
        exchange->request.body = "body-" + std::to_string(at);
        exchange->tag = static_cast<size_t>(at++);
        return true;
      },
      [&](Exchange&& exchange, bool) {
        EXPECT_TRUE(answers.emplace(exchange.tag, std::move(exchange)).second);
        return true;
      });
  EXPECT_EQ(answers.size(), static_cast<size_t>(count));
  return answers;
}

// Which of one at a time and several at once is faster was tried afresh in every call, and a
// call of fewer answers than the trial needs never settled it (a round's persons, groups
// and removals are calls of their own); the trial counted quick refusals as writes, so that
// a few 403s made one at a time look faster for good. The trial now goes on from call to
// call, and counts only writes done.
TEST(HttpManyTest, TheTrialOfHowManyAtOnceGoesOnOverCallsAndCountsOnlyWrites) {
  std::mutex one_at_a_time;
  struct Case {
    const char* name;
    std::function<std::string(const ConcurrentServer::Request&)> answer;
    std::vector<int> calls;  // the writes of each call
    bool several;            // the last call's writes go several at once
  } cases[] = {
      {"a server that makes those who wait sleep, in calls of 20",
       [&](const ConcurrentServer::Request& request) {
         std::lock_guard<std::mutex> lock(one_at_a_time);
         std::this_thread::sleep_for(std::chrono::milliseconds(3 * request.at_once));
         return HttpAnswer(201);
       },
       {20, 20, 20, 20},
       false},
      {"a server a network away, in calls of 40",
       [](const ConcurrentServer::Request&) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         return HttpAnswer(201);
       },
       {40, 40, 40},
       true},
  };
  for (const Case& c : cases) {
    ConcurrentServer server(c.answer);
    auto http = Client();
    size_t before = 0;
    int first = 0;
    for (int count : c.calls) {
      before = server.requests().size();
      PutMany(http.get(), server.root(), first, count);
      first += count;
    }
    std::vector<ConcurrentServer::Request> last = server.requests();
    last.erase(last.begin(), last.begin() + static_cast<long>(before));
    ASSERT_EQ(last.size(), static_cast<size_t>(c.calls.back())) << c.name;
    int most = 0;
    for (size_t i = last.size() - 10; i < last.size(); ++i) most = std::max(most, last[i].at_once);
    if (c.several) {
      EXPECT_GT(most, 1) << c.name;
    } else {
      long together = std::count_if(last.begin(), last.end(),
                                    [](const auto& request) { return request.at_once > 1; });
      EXPECT_EQ(together, 0) << c.name;
    }
  }
}

TEST(HttpManyTest, QuickRefusalsDoNotMakeOneAtATimeLookFaster) {
  // Several at once as fast as one, but a run of requests refused at once, while the trial
  // of one at a time goes.
  std::atomic<int> seen{0};
  ConcurrentServer server([&](const ConcurrentServer::Request&) {
    int i = seen++;
    if (i >= 24 && i < 64) return HttpAnswer(403);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return HttpAnswer(201);
  });
  auto http = Client();
  PutMany(http.get(), server.root(), 0, 100);
  size_t before = server.requests().size();
  auto answers = PutMany(http.get(), server.root(), 100, 30);
  int most = 0;
  std::vector<ConcurrentServer::Request> requests = server.requests();
  for (size_t i = before; i < requests.size(); ++i) most = std::max(most, requests[i].at_once);
  EXPECT_GT(most, 1);
  for (const auto& [tag, exchange] : answers) EXPECT_EQ(exchange.response.status, 201) << tag;
}

// Answers that come in another order than their requests went are each handed back with
// their own request: the ETag each PUT is answered with names its own body, and each card
// written through the collection gets the ETag of its own href.
TEST(HttpManyTest, AnswersOutOfOrderAreEachTheirOwnRequests) {
  ConcurrentServer server([](const ConcurrentServer::Request& request) {
    std::this_thread::sleep_for(std::chrono::milliseconds(
        static_cast<int>(std::hash<std::string>()(request.path) % 7) * 3));
    // The ETag names what was written: the body of a plain PUT, the path of a card.
    std::string named = request.body.starts_with("body-") ? request.body : request.path;
    return HttpAnswer(201, "ETag: \"" + named + "\"\r\n");
  });
  auto http = Client();
  for (int call = 0; call < 2; ++call) {
    auto answers = PutMany(http.get(), server.root(), call * 100, 40);
    for (const auto& [tag, exchange] : answers) {
      ASSERT_TRUE(exchange.ok) << exchange.error;
      EXPECT_EQ(exchange.response.etag, "\"body-" + std::to_string(tag) + "\"");
      EXPECT_EQ(exchange.response.url, server.root() + "c" + std::to_string(tag) + ".vcf");
    }
  }
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.path, "/c" + request.body.substr(5) + ".vcf");
  }
  // And through the collection: each write's answer is its own card's.
  DavClient dav(http.get(), server.root());
  std::map<std::string, std::string> new_etags;
  int at = 0;
  dav.WriteMany(
      kMaxInFlight,
      [&](Collection::Write* write) {
        if (at == 30) return false;
        std::string uid = "w" + std::to_string(at++);
        *write = {false, dav.HrefForUid(uid), Card(uid, uid), ""};
        write->tag = static_cast<size_t>(at);
        return true;
      },
      [&](const Collection::Write& write, Collection::WriteAnswer&& answer, bool) {
        EXPECT_EQ(answer.outcome, Collection::WriteOutcome::kOk) << answer.error;
        new_etags[write.href] = answer.new_etag;
        return true;
      });
  ASSERT_EQ(new_etags.size(), 30u);
  for (const auto& [href, etag] : new_etags) {
    EXPECT_EQ(etag, "\"" + href + "\"");
  }
}

// A redirect among writes sent the write again from its first address, which the server had
// moved: the write goes on from the address the redirect names, the same origin only, and
// the redirects counted against the bound.
TEST(HttpManyTest, ARedirectAmongWritesGoesOnFromWhereItPoints) {
  ConcurrentServer other([](const ConcurrentServer::Request&) { return HttpAnswer(201); });
  struct Case {
    std::string location;  // where /c3.vcf is sent
    const char* error;     // empty: the write is done where the redirect points
    size_t to_c3;          // the requests /c3.vcf gets
  } cases[] = {
      {"/moved3.vcf", "", 1},
      {"/c3.vcf", "too many redirects", kMaxRedirects + 1},
      {other.root() + "c3.vcf", "redirect to another scheme, host or port refused", 1},
  };
  for (const Case& c : cases) {
    ConcurrentServer server([&](const ConcurrentServer::Request& request) {
      if (request.path == "/c3.vcf") return HttpAnswer(307, "Location: " + c.location + "\r\n");
      return HttpAnswer(201, "ETag: \"" + request.body + "\"\r\n");
    });
    auto http = Client();
    auto answers = PutMany(http.get(), server.root(), 0, 8);
    const Exchange& moved = answers[3];
    size_t to_c3 = 0;
    for (const auto& request : server.requests()) {
      to_c3 += request.path == "/c3.vcf";
      if (request.path == "/moved3.vcf") {
        EXPECT_EQ(request.method, "PUT");
        EXPECT_EQ(request.body, "body-3");
      }
    }
    EXPECT_EQ(to_c3, c.to_c3) << c.location;
    if (*c.error == '\0') {
      ASSERT_TRUE(moved.ok) << moved.error;
      EXPECT_EQ(moved.response.status, 201);
      EXPECT_EQ(moved.response.etag, "\"body-3\"");
      EXPECT_EQ(moved.response.url, server.root() + "moved3.vcf");
    } else {
      EXPECT_FALSE(moved.ok) << c.location;
      EXPECT_NE(moved.error.find(c.error), std::string::npos) << c.location << ": " << moved.error;
    }
    for (int i : {0, 1, 2, 4, 5, 6, 7}) EXPECT_TRUE(answers[i].ok) << answers[i].error;
  }
  EXPECT_TRUE(other.requests().empty());
}

// A server that takes the writes and never answers fails each of them, every one handed
// back, within the stall and overall bounds.
TEST(HttpManyTest, AServerThatStallsDuringWritesFailsEachWrite) {
  FaultServer silent("", true);
  HttpSettings settings;
  settings.stall_timeout_s = 1;
  settings.total_timeout_s = 2;
  auto http = Client(std::move(settings));
  auto answers = PutMany(http.get(), silent.root(), 0, 8, 4);
  for (const auto& [tag, exchange] : answers) {
    EXPECT_FALSE(exchange.ok) << tag;
    EXPECT_NE(exchange.error.find("did not answer in time"), std::string::npos) << exchange.error;
  }
}

// A kept scheme was sent whatever the server now asked, and an answer that needed no
// credentials confirmed it; Basic went before the server asked over plain http to a host
// elsewhere. What the server asks wins, only a challenge confirms, and a kept Basic goes
// first only over https or to a loopback address.
TEST(HttpAuthTest, AKeptSchemeGivesWayToWhatTheServerAsks) {
  auto basic = [](const ConcurrentServer::Request& request) {
    // "alice:secret" in base64
    if (request.head.find("Authorization: Basic YWxpY2U6c2VjcmV0") == std::string::npos) {
      return HttpAnswer(401, "WWW-Authenticate: Basic realm=\"dav\"\r\n");
    }
    return HttpAnswer(201);
  };
  auto digest = [](const ConcurrentServer::Request& request) {
    if (request.head.find("Authorization: Digest") == std::string::npos) {
      return HttpAnswer(401,
                        "WWW-Authenticate: Digest realm=\"dav\", nonce=\"n1\", qop=\"auth\"\r\n");
    }
    return HttpAnswer(201);
  };
  auto open = [](const ConcurrentServer::Request&) { return HttpAnswer(201); };
  struct Case {
    const char* name;
    std::function<std::string(const ConcurrentServer::Request&)> answer;
    const char* host;
    bool first_has_basic;  // the first request carried Basic credentials
    const char* learnt;    // the scheme LearntScheme gives after, empty: none
  } cases[] = {
      {"a Basic server", basic, "127.0.0.1", true, ""},
      {"a server that now asks Digest", digest, "127.0.0.1", true, "digest"},
      {"a server open to all", open, "127.0.0.1", true, ""},
      // A loopback server, by an address that is not one of loopback's.
      {"plain http elsewhere", basic, "[::ffff:127.0.0.1]", false, "basic"},
  };
  for (const Case& c : cases) {
    ConcurrentServer server(c.answer);
    std::string origin = "http://" + std::string(c.host) + ":" + std::to_string(server.port());
    HttpSettings settings;
    settings.origin = origin + "/";
    settings.allow_http = true;
    settings.user = "alice";
    settings.password = Secret("secret");
    auto http = Client(std::move(settings));
    http->UseLearntScheme("basic " + origin);
    auto answers = PutMany(http.get(), origin + "/", 0, 3, 1);
    for (const auto& [tag, exchange] : answers) {
      ASSERT_TRUE(exchange.ok) << c.name << ": " << exchange.error;
      EXPECT_EQ(exchange.response.status, 201) << c.name;
    }
    std::vector<ConcurrentServer::Request> requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].head.find("Authorization: Basic") != std::string::npos, c.first_has_basic)
        << c.name;
    std::string learnt = *c.learnt ? std::string(c.learnt) + " " + origin : "";
    EXPECT_EQ(http->LearntScheme(), learnt) << c.name;
  }
}

}  // namespace
}  // namespace absync
