// What abtool sync does to the cards of other clients, through the built program on each
// real server: a card edited here goes back in its own version and lines, changed only
// where it was edited; a person's UID goes up as it came.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/tools/abhost_testutil.h"
#include "tests/tools/abtool/sync/carddav_server_testutil.h"

namespace {

namespace fs = std::filesystem;
using abtest::CardDavServer;
using abtest::Outcome;
using abtest::ServerKind;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A line with its parameters in one order (Radicale writes them in its own), its name in
// upper case (Radicale's case).
std::string InOneOrder(const std::string& line) {
  size_t colon = line.find(':');
  std::vector<std::string> head;
  size_t at = 0;
  while (at < colon) {
    size_t semi = std::min(line.find(';', at), colon);
    head.push_back(line.substr(at, semi - at));
    at = semi + 1;
  }
  if (head.empty()) return line;
  std::sort(head.begin() + 1, head.end());
  std::string out = Upper(head[0]);
  for (size_t i = 1; i < head.size(); ++i) out += ";" + head[i];
  return out + line.substr(colon);
}

// The lines of a card unfolded, line breaks aside, REV and PRODID aside (each writer's own),
// each with its parameters in one order, sorted.
std::vector<std::string> Lines(const std::string& card) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < card.size()) {
    size_t end = card.find('\n', at);
    if (end == std::string::npos) end = card.size();
    std::string line = card.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      out.back() += line.substr(1);
    } else {
      out.push_back(line);
    }
  }
  std::erase_if(out, [](const std::string& line) {
    return Upper(line).starts_with("REV:") || Upper(line).starts_with("PRODID:");
  });
  for (std::string& line : out) line = InOneOrder(line);
  std::sort(out.begin(), out.end());
  return out;
}

// `lines` without those starting with `prefix`, with `added`, sorted.
std::vector<std::string> Changed(std::vector<std::string> lines, const std::string& prefix,
                                 const std::vector<std::string>& added) {
  std::erase_if(lines, [&](const std::string& line) { return line.starts_with(prefix); });
  for (const std::string& line : added) lines.push_back(InOneOrder(line));
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class AbtoolSyncCardsTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    std::string error;
    server_ = CardDavServer::Start(GetParam(), abtest::Auth::kNone, &error);
    ASSERT_TRUE(server_) << error;
    book_ = server_->scratch() + "/machine/AddressBook.sqlite";
    fs::create_directories(server_->scratch() + "/machine");
  }

  Outcome Abtool(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--book", book_});
    return abtest::RunProgram(abtest::AbtoolPath(), args, input);
  }
  Outcome Sync() {
    return Abtool({"sync", "--url", server_->collection(), "--user", server_->user(),
                   "--password-file", server_->password_file()});
  }
  // The href of the card put at `name`.
  std::string HrefOf(const std::string& name) {
    for (const std::string& href : server_->ListHrefs()) {
      if (href.ends_with("/" + name)) return href;
    }
    return "";
  }

  std::unique_ptr<CardDavServer> server_;
  std::string book_;
};

const char* const kNothingMoves = "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n";

