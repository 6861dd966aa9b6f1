// Another client's card sent back as it came, changed only where the book changed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/abtool/sync/card_merge.h"
#include "tools/abtool/sync/group_card.h"
#include "tools/abtool/sync/plan.h"

namespace absync {
namespace {

std::string BookFormOf(std::string_view card) { return InBookForm(std::string(card)); }

// The card's lines as they came (each whole, folding kept), REV aside: it is ours.
std::vector<std::string> RawLines(const std::string& card) {
  std::vector<RawCardLine> lines;
  std::string version;
  EXPECT_TRUE(ReadRawCardLines(card, &lines, &version)) << card;
  std::vector<std::string> out;
  for (const RawCardLine& line : lines) {
    if (line.name != "REV") out.push_back(line.bytes);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// `card` with the line `from` (whole, with its line break) replaced by `to` (none: removed).
std::string Replaced(std::string card, const std::string& from, const std::string& to) {
  size_t at = card.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) card.replace(at, from.size(), to);
  return card;
}

// A 4.0 card of another client: a folded note, a line of no property of the book's, an x-
// line in a group, a preferred phone as a tel: URI, a handle as IMPP, a basic birthday.
const std::string kFour =
    "BEGIN:VCARD\r\n"
    "VERSION:4.0\r\n"
    "PRODID:-//Other Client//EN\r\n"
    "UID:urn:uuid:4f1c2a9e-0b3d-4c5e-9f60-718293a4b5c6\r\n"
    "KIND:individual\r\n"
    "FN:Ada Lovelace\r\n"
    "N:Lovelace;Ada;;;\r\n"
    "TEL;VALUE=uri;TYPE=cell;PREF=1:tel:+44-20-7946-0000\r\n"
    "TEL;VALUE=uri;TYPE=work:tel:+44-20-7946-0001\r\n"
    "EMAIL;TYPE=home:ada@example.org\r\n"
    "IMPP;TYPE=home:xmpp:ada@jabber.example.org\r\n"
    "BDAY:18151210\r\n"
    "GENDER:F\r\n"
    "X-OTHER-CLIENT-FLAG;X-PARAM=\"a:b\":kept as it was\r\n"
    "item7.X-OTHER-SIDE:grouped\r\n"
    "NOTE:A long note that another client folded its own way\\, with an escape\r\n"
    "  and a second line of it\r\n"
    "REV:20260101T000000Z\r\n"
    "END:VCARD\r\n";
const std::string kUid = "urn:uuid:4f1c2a9e-0b3d-4c5e-9f60-718293a4b5c6";

TEST(CardSpliceTest, AFourCardEditedHereKeepsEveryLineButTheChangedOne) {
  struct Case {
    const char* name;
    std::string from, to;               // the edit here, on the card as it came
    std::vector<std::string> expected;  // the lines written anew (whole), none when removed
    bool added = false;                 // `from` stays
  } cases[] = {
      {"nothing", "", "", {}},
      {"a note",
       "NOTE:A long note that another client folded its own way\\, with an escape\r\n"
       "  and a second line of it\r\n",
       "NOTE:edited here\r\n",
       {"NOTE:edited here\r\n"}},
      {"a handle",
       "IMPP;TYPE=home:xmpp:ada@jabber.example.org\r\n",
       "IMPP;TYPE=home:xmpp:ada@chat.example.org\r\n",
       {"IMPP;TYPE=HOME:xmpp:ada@chat.example.org\r\n"}},
      {"a birthday", "BDAY:18151210\r\n", "BDAY:18161210\r\n", {"BDAY:18161210\r\n"}},
      {"a property removed", "EMAIL;TYPE=home:ada@example.org\r\n", "", {}},
      {"a property added",
       "GENDER:F\r\n",
       "GENDER:F\r\nTITLE:Analyst\r\n",
       {"TITLE:Analyst\r\n"},
       true},
      // Preferred entries of lines the book reads TYPE=pref on alone.
      {"a preferred related name added",
       "GENDER:F\r\n",
       "GENDER:F\r\nitem1.X-ABRELATEDNAMES;TYPE=pref:Bob\r\nitem1.X-ABLabel:_$!<Spouse>!$_\r\n",
       {"item1.X-ABRELATEDNAMES;TYPE=pref:Bob\r\n", "item1.X-ABLabel:_$!<Spouse>!$_\r\n"},
       true},
      {"a preferred date added",
       "GENDER:F\r\n",
       "GENDER:F\r\nX-ABDATE;TYPE=pref:2000-01-01\r\n",
       {"X-ABDATE;TYPE=pref:2000-01-01\r\n"},
       true},
  };
  for (const Case& c : cases) {
    std::string edited = c.from.empty() ? kFour : Replaced(kFour, c.from, c.to);
    std::string local = BookFormOf(edited);
    std::string sent = SpliceCard(kFour, local, kUid, 0, BookFormOf);
    ASSERT_FALSE(sent.empty()) << c.name;
    std::vector<std::string> want =
        RawLines(c.from.empty() || c.added ? kFour : Replaced(kFour, c.from, ""));
    want.insert(want.end(), c.expected.begin(), c.expected.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(RawLines(sent), want) << c.name << ":\n" << sent;
    EXPECT_NE(sent.find("REV:20010101T000000Z\r\n"), std::string::npos) << c.name;
    // Read back, it is the card here: nothing to send next time.
    EXPECT_TRUE(SameProperties(BookFormOf(sent), local)) << c.name << ":\n" << sent;
  }
}

TEST(CardSpliceTest, OfAListOnlyTheEntryChangedIsWrittenInTheCardsVersion) {
  const std::string cell = "TEL;VALUE=uri;TYPE=cell;PREF=1:tel:+44-20-7946-0000\r\n";
  const std::string work = "TEL;VALUE=uri;TYPE=work:tel:+44-20-7946-0001\r\n";
  const struct {
    const char* name;
    std::string from, to;
    std::string kept;     // the other entry, as it came
    std::string written;  // the entry changed, in 4.0
  } cases[] = {
      {"the work number", "tel:+44-20-7946-0001", "tel:+44-20-7946-0002", cell,
       "TEL;VALUE=uri;TYPE=WORK,VOICE:tel:+44-20-7946-0002\r\n"},
      {"the preferred one", "tel:+44-20-7946-0000", "tel:+44-20-7946-0009", work,
       "TEL;VALUE=uri;TYPE=CELL,VOICE;PREF=1:tel:+44-20-7946-0009\r\n"},
  };
  for (const auto& c : cases) {
    std::string local = BookFormOf(Replaced(kFour, c.from, c.to));
    std::string sent = SpliceCard(kFour, local, kUid, 0, BookFormOf);
    ASSERT_FALSE(sent.empty()) << c.name;
    EXPECT_NE(sent.find(c.kept), std::string::npos) << c.name << ":\n" << sent;
    EXPECT_NE(sent.find(c.written), std::string::npos) << c.name << ":\n" << sent;
    EXPECT_EQ(sent.find("pref"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("X-JABBER"), std::string::npos) << sent;
    EXPECT_TRUE(sent.starts_with("BEGIN:VCARD\r\nVERSION:4.0\r\n")) << sent;
    EXPECT_TRUE(SameProperties(BookFormOf(sent), local)) << sent;
  }
}

TEST(CardSpliceTest, AListWhoseOrderChangedHereIsWrittenWhole) {
  // An entry put first here: the entries kept as they came could not come before it, so
  // the phones are all written anew, in the order here.
  std::string local = BookFormOf(kFour);
  size_t first = local.find("TEL;");
  ASSERT_NE(first, std::string::npos) << local;
  local.insert(first, "TEL;TYPE=HOME,VOICE:+44-20-7946-0005\r\n");
  std::string sent = SpliceCard(kFour, local, kUid, 0, BookFormOf);
  ASSERT_FALSE(sent.empty());
  EXPECT_LT(sent.find("tel:+44-20-7946-0005"), sent.find("tel:+44-20-7946-0000")) << sent;
  EXPECT_NE(sent.find("GENDER:F\r\n"), std::string::npos) << sent;
  EXPECT_TRUE(SameProperties(BookFormOf(sent), local)) << sent;
}

TEST(CardSpliceTest, GroupsWrittenAnewTakeNoNameOfALineKept) {
  // The book numbers its groups its own way: its labelled phone, changed, would be item2,
  // the name of the labelled e-mail kept as it came.
  std::string raw = Replaced(kFour, "GENDER:F\r\n",
                             "item1.TEL:+1-555-0100\r\nitem1.X-ABLabel:boat\r\n"
                             "item2.EMAIL:club@example.org\r\nitem2.X-ABLabel:club\r\n");
  std::string local = BookFormOf(Replaced(raw, "+1-555-0100", "+1-555-0199"));
  ASSERT_NE(local.find("item2.TEL"), std::string::npos) << local;
  std::string sent = SpliceCard(raw, local, kUid, 0, BookFormOf);
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.find("item2.EMAIL:club@example.org\r\nitem2.X-ABLabel:club\r\n"),
            std::string::npos)
      << sent;
  EXPECT_EQ(sent.find("item2.TEL"), std::string::npos) << sent;
  EXPECT_TRUE(SameProperties(BookFormOf(sent), local)) << sent;
}

TEST(CardSpliceTest, ThreeCardsKeepTheirLinesAndOthersAreLeftToTheCaller) {
  const std::string three =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:30ebe760088dd995\r\nFN:Bo\r\nN:;Bo;;;\r\n"
      "X-CUSTOM;type=odd:kept\r\nNOTE:old\r\nEND:VCARD\r\n";
  std::string local = BookFormOf(Replaced(three, "NOTE:old", "NOTE:new"));
  std::string sent = SpliceCard(three, local, "30ebe760088dd995", 0, BookFormOf);
  std::vector<std::string> want = RawLines(Replaced(three, "NOTE:old\r\n", "NOTE:new\r\n"));
  want.push_back("REV:20010101T000000Z\r\n");
  std::sort(want.begin(), want.end());
  std::vector<RawCardLine> lines;
  std::string version;
  ASSERT_TRUE(ReadRawCardLines(sent, &lines, &version)) << sent;
  std::vector<std::string> got;
  for (const RawCardLine& line : lines) got.push_back(line.bytes);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // A UID other than the card's own replaces it.
  EXPECT_NE(SpliceCard(three, local, "other", 0, BookFormOf).find("\r\nUID:other\r\n"),
            std::string::npos);
  // 2.1 (quoted-printable, its own folding) and no card at all: the caller writes its own.
  const std::string old = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:;Bo\r\nEND:VCARD\r\n";
  EXPECT_EQ(SpliceCard(old, BookFormOf(old), "u", 0, BookFormOf), "");
  EXPECT_EQ(SpliceCard("no card", local, "u", 0, BookFormOf), "");
}

TEST(CardSpliceTest, LinesOfTheBookInVersionFour) {
  const struct {
    const char* line;
    bool impp;
    const char* expected;
  } cases[] = {
      {"TEL;TYPE=CELL,pref:+1-555-0100", false, "TEL;VALUE=uri;TYPE=CELL;PREF=1:tel:+1-555-0100"},
      // No number a tel: URI can hold: text.
      {"TEL;TYPE=HOME:+1 555 0100", false, "TEL;VALUE=text;TYPE=HOME:+1 555 0100"},
      {"item2.TEL;TYPE=pref:555", false, "item2.TEL;VALUE=uri;PREF=1:tel:555"},
      {"X-JABBER;TYPE=HOME:ada@example.org", true, "IMPP;TYPE=HOME:xmpp:ada@example.org"},
      {"X-AIM:ada", true, "IMPP:aim:ada"},
      {"X-JABBER:ada@example.org", false, "X-JABBER:ada@example.org"},
      {"X-JABBER:a\\,b", true, "X-JABBER:a\\,b"},
      {"BDAY:1990-05-17", false, "BDAY:19900517"},
      {"BDAY:+10000-01-01", false, "BDAY:+10000-01-01"},
      {"PHOTO;ENCODING=b;TYPE=JPEG:AAEC", false, "PHOTO:data:image/jpeg;base64,AAEC"},
      {"EMAIL;TYPE=INTERNET,WORK,pref:a@b", false, "EMAIL;TYPE=INTERNET,WORK;PREF=1:a@b"},
      {"NOTE:a\\;b", false, "NOTE:a\\;b"},
      {"URL;TYPE=pref:http://a.example", false, "URL;PREF=1:http://a.example"},
      {"ADR;TYPE=HOME,pref:;;1 Main St;Town;;;", false, "ADR;TYPE=HOME;PREF=1:;;1 Main St;Town;;;"},
      {"X-JABBER;TYPE=pref:ada@example.org", true, "IMPP;PREF=1:xmpp:ada@example.org"},
      // The book reads no PREF=1 on its x- lines: TYPE=pref stays.
      {"X-JABBER;TYPE=HOME,pref:a b", true, "X-JABBER;TYPE=HOME,pref:a b"},
      {"item1.X-ABRELATEDNAMES;TYPE=pref:Bob", false, "item1.X-ABRELATEDNAMES;TYPE=pref:Bob"},
      {"X-ABDATE;TYPE=pref:2000-01-01", false, "X-ABDATE;TYPE=pref:2000-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(LineInVersion4(c.line, c.impp), c.expected) << c.line;
}

TEST(CardSpliceTest, FoldingCutsAt75OctetsAndNeverInsideACharacter) {
  std::string line = "NOTE:" + std::string(69, 'a') + "\xC3\xA9" + "b";
  std::string folded = FoldedLine(line);
  EXPECT_EQ(folded, "NOTE:" + std::string(69, 'a') + "\r\n \xC3\xA9" + "b\r\n");
}

const std::string kGroupFour =
    "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:grp-1\r\nKIND:group\r\nFN:Friends\r\n"
    "X-OTHER:kept\r\n"
    "MEMBER:urn:uuid:11111111-1111-1111-1111-111111111111\r\n"
    "MEMBER:urn:uuid:22222222-2222-2222-2222-222222222222\r\nEND:VCARD\r\n";
const std::string kGroupThree =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:grp-2\r\nFN:Friends\r\nN:Friends;;;;\r\n"
    "X-ADDRESSBOOKSERVER-KIND:group\r\n"
    "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:11111111-1111-1111-1111-111111111111\r\n"
    "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:22222222-2222-2222-2222-222222222222\r\n"
    "END:VCARD\r\n";

TEST(CardSpliceTest, AGroupCardKeepsItsFormAndLinesThroughOurEdit) {
  const std::string three = "urn:uuid:33333333-3333-3333-3333-333333333333";
  for (const std::string* raw : {&kGroupFour, &kGroupThree}) {
    bool four = raw == &kGroupFour;
    GroupCard came;
    ASSERT_TRUE(ReadGroupCard(*raw, &came));
    const std::string uid = four ? "grp-1" : "grp-2";
    // Unchanged: the card as it came, with our REV.
    EXPECT_EQ(SpliceGroupCard(*raw, came, uid, 0),
              Replaced(*raw, "END:VCARD", "REV:20010101T000000Z\r\nEND:VCARD"));
    // One member out, one in, the name changed.
    GroupCard edited = came;
    edited.members.erase("urn:uuid:22222222-2222-2222-2222-222222222222");
    edited.members.insert(three);
    edited.name = "Old friends";
    std::string sent = SpliceGroupCard(*raw, edited, uid, 0);
    ASSERT_FALSE(sent.empty()) << *raw;
    GroupCard back;
    ASSERT_TRUE(ReadGroupCard(sent, &back));
    EXPECT_EQ(back, edited) << sent;
    EXPECT_NE(sent.find(std::string(four ? "MEMBER:" : "X-ADDRESSBOOKSERVER-MEMBER:") +
                        "urn:uuid:11111111-1111-1111-1111-111111111111\r\n" +
                        (four ? "MEMBER:" : "X-ADDRESSBOOKSERVER-MEMBER:") + three + "\r\n"),
              std::string::npos)
        << sent;
    EXPECT_EQ(sent.find("22222222"), std::string::npos) << sent;
    EXPECT_NE(sent.find("FN:Old friends\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("X-ADDRESSBOOKSERVER") == std::string::npos, four) << sent;
    if (four) {
      EXPECT_NE(sent.find("X-OTHER:kept\r\n"), std::string::npos) << sent;
    }
  }
}

// A member whose UID holds a comma, semicolon, backslash or line break: escaped where we
// write its line, so that a server keeps the line whole, and read back as it was.
TEST(CardSpliceTest, AMemberReferenceIsWrittenEscapedAndReadBackAsItWas) {
  const std::string odd = "urn:uuid:a,b;c\\d\ne";
  const std::string escaped = "urn:uuid:a\\,b\\;c\\\\d\\ne";
  GroupCard group;
  group.name = "Odd ones";
  group.members = {odd, "urn:uuid:11111111-1111-1111-1111-111111111111"};
  std::string written = WriteGroupCard(group);
  EXPECT_NE(written.find("X-ADDRESSBOOKSERVER-MEMBER:" + escaped + "\r\n"), std::string::npos)
      << written;
  GroupCard back;
  ASSERT_TRUE(ReadGroupCard(written, &back));
  EXPECT_EQ(back, group) << written;
  // Another client's card naming it so keeps that line as it came; one added here is escaped.
  for (const std::string* raw : {&kGroupFour, &kGroupThree}) {
    const std::string member = raw == &kGroupFour ? "MEMBER:" : "X-ADDRESSBOOKSERVER-MEMBER:";
    const std::string line = member + "urn:uuid:x\\,y\r\n";
    std::string came_card = Replaced(*raw, "END:VCARD", line + "END:VCARD");
    GroupCard came;
    ASSERT_TRUE(ReadGroupCard(came_card, &came));
    ASSERT_EQ(came.members.count("urn:uuid:x,y"), 1u);
    GroupCard edited = came;
    edited.members.insert(odd);
    std::string sent = SpliceGroupCard(came_card, edited, "grp", 0);
    ASSERT_FALSE(sent.empty()) << came_card;
    EXPECT_NE(sent.find(line), std::string::npos) << sent;
    EXPECT_NE(sent.find(member + escaped + "\r\n"), std::string::npos) << sent;
    ASSERT_TRUE(ReadGroupCard(sent, &back));
    EXPECT_EQ(back, edited) << sent;
  }
}

}  // namespace
}  // namespace absync
