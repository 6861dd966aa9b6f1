/*
 * Checks folding, escaping, base64 and whole cards from CardWriter against exact expected bytes.
 * Results are also passed back through the reading functions, such as UnescapeText,
 * SplitComponents and ReadFirstCard, so a change to one direction that the other does not follow
 * fails here.
 */
#include "store/vcard/vcard_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/vcard/vcard_reader.h"

namespace store::vcard {
namespace {

// Cuts at each CRLF and leaves it out, so the sizes compare directly with the limit of 75. A tail
// without CRLF must end the loop: npos + 2 wraps around to 1 and would start over.
std::vector<std::string> PhysicalLines(const std::string& folded) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < folded.size()) {
    size_t end = folded.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "every line ends in CRLF";
    if (end == std::string::npos) break;
    lines.push_back(folded.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The bytes after the first of a UTF-8 character have the form 10xxxxxx: of C3 A9, C3 gives C0 and
// passes, A9 gives 80 and does not.
bool IsUtf8Start(unsigned char c) { return (c & 0xC0) != 0x80; }

TEST(VCardWriterTest, FoldsAt75OctetsWithoutSplittingACharacter) {
  // Lines of ASCII, of 2-, 3- and 4-byte characters, each long enough to fold often, and
  // offsets that put a character across every possible boundary.
  const std::vector<std::string> pieces = {"a", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"};
  for (const std::string& piece : pieces) {
    for (int offset = 0; offset < 4; ++offset) {
      std::string line = "NOTE:" + std::string(offset, 'x');
      for (int i = 0; i < 120; ++i) line += piece;
      std::string folded = FoldLine(line);
      std::string unfolded;
      std::vector<std::string> lines = PhysicalLines(folded);
      ASSERT_GT(lines.size(), 1u);
      for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& physical = lines[i];
        EXPECT_LE(physical.size(), 75u);
        if (i > 0) {
          ASSERT_EQ(physical[0], ' ');
          ASSERT_GT(physical.size(), 1u);
          EXPECT_TRUE(IsUtf8Start(physical[1])) << "a character was split";
          unfolded += physical.substr(1);
        } else {
          unfolded += physical;
        }
        // Full lines: a short one only where the next character would not fit.
        if (i + 1 < lines.size()) {
          // With 3-byte characters and offset 0, the first line holds "NOTE:" and 23 of them, 5 +
          // 69 = 74 octets; one more would make 77.
          EXPECT_GT(physical.size() + piece.size(), 75u);
        }
      }
      EXPECT_EQ(unfolded, line);
    }
  }
  // The limit is inclusive, and the leading blank of a continuation counts towards it.
  EXPECT_EQ(FoldLine(std::string(75, 'a')), std::string(75, 'a') + "\r\n");
  EXPECT_EQ(FoldLine(std::string(76, 'a')), std::string(75, 'a') + "\r\n a\r\n");
}

TEST(VCardWriterTest, EscapesText) {
  // CRLF and a lone CR each become a single \n; the colon is left alone.
  EXPECT_EQ(EscapeText("a,b;c\\d\ne\r\nf\rg:h"), "a\\,b\\;c\\\\d\\ne\\nf\\ng:h");
  EXPECT_EQ(JoinComponents({"Doe;Jr", "J,ohn", "", "Dr."}), "Doe\\;Jr;J\\,ohn;;Dr.");
  // The reader undoes what the writer does.
  const std::string text = "line 1\nline 2, with; all \\ kinds";
  EXPECT_EQ(UnescapeText(EscapeText(text)), text);
  EXPECT_EQ(SplitComponents(JoinComponents({"a;b", "c\\", "d,e"}), ';'),
            (std::vector<std::string>{"a;b", "c\\", "d,e"}));
}

TEST(VCardWriterTest, WritesValuesThatAreNoTextAsTheyAre) {
  const struct {
    std::string value, written;
  } cases[] = {
      {"http://example.com/a;b,c?x=1:2", "http://example.com/a;b,c?x=1:2"},
      {"+1 555 0100;ext=2", "+1 555 0100;ext=2"},
      // What no line can hold, and the backslash that would read as an escape.
      {"a\nb", "a\\nb"},
      {"a\r\nb\rc\nd", "a\\nb\\nc\\nd"},
      {"a\\,b\\", "a\\\\,b\\\\"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "URL:";
    AppendNonTextValue(&out, c.value);
    EXPECT_EQ(out, "URL:" + c.written);
    std::string expected = c.value;
    // Works out what reading back should give. CRLF has to lose its CR first: turning each CR into
    // a line break straight away would make two breaks of one.
    for (size_t at; (at = expected.find("\r\n")) != std::string::npos;) expected.erase(at, 1);
    for (char& ch : expected) ch = ch == '\r' ? '\n' : ch;
    EXPECT_EQ(UnescapeText(c.written), expected) << c.value;
  }
}

TEST(VCardWriterTest, EncodesBase64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xFF\xFE\x00", 3), "//4A"}};
  for (const auto& [bytes, base64] : cases) {
    EXPECT_EQ(EncodeBase64(bytes), base64);
    EXPECT_EQ(DecodeBase64(base64), bytes);
  }
}

TEST(VCardWriterTest, WritesACardThatReadsBack) {
  CardWriter writer;
  Line tel;
  tel.group = "item1";
  tel.name = "TEL";
  tel.params.push_back({"TYPE", {"HOME", "FAX"}});
  // The colon forces quotes around the first value. Double quotes inside a value are written as
  // single ones, so this value does not come back as it was given.
  tel.params.push_back({"X-NOTE", {"a:b", "say \"hi\""}});
  tel.raw = "+1 555";
  writer.Add(tel);
  writer.AddVerbatim("X-CUSTOM;X-P=1:kept\\, as is");
  std::string out = writer.Finish();
  EXPECT_EQ(out,
            "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//AddressBook plug-in//EN\r\n"
            "item1.TEL;TYPE=HOME,FAX;X-NOTE=\"a:b\",say 'hi':+1 555\r\n"
            "X-CUSTOM;X-P=1:kept\\, as is\r\nEND:VCARD\r\n");
  std::optional<Card> card = ReadFirstCard(out);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->version, "3.0");
  // PRODID is the first line, which puts TEL at 1 and the verbatim line at 2; VERSION is kept
  // apart.
  ASSERT_EQ(card->lines.size(), 3u);
  // Written as FAX: HasType ignores case.
  EXPECT_TRUE(card->lines[1].HasType("fax"));
  EXPECT_EQ(card->lines[1].Find("X-NOTE")->values, (std::vector<std::string>{"a:b", "say 'hi'"}));
  EXPECT_EQ(card->lines[2].Text(), "kept, as is");
}

}  // namespace
}  // namespace store::vcard
