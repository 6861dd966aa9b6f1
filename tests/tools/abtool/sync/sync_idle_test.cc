// Idle rounds on every server, each behind its authentication: once the cards have gone
// both ways, syncs with nothing changed move nothing, although each server stores cards its
// own way (Radicale rewrites every card, SabreDAV writes a card it gives a UID anew).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tests/tools/abtool/sync/carddav_server_testutil.h"
#include "tests/tools/abtool/sync/sync_testutil.h"
#include "tools/abtool/sync/sync.h"

namespace absync {
namespace {

using abtest::Auth;
using abtest::BookFile;
using abtest::CardDavServer;
using abtest::ReadData;
using abtest::ServerKind;

class SyncIdleTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    std::string error;
    server_ = CardDavServer::Start(
        GetParam(), GetParam() == ServerKind::kXandikos ? Auth::kDigest : Auth::kBasic, &error);
    ASSERT_TRUE(server_) << error;
  }
  int Sync(BookFile& book) {
    SyncOptions options;
    options.url = server_->collection();
    options.user = server_->user();
    options.password_file = server_->password_file();
    options.book_path = book.path();
    options.stall_timeout_s = 5;
    options.total_timeout_s = 20;
    std::ostringstream out, err;
    int code = RunSync(options, out, err);
    out_ = out.str();
    err_ = err.str();
    return code;
  }
  std::map<std::string, std::string> ServerCards() {
    std::map<std::string, std::string> cards;
    for (const std::string& href : server_->ListHrefs()) cards[href] = server_->GetCard(href);
    return cards;
  }
  std::unique_ptr<CardDavServer> server_;
  std::string out_, err_;
};

TEST_P(SyncIdleTest, NothingChangedSendsNothingWhateverTheServerMadeOfTheCards) {
  // Another client's cards, with what servers change as they store them: names and
  // parameters in lower or mixed case, repeated and quoted parameters, escaped colons and
  // commas, values with commas, vCard 4.0, long lines, and a card without UID.
  std::vector<std::string> theirs = {
      ReadData("ez-vcard/gmail-single.vcf"),
      ReadData("ez-vcard/John_Doe_EVOLUTION.vcf"),
      ReadData("ez-vcard/rfc6350-example.vcf"),
      ReadData("apple-ccs-calendarserver/8424B7F0-C878-4722-B522-EBB07CF48AD7.vcf"),
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Nobody\r\nN:;Nobody;;;\r\n"
      "x-other-client;type=home;type=work:a\\,b,c\r\nX-Q;X-P=\"a b\":v\r\nNOTE:" +
          std::string(100, 'x') + "\r\nEND:VCARD\r\n",
  };
  for (size_t i = 0; i < theirs.size(); ++i) {
    std::string& card = theirs[i];
    if (GetParam() == ServerKind::kRadicale && card.find("\nUID:") == std::string::npos) {
      card.insert(card.find('\n') + 1, "UID:their-" + std::to_string(i) + "\r\n");  // or 400
    }
    ASSERT_EQ(server_->PutCard("their-" + std::to_string(i) + ".vcf", card), 201) << i;
  }
  BookFile a(server_->scratch() + "/a.sqlite"), b(server_->scratch() + "/b.sqlite");
  std::string ann = a.AddPerson("Ann", "Example", "ann@example.com");
  ASSERT_TRUE(
      a.SetText(ann, kABNoteProperty,
                "commas, semicolons; a backslash \\ a colon: end\n" + std::string(120, 'n')));
  ASSERT_TRUE(a.SetText(ann, kABOrganizationProperty, "Acme, Inc."));
  ASSERT_TRUE(a.SetImage(ann, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2000, '\x07')));
  a.AddPerson("Bob", "Sample");

  // The first round of each book moves the cards (and gives the card without UID its UID
  // where the server left it without); every round after it is idle.
  ASSERT_EQ(Sync(a), 0) << err_;
  ASSERT_EQ(Sync(b), 0) << err_;
  std::map<std::string, std::string> settled = ServerCards();
  EXPECT_EQ(settled.size(), theirs.size() + 2);
  for (BookFile* book : {&a, &b, &a, &b}) {
    ASSERT_EQ(Sync(*book), 0) << err_;
    EXPECT_EQ(out_, "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n")
        << book->path();
  }
  EXPECT_EQ(ServerCards(), settled);
  EXPECT_EQ(a.Cards(), b.Cards());
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncIdleTest,
                         ::testing::Values(ServerKind::kRadicale, ServerKind::kXandikos,
                                           ServerKind::kSabre),
                         [](const auto& info) { return abtest::ServerName(info.param); });

}  // namespace
}  // namespace absync
