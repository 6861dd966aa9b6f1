/*
 * Reads the first vCard out of raw bytes whose character set may be unstated or wrong.
 * ReadFirstCard has the bytes normalised, cut into physical lines and joined again into logical
 * ones, then parses these one by one while it counts nested cards. Joining happens on bytes,
 * before CHARSET or a guess is applied, because a fold may fall inside a multi-byte character. The
 * `utf8` flag from Normalise travels on to ParseLine and decides whether a CHARSET parameter still
 * counts. A parsed line keeps its value with the escapes in place; Text and Components remove them
 * on request.
 */
#include "store/vcard_reader.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace store::vcard {

namespace {

// ASCII letters alone change, whatever the locale, so the bytes of multi-byte characters pass
// through Upper untouched.
char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

// The result is a view into the caller's storage. CR and LF are not trimmed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Strict check, since GuessToUtf8 takes a pass as proof of UTF-8. Each lead byte gives the
// sequence length and its first bits, then each continuation byte adds six: C3 A9 gives 3, then 3
// * 64 + 0x29 = 0xE9. Empty input is valid.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    // Smallest code point that needs this length. It rejects overlong forms: C0 AF decodes to
    // 0x2F, below 0x80.
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and `extra` more must remain, so a character cut off at the end fails here and
    // the loop below cannot read past the view.
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Surrogates are no characters of their own in UTF-8, and 0x10FFFF is the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter OpenConverter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name.c_str(), &status);
  // U_FAILURE is false for ICU warnings, so a converter opened with a warning is still used.
  if (U_FAILURE(status)) return nullptr;
  return Converter(c);
}

// Bytes of the named character set as UTF-8; characters without a form become U+FFFD.
std::optional<std::string> ConvertToUtf8(std::string_view bytes, const std::string& charset) {
  // Comes before the converter is opened, so empty text succeeds even under an unknown character
  // set name.
  if (bytes.empty()) return std::string();
  Converter converter = OpenConverter(charset);
  if (!converter) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = static_cast<int32_t>(bytes.size());
  icu::UnicodeString text(bytes.data(), length, converter.get(), status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Text in no named (or in an unknown) character set: UTF-8 when it is valid, else Mac OS
// Roman, in which every byte is a character.
std::string GuessToUtf8(std::string_view bytes) {
  // The order matters: Mac OS Roman accepts any bytes, so it can only be the second choice. A lone
  // 8E is not UTF-8 and becomes "é".
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::optional<std::string> roman = ConvertToUtf8(bytes, "macintosh");
  return roman ? *roman : std::string();
}

// An unknown character set name falls back to the guess. Bad bytes under a known name do not: they
// come back as U+FFFD, which counts as a success.
std::string TextToUtf8(std::string_view bytes, const std::string& charset) {
  if (!charset.empty()) {
    std::optional<std::string> converted = ConvertToUtf8(bytes, charset);
    if (converted) return *converted;
  }
  return GuessToUtf8(bytes);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Yields bytes, not characters: "=C3=A9" gives the two bytes C3 A9, which become "é" when the
// caller applies the character set. So it must run before the conversion. A "=" without two hex
// digits after it stays as it is.
std::string DecodeQuotedPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    if (s[i] == '=' && i + 1 == s.size()) continue;  // a soft break left at the very end
    out.push_back(s[i]);
  }
  return out;
}

// Takes both the standard and the URL-safe alphabet. "=" is no digit and gives -1, so callers test
// for padding themselves.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Looks at the characters alone, not at length or padding, so a plain word such as "NOTE" passes
// too. An empty line fails, which is what ends an unindented base64 value.
bool IsBase64Text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (Base64Value(c) < 0 && c != '=' && c != ' ' && c != '\t') return false;
  }
  return true;
}

// A 4.0 parameter value's circumflex escapes: ^n newline, ^' double quote, ^^ circumflex.
std::string DecodeCaret(std::string_view s) {
  if (s.find('^') == std::string_view::npos) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '^' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 'n' || n == 'N') {
        out.push_back('\n');
        ++i;
        continue;
      }
      if (n == '\'') {
        out.push_back('"');
        ++i;
        continue;
      }
      if (n == '^') {
        out.push_back('^');
        ++i;
        continue;
      }
    }
    // A circumflex at the end or before another character is no escape and is kept.
    out.push_back(s[i]);
  }
  return out;
}

