// abtool sync against stub servers on loopback ports: what it prints of what a server chose,
// and what it sends, counted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/tools/abtool/sync/carddav_server_testutil.h"
#include "tools/abtool/sync/sync.h"

namespace absync {
namespace {

TEST(PrintableTextTest, ControlsAndHiddenMarksAreEscaped) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/book/a.vcf", "/book/a.vcf"},
      {"Zoë Ångström 中文 🙂", "Zoë Ångström 中文 🙂"},
      {"a\r\nabtool sync: done", "a\\x0d\\x0aabtool sync: done"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"esc\x1b[31mred\x7f", "esc\\x1b[31mred\\x7f"},
      {"\xE2\x80\xAE"
       "exe.vcf",
       "\\u202Eexe.vcf"},                                // right-to-left override
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069"},  // isolates
      {"zero\xE2\x80\x8Bwidth\xEF\xBB\xBF", "zero\\u200Bwidth\\uFEFF"},
      {"line\xE2\x80\xA8sep", "line\\u2028sep"},
      {"c1\xC2\x85next", "c1\\u0085next"},
      {"bad\xFF\xC3", "bad\\xff\\xc3"},           // no UTF-8, cut sequence
      {"over\xC0\xAF", "over\\xc0\\xaf"},         // overlong '/'
      {"sur\xED\xA0\x80", "sur\\xed\\xa0\\x80"},  // a surrogate
      {"back\\slash", "back\\slash"},
      // Invalid UTF-8: every byte of it escaped, what follows kept.
      {"\xF8\x90\x80\x80z", "\\xf8\\x90\\x80\\x80z"},  // a lead byte of no sequence
      {"\xFC\x84\x80\x80\x80\x80", "\\xfc\\x84\\x80\\x80\\x80\\x80"},
      {"\xFE\xFF", "\\xfe\\xff"},
      {"\x80lone", "\\x80lone"},                     // a continuation alone
      {"\xE0\x80\xAF", "\\xe0\\x80\\xaf"},           // overlong, three bytes
      {"\xF0\x80\x80\xAF", "\\xf0\\x80\\x80\\xaf"},  // overlong, four bytes
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xF5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {"cut\xF0\x9F\x99", "cut\\xf0\\x9f\\x99"},  // cut at the end
      {"\xE2\x80"
       "a",
       "\\xe2\\x80a"},  // cut before a letter
      // Valid at the edges: kept.
      {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBD \xEF\xBF\xBD",
       "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBD \xEF\xBF\xBD"},
      // Characters that show as nothing.
      {"soft\xC2\xADhyphen", "soft\\u00ADhyphen"},
      {"\xE1\x85\x9F\xE1\x85\xA0\xE3\x85\xA4\xEF\xBE\xA0", "\\u115F\\u1160\\u3164\\uFFA0"},
      {"\xEF\xBF\xB9\xEF\xBF\xBA\xEF\xBF\xBB", "\\uFFF9\\uFFFA\\uFFFB"},  // annotations
      {"tag\xF3\xA0\x80\x81\xF3\xA0\x81\xA1\xF3\xA0\x81\xBF", "tag\\uE0001\\uE0061\\uE007F"},
      {"\xF3\xA0\x80\x80", "\\uE0000"},
      {"\xE2\x81\xA5\xE2\x81\xAA", "\\u2065\\u206A"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableText(c.in), c.out) << c.in;
}

std::string Multistatus(const std::string& responses, const std::string& extra = "") {
  std::string body =
      "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
      "xmlns:c=\"urn:ietf:params:xml:ns:carddav\">" +
      responses + extra + "</d:multistatus>";
  return "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Response(const std::string& href, const std::string& props) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

const char kBook[] = "<d:resourcetype><d:collection/><c:addressbook/></d:resourcetype>";

class SyncStubTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = abtest::MakeTempDir("sync-output"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The options of a sync of a book of the test's folder with `url`.
  SyncOptions OptionsFor(const std::string& url) {
    SyncOptions options;
    options.url = url;
    options.book_path = dir_ + "/book.sqlite";
    options.netrc_file = dir_ + "/no-netrc";
    options.stall_timeout_s = 5;
    options.total_timeout_s = 10;
    return options;
  }
  // One verbose sync with `url`; its error stream.
  std::string VerboseSync(const std::string& url, int* code) {
    SyncOptions options = OptionsFor(url);
    options.verbose = true;
    std::ostringstream out, err;
    *code = RunSync(options, out, err);
    return err.str();
  }

  std::string dir_;
};

// --verbose printed a card's href as the server chose it: a right-to-left override (or a
// line break) made the line read as something else.
TEST_F(SyncStubTest, AServersHrefsAndNamesArePrintedEscaped) {
  const std::string rlo = "\xE2\x80\xAE";
  abtest::FaultServer server([&](const std::string& request) -> std::string {
    std::string href = "/book/" + rlo + "fdp.vcf";
    if (request.starts_with("PROPFIND /book/")) return Multistatus(Response("/book/", kBook));
    if (request.find("sync-collection") != std::string::npos) {
      return Multistatus(Response(href, "<d:getetag>\"1\"</d:getetag>"),
                         "<d:sync-token>tok-1</d:sync-token>");
    }
    if (request.find("addressbook-multiget") != std::string::npos) {
      return Multistatus(Response(href,
                                  "<d:getetag>\"1\"</d:getetag><c:address-data>BEGIN:VCARD&#13;\n"
                                  "VERSION:3.0&#13;\nUID:u-1&#13;\nFN:Ann&#13;\nN:;Ann;;;&#13;\n"
                                  "END:VCARD&#13;\n</c:address-data>"));
    }
    // Discovery from /dav/: a home with two address books whose names are the server's.
    if (request.starts_with("PROPFIND /dav/home/")) {
      return Multistatus(
          Response("/dav/home/a/", std::string(kBook) + "<d:displayname>Work&#10;abtool sync: "
                                                        "done</d:displayname>") +
          Response("/dav/home/b/",
                   std::string(kBook) + "<d:displayname>" + rlo + "emoH</d:displayname>"));
    }
    if (request.starts_with("PROPFIND /dav/")) {
      return Multistatus(Response("/dav/",
                                  "<d:resourcetype><d:collection/></d:resourcetype>"
                                  "<c:addressbook-home-set><d:href>/dav/home/</d:href>"
                                  "</c:addressbook-home-set>"));
    }
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  });

  int code = -1;
  std::string err = VerboseSync(server.root() + "book/", &code);
  EXPECT_NE(err.find("receive /book/\\u202Efdp.vcf"), std::string::npos) << err;
  EXPECT_EQ(err.find(rlo), std::string::npos) << err;

  std::filesystem::remove(dir_ + "/book.sqlite.sync");
  err = VerboseSync(server.root() + "dav/", &code);
  EXPECT_EQ(code, kSyncFailed);
  EXPECT_NE(err.find("several address books"), std::string::npos) << err;
  EXPECT_NE(err.find("(Work\\x0aabtool sync: done)"), std::string::npos) << err;
  EXPECT_NE(err.find("(\\u202EemoH)"), std::string::npos) << err;
  EXPECT_EQ(err.find("\nabtool sync: done"), std::string::npos) << err;
  EXPECT_EQ(err.find(rlo), std::string::npos) << err;
}

// Every round of `--every` began with a 401 and the same request again: once the first
// round learnt the scheme, each later one sends the credentials with its first request.
TEST_F(SyncStubTest, OnlyTheFirstRoundMeetsTheChallenge) {
  std::atomic<int> without{0}, with{0};
  abtest::FaultServer server([&](const std::string& request) -> std::string {
    if (request.find("\r\nAuthorization: Basic ") == std::string::npos) {
      ++without;
      return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"dav\"\r\n"
             "Content-Length: 0\r\n\r\n";
    }
    ++with;
    if (request.starts_with("PROPFIND /book/")) return Multistatus(Response("/book/", kBook));
    return Multistatus("", "<d:sync-token>tok-1</d:sync-token>");
  });
  std::string password_file = dir_ + "/password";
  std::ofstream(password_file) << "secret\n";
  std::filesystem::permissions(password_file, std::filesystem::perms::owner_read);
  SyncOptions options = OptionsFor(server.root() + "book/");
  options.user = "alice";
  options.password_file = password_file;
  options.every_seconds = 1;
  std::atomic<bool> stop{false};
  int rounds = 0;
  options.stop = &stop;
  options.round_requests = [&](int) {
    if (++rounds == 3) stop = true;
  };
  std::ostringstream out, err;
  EXPECT_EQ(RunSync(options, out, err), kSyncOk) << err.str();
  EXPECT_EQ(rounds, 3);
  EXPECT_EQ(without, 1) << with << " with credentials";
  EXPECT_GE(with, 3);
}

// A first sync stopped (SIGINT, SIGTERM) while the cards came left the book it had made and
// its state: the round ran on scratch files, removed with their folder.
TEST_F(SyncStubTest, AFirstSyncStoppedDuringTheMultigetLeavesNothing) {
  std::atomic<bool> stop{false};
  abtest::FaultServer server([&](const std::string& request) -> std::string {
    if (request.starts_with("PROPFIND /book/")) return Multistatus(Response("/book/", kBook));
    if (request.find("sync-collection") != std::string::npos) {
      return Multistatus(Response("/book/ann.vcf", "<d:getetag>\"1\"</d:getetag>"),
                         "<d:sync-token>tok-1</d:sync-token>");
    }
    if (request.find("addressbook-multiget") != std::string::npos) {
      // The stop comes while the answer is on its way.
      stop = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return Multistatus(Response("/book/ann.vcf",
                                  "<d:getetag>\"1\"</d:getetag><c:address-data>BEGIN:VCARD&#13;\n"
                                  "VERSION:3.0&#13;\nUID:ann-1&#13;\nFN:Ann&#13;\nN:;Ann;;;&#13;\n"
                                  "END:VCARD&#13;\n</c:address-data>"));
    }
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  });
  SyncOptions options = OptionsFor(server.root() + "book/");
  options.book_path = dir_ + "/new/book.sqlite";
  options.stop = &stop;
  std::ostringstream out, err;
  EXPECT_EQ(RunSync(options, out, err), kSyncFailed) << err.str();
  EXPECT_TRUE(stop);
  EXPECT_NE(err.str().find("stopped"), std::string::npos) << err.str();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/new")) << err.str();
}

}  // namespace
}  // namespace absync