TEST_P(AbtoolSyncCardsTest, AFourCardEditedHereGoesBackAsItCameButForTheEdit) {
  const std::string person =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:6a0d4c1e-8f2b-4d3a-9e5c-7b1f0a2d3c4e\r\n"
      "FN:Grace Hopper\r\nN:Hopper;Grace;;;\r\n"
      "TEL;VALUE=uri;TYPE=cell:tel:+1-202-555-0100\r\n"
      "IMPP;TYPE=home:xmpp:grace@chat.example.org\r\nBDAY:19061209\r\n"
      "GENDER:F\r\nX-OTHER-CLIENT-MOOD:curious\r\nNOTE:rear admiral\r\nEND:VCARD\r\n";
  const std::string group =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:0c2e4a6b-1d3f-4a5c-8e7a-9b0c1d2e3f4a\r\n"
      "KIND:group\r\nFN:Navy\r\n"
      "MEMBER:urn:uuid:6a0d4c1e-8f2b-4d3a-9e5c-7b1f0a2d3c4e\r\nX-OTHER-CLIENT-TAG:blue\r\n"
      "END:VCARD\r\n";
  struct Case {
    const char* name;
    const std::string* card;
    std::string from, to;            // the edit here (an import of the card so changed)
    std::string property;            // the lines it changes start so
    std::vector<std::string> added;  // and become these
  } cases[] = {
      {"a note", &person, "NOTE:rear admiral", "NOTE:edited here", "NOTE:", {"NOTE:edited here"}},
      {"a handle",
       &person,
       "xmpp:grace@chat",
       "xmpp:grace@im",
       "IMPP",
       {"IMPP;TYPE=HOME:xmpp:grace@im.example.org"}},
      {"a phone",
       &person,
       "tel:+1-202-555-0100",
       "tel:+1-202-555-0199",
       "TEL",
       {"TEL;VALUE=uri;TYPE=CELL,VOICE:tel:+1-202-555-0199"}},
      {"a birthday", &person, "BDAY:19061209", "BDAY:19071209", "BDAY", {"BDAY:19071209"}},
      {"a preferred related name",
       &person,
       "NOTE:rear admiral\r\n",
       "NOTE:rear admiral\r\nitem1.X-ABRELATEDNAMES;TYPE=pref:Bob\r\n"
       "item1.X-ABLabel:_$!<Spouse>!$_\r\n",
       "ITEM1.",
       {"item1.X-ABRELATEDNAMES;TYPE=pref:Bob", "item1.X-ABLabel:_$!<Spouse>!$_"}},
      {"a group's name", &group, "FN:Navy", "FN:Fleet", "FN:", {"FN:Fleet"}},
      {"a group's member",
       &group,
       "MEMBER:urn:uuid:6a0d4c1e-8f2b-4d3a-9e5c-7b1f0a2d3c4e\r\n",
       "",
       "MEMBER:",
       {}},
  };
  ASSERT_EQ(server_->PutCard("grace.vcf", person), 201);
  ASSERT_EQ(server_->PutCard("navy.vcf", group), 201);
  Outcome first = Sync();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "received 2, sent 0, deleted here 0, deleted there 0, merged 0\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string href = HrefOf(c.card == &person ? "grace.vcf" : "navy.vcf");
    ASSERT_FALSE(href.empty());
    // As the server keeps it before the edit (a server may rewrite what it stores).
    std::string stored = server_->GetCard(href);
    std::string edited = Replaced(*c.card, c.from, c.to);
    Outcome imported = Abtool({"import", "-"}, edited);
    ASSERT_EQ(imported.status, 0) << imported.err;
    Outcome sent = Sync();
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "received 0, sent 1, deleted here 0, deleted there 0, merged 0\n");
    EXPECT_EQ(sent.err.find("warning"), std::string::npos) << sent.err;
    std::string now = server_->GetCard(href);
    EXPECT_EQ(Lines(now), Changed(Lines(stored), c.property, c.added)) << now;
    EXPECT_NE(now.find("VERSION:4.0"), std::string::npos) << now;
    Outcome again = Sync();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, kNothingMoves);
    // Back as it came, for the next case.
    ASSERT_EQ(Abtool({"import", "-"}, *c.card).status, 0);
    ASSERT_EQ(Sync().status, 0);
  }
  // The group card kept its form throughout.
  std::string navy = server_->GetCard(HrefOf("navy.vcf"));
  EXPECT_NE(navy.find("KIND:group"), std::string::npos) << navy;
  EXPECT_NE(navy.find("MEMBER:urn:uuid:6a0d4c1e-8f2b-4d3a-9e5c-7b1f0a2d3c4e"), std::string::npos)
      << navy;
  EXPECT_EQ(navy.find("X-ADDRESSBOOKSERVER"), std::string::npos) << navy;
}

// The UID values of the cards on the server, sorted.
std::vector<std::string> UidsOf(CardDavServer& server, std::vector<std::string>* hrefs) {
  std::vector<std::string> uids;
  *hrefs = server.ListHrefs();
  for (const std::string& href : *hrefs) {
    for (const std::string& line : Lines(server.GetCard(href))) {
      if (line.starts_with("UID:")) uids.push_back(line.substr(4));
    }
  }
  std::sort(uids.begin(), uids.end());
  return uids;
}

