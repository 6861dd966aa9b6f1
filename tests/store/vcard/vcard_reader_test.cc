#include "store/vcard/vcard_reader.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/store/vcard/vcard_testutil.h"

namespace store::vcard {
namespace {

// The first line of `name` in the first card of `text` (fails the test when missing).
Line LineNamed(const std::string& text, const std::string& name) {
  std::optional<Card> card = ReadFirstCard(text);
  // An EXPECT and not an ASSERT: a fatal assertion returns without a value, which a function
  // returning a Line cannot do. Hence the separate test of `card` before it is read.
  EXPECT_TRUE(card.has_value()) << text;
  if (card) {
    for (const Line& line : card->lines) {
      // The comparison is exact, so callers pass names as the reader gives them, in upper case:
      // the input "note:a" is looked up as "NOTE".
      if (line.name == name) return line;
    }
  }
  ADD_FAILURE() << "no " << name << " in " << text;
  return Line();
}

// One row of the table below: the text to read, the property to pick from it and the text
// expected. `what` goes to SCOPED_TRACE, so that a failure inside the loop names its row.
struct TextCase {
  const char* what;
  // A std::string because the UTF-16 inputs hold zero bytes, at which a C string would end.
  std::string input;
  const char* property;
  std::string expected;  // Line::Text()
};

// 8-bit text that names no character set, or says it is UTF-8, is UTF-8 when it is valid
// UTF-8, else the caller's legacy set; the card says when it met such text. Said to be UTF-8,
// it became U+FFFD with no word said.
TEST(VCardReaderTest, EightBitTextOfNoSetOrFalseUtf8IsTheCallersLegacySet) {
  struct Case {
    std::string note;     // the NOTE line, after "NOTE"
    const char* windows;  // its text read as Windows-1252
    const char* roman;    // and as Mac OS Roman
    bool legacy;
  } cases[] = {
      {":Jos\xE9 5\x80", "Jos\xC3\xA9 5\xE2\x82\xAC", "Jos\xC3\x88 5\xC3\x84", true},
      {";ENCODING=QUOTED-PRINTABLE:5=80", "5\xE2\x82\xAC", "5\xC3\x84", true},
      {";CHARSET=no-such-set:5\x80", "5\xE2\x82\xAC", "5\xC3\x84", true},
      {":5\xE2\x82\xAC", "5\xE2\x82\xAC", "5\xE2\x82\xAC", false},
      {";CHARSET=ISO-8859-1:Jos\xE9", "Jos\xC3\xA9", "Jos\xC3\xA9", false},
      {";CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Jos=E9", "Jos\xC3\xA9", "Jos\xC3\x88", true},
      {";CHARSET=utf8:M\xFCller", "M\xC3\xBCller", "M\xC2\xB8ller", true},
      {";CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Jos=C3=A9", "Jos\xC3\xA9", "Jos\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    std::string text = "BEGIN:VCARD\r\nNOTE" + c.note + "\r\nEND:VCARD\r\n";
    for (LegacyText legacy : {LegacyText::kWindows1252, LegacyText::kMacRoman}) {
      std::optional<Card> card = ReadFirstCard(text, legacy);
      ASSERT_TRUE(card && card->lines.size() == 1) << c.note;
      EXPECT_EQ(card->lines[0].Text(), legacy == LegacyText::kWindows1252 ? c.windows : c.roman)
          << c.note;
      EXPECT_EQ(card->legacy_text, c.legacy) << c.note;
    }
  }
}

// Bytes have to be joined before they are decoded: in the rows with a split UTF-8 character, E5
// stands on one line and BA A7 on the next, and neither part is a character alone. A CR ends a
// line only where the text uses it so: "a\r b" is a fold in the CR text, while the CR inside a LF
// text stays in the value and comes out as a line break.
TEST(VCardReaderTest, RecoversValueText) {
  // The byte order mark is a literal of its own because a hex escape takes in every hex digit that
  // follows: written together, "\xBFBEGIN" would start with the escape \xBFBE.
  const std::vector<TextCase> cases = {
      {"CRLF", "BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:a\r\nEND:VCARD\r\n", "NOTE", "a"},
      {"LF", "BEGIN:VCARD\nNOTE:a\nEND:VCARD\n", "NOTE", "a"},
      {"CR CR LF", "BEGIN:VCARD\r\r\nNOTE:a\r\r\nEND:VCARD\r\r\n", "NOTE", "a"},
      {"CR alone", "BEGIN:VCARD\rNOTE:a\r b\rEND:VCARD\r", "NOTE", "ab"},
      {"bare CR inside a LF text stays", "BEGIN:VCARD\nNOTE:a\rb\nEND:VCARD\n", "NOTE", "a\nb"},
      {"fold with space", "BEGIN:VCARD\r\nNOTE:abc\r\n def\r\nEND:VCARD\r\n", "NOTE", "abcdef"},
      {"fold with tab", "BEGIN:VCARD\r\nNOTE:abc\r\n\tdef\r\nEND:VCARD\r\n", "NOTE", "abcdef"},
      {"fold after an empty line", "BEGIN:VCARD\n\n  NOTE:a\nEND:VCARD\n", "NOTE", "a"},
      {"fold inside parameters", "BEGIN:VCARD\r\nNOTE;LANG\r\n UAGE=en:x\r\nEND:VCARD\r\n", "NOTE",
       "x"},
      {"escapes", "BEGIN:VCARD\nNOTE:a\\nb\\Nc\\,d\\;e\\\\f\\:g\\qh\nEND:VCARD\n", "NOTE",
       "a\nb\nc,d;e\\f:g\\qh"},
      {"QP soft break without indent",
       "BEGIN:VCARD\nVERSION:2.1\nNOTE;ENCODING=QUOTED-PRINTABLE:ab=\ncd=0D=0Aef\nEND:VCARD\n",
       "NOTE", "abcd\nef"},
      {"QP soft break continued by a '#' line",
       "BEGIN:VCARD\nNOTE;QUOTED-PRINTABLE:ab=\n#cd\nEND:VCARD\n", "NOTE", "ab#cd"},
      {"QP soft break then an empty line",
       "BEGIN:VCARD\nNOTE;QUOTED-PRINTABLE:ab=\n\nTITLE:x\nEND:VCARD\n", "NOTE", "ab"},
      {"QP UTF-8 split over a soft break",
       "BEGIN:VCARD\nNOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=E5=\n=BA=A7\nEND:VCARD\n",
       "NOTE", "\xE5\xBA\xA7"},
      {"CHARSET=SHIFT_JIS with a 0x5C trail byte",
       "BEGIN:VCARD\nNOTE;CHARSET=SHIFT_JIS:\x95\x5C\nEND:VCARD\n", "NOTE", "\xE8\xA1\xA8"},
      {"CHARSET=ISO-8859-1", "BEGIN:VCARD\nNOTE;CHARSET=ISO-8859-1:caf\xE9\nEND:VCARD\n", "NOTE",
       "caf\xC3\xA9"},
      {"no charset, not UTF-8: Mac OS Roman", "BEGIN:VCARD\nNOTE:caf\x8E\nEND:VCARD\n", "NOTE",
       "caf\xC3\xA9"},
      {"unknown charset falls back", "BEGIN:VCARD\nNOTE;CHARSET=Murks:caf\x8E\nEND:VCARD\n", "NOTE",
       "caf\xC3\xA9"},
      {"UTF-8 with a mark",
       "\xEF\xBB\xBF"
       "BEGIN:VCARD\nNOTE:caf\xC3\xA9\nEND:VCARD\n",
       "NOTE", "caf\xC3\xA9"},
      {"UTF-8 split by a fold", "BEGIN:VCARD\nNOTE:caf\xC3\n \xA9\nEND:VCARD\n", "NOTE",
       "caf\xC3\xA9"},
      {"UTF-16LE with a mark",
       Utf16("BEGIN:VCARD\r\nNOTE:caf\xC3\xA9\r\nEND:VCARD\r\n", true, true), "NOTE",
       "caf\xC3\xA9"},
      {"UTF-16BE without a mark",
       Utf16("BEGIN:VCARD\r\nNOTE:caf\xC3\xA9\r\nEND:VCARD\r\n", false, false), "NOTE",
       "caf\xC3\xA9"},
      {"lower-case names", "begin:vcard\nnote:a\nend:vcard\n", "NOTE", "a"},
      {"space after VERSION colon", "BEGIN:VCARD\nVERSION: 4.0\nNOTE:a\nEND:VCARD\n", "NOTE", "a"},
      {"trailing space after BEGIN", "BEGIN:VCARD \nNOTE:a\nEND:VCARD \n", "NOTE", "a"},
      {"quoted colon in a parameter", "BEGIN:VCARD\nNOTE;X-A=\"b:c\":d\nEND:VCARD\n", "NOTE", "d"},
      {"2.1 base64 over lines without indent",
       "BEGIN:VCARD\nPHOTO;BASE64:AAEC\nAwQF\n\nEND:VCARD\n", "PHOTO", "AAECAwQF"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Text() is the unescaped value. In the escapes row \n and \N both give a line break and \:
    // gives a colon, but \q is no known escape and keeps its backslash.
    EXPECT_EQ(LineNamed(c.input, c.property).Text(), c.expected);
  }
  // The line as kept starts at its name: written back with blanks first, it would be taken
  // for a fold of the line before.
  EXPECT_EQ(LineNamed("BEGIN:VCARD\n\n  NOTE:a\nEND:VCARD\n", "NOTE").text, "NOTE:a");
}

// Values without a parameter name count as TYPE, so TEL;HOME;VOICE gives the same list as
// TYPE=HOME,VOICE. A quoted list is split at its commas too, the case of the values is kept, and
// empty entries leave nothing behind: "TYPE=WORK," gives WORK alone.
TEST(VCardReaderTest, ParsesParametersInEveryForm) {
  struct Case {
    const char* line;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {"TEL;TYPE=HOME,WORK:1", {"HOME", "WORK"}},
      {"TEL;type=home;type=pref:1", {"home", "pref"}},
      {"TEL;HOME;VOICE:1", {"HOME", "VOICE"}},
      {"TEL;TYPE=\"HOME,VOICE\":1", {"HOME", "VOICE"}},
      {"TEL;TYPE=\"Both work and home\":1", {"Both work and home"}},
      {"TEL;TYPE=VOICE;MSG,WORK:1", {"VOICE", "MSG", "WORK"}},
      {"TEL;TYPE=WORK,:1", {"WORK"}},
      {"TEL;;TYPE=CELL;:1", {"CELL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Line line = LineNamed(std::string("BEGIN:VCARD\n") + c.line + "\nEND:VCARD\n", "TEL");
    // A single Parameter is expected to hold the values of repeated ones: type=home;type=pref is
    // one TYPE with two values, found by its upper-case name.
    const Parameter* type = line.Find("TYPE");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->values, c.types);
    EXPECT_EQ(line.raw, "1");
  }
  // =31 is quoted-printable for the character 1. In a parameter value ^' stands for a double quote
  // and ^n for a line break, so Find gives the decoded value while the line's kept text still has
  // the written form.
  Line line = LineNamed(
      "BEGIN:VCARD\nitem1.TEL;QUOTED-PRINTABLE;X-Odd=\"a^'b^nc\":=31\nEND:VCARD\n", "TEL");
  EXPECT_EQ(line.group, "item1");
  EXPECT_EQ(line.raw, "1");
  ASSERT_NE(line.Find("X-ODD"), nullptr);
  EXPECT_EQ(line.Find("X-ODD")->values[0], "a\"b\nc");
  EXPECT_TRUE(line.HasType("pref") == false);
  // A decoded quoted-printable line is kept in the 3.0 form, without its encoding.
  EXPECT_EQ(line.text, "item1.TEL;X-Odd=\"a^'b^nc\":1");
}

TEST(VCardReaderTest, SplitsStructuredValues) {
  // Only a bare semicolon separates; the escaped one stays inside "Doe;Jr". The four bare ones
  // give five components, and the last is empty because nothing follows "Dr.;".
  Line n = LineNamed("BEGIN:VCARD\nN:Doe\\;Jr;J\\,ohn;;Dr.;\nEND:VCARD\n", "N");
  EXPECT_EQ(n.Components(), (std::vector<std::string>{"Doe;Jr", "J,ohn", "", "Dr.", ""}));
  // A backslash at the very end has nothing to escape and is kept. Empty text still has one
  // component, an empty one, so the count is always the number of bare separators plus one.
  EXPECT_EQ(SplitComponents("a\\", ';'), std::vector<std::string>{"a\\"});
  EXPECT_EQ(SplitComponents("", ';'), std::vector<std::string>{""});
}

// iVBORw== is base64 for the four bytes 89 50 4E 47, with which a PNG file begins. The same bytes
// are expected from a folded value, a data URI and a 2.1 value that goes on without indent.
TEST(VCardReaderTest, DecodesBinaryValues) {
  Line b = LineNamed("BEGIN:VCARD\nPHOTO;ENCODING=b;TYPE=PNG:iVBO\n Rw==\nEND:VCARD\n", "PHOTO");
  EXPECT_TRUE(b.binary);
  EXPECT_EQ(b.bytes, std::string("\x89PNG", 4));
  Line uri = LineNamed("BEGIN:VCARD\nPHOTO:data:image/png;base64,iVBORw==\nEND:VCARD\n", "PHOTO");
  EXPECT_TRUE(uri.binary);
  EXPECT_EQ(uri.bytes, std::string("\x89PNG", 4));
  // A colon is no base64 character, so despite its ENCODING this value is not taken as binary.
  Line broken = LineNamed("BEGIN:VCARD\nPHOTO;ENCODING=BASE64:ab:cd\nEND:VCARD\n", "PHOTO");
  EXPECT_FALSE(broken.binary);
  Line url = LineNamed("BEGIN:VCARD\nPHOTO;VALUE=uri:http://x/y.png\nEND:VCARD\n", "PHOTO");
  EXPECT_FALSE(url.binary);
  // 2.1 base64 goes on over unindented lines; a line whose colon comes only after a fold
  // (as our writer folds a long kept line) is a property of its own, not more base64.
  Line unindented = LineNamed(
      "BEGIN:VCARD\nVERSION:2.1\nPHOTO;ENCODING=BASE64:iVBO\nRw==\nX-A=B C\n D:v\nEND:VCARD\n",
      "PHOTO");
  EXPECT_EQ(unindented.bytes, std::string("\x89PNG", 4));
  // The fold is undone before the line is cut at its colon: "X-A=B C" and " D:v" become "X-A=B
  // CD:v". The blank that marks the fold goes, the one between B and C stays in the name.
  EXPECT_EQ(LineNamed("BEGIN:VCARD\nPHOTO;ENCODING=BASE64:iVBO\nRw==\nX-A=B C\n D:v\nEND:VCARD\n",
                      "X-A=B CD")
                .raw,
            "v");
}

// The inner END:VCARD closes only the inner card, so NOTE:after still belongs to the outer one.
// VERSION goes to card->version and is not among the lines, which leaves N and NOTE.
TEST(VCardReaderTest, TakesOnlyTheFirstCardAndSkipsNestedOnes) {
  std::optional<Card> card = ReadFirstCard(
      "junk\nBEGIN:VCARD\nVERSION:2.1\nN:A\nBEGIN:VCARD\nN:Inner\nEND:VCARD\nNOTE:after\n"
      "END:VCARD\nBEGIN:VCARD\nN:Second\nEND:VCARD\n");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->version, "2.1");
  ASSERT_EQ(card->lines.size(), 2u);
  EXPECT_EQ(card->lines[0].raw, "A");
  EXPECT_EQ(card->lines[1].raw, "after");
}

// A 2.1 agent's card, on the lines after an AGENT without value or begun in its value, is
// no part of the card around it, which keeps an AGENT without value and goes on after it.
TEST(VCardReaderTest, AnAgentsCardIsSkippedInEitherForm) {
  for (const char* agent : {"AGENT:\r\nBEGIN:VCARD", "AGENT:BEGIN:VCARD", "AGENT: begin:vcard "}) {
    SCOPED_TRACE(agent);
    std::optional<Card> card =
        ReadFirstCard(std::string("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Boss\r\n") + agent +
                      "\r\nVERSION:3.0\r\nFN:Secretary\r\nAGENT:BEGIN:VCARD\r\nFN:Deputy\r\n"
                      "END:VCARD\r\nEND:VCARD\r\nEMAIL:b2@x\r\nEND:VCARD\r\nFN:After\r\n");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->version, "2.1");
    std::vector<std::string> lines;
    for (const Line& line : card->lines) lines.push_back(line.text + "|" + line.raw);
    EXPECT_EQ(lines, (std::vector<std::string>{"FN:Boss|Boss", "AGENT:|", "EMAIL:b2@x|b2@x"}));
  }
}

TEST(VCardReaderTest, TextWithoutACardGivesNone) {
  // None of these has a line that reads BEGIN:VCARD, nor a VERSION line to start from instead. The
  // input with zero bytes is given its length, since it would otherwise be taken as empty.
  const std::vector<std::string> inputs = {
      "",
      "\xEF\xBB\xBF",
      "N:Doe;John\nEND:VCARD\n",
      "--BEGIN:VCARD\nN:x\nEND:VCARD\n",
      std::string("\0\0\0\0\xFF", 5),
      "BEGIN:VCALENDAR\nEND:VCALENDAR\n",
      "BEGIN;VCARD\n",
  };
  for (const std::string& input : inputs) {
    EXPECT_FALSE(ReadFirstCard(input).has_value()) << input;
  }
  // A card without END ends with the text.
  std::optional<Card> open = ReadFirstCard("BEGIN:VCARD\nN:Doe\nFN:J");
  ASSERT_TRUE(open);
  // FN:J counts although no line end follows it.
  EXPECT_EQ(open->lines.size(), 2u);
}

// A card whose BEGIN:VCARD line is lost was read as none.
TEST(VCardReaderTest, ACardWithoutItsBeginLineStartsAtItsVersionLine) {
  // A card without BEGIN needs a VERSION line, then a name or organisation (FN or ORG alone will
  // do), then END:VCARD; the rows that expect no card each break one of these. The END is required
  // here, whereas a card opened by BEGIN may simply end with the text.
  const struct {
    const char* what;
    std::string input;
    const char* version;  // null: no card
    std::vector<std::string> names;
  } cases[] = {
      {"the whole card but BEGIN",
       "VERSION:3.0\r\nN:Doe;J\r\nFN:J Doe\r\nTEL:1\r\nEND:VCARD\r\n",
       "3.0",
       {"N", "FN", "TEL"}},
      {"junk before VERSION is not the card's",
       "Subject: card\nsee below\n--BEGIN:VCARD\nVERSION:2.1\nORG:Acme\nEND:vCard\n",
       "2.1",
       {"ORG"}},
      {"FN alone names it", "VERSION:4.0\nFN:J\nEMAIL:j@x\nEND:VCARD", "4.0", {"FN", "EMAIL"}},
      {"a card after one without a name",
       "VERSION:3.0\nTEL:1\nEND:VCARD\nBEGIN:VCARD\nVERSION:4.0\nFN:X\nEND:VCARD\n",
       "4.0",
       {"FN"}},
      {"a BEGIN before the END starts the card there",
       "VERSION:3.0\nN:A\nBEGIN:VCARD\nFN:B\nEND:VCARD\nEND:VCARD\n",
       "",
       {"FN"}},
      {"no name or organisation", "VERSION:3.0\nTEL:1\nNOTE:x\nEND:VCARD\n", nullptr, {}},
      {"no VERSION", "N:Doe;J\nFN:J Doe\nEND:VCARD\n", nullptr, {}},
      {"a name only after the END", "VERSION:3.0\nEND:VCARD\nN:Doe\n", nullptr, {}},
      {"no END", "VERSION:3.0\nN:Doe;J\nFN:J Doe\n", nullptr, {}},
      {"garbage", "VERSION\nN;Doe\nEND;VCARD\n\x01\xFF:\n", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Card> card = ReadFirstCard(c.input);
    // Asserted, not expected: past this point a card implies that c.version is not null, which the
    // comparison with a std::string below depends on.
    ASSERT_EQ(card.has_value(), c.version != nullptr);
    if (!card) continue;
    // An empty expected version stands for a card with no VERSION line of its own: where BEGIN
    // comes before the END, the 3.0 ahead of it is not carried over.
    EXPECT_EQ(card->version, c.version);
    std::vector<std::string> names;
    for (const Line& line : card->lines) names.push_back(line.name);
    EXPECT_EQ(names, c.names);
  }
}

// Everything the model holds of a card, as text.
std::string Dump(const Card& card) {
  std::string out = "VERSION " + card.version + "\n";
  for (const Line& line : card.lines) {
    out += line.group + "." + line.name;
    for (const Parameter& p : line.params) {
      out += ";" + p.name + "=";
      for (const std::string& v : p.values) out += v + ",";
    }
    // The bytes are shown only when `binary` is set, so the dump compares them just where they
    // have a meaning.
    out += ":" + line.raw + (line.binary ? " binary " + line.bytes : "") + " | " + line.text + "\n";
  }
  return out;
}

// A card read into the lines of another (as the store does, to spare their memory) gives
// what a fresh read gives, after a card of any other shape.
TEST(VCardReaderTest, ReadingIntoAUsedCardGivesWhatAFreshReadGives) {
  std::vector<std::string> files = CorpusFiles();
  // CorpusFiles leaves the fuzz folder out, so its files are added here.
  for (const std::string& path : FilesIn("fuzz")) files.push_back(path);
  // Declared outside both loops on purpose: what earlier files left in it is the very thing under
  // test.
  Card used;
  // The second order gives files other predecessors: of A, B, C, the file B is read after A in the
  // first pass and after C in the second.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t k = 0; k < files.size(); ++k) {
      // Forwards, then backwards.
      const std::string& path = pass == 0 ? files[k] : files[files.size() - 1 - k];
      SCOPED_TRACE(path);
      std::string bytes = ReadFile(path);
      std::optional<Card> fresh = ReadFirstCard(bytes);
      bool found = ReadFirstCardInto(bytes, &used);
      ASSERT_EQ(found, fresh.has_value());
      // After a read without a card the contents are not compared, but the same object goes on to
      // the next file.
      if (found) {
        EXPECT_EQ(Dump(used), Dump(*fresh));
      }
    }
  }
}

TEST(VCardReaderTest, ReadsEveryFileOfTheCorpus) {
  // The files that hold no card: no BEGIN:VCARD at all, only a byte order mark, or fuzzer
  // output. A card whose BEGIN line is missing (eds/7.vcf) or damaged
  // (apple-ccs-caldavtester/vcarderrors_4.vcf) is read from its VERSION line.
  const std::set<std::string> without_card = {
      "folkerkinzel-vcards/Empty.vcf", "libical/vcardfuzz479881583", "libical/vcardfuzz479882034",
      "libical/vcardfuzz485387226",    "libical/vcardfuzz487903131", "libical/vcardfuzz505903588",
  };
  std::vector<std::string> files = CorpusFiles();
  // A corpus folder that is not found gives an empty list, and the loop would then pass without
  // reading anything.
  ASSERT_GT(files.size(), 100u);
  // This path ends in a slash, so cutting its length off leaves names relative to the corpus, in
  // the form used in `without_card`.
  const std::string root = CorpusPath("");
  for (const std::string& path : files) {
    std::string name = path.substr(root.size());
    SCOPED_TRACE(name);
    std::optional<Card> card = ReadFirstCard(ReadFile(path));
    // Checks both directions: a listed file that yields a card fails just like an unlisted one
    // that yields none.
    EXPECT_EQ(card.has_value(), without_card.count(name) == 0);
    if (card) {
      EXPECT_FALSE(card->lines.empty());
    }
  }
}

}  // namespace
}  // namespace store::vcard

namespace store::vcard {
namespace {

// Inputs kept from fuzzing and hand-made worst cases (deep nesting, folds without a colon,
// soft breaks only, thousands of parameters): each gives a card or none, and a card's
// lines written back read as a card again.
TEST(VCardReaderTest, ReplaysFuzzInputs) {
  std::vector<std::string> files = FilesIn("fuzz");
  EXPECT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::optional<Card> card = ReadFirstCard(ReadFile(path));
    if (!card) continue;
    std::string again = "BEGIN:VCARD\r\n";
    // `text` comes without a line end, and VERSION is not among the lines, so the second read gets
    // a card without a version. Only its being found is checked, not its contents.
    for (const Line& line : card->lines) again += line.text + "\r\n";
    EXPECT_TRUE(ReadFirstCard(again + "END:VCARD\r\n").has_value());
  }
}

}  // namespace
}  // namespace store::vcard
