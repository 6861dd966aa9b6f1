// Internal to the store: writes vCard 3.0 text (UTF-8, CRLF, folded at 75 octets) from
// lines of the neutral model of vcard_reader.h, with no knowledge of persons.
#ifndef STORE_VCARD_VCARD_WRITER_H_
#define STORE_VCARD_VCARD_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/vcard/vcard_reader.h"

namespace store::vcard {

// The product identifier that every card we write carries.
inline constexpr std::string_view kProductId = "-//AddressBook plug-in//EN";

// Builds one card: BEGIN:VCARD, VERSION:3.0 and PRODID first, END:VCARD on Finish.
class CardWriter {
 public:
  CardWriter();

  // Writes `line`: its group, name, parameters and `raw` value (already escaped; see
  // EscapeText and JoinComponents). Parameter values that hold a colon, a semicolon or a
  // comma are quoted (a double quote in them becomes a single quote).
  void Add(const Line& line);
  // Writes a whole unfolded line as it stands (folded, with CRLF).
  void AddVerbatim(std::string_view line);
  // A line to build in place, for callers that write many: Start gives an empty buffer
  // for the unfolded line, End writes what it holds (as AddVerbatim does).
  std::string& Start() {
    line_.clear();
    return line_;
  }
  void End() { AddVerbatim(line_); }
  // Writes a line of ASCII text that is given in pieces as it is made (a photo's base64),
  // folded as AddVerbatim would fold the whole: StartAscii, AppendAscii for each piece, then
  // EndAscii.
  void StartAscii() { room_ = kFoldOctets; }
  void AppendAscii(std::string_view piece);
  void EndAscii();

  // Keeps no more than the first `max_bytes` bytes of the card: what comes after is
  // dropped, so that the card is the first `max_bytes` of the one written without a limit.
  // Restart lifts the limit.
  void LimitTo(size_t max_bytes);
  // True when the limit is reached: nothing more is kept, and a caller can stop.
  bool Full() const { return out_.size() >= limit_; }

  // The card's bytes; the writer is empty afterwards.
  std::string Finish();
  // Ends the card; its bytes stay valid until the next call on the writer.
  std::string_view FinishInPlace();
  // Starts a new card as the constructor does, keeping the memory of the last one.
  void Restart();

 private:
  static constexpr size_t kFoldOctets = 75;  // a physical line's octets, CRLF aside

  // Cuts the card at the limit.
  void Trim() {
    if (out_.size() > limit_) out_.resize(limit_);
  }

  std::string out_;
  std::string line_;  // the line being built
  size_t limit_ = SIZE_MAX;
  size_t room_ = 0;  // the octets left on the physical line of AppendAscii
};

// Text escaped for a vCard 3.0 value: backslash, comma, semicolon, and line breaks (LF,
// CRLF or CR) as \n.
std::string EscapeText(std::string_view text);
// Appends `text` escaped as EscapeText does.
void AppendEscaped(std::string* out, std::string_view text);
// Appends a value that is no text, such as a URL (a uri in vCard 3.0) or a phone number:
// as it stands, commas and semicolons too, for the escapes of text do not apply to it. Only
// a backslash (which no URL holds) is written \\ and a line break (which no line can hold)
// \n, so that a reader that undoes the escapes of text, as ours does for the cards of
// other writers, gets the value back.
void AppendNonTextValue(std::string* out, std::string_view value);
// Components escaped and joined with semicolons (N, ADR, ORG).
std::string JoinComponents(const std::vector<std::string>& components);
// Standard base64 of `bytes`, on one line (the writer folds it).
std::string EncodeBase64(std::string_view bytes);
// The same into `out` (replacing what it held), for a caller that uses one buffer again.
void EncodeBase64Into(std::string_view bytes, std::string* out);
// `line` folded for vCard 3.0: physical lines of at most 75 octets (a continuation starts
// with one space, which counts), never splitting a UTF-8 character, each ending in CRLF.
std::string FoldLine(std::string_view line);
// Appends `line` folded as FoldLine does.
void AppendFolded(std::string* out, std::string_view line);

}  // namespace store::vcard

#endif  // STORE_VCARD_VCARD_WRITER_H_
