#include "store/vcard/vcard_reader.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "store/engine/codec.h"

namespace store::vcard {

namespace {

// The reader runs once for every card a user imports, so it works on views of the input
// wherever it can: a line is copied only when it is folded, and a value only into the
// model's strings.

char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// The converter of a character set name, opened once a thread and reset for each use (an
// open costs far more than a short conversion); null when ICU does not know the name.
UConverter* ConverterNamed(const std::string& name) {
  struct Cached {
    std::string name;
    Converter converter;  // null: ICU knows no such name
  };
  // Few character sets turn up in one run; the oldest is dropped past the limit.
  constexpr size_t kLimit = 8;
  thread_local std::vector<Cached> cache;
  for (Cached& c : cache) {
    if (c.name == name) {
      if (c.converter) ucnv_reset(c.converter.get());
      return c.converter.get();
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  UConverter* opened = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status)) opened = nullptr;
  if (cache.size() >= kLimit) cache.erase(cache.begin());
  cache.push_back(Cached{name, Converter(opened)});
  return opened;
}

// Bytes of the named character set as UTF-8; characters without a form become U+FFFD.
std::optional<std::string> ConvertToUtf8(std::string_view bytes, const char* charset) {
  if (bytes.empty()) return std::string();
  UConverter* converter = ConverterNamed(charset);
  if (converter == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = static_cast<int32_t>(bytes.size());
  icu::UnicodeString text(bytes.data(), length, converter, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

// How the text of one card is read: the character set of 8-bit text that names none, and
// whether some was met.
struct Decoding {
  const char* legacy = "macintosh";  // an ICU name
  bool met_legacy = false;
};

// Text in no named (or in an unknown) character set: UTF-8 when it is valid, else the
// legacy set, in which every byte is a character.
std::string GuessToUtf8(std::string_view bytes, Decoding* decoding) {
  if (IsWellFormedUtf8(bytes)) return std::string(bytes);
  decoding->met_legacy = true;
  std::optional<std::string> legacy = ConvertToUtf8(bytes, decoding->legacy);
  return legacy ? *legacy : std::string();
}

void AppendGuessedUtf8(std::string* out, std::string_view bytes, Decoding* decoding) {
  if (IsWellFormedUtf8(bytes)) {
    out->append(bytes);
  } else {
    out->append(GuessToUtf8(bytes, decoding));
  }
}

// Text in the named character set. Bytes said to be UTF-8 that are not are taken as the
// legacy set: a writer that names UTF-8 for whatever it has would else lose every 8-bit
// character to U+FFFD.
std::string TextToUtf8(std::string_view bytes, const std::string& charset, Decoding* decoding) {
  if (!charset.empty() && ucnv_compareNames(charset.c_str(), "UTF-8") != 0) {
    std::optional<std::string> converted = ConvertToUtf8(bytes, charset.c_str());
    if (converted) return *converted;
  }
  return GuessToUtf8(bytes, decoding);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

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

// The value of each base64 character (both alphabets), -1 for any other byte.
struct Base64Table {
  int8_t value[256];
  constexpr Base64Table() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 26; ++i) {
      value['A' + i] = static_cast<int8_t>(i);
      value['a' + i] = static_cast<int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<int8_t>(52 + i);
    value[int{'+'}] = value[int{'-'}] = 62;
    value[int{'/'}] = value[int{'_'}] = 63;
  }
};
constexpr Base64Table kBase64;

int Base64Value(char c) { return kBase64.value[static_cast<unsigned char>(c)]; }

bool IsBase64Text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (Base64Value(c) < 0 && c != '=' && c != ' ' && c != '\t') return false;
  }
  return true;
}

// A 4.0 parameter value's circumflex escapes: ^n newline, ^' double quote, ^^ circumflex.
void AppendDecodedCaret(std::string* out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '^' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 'n' || n == 'N') {
        out->push_back('\n');
        ++i;
        continue;
      }
      if (n == '\'') {
        out->push_back('"');
        ++i;
        continue;
      }
      if (n == '^') {
        out->push_back('^');
        ++i;
        continue;
      }
    }
    out->push_back(s[i]);
  }
}

// True when `s` holds `c` (the strings here are short: a loop beats a call).
bool Holds(std::string_view s, char c) {
  for (char x : s) {
    if (x == c) return true;
  }
  return false;
}

