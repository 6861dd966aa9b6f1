// The cutting of a .vcf stream into cards (book_tools.h): pieces of any size give the same
// cards, UTF-16 is made UTF-8, cards beyond the limit are reported without their bytes,
// and text outside cards is stray.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/book_tools.h"

namespace {

using store::tools::CardStream;
using store::tools::CardText;

struct Cut {
  std::vector<std::string> cards;  // bytes, or "TOO LARGE:" and the first line; "CUT:" first
                                   // for a card that no END closed
  std::vector<uint64_t> lines;
  std::vector<uint64_t> stray;
};

Cut CutInPieces(const std::string& text, size_t piece, size_t max = 1 << 20) {
  Cut cut;
  CardStream stream(
      max,
      [&](const CardText& card) {
        cut.cards.push_back(std::string(card.cut ? "CUT:" : "") +
                            (card.too_large ? "TOO LARGE:" : "") + std::string(card.bytes));
        cut.lines.push_back(card.line);
        EXPECT_EQ(card.number, cut.cards.size());
      },
      [&](uint64_t line) { cut.stray.push_back(line); });
  for (size_t at = 0; at < text.size(); at += piece) {
    stream.Feed(std::string_view(text).substr(at, piece));
  }
  stream.Finish();
  EXPECT_EQ(stream.bytes_fed(), text.size());
  return cut;
}

const std::string kOne = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:One;;;;\r\nEND:VCARD\r\n";
const std::string kTwo =
    "begin:vcard\nVERSION:2.1\nN:Two\nAGENT:\nBEGIN:VCARD\nN:Agent\nEND:VCARD\nend:vcard\n";

TEST(CardStreamTest, AnyPiecesGiveTheSameCardsAndLines) {
  std::string text = "\xEF\xBB\xBF" + kOne + "\r\n" + kTwo + "stray words\nmore\n\n" + kOne +
                     "N:no begin\rEND:VCARD\r" + "BEGIN:VCARD\r\nN:cut off";
  for (size_t piece : {text.size(), size_t{1}, size_t{2}, size_t{7}}) {
    Cut cut = CutInPieces(text, piece);
    ASSERT_EQ(cut.cards.size(), 5u) << piece;
    EXPECT_EQ(cut.cards[0], kOne);
    EXPECT_EQ(cut.cards[1], kTwo);  // the AGENT's card nested in it
    EXPECT_EQ(cut.cards[2], kOne);
    EXPECT_EQ(cut.cards[3], "N:no begin\rEND:VCARD\r");
    EXPECT_EQ(cut.cards[4], "CUT:BEGIN:VCARD\r\nN:cut off");
    EXPECT_EQ(cut.lines, (std::vector<uint64_t>{1, 6, 17, 21, 23})) << piece;
    EXPECT_EQ(cut.stray, (std::vector<uint64_t>{14})) << piece;
  }
}

// A card that no END closes is handed on as cut, whether the stream ends in it or another
// card begins inside it; only a BEGIN right after an AGENT without value, or in an AGENT's
// value, nests.
TEST(CardStreamTest, ACardWithoutItsEndIsCut) {
  struct Case {
    std::string text;
    std::vector<std::string> cards;
  } cases[] = {
      {"BEGIN:VCARD\nN:A\nBEGIN:VCARD\nN:B\nEND:VCARD\n",
       {"CUT:BEGIN:VCARD\nN:A\n", "BEGIN:VCARD\nN:B\nEND:VCARD\n"}},
      {"BEGIN:VCARD\nN:A\nEND:VCARD\nBEGIN:VCARD\nN:B\nPHOTO;ENCODING=b:/9j/",
       {"BEGIN:VCARD\nN:A\nEND:VCARD\n", "CUT:BEGIN:VCARD\nN:B\nPHOTO;ENCODING=b:/9j/"}},
      {"BEGIN:VCARD\nBEGIN:VCARD\nBEGIN:VCARD\n",
       {"CUT:BEGIN:VCARD\n", "CUT:BEGIN:VCARD\n", "CUT:BEGIN:VCARD\n"}},
      {"BEGIN:VCARD\nitem1.AGENT;TYPE=x:\nBEGIN:VCARD\nN:Ag\nEND:VCARD\nEND:VCARD\n",
       {"BEGIN:VCARD\nitem1.AGENT;TYPE=x:\nBEGIN:VCARD\nN:Ag\nEND:VCARD\nEND:VCARD\n"}},
      // An AGENT with its value on the line nests nothing.
      {"BEGIN:VCARD\nAGENT:x\nBEGIN:VCARD\nN:B\nEND:VCARD\n",
       {"CUT:BEGIN:VCARD\nAGENT:x\n", "BEGIN:VCARD\nN:B\nEND:VCARD\n"}},
      // The agent's card itself cut: the whole card is.
      {"BEGIN:VCARD\nAGENT:\nBEGIN:VCARD\nN:Ag\nEND:VCARD\n",
       {"CUT:BEGIN:VCARD\nAGENT:\nBEGIN:VCARD\nN:Ag\nEND:VCARD\n"}},
      // An agent's card begun on the AGENT line: the card goes on after the agent's END.
      {"BEGIN:VCARD\nN:Boss\nAGENT:BEGIN:VCARD\nN:Ag\nEND:VCARD\nEMAIL:b@x\nEND:VCARD\n"
       "BEGIN:VCARD\nN:B\nEND:VCARD\n",
       {"BEGIN:VCARD\nN:Boss\nAGENT:BEGIN:VCARD\nN:Ag\nEND:VCARD\nEMAIL:b@x\nEND:VCARD\n",
        "BEGIN:VCARD\nN:B\nEND:VCARD\n"}},
      {"BEGIN:VCARD\nx.agent;TYPE=y: begin:vcard \nAGENT:\nBEGIN:VCARD\nEND:VCARD\nEND:VCARD\n"
       "END:VCARD\n",
       {"BEGIN:VCARD\nx.agent;TYPE=y: begin:vcard \nAGENT:\nBEGIN:VCARD\nEND:VCARD\nEND:VCARD\n"
        "END:VCARD\n"}},
      {"BEGIN:VCARD\nAGENT:BEGIN:VCARD\nN:Ag\nEND:VCARD\n",
       {"CUT:BEGIN:VCARD\nAGENT:BEGIN:VCARD\nN:Ag\nEND:VCARD\n"}},
      // A value that only holds a card (3.0's escaped one) nests nothing.
      {"BEGIN:VCARD\nAGENT:BEGIN:VCARD\\nN:Ag\\nEND:VCARD\nEND:VCARD\n",
       {"BEGIN:VCARD\nAGENT:BEGIN:VCARD\\nN:Ag\\nEND:VCARD\nEND:VCARD\n"}},
  };
  for (const Case& c : cases) {
    for (size_t piece : {c.text.size(), size_t{1}}) {
      EXPECT_EQ(CutInPieces(c.text, piece).cards, c.cards) << c.text;
    }
  }
  // Beyond the limit, a cut card is both.
  std::string big = "BEGIN:VCARD\nNOTE:" + std::string(3000, 'x') + "\n" + kOne;
  EXPECT_EQ(CutInPieces(big, 100, 1000).cards,
            (std::vector<std::string>{"CUT:TOO LARGE:BEGIN:VCARD\n", kOne}));
}

TEST(CardStreamTest, Utf16IsMadeUtf8) {
  std::u16string text =
      u"\uFEFF" + std::u16string(u"BEGIN:VCARD\r\nN:Zo\u00EB \U0001F600;;;;\r\nEND:VCARD\r\n");
  for (bool big_endian : {false, true}) {
    std::string bytes;
    for (char16_t unit : text) {
      char lo = static_cast<char>(unit & 0xFF), hi = static_cast<char>(unit >> 8);
      bytes += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    for (size_t piece : {bytes.size(), size_t{1}, size_t{3}}) {
      Cut cut = CutInPieces(bytes, piece);
      ASSERT_EQ(cut.cards.size(), 1u);
      EXPECT_EQ(cut.cards[0], "BEGIN:VCARD\r\nN:Zo\xC3\xAB \xF0\x9F\x98\x80;;;;\r\nEND:VCARD\r\n");
    }
  }
  // No mark: a NUL in the first two bytes tells it.
  std::string plain =
      std::string("B\0E\0G\0I\0N\0:\0V\0C\0A\0R\0D\0\n\0E\0N\0D\0:\0V\0C\0A\0R\0D\0", 42);
  EXPECT_EQ(CutInPieces(plain, 5).cards, (std::vector<std::string>{"BEGIN:VCARD\nEND:VCARD"}));
}

// A card longer than the limit is read past (in memory of the limit) and reported by its
// first line; the cards around it are whole.
TEST(CardStreamTest, CardsBeyondTheLimitAreReportedWithoutTheirBytes) {
  std::string big = "BEGIN:VCARD\r\nNOTE:" + std::string(5000, 'x') + "\r\n";
  for (int i = 0; i < 200; ++i) big += "TEL:" + std::to_string(i) + "\r\n";
  big += "END:VCARD\r\n";
  std::string text = kOne + big + kOne;
  for (size_t piece : {text.size(), size_t{1}, size_t{100}}) {
    Cut cut = CutInPieces(text, piece, 1000);
    ASSERT_EQ(cut.cards.size(), 3u);
    EXPECT_EQ(cut.cards[0], kOne);
    EXPECT_EQ(cut.cards[1], "TOO LARGE:BEGIN:VCARD\r\n");
    EXPECT_EQ(cut.cards[2], kOne);
    EXPECT_EQ(cut.lines, (std::vector<uint64_t>{1, 5, 208}));
  }
}

// Long lines fed in small pieces are looked at once, and where nothing keeps them (outside
// cards, or in a card beyond the limit) only their first bytes are held.
// Each of the three line ends ends a line however long it is, wherever the pieces cut it.
TEST(CardStreamTest, EveryLineEndEndsLongLines) {
  for (const std::string eol : {"\r", "\n", "\r\n"}) {
    const std::string note = "NOTE:" + std::string(600, 'n') + eol;
    const std::string card = "BEGIN:VCARD" + eol + note + "N:A;;;;" + eol + "END:VCARD" + eol;
    const std::string text = card + "stray" + eol + card;
    for (size_t piece : {text.size(), size_t{1}, size_t{255}, size_t{257}}) {
      Cut cut = CutInPieces(text, piece);
      EXPECT_EQ(cut.cards, (std::vector<std::string>{card, card})) << piece;
      EXPECT_EQ(cut.lines, (std::vector<uint64_t>{1, 6})) << piece;
      EXPECT_EQ(cut.stray, (std::vector<uint64_t>{5})) << piece;
    }
  }
}

TEST(CardStreamTest, LongLinesCostTheirLengthOnceAndAreNotKept) {
  std::string line(200000, 'x');
  std::string text =
      line + "\n" + kOne + "BEGIN:VCARD\nNOTE:" + line + "\nEND:VCARD\n" + kOne + line;
  Cut cut = CutInPieces(text, 10, 1000);
  EXPECT_EQ(cut.cards, (std::vector<std::string>{kOne, "TOO LARGE:BEGIN:VCARD\n", kOne}));
  EXPECT_EQ(cut.lines, (std::vector<uint64_t>{2, 6, 9}));
  EXPECT_EQ(cut.stray, (std::vector<uint64_t>{1, 13}));
}

}  // namespace