// Splits at `sep` outside double quotes.
std::vector<std::string_view> SplitOutsideQuotes(std::string_view s, char sep) {
  // The parts are views into `s` and keep their quotes. There is one part more than separators
  // found, so even empty input gives one part and callers may use parts[0]. After an unclosed
  // quote, the rest is a single part.
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == sep && !quoted) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Blanks are trimmed before the quotes go, so blanks inside quotes survive. Circumflex escapes are
// decoded last, otherwise the double quote made from ^' would be dropped with the stray ones.
std::string Unquote(std::string_view s) {
  s = Trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  std::string out;
  for (char c : s) {
    if (c != '"') out.push_back(c);
  }
  return DecodeCaret(out);
}

// Where the value starts: the first colon outside double quotes, else the first colon.
size_t FindValueColon(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (line[i] == ':' && !quoted) {
      return i;
    }
  }
  // Reached with a colon in the line when an unclosed quote hides it, as in X;P="a:1, which would
  // otherwise be lost as no property line.
  return line.find(':');
}

std::vector<Parameter> ParseParameters(const std::vector<std::string_view>& parts) {
  std::vector<Parameter> params;
  // parts[0] is the property name, so parameters start at 1.
  for (size_t k = 1; k < parts.size(); ++k) {
    std::string_view part = Trim(parts[k]);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    Parameter param;
    std::string_view values;
    if (eq == std::string_view::npos) {
      // A 2.1 bare value: an encoding, a value kind, or a type.
      std::string upper = Upper(part);
      // Bare values get the name they would have in 3.0, so later lookups need one form only:
      // TEL;HOME;VOICE ends as one TYPE parameter with the values HOME and VOICE.
      if (upper == "QUOTED-PRINTABLE" || upper == "BASE64" || upper == "B" || upper == "8BIT" ||
          upper == "7BIT") {
        param.name = "ENCODING";
      } else if (upper == "URL" || upper == "URI" || upper == "CONTENT-ID" || upper == "CID" ||
                 upper == "INLINE") {
        param.name = "VALUE";
      } else {
        param.name = "TYPE";
      }
      values = part;
    } else {
      param.name = Upper(Trim(part.substr(0, eq)));
      values = part.substr(eq + 1);
      if (param.name.empty()) param.name = "TYPE";  // "=WORK" from a broken writer
    }
    for (std::string_view v : SplitOutsideQuotes(values, ',')) {
      std::string value = Unquote(v);
      if (param.name != "TYPE") {
        if (!value.empty()) param.values.push_back(std::move(value));
        continue;
      }
      // Writers quote a list of types as one value (TYPE="HOME,VOICE"): still a list.
      for (std::string_view type : SplitOutsideQuotes(value, ',')) {
        // `type` points into `value`, which ends with this round, so a copy is stored.
        type = Trim(type);
        if (!type.empty()) param.values.emplace_back(type);
      }
    }
    // Several TYPE= parameters (type=home;type=pref) read as one.
    bool merged = false;
    for (Parameter& existing : params) {
      if (existing.name == param.name && param.name == "TYPE") {
        for (std::string& v : param.values) existing.values.push_back(std::move(v));
        merged = true;
        break;
      }
    }
    // A parameter without values is kept too, so readers must check `values` before taking the
    // first. Repeated names other than TYPE stay separate entries.
    if (!merged) params.push_back(std::move(param));
  }
  return params;
}

