// Cutting a .vcf stream into cards (book_tools.h). The stream is scanned once, line by
// line; bytes before the card being read are dropped once a piece has been scanned, so
// that memory follows the longest card, not the file.
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "store/book_tools.h"
#include "store/vcard/vcard_reader.h"

namespace store::tools {

class CardStream::Impl {
 public:
  Impl(size_t max_card_bytes, std::function<void(const CardText&)> visit,
       std::function<void(uint64_t)> stray)
      : max_(max_card_bytes), visit_(std::move(visit)), stray_(std::move(stray)) {}
  ~Impl() {
    if (utf16_ != nullptr) ucnv_close(utf16_);
  }

  void Feed(std::string_view bytes) {
    fed_ += bytes.size();
    if (!started_) {
      head_.append(bytes);
      if (head_.size() < 4) return;
      Start();
      return;
    }
    Append(bytes, false);
    Scan(false);
  }

  void Finish() {
    if (!started_) Start();
    Append({}, true);
    Scan(true);
    if (in_card_) EmitCard(buffer_.size(), /*cut=*/true);
    if (headless_) stray_line(headless_line_);
    headless_ = false;
    buffer_.clear();
    scan_ = seek_ = 0;
  }

  uint64_t fed() const { return fed_; }

 private:
  // The first bytes tell UTF-16 from anything else.
  void Start() {
    started_ = true;
    std::string head;
    head.swap(head_);
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    size_t n = head.size();
    const char* encoding = nullptr;
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) encoding = "UTF-16LE";
    if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) encoding = "UTF-16BE";
    if (encoding == nullptr && n >= 2 && b[0] != 0 && b[1] == 0) encoding = "UTF-16LE";
    if (encoding == nullptr && n >= 2 && b[0] == 0 && b[1] != 0) encoding = "UTF-16BE";
    if (encoding != nullptr) {
      UErrorCode status = U_ZERO_ERROR;
      utf16_ = ucnv_open(encoding, &status);
      if (U_FAILURE(status)) utf16_ = nullptr;
    }
    std::string_view rest(head);
    if (utf16_ != nullptr && n >= 2 &&
        ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
      rest.remove_prefix(2);
    } else if (utf16_ == nullptr && n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
      rest.remove_prefix(3);
    }
    Append(rest, false);
    Scan(false);
  }

  // Adds bytes to the buffer, made UTF-8 when the stream is UTF-16.
  void Append(std::string_view bytes, bool flush) {
    // What was scanned and is no card's goes first, so that the buffer stays small.
    size_t keep = in_card_ ? card_start_ : headless_ ? headless_start_ : scan_;
    if (keep > 0 && keep >= buffer_.size() / 2) {
      buffer_.erase(0, keep);
      scan_ -= keep;
      seek_ -= keep;
      if (in_card_) card_start_ = 0;
      if (headless_) headless_start_ = 0;
    }
    if (utf16_ == nullptr) {
      buffer_.append(bytes);
      return;
    }
    const char* source = bytes.data();
    const char* limit = source + bytes.size();
    UChar units[4096];
    for (;;) {
      UChar* target = units;
      UErrorCode status = U_ZERO_ERROR;
      ucnv_toUnicode(utf16_, &target, units + 4096, &source, limit, nullptr, flush, &status);
      AppendUtf8(units, target - units);
      if (status != U_BUFFER_OVERFLOW_ERROR) break;
    }
  }

  void AppendUtf8(const UChar* units, ptrdiff_t count) {
    for (ptrdiff_t i = 0; i < count; ++i) {
      uint32_t c = units[i];
      if (pending_high_ != 0) {
        if (c >= 0xDC00 && c <= 0xDFFF) {
          c = 0x10000 + ((pending_high_ - 0xD800) << 10) + (c - 0xDC00);
          pending_high_ = 0;
        } else {
          pending_high_ = 0;
          PutCodePoint(0xFFFD);
        }
      } else if (c >= 0xD800 && c <= 0xDBFF) {
        pending_high_ = c;
        continue;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      PutCodePoint(c);
    }
  }

  void PutCodePoint(uint32_t c) {
    if (c < 0x80) {
      buffer_.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      buffer_.push_back(static_cast<char>(0xC0 | (c >> 6)));
      buffer_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      buffer_.push_back(static_cast<char>(0xE0 | (c >> 12)));
      buffer_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      buffer_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      buffer_.push_back(static_cast<char>(0xF0 | (c >> 18)));
      buffer_.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      buffer_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      buffer_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  static std::string_view Trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    return line.substr(start);
  }

  // The first CR or LF of data[from, size), or size: a block at a time, the LF looked for
  // first and then a CR before it (each search a library one, that takes many bytes a step;
  // the blocks keep a file of CR-only line ends from being searched to its end for an LF).
  static size_t LineEnd(const char* data, size_t from, size_t size) {
    constexpr size_t kBlock = 256;
    while (from < size) {
      const size_t to = std::min(size, from + kBlock);
      const auto* lf = static_cast<const char*>(std::memchr(data + from, '\n', to - from));
      const size_t end = lf != nullptr ? static_cast<size_t>(lf - data) : to;
      if (const void* cr = std::memchr(data + from, '\r', end - from)) {
        return static_cast<size_t>(static_cast<const char*>(cr) - data);
      }
      if (lf != nullptr) return end;
      from = to;
    }
    return size;
  }

  // Looks at each whole line from scan_ on (with `end`, the last one too). The search for
  // a line's end goes on from where the last piece left it (seek_), so that a long line fed
  // in many pieces is looked at once.
  void Scan(bool end) {
    while (scan_ < buffer_.size()) {
      const char* data = buffer_.data();
      size_t size = buffer_.size();
      size_t stop = LineEnd(data, std::max(scan_, seek_), size);
      size_t next;
      if (stop == size) {
        seek_ = size;
        if (!end) break;
        next = size;
      } else if (data[stop] == '\r') {
        seek_ = stop;
        if (stop + 1 == size && !end) break;  // a CR LF may be cut between two pieces
        next = stop + 1 < size && data[stop + 1] == '\n' ? stop + 2 : stop + 1;
      } else {
        next = stop + 1;
      }
      scan_ = Line(scan_, stop, next);
      seek_ = scan_;
      Bound();
    }
    Bound();
  }

  // Keeps memory bounded: a card beyond the limit keeps only its first line (the rest is
  // read past, up to its END); text outside cards beyond it is stray; and of a line not yet
  // ended that nothing keeps, only its first bytes are held (enough to tell BEGIN or END).
  void Bound() {
    size_t seen = std::max(scan_, seek_);  // the bytes looked at so far
    if (headless_ && seen - headless_start_ > max_) {
      stray_line(headless_line_);  // too long to be a card without its BEGIN
      headless_ = false;
      if (seek_ - scan_ > max_) long_stray_ = true;  // its last line alone is
    }
    if (in_card_ && !too_large_ && seen - card_start_ > max_) {
      too_large_ = true;
      size_t kept = card_start_ + first_line_size_;
      buffer_.erase(kept, scan_ - kept);
      seek_ -= scan_ - kept;
      scan_ = kept;
    }
    constexpr size_t kHead = 64;
    bool drop = in_card_ ? too_large_ : long_stray_ || seek_ - scan_ > max_;
    if (drop && !in_card_ && !long_stray_) {
      // Outside cards, a line longer than any card is stray text (and no card's start).
      long_stray_ = true;
      stray_line(line_number_ + 1);
    }
    if (drop && seek_ > scan_ + kHead) {
      buffer_.erase(scan_ + kHead, seek_ - scan_ - kHead);
      seek_ = scan_ + kHead;
    }
  }

  // The line [start, stop) of the buffer, whose next line starts at `next`; returns where
  // the scan goes on.
  size_t Line(size_t start, size_t stop, size_t next) {
    ++line_number_;
    std::string_view line = Trimmed(std::string_view(buffer_.data() + start, stop - start));
    bool begin = vcard::EqualsIgnoringCase(line, "BEGIN:VCARD");
    bool end = vcard::EqualsIgnoringCase(line, "END:VCARD");
    if (long_stray_) {
      long_stray_ = false;  // the long line is over; it was stray
      return next;
    }
    if (!in_card_) {
      if (begin) {
        if (headless_) stray_line(headless_line_);
        headless_ = false;
        StartCard(start, next);
      } else if (end && headless_) {
        // Lines ended by END:VCARD with no BEGIN: the reader decides whether they are a card.
        headless_ = false;
        StartCard(headless_start_, next);
        card_line_ = headless_line_;
        EmitCard(next);
      } else if (!line.empty() && !headless_) {
        headless_ = true;
        headless_start_ = start;
        headless_line_ = line_number_;
      }
      return next;
    }
    if (begin) {
      if (!after_agent_) {
        // The card before has no END: it was cut short, and this is the next card.
        EmitCard(start, /*cut=*/true);
        StartCard(start, next);
        return next;
      }
      ++depth_;  // a 2.1 AGENT's card nested in this one, as the reader takes it
    } else if (end) {
      if (depth_ == 1) {
        EmitCard(next);
        return next;
      }
      --depth_;
    }
    std::optional<std::string_view> agent = begin || end ? std::nullopt : AgentValue(line);
    after_agent_ = agent && agent->empty();
    // An agent's card may begin on the AGENT line itself, its value.
    if (agent && vcard::EqualsIgnoringCase(*agent, "BEGIN:VCARD")) ++depth_;
    if (too_large_) {
      buffer_.erase(start, next - start);
      return start;
    }
    return next;
  }

  void stray_line(uint64_t line) {
    if (stray_) stray_(line);
  }

  // The value of an AGENT line (trimmed), or nullopt for any other line. A 2.1 writer puts
  // the agent's card on the lines after an AGENT without value, or begins it in the value.
  static std::optional<std::string_view> AgentValue(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    name = name.substr(0, name.find(';'));
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
    if (!vcard::EqualsIgnoringCase(Trimmed(name), "AGENT")) return std::nullopt;
    return Trimmed(line.substr(colon + 1));
  }

  void StartCard(size_t start, size_t next) {
    in_card_ = true;
    after_agent_ = false;
    too_large_ = false;
    depth_ = 1;
    card_start_ = start;
    first_line_size_ = next - start;
    card_line_ = line_number_;
    ++number_;
  }

  void EmitCard(size_t end, bool cut = false) {
    if (end - card_start_ > max_) too_large_ = true;
    CardText card;
    card.bytes = std::string_view(buffer_.data() + card_start_,
                                  too_large_ ? first_line_size_ : end - card_start_);
    card.number = number_;
    card.line = card_line_;
    card.too_large = too_large_;
    card.cut = cut;
    in_card_ = false;
    too_large_ = false;
    visit_(card);
  }

  size_t max_;
  std::function<void(const CardText&)> visit_;
  std::function<void(uint64_t)> stray_;
  bool started_ = false;
  std::string head_;  // the first bytes, until there are enough to tell the encoding
  UConverter* utf16_ = nullptr;
  uint32_t pending_high_ = 0;  // a high surrogate waiting for its low one
  std::string buffer_;
  size_t scan_ = 0;  // the start of the first line not yet looked at
  size_t seek_ = 0;  // where the search for that line's end goes on
  uint64_t fed_ = 0;
  uint64_t line_number_ = 0;
  uint64_t number_ = 0;
  bool in_card_ = false, too_large_ = false, headless_ = false;
  bool long_stray_ = false;   // the line being read is stray text longer than a card
  bool after_agent_ = false;  // the card's last line was an AGENT without value
  size_t headless_start_ = 0;
  uint64_t headless_line_ = 0;
  int depth_ = 0;
  size_t card_start_ = 0, first_line_size_ = 0;
  uint64_t card_line_ = 0;
};

CardStream::CardStream(size_t max_card_bytes, std::function<void(const CardText&)> visit,
                       std::function<void(uint64_t line)> stray)
    : impl_(std::make_unique<Impl>(max_card_bytes, std::move(visit), std::move(stray))) {}
CardStream::~CardStream() = default;
void CardStream::Feed(std::string_view bytes) { impl_->Feed(bytes); }
void CardStream::Finish() { impl_->Finish(); }
uint64_t CardStream::bytes_fed() const { return impl_->fed(); }

}  // namespace store::tools