// Calls `part(piece)` for each piece of `s` between the `sep`s outside double quotes.
template <typename Visit>
void SplitOutsideQuotes(std::string_view s, char sep, Visit&& part) {
  if (!Holds(s, '"')) {
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == sep) {
        part(s.substr(start, i - start));
        start = i + 1;
      }
    }
    part(s.substr(start));
    return;
  }
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == sep && !quoted) {
      part(s.substr(start, i - start));
      start = i + 1;
    }
  }
  part(s.substr(start));
}

// The first `sep` outside double quotes, or npos.
size_t FindOutsideQuotes(std::string_view s, char sep) {
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == sep && !quoted) {
      return i;
    }
  }
  return std::string_view::npos;
}

// A parameter value without its quotes (every double quote goes) and circumflex escapes.
std::string Unquote(std::string_view s) {
  s = Trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  bool plain = !Holds(s, '"') && !Holds(s, '^');
  if (plain) return std::string(s);
  std::string unquoted;
  for (char c : s) {
    if (c != '"') unquoted.push_back(c);
  }
  std::string out;
  AppendDecodedCaret(&out, unquoted);
  return out;
}

// Where the value starts: the first colon outside double quotes, else the first colon.
size_t FindValueColon(std::string_view line) {
  size_t first = line.find(':');
  if (first == std::string_view::npos) return first;
  if (!Holds(line.substr(0, first), '"')) return first;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (line[i] == ':' && !quoted) {
      return i;
    }
  }
  return first;
}

// The parameter that a 2.1 bare value (no "=") stands for: an encoding, a value kind, or
// a type.
std::string_view BareParameterName(std::string_view part) {
  using namespace std::string_view_literals;
  for (std::string_view encoding : {"QUOTED-PRINTABLE"sv, "BASE64"sv, "B"sv, "8BIT"sv, "7BIT"sv}) {
    if (EqualsIgnoringCase(part, encoding)) return "ENCODING"sv;
  }
  for (std::string_view kind : {"URL"sv, "URI"sv, "CONTENT-ID"sv, "CID"sv, "INLINE"sv}) {
    if (EqualsIgnoringCase(part, kind)) return "VALUE"sv;
  }
  return "TYPE"sv;
}

// Calls `param(name, values)` for each parameter of `prefix` (the part of a line before
// its value colon) after the property name, with the name as written (to be taken in
// upper case) and the values as written; empty parts are skipped.
template <typename Visit>
void ForEachParameter(std::string_view prefix, Visit&& param) {
  bool first = true;
  SplitOutsideQuotes(prefix, ';', [&](std::string_view raw_part) {
    if (first) {
      first = false;
      return;
    }
    std::string_view part = Trim(raw_part);
    if (part.empty()) return;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      param(BareParameterName(part), part);
      return;
    }
    std::string_view name = Trim(part.substr(0, eq));
    if (name.empty()) name = "TYPE";  // "=WORK" from a broken writer
    param(name, part.substr(eq + 1));
  });
}

// The parameters of `prefix` into `params`, whose elements are used again.
void ParseParameters(std::string_view prefix, std::vector<Parameter>* out) {
  std::vector<Parameter>& params = *out;
  size_t count = 0;
  ForEachParameter(prefix, [&](std::string_view name, std::string_view values) {
    bool is_type = EqualsIgnoringCase(name, "TYPE");
    // Several TYPE= parameters (type=home;type=pref) read as one.
    Parameter* into = nullptr;
    if (is_type) {
      for (size_t i = 0; i < count; ++i) {
        if (std::string_view(params[i].name) == "TYPE") {
          into = &params[i];
          break;
        }
      }
    }
    if (into == nullptr) {
      if (count == params.size()) params.emplace_back();
      into = &params[count++];
      into->name.assign(name);
      for (char& c : into->name) c = ToUpper(c);
      into->values.clear();
    }
    SplitOutsideQuotes(values, ',', [&](std::string_view v) {
      if (!Holds(v, '"') && !Holds(v, '^')) {
        // The usual value: nothing to unquote, and (with no quotes) no comma inside.
        v = Trim(v);
        if (!v.empty()) into->values.emplace_back(v);
        return;
      }
      std::string value = Unquote(v);
      if (!is_type) {
        if (!value.empty()) into->values.push_back(std::move(value));
        return;
      }
      // Writers quote a list of types as one value (TYPE="HOME,VOICE"): still a list.
      // Unquote took every quote away, so the list splits at each comma.
      SplitOutsideQuotes(value, ',', [&](std::string_view type) {
        type = Trim(type);
        if (!type.empty()) into->values.emplace_back(type);
      });
    });
  });
  params.resize(count);
}