// Compares exactly, and ParseParameters stores names in upper case, so pass `name` in upper case.
// The first of several equal names wins. The pointer is valid until the vector changes or goes.
const Parameter* FindIn(const std::vector<Parameter>& params, std::string_view name) {
  for (const Parameter& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// A missing parameter and one without values both give an empty string.
std::string FirstValueUpper(const std::vector<Parameter>& params, std::string_view name) {
  const Parameter* p = FindIn(params, name);
  return (p != nullptr && !p->values.empty()) ? Upper(p->values.front()) : std::string();
}

// Escapes decoded text so that a 3.0 reader gets it back (structured separators kept).
std::string EscapeLineBreaks(std::string_view s) {
  // Only line breaks are escaped, with CR LF counted as one. A real break would end the property
  // line when it is written out. Backslashes, commas and semicolons stay, as they may already be
  // escapes or separators.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\\n";
    } else if (s[i] == '\n') {
      out += "\\n";
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One unfolded line, in bytes, to the model; nullopt when it is no property line.
std::optional<Line> ParseLine(std::string_view line, bool text_is_utf8) {
  // Blanks before the name (a folded line after an empty one starts with them) mean nothing,
  // and a line kept with them would be written back as the fold of the line before it.
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  size_t colon = FindValueColon(line);
  // A colon at position 0 leaves no room for a name.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view prefix = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  std::vector<std::string_view> parts = SplitOutsideQuotes(prefix, ';');
  std::string_view full_name = Trim(parts[0]);
  Line out;
  // Splits at the last dot: "item1.TEL" gives the group "item1" and the name "TEL".
  size_t dot = full_name.rfind('.');
  if (dot != std::string_view::npos) {
    out.group = std::string(full_name.substr(0, dot));
    full_name = full_name.substr(dot + 1);
  }
  if (full_name.empty()) return std::nullopt;
  // Upper case here lets ReadFirstCard compare names with ==.
  out.name = Upper(full_name);
  out.params = ParseParameters(parts);

  std::string encoding = FirstValueUpper(out.params, "ENCODING");
  // In a text already known to be UTF-8, CHARSET no longer describes the bytes; converting again
  // would turn the C3 A9 of "é" into two characters.
  std::string charset = text_is_utf8 ? std::string() : FirstValueUpper(out.params, "CHARSET");
  bool quoted_printable = encoding == "QUOTED-PRINTABLE";
  std::string decoded = quoted_printable ? DecodeQuotedPrintable(value) : std::string(value);
  out.raw = text_is_utf8 ? GuessToUtf8(decoded) : TextToUtf8(decoded, charset);

  if (encoding == "B" || encoding == "BASE64") {
    std::optional<std::string> bytes = DecodeBase64(out.raw);
    // A value that does not decode, or decodes to nothing, is kept as a text line rather than
    // rejected. `raw` holds the encoded form either way.
    if (bytes && !bytes->empty()) {
      out.binary = true;
      out.bytes = std::move(*bytes);
    }
  } else if (out.raw.size() > 5 && EqualsIgnoringCase(out.raw.substr(0, 5), "data:")) {
    size_t comma = out.raw.find(',');
    if (comma != std::string::npos) {
      std::string_view media = std::string_view(out.raw).substr(0, comma);
      // The size test keeps `media.size() - 7` from wrapping below zero. In
      // "data:image/png;base64,AAAA" the media part ends before the comma; a data URI without
      // ";base64" stays text.
      if (media.size() >= 7 && EqualsIgnoringCase(media.substr(media.size() - 7), ";base64")) {
        std::optional<std::string> bytes =
            DecodeBase64(std::string_view(out.raw).substr(comma + 1));
        if (bytes && !bytes->empty()) {
          out.binary = true;
          out.bytes = std::move(*bytes);
        }
      }
    }
  }

  // The value in `raw` no longer matches a QUOTED-PRINTABLE or CHARSET label, and a later reader
  // would decode it a second time. Base64 by itself leaves `raw` encoded, so such a line keeps its
  // parameters.
  bool recoded = quoted_printable || FindIn(out.params, "CHARSET") != nullptr;
  if (!recoded) {
    out.text = (text_is_utf8 ? GuessToUtf8(prefix) : TextToUtf8(prefix, charset)) + ":" + out.raw;
  } else {
    // Write it back as 3.0 would: the decoded value, without ENCODING and CHARSET.
    std::string head(parts[0]);
    for (size_t k = 1; k < parts.size(); ++k) {
      std::string upper = Upper(Trim(parts[k]));
      // rfind(..., 0) == 0 is a prefix test. NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:a=0Ab is
      // written back as NOTE:a\nb, with the break as a backslash and "n".
      if (upper.empty() || upper == "QUOTED-PRINTABLE" || upper.rfind("ENCODING=", 0) == 0 ||
          upper.rfind("CHARSET=", 0) == 0) {
        continue;
      }
      head += ";";
      head += parts[k];
    }
    out.text = GuessToUtf8(head) + ":" + EscapeLineBreaks(out.raw);
  }
  return out;
}

// Physical lines: at LF (dropping the CRs before it), or at CR in a text with no LF.
std::vector<std::string_view> PhysicalLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Chosen once for the whole text. When there is an LF, a CR in the middle of a line is left for
  // UnescapeText to handle.
  char brk = text.find('\n') != std::string_view::npos ? '\n' : '\r';
  size_t start = 0;
  // `<=` gives the empty line after a final break, and one empty line for empty text. The loop
  // ends because `start` then becomes size + 1.
  while (start <= text.size()) {
    size_t end = text.find(brk, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (brk == '\n') {
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Whether the line's parameters name an encoding (upper case), once its colon is known.
std::string LineEncoding(std::string_view line) {
  size_t colon = FindValueColon(line);
  if (colon == std::string_view::npos) return std::string();
  std::vector<std::string_view> parts = SplitOutsideQuotes(line.substr(0, colon), ';');
  // Uses the same parameter parsing as ParseLine, so joining and decoding agree on the encoding.
  return FirstValueUpper(ParseParameters(parts), "ENCODING");
}

// Whether physical line `i` goes on an unindented 2.1 base64 value: it and the folded lines
// after it (which would join it) hold base64 text and no colon, so that no property line
// whose colon comes after a fold is taken for base64.
bool ContinuesBase64(const std::vector<std::string_view>& physical, size_t i) {
  // "NOTE" followed by " ;X=1:hi" shows the need for the loop: the first line alone looks like
  // base64, but the colon in its fold marks a new property.
  if (physical[i].find(':') != std::string_view::npos || !IsBase64Text(physical[i])) return false;
  for (size_t k = i + 1; k < physical.size(); ++k) {
    std::string_view next = physical[k];
    if (next.empty() || (next[0] != ' ' && next[0] != '\t')) break;
    if (next.find(':') != std::string_view::npos) return false;
  }
  return true;
}

// Joins physical lines by three rules, tried in this order: an indented line is a fold, a trailing
// "=" continues quoted-printable, and unindented base64 text continues a base64 value. Anything
// else starts a new logical line, blank lines included.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> logical;
  std::string encoding;  // of the current logical line, once known
  bool encoding_known = false;
  std::vector<std::string_view> lines = PhysicalLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view physical = lines[i];
    if (!logical.empty()) {
      std::string& current = logical.back();
      if (!physical.empty() && (physical[0] == ' ' || physical[0] == '\t')) {
        // Parameters cannot change once the colon is known, so the encoding stays valid.
        current.append(physical.substr(1));
        continue;
      }
      // Worked out only when an unindented line comes, since folds before it may still bring
      // parameters or the colon itself, and then remembered for the rest of the logical line.
      if (!encoding_known) {
        encoding = LineEncoding(current);
        encoding_known = FindValueColon(current) != std::string_view::npos;
      }
      // The "=" goes and the next line is added whole. If that one ends in "=" too, the test holds
      // again on the next round.
      if (encoding == "QUOTED-PRINTABLE" && !current.empty() && current.back() == '=') {
        current.pop_back();
        current.append(physical);
        continue;
      }
      // A 2.1 base64 value may go on over lines without indent until a blank line.
      if ((encoding == "BASE64" || encoding == "B") && ContinuesBase64(lines, i)) {
        current.append(physical);
        continue;
      }
    }
    logical.emplace_back(physical);
    // The encoding belongs to one logical line; left over, it could make the next property swallow
    // its followers.
    encoding.clear();
    encoding_known = false;
  }
  return logical;
}

// The text as 8-bit or UTF-8 bytes: a UTF-16 text (marked or recognised by its zero
// bytes) is converted to UTF-8; a UTF-8 mark is dropped. `utf8` tells which.
std::string Normalise(std::string_view bytes, bool* utf8) {
  *utf8 = false;
  auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  if (starts("\xEF\xBB\xBF")) {
    // Bad bytes after the mark leave the flag false, so each line is judged by its own CHARSET or
    // by the guess.
    bytes.remove_prefix(3);
    *utf8 = IsValidUtf8(bytes);
    return std::string(bytes);
  }
  const char* charset = nullptr;
  if (starts("\xFF\xFE")) {
    charset = "UTF-16LE";
    // The mark is removed here because a converter with a fixed byte order would keep it as a
    // character, U+FEFF, before BEGIN.
    bytes.remove_prefix(2);
  } else if (starts("\xFE\xFF")) {
    charset = "UTF-16BE";
    bytes.remove_prefix(2);
  } else if (bytes.size() >= 4 && bytes[0] != 0 && bytes[1] == 0 && bytes[2] != 0 &&
             bytes[3] == 0) {
    // Without a mark, two characters below U+0100 give the order away: "BE" is 42 00 45 00 here
    // and 00 42 00 45 in the branch below.
    charset = "UTF-16LE";
  } else if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] != 0 && bytes[2] == 0 &&
             bytes[3] != 0) {
    charset = "UTF-16BE";
  }
  if (charset != nullptr) {
    std::optional<std::string> converted = ConvertToUtf8(bytes, charset);
    *utf8 = true;
    // A failed conversion gives empty text, in which ReadFirstCard finds no card.
    return converted ? *converted : std::string();
  }
  // The flag stays false even if these bytes happen to be valid UTF-8, so CHARSET parameters are
  // still honoured.
  return std::string(bytes);
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToUpper(a[i]) != ToUpper(b[i])) return false;
  }
  return true;
}

