// How the built abtool reads cards of 2.1 writers into a book of a temporary folder:
// agents' cards nested in a card, and text whose declared character set is wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/abtool/abtool_testutil.h"

namespace {

namespace fs = std::filesystem;
using abtest::Outcome;

class CardReadingTest : public abtest::BookFolderTest {
 protected:
  CardReadingTest() : BookFolderTest("card_reading") {}
};

// An agent's card begun on the AGENT line cut the card around it at the agent's END: the
// agent's FN took the record's place, the lines after it were lost, and the outer END was
// a card of its own that was skipped.
TEST_F(CardReadingTest, AnAgentsCardOnTheAgentLineLeavesTheCardAroundItWhole) {
  ASSERT_EQ(
      ImportText("boss.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:nest-1\r\nFN:Boss\r\nEND:VCARD\r\n")
          .status,
      0);
  Outcome o = ImportText("agent.vcf",
                         "BEGIN:VCARD\r\nVERSION:2.1\r\nUID:nest-1\r\nFN:Boss\r\n"
                         "AGENT:BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Secretary\r\nEND:VCARD\r\n"
                         "EMAIL:b2@x\r\nEND:VCARD\r\n"
                         "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Next\r\nEND:VCARD\r\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "imported 1, updated 1, groups 0, skipped 0\n");
  std::string book = Exported();
  for (const char* line :
       {"\r\nFN:Boss\r\n", "\r\nEMAIL;TYPE=INTERNET:b2@x\r\n", "\r\nFN:Next\r\n"}) {
    EXPECT_NE(book.find(line), std::string::npos) << line << " not in:\n" << book;
  }
  EXPECT_EQ(book.find("Secretary"), std::string::npos) << book;

  // The book's export reads back as the same book: what it keeps of the agent nests nothing.
  std::ofstream(Path("again.vcf"), std::ios::binary) << book;
  Outcome again = Abtool({"import", Path("again.vcf")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "imported 0, updated 2, groups 0, skipped 0\n");
  EXPECT_EQ(Exported(), book);
}

// Text said to be UTF-8 that was not became U+FFFD in the book, and import said nothing:
// it is read as Windows-1252, as text of no character set is, with the same warning.
TEST_F(CardReadingTest, TextSaidToBeUtf8ThatIsNotIsReadAsWindows1252) {
  struct Case {
    const char* name;
    std::string card;  // the lines between VERSION and END
    bool warned;
  } cases[] = {
      {"false-utf8",
       "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Jos=E9 M=FCller\r\n"
       "N;CHARSET=UTF-8:M\xFCller;Jos\xE9;;;\r\n",
       true},
      {"utf8",
       "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Jos=C3=A9 M=C3=BCller\r\n"
       "N;CHARSET=UTF-8:M\xC3\xBCller;Jos\xC3\xA9;;;\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("book.sqlite"));
    Outcome o = ImportText(std::string(c.name) + ".vcf",
                           "BEGIN:VCARD\r\nVERSION:2.1\r\n" + c.card + "END:VCARD\r\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "imported 1, updated 0, groups 0, skipped 0\n");
    EXPECT_EQ(o.err, c.warned ? Path(c.name) +
                                    ".vcf:1: card 1: warning: 8-bit text without CHARSET that "
                                    "is no UTF-8, read as Windows-1252\n"
                              : "");
    std::string book = Exported();
    for (const char* line :
         {"\r\nFN:Jos\xC3\xA9 M\xC3\xBCller\r\n", "\r\nN:M\xC3\xBCller;Jos\xC3\xA9;;;\r\n"}) {
      EXPECT_NE(book.find(line), std::string::npos) << line << " not in:\n" << book;
    }
    EXPECT_EQ(book.find("\xEF\xBF\xBD"), std::string::npos) << "a character lost:\n" << book;
  }
}

}  // namespace
