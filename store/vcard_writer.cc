/*
 * Builds vCard 3.0 text in memory, one content line after another. The CardWriter constructor
 * writes the opening lines, Add turns a Line into text, and Finish closes the card and hands the
 * buffer over; all three go through AddVerbatim, which folds the line and appends it to out_.
 * EscapeText, JoinComponents and EncodeBase64 prepare property values. Add copies a line's raw
 * value unchanged, so a caller must escape or encode it first.
 */
#include "store/vcard_writer.h"

#include <cstdint>

namespace store::vcard {

namespace {

constexpr size_t kMaxOctets = 75;

// Unquoted, a colon would end the parameters, a semicolon would start the next one and a comma the
// next value.
bool NeedsQuotes(std::string_view value) {
  return value.find_first_of(":;,") != std::string_view::npos;
}

}  // namespace

CardWriter::CardWriter() {
  AddVerbatim("BEGIN:VCARD");
  AddVerbatim("VERSION:3.0");
  AddVerbatim(std::string("PRODID:") + std::string(kProductId));
}

void CardWriter::Add(const Line& line) {
  std::string text;
  if (!line.group.empty()) {
    text += line.group;
    text += '.';
  }
  text += line.name;
  for (const Parameter& param : line.params) {
    // Without values the parameter is dropped whole, so no bare "NAME=" is written.
    if (param.values.empty()) continue;
    text += ';';
    text += param.name;
    text += '=';
    for (size_t i = 0; i < param.values.size(); ++i) {
      if (i > 0) text += ',';
      std::string value;
      for (char c : param.values[i]) {
        // Even a quoted value cannot hold a double quote, and a line break would split the content
        // line. Thus a"b;c is written as "a'b;c".
        if (c == '"') {
          value += '\'';
        } else if (c == '\r' || c == '\n') {
          value += ' ';
        } else {
          value += c;
        }
      }
      if (NeedsQuotes(value)) {
        text += '"' + value + '"';
      } else {
        text += value;
      }
    }
  }
  text += ':';
  text += line.raw;
  AddVerbatim(text);
}

void CardWriter::AddVerbatim(std::string_view line) { out_ += FoldLine(line); }

// The swap leaves out_ empty, so lines added afterwards would have no BEGIN line before them.
std::string CardWriter::Finish() {
  AddVerbatim("END:VCARD");
  std::string out;
  out.swap(out_);
  return out;
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ',':
        out += "\\,";
        break;
      case ';':
        out += "\\;";
        break;
      case '\r':
        // CR LF counts as one break and gives a single \n; a lone CR gives one too.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Each component is escaped before joining, so the bare semicolons are separators only: {"a;b",
// "c"} gives a\;b;c.
std::string JoinComponents(const std::vector<std::string>& components) {
  std::string out;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += ';';
    out += EscapeText(components[i]);
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes above 127 from being sign-extended into the other bits.
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte left over gives two characters and "==" ("M" becomes "TQ=="); two give three
  // characters and "=".
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string FoldLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + line.size() / 70 * 3 + 2);
  size_t room = kMaxOctets;
  // A line of exactly 75 octets stays whole. 160 ASCII octets are cut into 75, 74 and 11.
  while (line.size() > room) {
    size_t cut = room;
    // Back up to the first byte of a UTF-8 character (never past the start).
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    // A cut of zero would remove nothing from the line and the loop would never end.
    if (cut == 0) cut = room;  // not UTF-8 at all: cut where the octets say
    out.append(line.substr(0, cut));
    out += "\r\n ";
    line.remove_prefix(cut);
    // The space that opens a continuation line takes one of its 75 octets.
    room = kMaxOctets - 1;
  }
  out.append(line);
  out += "\r\n";
  return out;
}

}  // namespace store::vcard
