// What abtool makes of the cards in a file: the built program imports them into a book of
// a temporary folder, and its export shows what the book holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/abtool/abtool_testutil.h"

namespace {

namespace fs = std::filesystem;
using abtest::Outcome;

// A fresh folder and book for one test, and the import and export of that book.
class CardFilesTest : public abtest::BookFolderTest {
 protected:
  CardFilesTest() : BookFolderTest("cards") {}
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// The cards of an export, each as its UIDs, X-ABUID and members (after urn:uuid:).
struct ExportedCard {
  std::vector<std::string> uids, members;
  std::string x_abuid;
};
std::vector<ExportedCard> CardsOf(const std::string& text) {
  std::vector<ExportedCard> cards;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto value = [&](const std::string& name) -> const char* {
      return line.rfind(name, 0) == 0 ? line.c_str() + name.size() : nullptr;
    };
    if (line == "BEGIN:VCARD") cards.emplace_back();
    if (const char* v = value("UID:")) cards.back().uids.push_back(v);
    if (const char* v = value("X-ABUID:")) cards.back().x_abuid = v;
    if (const char* v = value("X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:")) {
      cards.back().members.push_back(v);
    }
  }
  return cards;
}

const char kAnn[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ann-1\r\nN:Side;Ann;;;\r\nFN:Ann Side\r\n"
    "TEL;TYPE=CELL:+1 555 0100\r\nEMAIL:ann@example.org\r\nNOTE:first note\r\nEND:VCARD\r\n";
const char kBo[] = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:bo-2\r\nN:Other;Bo;;;\r\nEND:VCARD\r\n";
// Ann's card as a new edit of it, cut after its name: the phone, e-mail and note are gone.
const char kAnnCut[] = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ann-1\r\nN:Side;Annie;;;\r\n";

// A cut card took the place of the whole record it names: it updated Ann to a name alone
// and said "updated 1" with exit 0.
TEST_F(CardFilesTest, ACardWithoutEndIsNamedAndChangesNothing) {
  ASSERT_EQ(ImportText("ann.vcf", kAnn).status, 0);
  struct Case {
    const char* name;
    std::string text;
    const char* says;    // on standard error, after the file's name
    const char* counts;  // Bo is new the first time, then updated
  } cases[] = {
      {"cut-at-the-end", std::string(kBo) + kAnnCut,
       ".vcf:6: card 2: no END:VCARD (file cut short?)\n",
       "imported 1, updated 0, groups 0, skipped 1\n"},
      {"cut-before-the-next-card", std::string(kAnnCut) + kBo,
       ".vcf:1: card 1: no END:VCARD (file cut short?)\n",
       "imported 0, updated 1, groups 0, skipped 1\n"},
      {"cut-inside-a-photo",
       std::string(kBo) +
           "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Pic;Cy;;;\r\nPHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJ",
       ".vcf:6: card 2: no END:VCARD (file cut short?)\n",
       "imported 0, updated 1, groups 0, skipped 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = ImportText(std::string(c.name) + ".vcf", c.text);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, Path(c.name) + c.says);
    EXPECT_EQ(o.out, c.counts);
    std::string book = Exported();
    EXPECT_NE(book.find("N:Side;Ann;;;"), std::string::npos) << book;
    for (const char* kept : {"+1 555 0100", "ann@example.org", "NOTE:first note"}) {
      EXPECT_NE(book.find(kept), std::string::npos) << kept << " lost:\n" << book;
    }
    EXPECT_EQ(book.find("Annie"), std::string::npos);
    EXPECT_EQ(book.find("Pic;Cy"), std::string::npos) << "a cut card made a person";
    EXPECT_EQ(Count(book, "BEGIN:VCARD"), 2u);  // Ann and Bo
  }
}

// 10,000 BEGIN:VCARD lines and no END made one empty person and said nothing.
TEST_F(CardFilesTest, ManyBeginsWithoutEndMakeNothingAndSayItBriefly) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "BEGIN:VCARD\n";
  Outcome o = ImportText("begins.vcf", text);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "imported 0, updated 0, groups 0, skipped 10000\n");
  EXPECT_EQ(Count(o.err, "no END:VCARD (file cut short?)"), 10u);
  EXPECT_NE(o.err.find(Path("begins.vcf") + ":1: card 1: no END:VCARD"), std::string::npos);
  EXPECT_NE(o.err.find(Path("begins.vcf") + ": 9990 more cards without END:VCARD skipped\n"),
            std::string::npos)
      << o.err;
  EXPECT_LT(Count(o.err, "\n"), 12u);
  EXPECT_EQ(Count(Exported(), "BEGIN:VCARD"), 0u);
}

// What a missing END must not take away: a card whose BEGIN line is lost is still read, and
// a 2.1 agent's card nested after AGENT belongs to the card around it.
TEST_F(CardFilesTest, LenientCardsStillGoIn) {
  Outcome o = ImportText("lenient.vcf",
                         "VERSION:3.0\r\nN:Lost;Begin;;;\r\nEND:VCARD\r\n"
                         "BEGIN:VCARD\nVERSION:2.1\nN:Two;Ty\nAGENT:\nBEGIN:VCARD\nN:Agent\n"
                         "END:VCARD\nTEL:123\nEND:VCARD\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "imported 2, updated 0, groups 0, skipped 0\n");
  std::string book = Exported();
  EXPECT_NE(book.find("N:Lost;Begin;;;"), std::string::npos) << book;
  EXPECT_NE(book.find("N:Two;Ty;;;"), std::string::npos) << book;
  EXPECT_NE(book.find(":123\r\n"), std::string::npos) << "the line after the agent's card";
  EXPECT_EQ(Count(book, "BEGIN:VCARD"), 2u);
}

// Undeclared 8-bit text was read as Mac OS Roman: Latin-1 "José Müller" became "JosÈ M¸ller"
// and cp1252's euro sign an "Ä", with no word said.
TEST_F(CardFilesTest, EightBitTextWithoutCharsetIsUtf8ElseWindows1252) {
  struct Case {
    const char* name;
    std::string card;      // one card's lines between VERSION and END
    const char* exported;  // in the book's export, as UTF-8
    bool warned;
  } cases[] = {
      {"latin1", "N:M\xFCller;Jos\xE9;;;\r\nFN:Jos\xE9 M\xFCller\r\n",
       "N:M\xC3\xBCller;Jos\xC3\xA9;;;\r\n", true},
      {"euro", "N:Euro;Eve;;;\r\nNOTE:costs 5\x80\r\n", "NOTE:costs 5\xE2\x82\xAC\r\n", true},
      {"invalid-utf8", "N:Bad;Bea;;;\r\nNOTE:a\xC3(b\r\n", "NOTE:a\xC3\x83(b\r\n", true},
      {"utf8", "N:M\xC3\xBCller;Uma;;;\r\nNOTE:5\xE2\x82\xAC\r\n", "NOTE:5\xE2\x82\xAC\r\n", false},
      {"declared", "N;CHARSET=ISO-8859-15:Euro;Ed;;;\r\nNOTE;CHARSET=ISO-8859-15:5\xA4\r\n",
       "NOTE:5\xE2\x82\xAC\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = ImportText(std::string(c.name) + ".vcf",
                           "BEGIN:VCARD\r\nVERSION:2.1\r\n" + c.card + "END:VCARD\r\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, c.warned ? Path(c.name) +
                                    ".vcf:1: card 1: warning: 8-bit text without CHARSET that "
                                    "is no UTF-8, read as Windows-1252\n"
                              : "");
    std::string book = Exported();
    EXPECT_NE(book.find(c.exported), std::string::npos) << book;
  }
  // Read right, the FN says no more than the name: one FN, the name's.
  EXPECT_EQ(Count(Exported(), "FN:Jos\xC3\xA9 M\xC3\xBCller\r\n"), 1u);
}

// Phone types of no label of ours came back as OTHER, ORG's units after the department
// joined with an escaped ";", and a card with only FN as a first name alone.
TEST_F(CardFilesTest, TypesUnitsAndWholeNamesComeBackOutOfTheBook) {
  ASSERT_EQ(ImportText("meaning.vcf",
                       "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:car-1\r\nFN:Ada King Lovelace\r\n"
                       "ORG:Acme;Sales;West\r\nTEL;TYPE=CAR:+1 555 0101\r\n"
                       "TEL;TYPE=VIDEO:+1 555 0102\r\nEND:VCARD\r\n")
                .status,
            0);
  std::string book = Exported();
  for (const char* line : {"\r\nN:Lovelace;Ada King;;;\r\n", "\r\nFN:Ada King Lovelace\r\n",
                           "\r\nORG:Acme;Sales;West\r\n", "\r\nTEL;TYPE=CAR:+1 555 0101\r\n",
                           "\r\nTEL;TYPE=VIDEO:+1 555 0102\r\n"}) {
    EXPECT_NE(book.find(line), std::string::npos) << line << " not in:\n" << book;
  }
}

// Persons without UID were exported with X-ABUID only, so that other programs dropped them,
// and group members named urn:uuid:<X-ABUID>, which no card's UID was.
TEST_F(CardFilesTest, EveryExportedCardHasAUidAndEveryMemberNamesOne) {
  Outcome imported = ImportText(
      "uids.vcf",
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:30ebe760088dd995\r\nN:Alpha;Al;;;\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:4f1b2c3d-aaaa-4bbb-8ccc-ddddeeeeffff\r\n"
      "N:Beta;Bea;;;\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Gamma;Gus;;;\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ABCDEF01-2345-4678-9ABC-DEF012345678\r\n"
      "N:Delta;Dee;;;\r\nEND:VCARD\r\n"
      // Members in the other case than the UIDs they name.
      "BEGIN:VCARD\r\nVERSION:3.0\r\nX-ADDRESSBOOKSERVER-KIND:group\r\nFN:Club\r\n"
      "UID:club-1\r\nX-ADDRESSBOOKSERVER-MEMBER:urn:uuid:30ebe760088dd995\r\n"
      "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:4F1B2C3D-AAAA-4BBB-8CCC-DDDDEEEEFFFF\r\n"
      "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:abcdef01-2345-4678-9abc-def012345678\r\n"
      "END:VCARD\r\n");
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err, "") << "a member left out";
  // A person made in abhost, put in the group there.
  abtest::Child host({"--book", Path("book.sqlite")});
  host.Send("$ab:=KOV_AB_GetABRef");
  host.Send("$eve:=KOV_AB_CreatePerson");
  host.Send("KOV_AB_SetLastName($eve;\"Epsilon\")");
  host.Send("KOV_AB_AddPerson($ab;$eve)");
  host.Send("$r:=KOV_AB_SearchGroups($ab;40;\"Club\";0)");
  host.Send("$uid:=\"\"");
  host.Send("KOV_AB_GetValue($r;0;35;$uid)");
  host.Send("$club:=KOV_AB_GetRecRefFromUID($ab;$uid)");
  host.Send("KOV_AB_AddGroupMember($club;$eve)");
  host.Send("KOV_AB_Save($ab)");
  host.Send("$r:=KOV_AB_GetAllGroupMembers($club)");
  host.Send("LOG EVENT(Into system standard outputs;String(KOV_AB_GetRowCount($r)))");
  EXPECT_EQ(host.ReadLine(), "4");
  EXPECT_EQ(host.Finish().status, 0);

  ASSERT_EQ(Abtool({"export", Path("a.vcf")}).status, 0);
  std::ifstream in(Path("a.vcf"), std::ios::binary);
  std::string exported((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<ExportedCard> cards = CardsOf(exported);
  ASSERT_EQ(cards.size(), 6u) << exported;
  // The UID a person came with, as it was; else its identifier's UUID.
  const char* uids[] = {"30ebe760088dd995",
                        "4f1b2c3d-aaaa-4bbb-8ccc-ddddeeeeffff",
                        nullptr,
                        "ABCDEF01-2345-4678-9ABC-DEF012345678",
                        nullptr,
                        "club-1"};
  std::vector<std::string> all;
  for (size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(cards[i].uids.size(), 1u) << exported;
    std::string expected = uids[i] != nullptr ? uids[i] : cards[i].x_abuid.substr(0, 36);
    EXPECT_EQ(cards[i].uids[0], expected);
    all.push_back(cards[i].uids[0]);
  }
  EXPECT_EQ(cards[5].members, (std::vector<std::string>{all[0], all[1], all[3], all[4]}));

  // Read again into an empty book, the export gives the same book.
  Outcome again = abtest::RunProgram(abtest::AbtoolPath(),
                                     {"--book", Path("b.sqlite"), "import", Path("a.vcf")}, "");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  Outcome second =
      abtest::RunProgram(abtest::AbtoolPath(), {"--book", Path("b.sqlite"), "export"}, "");
  EXPECT_EQ(second.out, exported);
}

}  // namespace
