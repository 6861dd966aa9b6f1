// What abtool makes of the cards in a file: the built program imports them into a book of
// a temporary folder, and its export shows what the book holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/abhost_testutil.h"

namespace {

namespace fs = std::filesystem;
using abtest::Outcome;

// A fresh folder and book for one test, and the import and export of that book.
class CardFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = abtest::TempDir() + "/cards_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes `text` to a file of the folder and imports it.
  Outcome ImportText(const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary) << text;
    return Abtool({"import", Path(name)});
  }
  Outcome Abtool(std::vector<std::string> args) {
    args.insert(args.begin(), {"--book", Path("book.sqlite")});
    return abtest::RunProgram(abtest::AbtoolPath(), args, "");
  }
  // The book's export (empty when it fails).
  std::string Exported() {
    Outcome out = Abtool({"export"});
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::string dir_;
};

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

}  // namespace
