/*
 * Assembles a vCard in one growing string, where each line is built unfolded, folded, appended and
 * then cut at the byte limit. Add and the header lines go through the shared line buffer to
 * AddVerbatim, while AppendAscii folds on the fly and keeps its place in the line between calls.
 * The free functions below prepare values before they reach the writer: Add copies a raw value
 * unchanged, so escaping or base64 must already be done.
 */
#include "store/vcard/vcard_writer.h"

#include <algorithm>
#include <cstdint>

namespace store::vcard {

namespace {

constexpr size_t kMaxOctets = 75;

bool NeedsQuotes(std::string_view value) {
  return value.find_first_of(":;,") != std::string_view::npos;
}

}  // namespace

CardWriter::CardWriter() { Restart(); }

void CardWriter::Restart() {
  // A large card's memory goes back; a usual one's serves the next.
  if (out_.capacity() > 256 * 1024) std::string().swap(out_);
  if (line_.capacity() > 256 * 1024) std::string().swap(line_);
  out_.clear();
  // The limit must be lifted before the header lines go in, or a small limit from the last card
  // would cut them.
  limit_ = SIZE_MAX;
  out_.reserve(512);
  AddVerbatim("BEGIN:VCARD");
  AddVerbatim("VERSION:3.0");
  std::string& product = Start();
  product += "PRODID:";
  product += kProductId;
  End();
}

void CardWriter::Add(const Line& line) {
  std::string& text = Start();
  if (!line.group.empty()) {
    text += line.group;
    text += '.';
  }
  text += line.name;
  std::string value;
  for (const Parameter& param : line.params) {
    // A parameter without values is left out whole, so no bare "TYPE=" is written.
    if (param.values.empty()) continue;
    text += ';';
    text += param.name;
    text += '=';
    for (size_t i = 0; i < param.values.size(); ++i) {
      if (i > 0) text += ',';
      value.clear();
      for (char c : param.values[i]) {
        // Quotes and line breaks are replaced before the quoting test, since either would break
        // the quoted form: a"b,c is written as "a'b,c".
        if (c == '"') {
          value += '\'';
        } else if (c == '\r' || c == '\n') {
          value += ' ';
        } else {
          value += c;
        }
      }
      if (NeedsQuotes(value)) {
        text += '"';
        text += value;
        text += '"';
      } else {
        text += value;
      }
    }
  }
  text += ':';
  text += line.raw;
  End();
}

void CardWriter::AddVerbatim(std::string_view line) {
  if (Full()) return;
  // The whole line is appended and then cut, so a limit can fall in the middle of a line.
  AppendFolded(&out_, line);
  Trim();
}

void CardWriter::AppendAscii(std::string_view piece) {
  while (!piece.empty() && !Full()) {
    // The break waits until more text comes, so a line of exactly 75 octets gets no empty
    // continuation. The leading space takes one octet, which leaves 74.
    if (room_ == 0) {
      out_.append("\r\n ");
      room_ = kFoldOctets - 1;
      continue;
    }
    size_t take = std::min(room_, piece.size());
    // No more than the limit is copied, however long the piece.
    take = std::min(take, limit_ - std::min(limit_, out_.size()));
    out_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    room_ -= take;
  }
  Trim();
}

void CardWriter::EndAscii() {
  if (Full()) return;
  out_.append("\r\n");
  Trim();
}

// Bytes already past the new limit are dropped at once, and raising it later does not bring them
// back.
void CardWriter::LimitTo(size_t max_bytes) {
  limit_ = max_bytes;
  Trim();
}

std::string_view CardWriter::FinishInPlace() {
  AddVerbatim("END:VCARD");
  return out_;
}

std::string CardWriter::Finish() {
  AddVerbatim("END:VCARD");
  std::string out;
  // The swap takes the buffer too, so Restart must run before another card is written.
  out.swap(out_);
  return out;
}

void AppendEscaped(std::string* out, std::string_view text) {
  // The bytes that take a backslash, found by table: most values have none.
  static constexpr struct Special {
    bool is[256] = {};
    constexpr Special() {
      for (char c : {'\\', ',', ';', '\r', '\n'}) is[static_cast<unsigned char>(c)] = true;
    }
  } kSpecial;
  size_t plain = 0;  // the start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!kSpecial.is[static_cast<unsigned char>(c)]) continue;
    out->append(text.substr(plain, i - plain));
    switch (c) {
      case '\\':
        out->append("\\\\");
        break;
      case ',':
        out->append("\\,");
        break;
      case ';':
        out->append("\\;");
        break;
      default:  // a line break: CRLF, LF or CR alone
        out->append("\\n");
        // Skips the LF of a CRLF pair, so that the pair gives one \n, not two.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        break;
    }
    plain = i + 1;
  }
  out->append(text.substr(plain));
}

void AppendNonTextValue(std::string* out, std::string_view value) {
  size_t plain = 0;  // the start of the run not yet copied
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\' && c != '\r' && c != '\n') continue;
    out->append(value.substr(plain, i - plain));
    if (c == '\\') {
      out->append("\\\\");
    } else {
      out->append("\\n");
      if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
    }
    plain = i + 1;
  }
  out->append(value.substr(plain));
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(&out, text);
  return out;
}

std::string JoinComponents(const std::vector<std::string>& components) {
  std::string out;
  for (size_t i = 0; i < components.size(); ++i) {
    // The separator stays unescaped while those inside a component are escaped: "a;b" and "c" give
    // a\;b;c. Empty components keep their place.
    if (i > 0) out += ';';
    AppendEscaped(&out, components[i]);
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  EncodeBase64Into(bytes, &out);
  return out;
}

void EncodeBase64Into(std::string_view bytes, std::string* into) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string& out = *into;
  // Four characters for every three bytes begun, so 4 bytes need 8. The input must not view this
  // string, which is resized before the input is read.
  out.resize((bytes.size() + 2) / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap round for inputs under two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = kAlphabet[(n >> 6) & 63];
    o[3] = kAlphabet[n & 63];
    o += 4;
  }
  size_t rest = bytes.size() - i;
  // One or two bytes are left, padded with zero bits: "M" (0x4D) gives the indexes 19 and 16, so
  // "TQ==".
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    o[3] = '=';
  }
}

void AppendFolded(std::string* out, std::string_view line) {
  out->reserve(out->size() + line.size() + line.size() / 70 * 3 + 2);
  size_t room = kMaxOctets;
  while (line.size() > room) {
    size_t cut = room;
    // Back up to the first byte of a UTF-8 character (never past the start).
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = room;  // not UTF-8 at all: cut where the octets say
    out->append(line.substr(0, cut));
    out->append("\r\n ");
    line.remove_prefix(cut);
    room = kMaxOctets - 1;
  }
  out->append(line);
  out->append("\r\n");
}

std::string FoldLine(std::string_view line) {
  std::string out;
  AppendFolded(&out, line);
  return out;
}

}  // namespace store::vcard