// Collects six bits per character and emits a byte whenever eight are there. "TWE=" has the values
// 19, 22 and 4: after two, 19 * 64 + 22 = 1238, and 1238 >> 4 = 77, "M"; after the third comes
// "a", and two bits are left over and ignored. Padding may be missing. Empty input gives an empty
// string, not nullopt, so callers check for both.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t buffer = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = Base64Value(c);
    // A foreign character, or data after padding, fails the whole value.
    if (v < 0 || padding) return std::nullopt;
    // Old bits falling off the top do no harm: at most six are pending before a step, so twelve
    // matter after it.
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// One pass from left to right, so an escaped backslash followed by "n" gives a backslash and "n",
// not a newline. An unknown escape keeps its backslash.
std::string UnescapeText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      char n = raw[i + 1];
      if (n == 'n' || n == 'N') {
        out.push_back('\n');
        ++i;
        continue;
      }
      if (n == ',' || n == ';' || n == ':' || n == '\\') {
        out.push_back(n);
        ++i;
        continue;
      }
    }
    // Real breaks can come from decoded quoted-printable (=0D=0A); CR LF and a lone CR both become
    // one newline.
    if (c == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      out.push_back('\n');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Splits before unescaping, so that an escaped separator stays in its component: a\;b;c gives
// "a;b" and "c". Empty input gives one empty component.
std::vector<std::string> SplitComponents(std::string_view raw, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\') {
      // Skips the escaped character, so it is never taken for a separator.
      ++i;
    } else if (raw[i] == separator) {
      parts.push_back(UnescapeText(raw.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(UnescapeText(raw.substr(std::min(start, raw.size()))));
  return parts;
}

const Parameter* Line::Find(std::string_view param_name) const {
  return FindIn(params, param_name);
}

// One lookup is enough because ParseParameters merges repeated TYPE parameters. The values keep
// the case of the input, hence the comparison without case.
bool Line::HasType(std::string_view type) const {
  const Parameter* p = Find("TYPE");
  if (p == nullptr) return false;
  for (const std::string& v : p->values) {
    if (EqualsIgnoringCase(v, type)) return true;
  }
  return false;
}

std::string Line::Text() const { return UnescapeText(raw); }

std::vector<std::string> Line::Components() const { return SplitComponents(raw, ';'); }

// Gives nullopt when no BEGIN:VCARD is found. A card whose END is missing is returned with the
// lines read so far.
std::optional<Card> ReadFirstCard(std::string_view bytes) {
  bool utf8 = false;
  std::string text = Normalise(bytes, &utf8);
  std::optional<Card> card;
  int depth = 0;
  for (const std::string& logical : LogicalLines(text)) {
    std::optional<Line> line = ParseLine(logical, utf8);
    if (!line) continue;
    bool is_vcard = EqualsIgnoringCase(Trim(line->raw), "VCARD");
    if (line->name == "BEGIN" && is_vcard) {
      if (!card) {
        card.emplace();
        depth = 1;
      } else {
        // A card inside the card: its lines come at depth 2 and are skipped below, and its END
        // only brings the depth back to 1.
        ++depth;
      }
      continue;
    }
    if (!card) continue;
    if (line->name == "END" && is_vcard) {
      // The outer card is closed, so later cards are not parsed.
      if (--depth == 0) break;
      continue;
    }
    if (depth != 1 || line->name == "BEGIN" || line->name == "END") continue;
    // The version goes to its own field and not into `lines`; if there are several, the last one
    // stays.
    if (line->name == "VERSION") {
      card->version = std::string(Trim(line->raw));
      continue;
    }
    card->lines.push_back(std::move(*line));
  }
  return card;
}

}  // namespace store::vcard