TEST_P(AbtoolSyncCardsTest, APersonsUidGoesUpAsItCame) {
  const std::string lower = "7d9e2f40-5a1b-4c3d-8e6f-0a1b2c3d4e5f";
  const std::string odd = "odd/uid with?a%25 and \xC3\xA9";
  auto card = [](const std::string& uid, const std::string& name, const std::string& extra) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:" + name + ";;;;\r\nFN:" + name +
           "\r\n" + extra + "END:VCARD\r\n";
  };
  // Two persons of one UID: the second is sent with the UID its identifier gives.
  const std::string second = "2B9C3D4E-5F60-4718-8293-A4B5C6D7E8F9";
  std::string file =
      card("30ebe760088dd995", "Hex", "") + card(lower, "Lower", "") + card(odd, "Odd", "") +
      card(".dotfirst", "Dot", "") + card("...", "Dots", "") +
      card("dup-1", "First", "X-ABUID:1A9C3D4E-5F60-4718-8293-A4B5C6D7E8F9:ABPerson\r\n") +
      card("dup-1", "Second", "X-ABUID:" + second + ":ABPerson\r\n");
  std::ofstream(server_->scratch() + "/people.vcf", std::ios::binary) << file;
  Outcome imported = Abtool({"import", server_->scratch() + "/people.vcf"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  Outcome sent = Sync();
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "received 0, sent 7, deleted here 0, deleted there 0, merged 0\n");
  EXPECT_NE(sent.err.find("the UID dup-1 of another card: sent with the UID " + second),
            std::string::npos)
      << sent.err;
  std::vector<std::string> hrefs;
  std::vector<std::string> want = {"30ebe760088dd995", second, lower, "dup-1", odd};
  want.insert(want.end(), {".dotfirst", "..."});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(UidsOf(*server_, &hrefs), want);
  // Each card's name is a plain segment of the address book's path, and no hidden file's.
  for (const std::string& href : hrefs) {
    std::string name = href.substr(href.rfind('/') + 1);
    EXPECT_FALSE(name.starts_with(".")) << href;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789-._~@"),
              std::string::npos)
        << href;
  }
  Outcome again = Sync();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, kNothingMoves);
  EXPECT_EQ(UidsOf(*server_, &hrefs), want);
}