const Parameter* FindIn(const std::vector<Parameter>& params, std::string_view name) {
  for (const Parameter& p : params) {
    if (std::string_view(p.name) == name) return &p;
  }
  return nullptr;
}

std::string FirstValueUpper(const std::vector<Parameter>& params, std::string_view name) {
  const Parameter* p = FindIn(params, name);
  return (p != nullptr && !p->values.empty()) ? Upper(p->values.front()) : std::string();
}

// Escapes decoded text so that a 3.0 reader gets it back (structured separators kept).
std::string EscapeLineBreaks(std::string_view s) {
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

bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

// One unfolded line, in bytes, to `out`; false when it is no property line.
bool ParseLine(std::string_view line, bool text_is_utf8, Decoding* decoding, Line* out) {
  // Blanks before the name (a folded line after an empty one starts with them) mean nothing,
  // and a line kept with them would be written back as the fold of the line before it.
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  size_t colon = FindValueColon(line);
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view prefix = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  std::string_view full_name = Trim(prefix.substr(0, FindOutsideQuotes(prefix, ';')));
  size_t dot = full_name.rfind('.');
  std::string_view group;
  if (dot != std::string_view::npos) {
    group = full_name.substr(0, dot);
    full_name = full_name.substr(dot + 1);
  }
  if (full_name.empty()) return false;
  out->group.assign(group);
  out->name.assign(full_name);
  for (char& c : out->name) c = ToUpper(c);
  ParseParameters(prefix, &out->params);

  std::string encoding = FirstValueUpper(out->params, "ENCODING");
  const Parameter* charset_param = FindIn(out->params, "CHARSET");
  bool quoted_printable = encoding == "QUOTED-PRINTABLE";
  bool recoded = quoted_printable || charset_param != nullptr;
  if (!recoded && IsWellFormedUtf8(line)) {
    // The common line: the value and the whole line stand as they are.
    out->raw.assign(value);
    out->text.assign(line);
  } else {
    std::string charset = text_is_utf8 ? std::string() : FirstValueUpper(out->params, "CHARSET");
    std::string decoded = quoted_printable ? DecodeQuotedPrintable(value) : std::string(value);
    out->raw =
        text_is_utf8 ? GuessToUtf8(decoded, decoding) : TextToUtf8(decoded, charset, decoding);
    if (!recoded) {
      out->text.clear();
      AppendGuessedUtf8(&out->text, prefix, decoding);
      out->text += ':';
      out->text += out->raw;
    } else {
      // Write it back as 3.0 would: the decoded value, without ENCODING and CHARSET.
      std::string head;
      bool first = true;
      SplitOutsideQuotes(prefix, ';', [&](std::string_view part) {
        if (first) {
          head.assign(part);
          first = false;
          return;
        }
        std::string upper = Upper(Trim(part));
        if (upper.empty() || upper == "QUOTED-PRINTABLE" || upper.rfind("ENCODING=", 0) == 0 ||
            upper.rfind("CHARSET=", 0) == 0) {
          return;
        }
        head += ';';
        head += part;
      });
      out->text = GuessToUtf8(head, decoding) + ":" + EscapeLineBreaks(out->raw);
    }
  }

  out->binary = false;
  out->bytes.clear();
  if (encoding == "B" || encoding == "BASE64") {
    out->binary = DecodeBase64Into(out->raw, &out->bytes) && !out->bytes.empty();
    if (!out->binary) out->bytes.clear();
  } else if (out->raw.size() > 5 && StartsWithIgnoringCase(out->raw, "data:")) {
    size_t comma = out->raw.find(',');
    if (comma != std::string::npos) {
      std::string_view media = std::string_view(out->raw).substr(0, comma);
      if (media.size() >= 7 && EqualsIgnoringCase(media.substr(media.size() - 7), ";base64")) {
        std::optional<std::string> bytes =
            DecodeBase64(std::string_view(out->raw).substr(comma + 1));
        if (bytes && !bytes->empty()) {
          out->binary = true;
          out->bytes = std::move(*bytes);
        }
      }
    }
  }
  return true;
}

// The upper-case first value of the line's first ENCODING parameter, as ParseParameters
// would give it, without building the parameters; empty when there is none.
std::string LineEncoding(std::string_view line) {
  size_t colon = FindValueColon(line);
  if (colon == std::string_view::npos) return std::string();
  std::string_view prefix = line.substr(0, colon);
  bool found = false;
  std::string result;
  ForEachParameter(prefix, [&](std::string_view name, std::string_view values) {
    if (found || !EqualsIgnoringCase(name, "ENCODING")) return;
    found = true;
    SplitOutsideQuotes(values, ',', [&](std::string_view v) {
      if (!result.empty()) return;
      result = Upper(Unquote(v));
    });
  });
  return result;
}

// The logical lines of a text, one at a time: physical lines end at LF (dropping the CRs
// before it), or at CR in a text with no LF; a physical line that starts with a space or
// a tab continues the one before, as do the soft line breaks of quoted-printable and the
// unindented lines of a 2.1 base64 value.
class LogicalLines {
 public:
  explicit LogicalLines(std::string_view text)
      : text_(text), break_(text.find('\n') != std::string_view::npos ? '\n' : '\r') {
    has_physical_ = NextPhysical(&physical_);
  }

  // The next logical line; false at the end. The view stays valid until the next call.
  bool Next(std::string_view* line) {
    if (!has_physical_) return false;
    std::string_view current = physical_;
    bool owned = false;  // current lives in joined_
    std::string encoding;
    bool encoding_known = false;
    auto append = [&](std::string_view more) {
      if (!owned) {
        joined_.assign(current);
        owned = true;
      }
      joined_.append(more);
      current = joined_;
    };
    for (;;) {
      has_physical_ = NextPhysical(&physical_);
      if (!has_physical_) break;
      std::string_view physical = physical_;
      if (!physical.empty() && (physical[0] == ' ' || physical[0] == '\t')) {
        // Parameters cannot change once the colon is known, so the encoding stays valid.
        append(physical.substr(1));
        continue;
      }
      // The encoding matters only to a line that could go on; most cannot.
      bool soft_break = !current.empty() && current.back() == '=';
      bool base64_more = IsBase64Text(physical) && physical.find(':') == std::string_view::npos;
      if (!soft_break && !base64_more) break;
      if (!encoding_known) {
        encoding = LineEncoding(current);
        encoding_known = FindValueColon(current) != std::string_view::npos;
      }
      if (encoding == "QUOTED-PRINTABLE" && soft_break) {
        if (!owned) {
          joined_.assign(current);
          owned = true;
        }
        joined_.pop_back();
        joined_.append(physical);
        current = joined_;
        continue;
      }
      // A 2.1 base64 value may go on over lines without indent until a blank line, when
      // the folded lines that would join such a line hold no colon either: no property
      // line whose colon comes after a fold is taken for base64.
      if ((encoding == "BASE64" || encoding == "B") && base64_more && FoldsAheadHoldNoColon()) {
        append(physical);
        continue;
      }
      break;
    }
    *line = current;
    return true;
  }

 private:
  // True when the folded physical lines after the one read ahead hold no colon.
  bool FoldsAheadHoldNoColon() const {
    size_t start = start_;
    while (start <= text_.size()) {
      size_t end = text_.find(break_, start);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view next = text_.substr(start, end - start);
      if (next.empty() || (next[0] != ' ' && next[0] != '\t')) break;
      if (next.find(':') != std::string_view::npos) return false;
      start = end + 1;
    }
    return true;
  }

  bool NextPhysical(std::string_view* line) {
    if (start_ > text_.size()) return false;
    size_t end = text_.find(break_, start_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view found = text_.substr(start_, end - start_);
    if (break_ == '\n') {
      while (!found.empty() && found.back() == '\r') found.remove_suffix(1);
    }
    start_ = end + 1;
    *line = found;
    return true;
  }

  std::string_view text_;
  char break_;
  size_t start_ = 0;
  std::string_view physical_;  // the physical line read ahead
  bool has_physical_ = false;
  std::string joined_;  // the current logical line, when it was joined from several
};

// The text as 8-bit or UTF-8 bytes: a UTF-16 text (marked or recognised by its zero
// bytes) is converted to UTF-8 into `converted`; a UTF-8 mark is dropped. `utf8` tells
// which. The view returned points into `bytes` or into `converted`.
std::string_view Normalise(std::string_view bytes, bool* utf8, std::string* converted) {
  *utf8 = false;
  auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  if (starts("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    *utf8 = IsWellFormedUtf8(bytes);
    return bytes;
  }
  const char* charset = nullptr;
  if (starts("\xFF\xFE")) {
    charset = "UTF-16LE";
    bytes.remove_prefix(2);
  } else if (starts("\xFE\xFF")) {
    charset = "UTF-16BE";
    bytes.remove_prefix(2);
  } else if (bytes.size() >= 4 && bytes[0] != 0 && bytes[1] == 0 && bytes[2] != 0 &&
             bytes[3] == 0) {
    charset = "UTF-16LE";
  } else if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] != 0 && bytes[2] == 0 &&
             bytes[3] != 0) {
    charset = "UTF-16BE";
  }
  if (charset != nullptr) {
    std::optional<std::string> text = ConvertToUtf8(bytes, charset);
    *utf8 = true;
    if (text) {
      *converted = std::move(*text);
    } else {
      converted->clear();
    }
    return *converted;
  }
  return bytes;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  if (!DecodeBase64Into(text, &out)) return std::nullopt;
  return out;
}

bool DecodeBase64Into(std::string_view text, std::string* into) {
  std::string& out = *into;
  out.resize(text.size() / 4 * 3 + 3);
  char* o = out.data();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  uint32_t buffer = 0;
  int bits = 0;
  bool padding = false;
  while (p < end) {
    // Four characters at a time while they are all of the alphabet.
    if (bits == 0 && end - p >= 4) {
      int a = kBase64.value[p[0]], b = kBase64.value[p[1]];
      int c = kBase64.value[p[2]], d = kBase64.value[p[3]];
      if ((a | b | c | d) >= 0) {
        if (padding) return false;
        uint32_t n = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                     (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
        o[0] = static_cast<char>(n >> 16);
        o[1] = static_cast<char>((n >> 8) & 0xFF);
        o[2] = static_cast<char>(n & 0xFF);
        o += 3;
        p += 4;
        continue;
      }
    }
    char ch = static_cast<char>(*p++);
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      padding = true;
      continue;
    }
    int v = Base64Value(ch);
    if (v < 0 || padding) return false;
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return true;
}

// True when `s` holds a backslash or a CR, looked for eight bytes at a time.
bool HoldsEscape(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    uint64_t backslash = word ^ (kOnes * '\\'), cr = word ^ (kOnes * '\r');
    // A zero byte in either: that byte was a backslash or a CR.
    if ((((backslash - kOnes) & ~backslash) | ((cr - kOnes) & ~cr)) & kHighs) return true;
  }
  for (; n > 0; ++p, --n) {
    if (*p == '\\' || *p == '\r') return true;
  }
  return false;
}

void UnescapeTextInto(std::string_view raw, std::string* out) {
  if (!HoldsEscape(raw)) {
    out->assign(raw);
    return;
  }
  out->clear();
  size_t plain = 0;  // the start of the run not yet copied
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\' && c != '\r') continue;
    out->append(raw.substr(plain, i - plain));
    plain = i + 1;
    if (c == '\\' && i + 1 < raw.size()) {
      char n = raw[i + 1];
      if (n == 'n' || n == 'N') {
        out->push_back('\n');
        plain = ++i + 1;
        continue;
      }
      if (n == ',' || n == ';' || n == ':' || n == '\\') {
        out->push_back(n);
        plain = ++i + 1;
        continue;
      }
    }
    if (c == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      out->push_back('\n');
      plain = i + 1;
      continue;
    }
    out->push_back(c);
  }
  out->append(raw.substr(plain));
}

