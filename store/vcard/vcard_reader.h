// Internal to the store: reads vCard text (2.1, 3.0 and 4.0) into a neutral model of
// ordered lines, with no knowledge of persons or of the CF value types.
//
// What the reader undoes: the byte order mark and UTF-16 (LE or BE, with or without a
// mark); line ends CRLF, LF, CR CR LF, or CR alone in a text that has no LF; folding (a line
// that starts with a space or a tab continues the one before); the soft line breaks of
// quoted-printable values (a value that ends with "=" continues on the next line, indented
// or not); ENCODING=QUOTED-PRINTABLE, ENCODING=b / BASE64 and data: URIs; CHARSET, and text
// in no named character set (or said to be UTF-8), which is taken as UTF-8 when it is valid
// UTF-8 and otherwise as the caller's legacy set (LegacyText).
//
// Input is untrusted: any bytes give a card or nothing, in time and memory linear in their
// length.
#ifndef STORE_VCARD_VCARD_READER_H_
#define STORE_VCARD_VCARD_READER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store::vcard {

struct Parameter {
  std::string name;                 // upper case; "TYPE" for a bare 2.1 type such as HOME
  std::vector<std::string> values;  // without quotes, split at commas, case as written
};

struct Line {
  std::string group;  // as written ("item1"), empty when the line has none
  std::string name;   // upper case ("TEL", "X-ABLABEL")
  std::vector<Parameter> params;
  // The value as UTF-8 text, escapes intact: unfolded, quoted-printable decoded and
  // converted from its character set.
  std::string raw;
  // True when the value is binary (ENCODING=b or BASE64, or a base64 data: URI) and was
  // decoded without fault; `bytes` then holds the decoded bytes.
  bool binary = false;
  std::string bytes;
  // The whole line as UTF-8, unfolded, in a form that a vCard 3.0 writer can write back
  // as it stands: the line as written, except that a quoted-printable or CHARSET line is
  // given its decoded value (escaped) without those two parameters.
  std::string text;

  // The parameter of that (upper-case) name, or null.
  const Parameter* Find(std::string_view param_name) const;
  // True when a TYPE value equals `type`, ignoring ASCII case.
  bool HasType(std::string_view type) const;
  // The value unescaped, with CRLF and CR made LF.
  std::string Text() const;
  // The value split at unescaped semicolons, each part unescaped (N, ADR, ORG).
  std::vector<std::string> Components() const;
};

// What 8-bit text that is no UTF-8 and names no character set (or one unknown, or UTF-8)
// is read as.
enum class LegacyText {
  kMacRoman,     // the form in which 4D hands text to the plug-in
  kWindows1252,  // what the programs of today write in files and on servers
};

struct Card {
  std::string version;  // as written on the VERSION line ("3.0"), empty when absent
  // Some of the card's text was 8-bit and no UTF-8, with no character set or said to be
  // UTF-8, and was read as the legacy set.
  bool legacy_text = false;
  std::vector<Line> lines;  // in order, without BEGIN, END, VERSION and nested cards
  // Lines of an earlier card, kept for their memory (ReadFirstCardInto).
  std::vector<Line> spare;
};

// The first card (BEGIN:VCARD ... END:VCARD; a missing END ends it at the end of the
// text) of `bytes`, or nullopt when they hold none. A card whose BEGIN line is lost is
// read too: when a VERSION line comes before any BEGIN:VCARD and an N, FN or ORG line
// follows it before the first END:VCARD, the card is the lines from that VERSION line to
// that END.
std::optional<Card> ReadFirstCard(std::string_view bytes,
                                  LegacyText legacy = LegacyText::kMacRoman);
// The same into `card`, which may hold a card read before: its lines' memory is used
// again, so that a caller reading many cards allocates little. False (and `card` of no
// meaning) when the bytes hold no card.
bool ReadFirstCardInto(std::string_view bytes, Card* card,
                       LegacyText legacy = LegacyText::kMacRoman);

// The text of an escaped value: \n and \N give LF; \, \; \: and \\ give the character;
// any other backslash stays. CRLF and CR become LF.
std::string UnescapeText(std::string_view raw);
// The same into `out` (replacing what it held), for a caller that uses one buffer again.
void UnescapeTextInto(std::string_view raw, std::string* out);
// `raw` split at each `separator` that no backslash escapes, each part unescaped.
std::vector<std::string> SplitComponents(std::string_view raw, char separator);
// The same into `parts`, whose strings are used again.
void SplitComponentsInto(std::string_view raw, char separator, std::vector<std::string>* parts);
// ASCII case-insensitive equality.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}
// The bytes of base64 text (white space skipped), or nullopt when it holds anything else.
std::optional<std::string> DecodeBase64(std::string_view text);
// The same into `out` (replacing what it held; of no meaning when false is returned).
bool DecodeBase64Into(std::string_view text, std::string* out);

}  // namespace store::vcard

#endif  // STORE_VCARD_VCARD_READER_H_