// A person whose UID a member line would not hold as it is (a server cuts the line at the
// comma) stays in its group when another client changes the group's card.
TEST_P(AbtoolSyncCardsTest, APersonOfACommaUidStaysInItsGroupThroughAChangeThere) {
  const std::string file =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:a\\,b\\;c\r\nN:Comma;;;;\r\nFN:Comma\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:grp-odd\r\nFN:Odd ones\r\nN:Odd ones;;;;\r\n"
      "X-ADDRESSBOOKSERVER-KIND:group\r\nX-ADDRESSBOOKSERVER-MEMBER:urn:uuid:a\\,b\\;c\r\n"
      "END:VCARD\r\n";
  std::ofstream(server_->scratch() + "/odd.vcf", std::ios::binary) << file;
  Outcome imported = Abtool({"import", server_->scratch() + "/odd.vcf"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  Outcome sent = Sync();
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "received 0, sent 2, deleted here 0, deleted there 0, merged 0\n");
  EXPECT_NE(sent.err.find("has a UID that a group cannot name"), std::string::npos) << sent.err;
  std::string href;
  for (const std::string& h : server_->ListHrefs()) {
    if (server_->GetCard(h).find("Odd ones") != std::string::npos) href = h;
  }
  ASSERT_FALSE(href.empty());
  // Another client renames the group, its card as the server keeps it.
  std::string renamed = server_->GetCard(href);
  while (renamed.find("Odd ones") != std::string::npos) {
    renamed.replace(renamed.find("Odd ones"), 8, "Odd twos");
  }
  long status = server_->PutCard(href.substr(href.rfind('/') + 1), renamed);
  ASSERT_TRUE(status == 200 || status == 201 || status == 204) << status;
  Outcome received = Sync();
  ASSERT_EQ(received.status, 0) << received.err;
  EXPECT_EQ(received.out, "received 1, sent 0, deleted here 0, deleted there 0, merged 0\n");
  Outcome exported = Abtool({"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  size_t group = exported.out.find("FN:Odd twos");
  ASSERT_NE(group, std::string::npos) << exported.out;
  size_t end = exported.out.find("END:VCARD", group);
  EXPECT_NE(exported.out.substr(group, end - group).find("MEMBER:"), std::string::npos)
      << exported.out;
  Outcome again = Sync();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, kNothingMoves);
}

// A card another client changed where the book does not look (its PRODID), then edited here:
// the card sent is the server's card of now, not the one of the round before.
TEST_P(AbtoolSyncCardsTest, AnEditHereKeepsAChangeThereTheBookDoesNotHold) {
  const std::string card =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:6a0d4c1e-8f2b-4d3a-9e5c-7b1f0a2d3c4e\r\n"
      "PRODID:-//Other Client//1.0//EN\r\nFN:Grace Hopper\r\nN:Hopper;Grace;;;\r\n"
      "NOTE:rear admiral\r\nEND:VCARD\r\n";
  ASSERT_EQ(server_->PutCard("grace.vcf", card), 201);
  ASSERT_EQ(Sync().status, 0);
  long status = server_->PutCard("grace.vcf", Replaced(card, "1.0//EN", "2.0//EN"));
  ASSERT_TRUE(status == 200 || status == 201 || status == 204) << status;
  Outcome imported = Abtool({"import", "-"}, Replaced(card, "NOTE:rear admiral", "NOTE:edited"));
  ASSERT_EQ(imported.status, 0) << imported.err;
  Outcome sent = Sync();
  ASSERT_EQ(sent.status, 0) << sent.err;
  std::string now = server_->GetCard(HrefOf("grace.vcf"));
  EXPECT_NE(now.find("NOTE:edited"), std::string::npos) << now;
  EXPECT_NE(now.find("PRODID:-//Other Client//2.0//EN"), std::string::npos) << now;
}

// A pairing made by the build before the server's cards were kept as they came: its first
// round takes them in, so that an edit here goes back in the card's own version.
TEST_P(AbtoolSyncCardsTest, AnOlderStatesPairingSendsAFourCardBackAsFour) {
  const std::string card =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:6a0d4c1e-8f2b-4d3a-9e5c-7b1f0a2d3c4e\r\n"
      "FN:Grace Hopper\r\nN:Hopper;Grace;;;\r\nIMPP:xmpp:grace@chat.example.org\r\n"
      "NOTE:rear admiral\r\nEND:VCARD\r\n";
  ASSERT_EQ(server_->PutCard("grace.vcf", card), 201);
  ASSERT_EQ(Sync().status, 0);
  // The state as that build wrote it: no column for the server's cards, schema 1.
  auto as_older_state = [&] {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((book_ + ".sync").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TABLE older(uid TEXT PRIMARY KEY, card_uid TEXT, "
                           "href TEXT UNIQUE, etag TEXT, base BLOB);"
                           "INSERT INTO older SELECT uid, card_uid, href, etag, base FROM cards;"
                           "DROP TABLE cards; ALTER TABLE older RENAME TO cards;"
                           "PRAGMA user_version=1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  };
  // Edited before that state's first round, or after a round with nothing to do.
  for (bool edit_first : {true, false}) {
    SCOPED_TRACE(edit_first ? "edited before the round" : "edited after it");
    as_older_state();
    std::string note = edit_first ? "NOTE:edited first" : "NOTE:edited after";
    if (!edit_first) {
      Outcome idle = Sync();
      ASSERT_EQ(idle.status, 0) << idle.err;
      EXPECT_EQ(idle.out, kNothingMoves);
    }
    Outcome imported = Abtool({"import", "-"}, Replaced(card, "NOTE:rear admiral", note));
    ASSERT_EQ(imported.status, 0) << imported.err;
    Outcome sent = Sync();
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "received 0, sent 1, deleted here 0, deleted there 0, merged 0\n");
    EXPECT_EQ(sent.err.find("warning"), std::string::npos) << sent.err;
    std::string now = server_->GetCard(HrefOf("grace.vcf"));
    EXPECT_NE(now.find("VERSION:4.0"), std::string::npos) << now;
    EXPECT_NE(now.find("IMPP:xmpp:grace@chat.example.org"), std::string::npos) << now;
    EXPECT_NE(now.find(note), std::string::npos) << now;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, AbtoolSyncCardsTest,
                         ::testing::Values(ServerKind::kRadicale, ServerKind::kXandikos,
                                           ServerKind::kSabre),
                         [](const auto& info) { return abtest::ServerName(info.param); });

}  // namespace