std::string UnescapeText(std::string_view raw) {
  std::string out;
  UnescapeTextInto(raw, &out);
  return out;
}

std::vector<std::string> SplitComponents(std::string_view raw, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\') {
      ++i;
    } else if (raw[i] == separator) {
      parts.push_back(UnescapeText(raw.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(UnescapeText(raw.substr(std::min(start, raw.size()))));
  return parts;
}

void SplitComponentsInto(std::string_view raw, char separator, std::vector<std::string>* parts) {
  size_t count = 0;
  auto add = [&](std::string_view piece) {
    if (count == parts->size()) parts->emplace_back();
    UnescapeTextInto(piece, &(*parts)[count++]);
  };
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\') {
      ++i;
    } else if (raw[i] == separator) {
      add(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  add(raw.substr(std::min(start, raw.size())));
  parts->resize(count);
}

const Parameter* Line::Find(std::string_view param_name) const {
  return FindIn(params, param_name);
}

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

bool ReadFirstCardInto(std::string_view bytes, Card* card, LegacyText legacy) {
  // Each line is read into a line of the card before, whose strings keep their memory; the
  // lines left over go to the spares.
  std::vector<Line>& lines = card->lines;
  if (lines.capacity() == 0) lines.reserve(16);
  size_t count = 0;
  auto slot = [&]() -> Line* {
    if (count == lines.size()) {
      if (card->spare.empty()) {
        lines.emplace_back();
      } else {
        lines.push_back(std::move(card->spare.back()));
        card->spare.pop_back();
      }
    }
    return &lines[count];
  };
  card->version.clear();
  thread_local Decoding decoding;
  decoding.legacy = legacy == LegacyText::kWindows1252 ? "windows-1252" : "macintosh";
  decoding.met_legacy = false;
  bool utf8 = false;
  std::string converted;
  std::string_view text = Normalise(bytes, &utf8, &converted);
  bool found = false;
  int depth = 0;
  // Lines before any BEGIN:VCARD, from the first VERSION line on: a card whose BEGIN line
  // was lost, taken when it holds a name or an organisation by its END:VCARD.
  bool headless = false, headless_named = false;
  LogicalLines logical(text);
  std::string_view unfolded;
  Line* line = slot();
  while (logical.Next(&unfolded)) {
    if (!ParseLine(unfolded, utf8, &decoding, line)) continue;
    std::string_view name = line->name;
    bool is_vcard = EqualsIgnoringCase(Trim(line->raw), "VCARD");
    if (name == "BEGIN" && is_vcard) {
      if (!found) {
        found = true;
        depth = 1;
        if (headless) {
          headless = false;
          count = 0;
          card->version.clear();
          line = slot();
        }
      } else {
        ++depth;
      }
      continue;
    }
    if (found && name == "AGENT" && EqualsIgnoringCase(Trim(line->raw), "BEGIN:VCARD")) {
      // A 2.1 agent's card that begins on the AGENT line: nested as one on the lines after
      // an AGENT without value, which is the line this card keeps of it.
      if (++depth > 2) continue;
      line->raw.clear();
      line->text.resize(FindValueColon(line->text) + 1);
      line->binary = false;
      line->bytes.clear();
      ++count;
      line = slot();
      continue;
    }
    if (!found) {
      if (!headless) {
        if (name != "VERSION") continue;
        headless = true;
      }
      if (name == "END" && is_vcard) {
        if (headless_named) {
          found = true;
          break;
        }
        // Not a card: a BEGIN:VCARD may still come.
        headless = headless_named = false;
        count = 0;
        card->version.clear();
        line = slot();
        continue;
      }
      if (name == "N" || name == "FN" || name == "ORG") headless_named = true;
    } else if (name == "END" && is_vcard) {
      if (--depth == 0) break;
      continue;
    }
    if (depth > 1 || name == "BEGIN" || name == "END") continue;
    if (name == "VERSION") {
      card->version = std::string(Trim(line->raw));
      continue;
    }
    ++count;
    line = slot();
  }
  for (size_t i = count; i < lines.size(); ++i) card->spare.push_back(std::move(lines[i]));
  lines.resize(count);
  card->legacy_text = decoding.met_legacy;
  return found;
}

std::optional<Card> ReadFirstCard(std::string_view bytes, LegacyText legacy) {
  Card card;
  if (!ReadFirstCardInto(bytes, &card, legacy)) return std::nullopt;
  card.spare.clear();
  return card;
}

}  // namespace store::vcard
