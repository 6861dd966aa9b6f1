/*
 * Turns method source into a flat list of tokens in two steps. StripBlockComments blanks block
 * comments first, so the scan itself only has to know the // kind. Lex then runs a one-shot Lexer,
 * whose loop picks a routine from the character at the cursor; the routine moves the cursor past
 * what it read and appends one token, or throws MethodError. LexName is the one routine that needs
 * outside knowledge: it asks the NameSet, filled beforehand through Add, how many words belong to
 * one name.
 */
#include "tools/abhost/lexer.h"

#include <cctype>
#include <cstdlib>

namespace abhost {
namespace {

// Bytes from 0x80 up count as word characters, so a multi-byte UTF-8 character stays whole inside
// a name. The cast matters because std::isalnum is undefined for a negative char.
bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
         (static_cast<unsigned char>(c) >= 0x80);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Makes one pass over one source. It keeps references to the text and the names, so both must
// outlive it, and Run moves the tokens out, so an instance serves once.
class Lexer {
 public:
  Lexer(const std::string& src, int line, const NameSet& names)
      : src_(src), line_(line), names_(names) {}

  // The order of the tests decides what a character means: // is tried before the operators, which
  // would read a slash, and digits before words, because IsWordChar accepts digits too.
  std::vector<Token> Run() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '\n') {
        // Pushed before the count goes up, so the token carries the number of the line it ends.
        Push(Tok::kNewline);
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '/' && Peek(1) == '/') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if (c == '"') {
        LexText();
      } else if (c == '!') {
        LexDate();
      } else if (c == '?') {
        LexTime();
      } else if (c == '$') {
        LexLocal();
      } else if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)))) {
        LexNumber();
      } else if (IsWordChar(c)) {
        LexName();
      } else {
        LexOperator();
      }
    }
    // Added even when the text already ends in a line break, so that a last line without one is
    // still terminated. The parser skips a spare kNewline.
    Push(Tok::kNewline);
    Push(Tok::kEnd);
    return std::move(tokens_);
  }

 private:
  char Peek(size_t ahead) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }

  // The returned reference is for filling in a literal's value at once; the next Push may move the
  // vector's storage and invalidate it.
  Token& Push(Tok kind, std::string text = std::string()) {
    Token t;
    t.kind = kind;
    t.text = std::move(text);
    t.line = line_;
    tokens_.push_back(std::move(t));
    return tokens_.back();
  }

  [[noreturn]] void Fail(const std::string& message) { throw MethodError(line_, message); }

  void LexText() {
    std::string out;
    ++pos_;
    for (;;) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') Fail("text literal is not closed");
      char c = src_[pos_++];
      if (c == '"') break;
      if (c == '\\') {
        char e = pos_ < src_.size() ? src_[pos_++] : '\0';
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case '\\':
            out += '\\';
            break;
          case '"':
            out += '"';
            break;
          default:
            Fail(std::string("unsupported escape \\") + e + " in a text literal");
        }
      } else {
        out += c;
      }
    }
    Push(Tok::kText).value = Value::Utf8(out);
  }

  void LexDate() {
    size_t end = src_.find('!', pos_ + 1);
    size_t eol = src_.find('\n', pos_ + 1);
    // When no line break follows, eol is npos, the largest size_t, so the comparison still works.
    // A ! beyond the line break does not close the literal.
    if (end == std::string::npos || end > eol) Fail("date literal is not closed");
    std::string body = src_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    Date d;
    if (body == "00-00-00" || body == "0000-00-00" || body == "00/00/00") {
      d = Date{};
    } else {
      int y = 0, m = 0, day = 0;
      char tail = 0;
      // The extra %c catches trailing text, which would make the count 4 instead of 3. The length
      // test refuses short forms such as 24-1-5 (6 characters) but lets 2024-1-5 (8) through.
      if (std::sscanf(body.c_str(), "%d-%d-%d%c", &y, &m, &day, &tail) != 3 || m < 1 || m > 12 ||
          day < 1 || day > 31 || body.size() < 8) {
        Fail("date literal !" + body + "! is not of the form !YYYY-MM-DD!");
      }
      d = Date{day, m, y};
    }
    Push(Tok::kDate).value = Value::DateOf(d);
  }

  void LexTime() {
    size_t end = src_.find('?', pos_ + 1);
    size_t eol = src_.find('\n', pos_ + 1);
    if (end == std::string::npos || end > eol) Fail("time literal is not closed");
    std::string body = src_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    int h = 0, m = 0, s = 0;
    char tail = 0;
    if (std::sscanf(body.c_str(), "%d:%d:%d%c", &h, &m, &s, &tail) != 3 || m > 59 || s > 59 ||
        h < 0 || m < 0 || s < 0) {
      Fail("time literal ?" + body + "? is not of the form ?HH:MM:SS?");
    }
    // The value is in seconds: ?01:02:03? gives 3600 + 120 + 3 = 3723. Hours have no upper limit,
    // so ?25:00:00? gives 90000.
    Push(Tok::kTime).value = Value::Time(h * 3600.0 + m * 60 + s);
  }

  void LexLocal() {
    size_t start = pos_++;
    while (pos_ < src_.size() && IsWordChar(src_[pos_])) ++pos_;
    if (pos_ == start + 1) Fail("a local variable needs a name after $");
    Push(Tok::kLocal, Lower(src_.substr(start, pos_ - start)));
  }

  void LexNumber() {
    size_t start = pos_;
    while (IsDigit(Peek(0))) ++pos_;
    if (Peek(0) == '.' && IsDigit(Peek(1))) {
      ++pos_;
      while (IsDigit(Peek(0))) ++pos_;
    }
    // An exponent needs a digit after its optional sign. 1.5e3 is read whole as 1500, whereas in
    // 2e the e is left over and the check below reports a malformed number.
    if ((Peek(0) == 'e' || Peek(0) == 'E') &&
        (IsDigit(Peek(1)) || ((Peek(1) == '-' || Peek(1) == '+') && IsDigit(Peek(2))))) {
      pos_ += 2;
      while (IsDigit(Peek(0))) ++pos_;
    }
    if (IsWordChar(Peek(0))) Fail("malformed number " + src_.substr(start, pos_ - start + 1));
    Push(Tok::kNumber).value =
        Value::Real(std::strtod(src_.substr(start, pos_ - start).c_str(), nullptr));
  }

  size_t WordEnd(size_t p) const {
    while (p < src_.size() && IsWordChar(src_[p])) ++p;
    return p;
  }

  // Grows the candidate a word at a time while some known name begins with it, remembering the
  // longest full match. With "end for" and "end for each" known, "End for x" matches at two words
  // and fails at three, so pos_ goes back to just after "for" and x becomes the next token.
  void LexName() {
    size_t first_end = WordEnd(pos_);
    std::string candidate = Lower(src_.substr(pos_, first_end - pos_));
    std::string best;
    size_t best_end = 0;
    size_t p = first_end;
    for (;;) {
      if (names_.Contains(candidate)) {
        best = candidate;
        best_end = p;
      }
      if (!names_.IsPrefix(candidate)) break;
      size_t q = p;
      while (q < src_.size() && (src_[q] == ' ' || src_[q] == '\t')) ++q;
      if (q == p || q >= src_.size() || !IsWordChar(src_[q])) break;
      size_t e = WordEnd(q);
      // One space joins the words however many blanks were written, so names given to NameSet must
      // be spaced that way to match.
      candidate += " " + Lower(src_.substr(q, e - q));
      p = e;
    }
    if (best.empty()) {
      // An unknown name takes the words that follow it, so that a message names it whole.
      size_t end = first_end;
      for (;;) {
        size_t q = end;
        while (q < src_.size() && (src_[q] == ' ' || src_[q] == '\t')) ++q;
        if (q == end || q >= src_.size() || !IsWordChar(src_[q])) break;
        end = WordEnd(q);
      }
      Push(Tok::kUnknown, src_.substr(pos_, end - pos_));
      pos_ = end;
    } else {
      Push(Tok::kName, best);
      pos_ = best_end;
    }
    SkipTokenSuffix();
  }

  // ":C123" after a command, ":K12:34" after a constant, as exported files write them.
  void SkipTokenSuffix() {
    if (Peek(0) != ':') return;
    char k = Peek(1);
    if ((k == 'C' || k == 'c') && IsDigit(Peek(2))) {
      pos_ += 2;
      while (IsDigit(Peek(0))) ++pos_;
    } else if ((k == 'K' || k == 'k') && IsDigit(Peek(2))) {
      // Works on a copy of the position, so :K12 without a second number is not consumed and its
      // colon becomes a token of its own.
      size_t p = pos_ + 2;
      while (p < src_.size() && IsDigit(src_[p])) ++p;
      if (p + 1 < src_.size() && src_[p] == ':' && IsDigit(src_[p + 1])) {
        ++p;
        while (p < src_.size() && IsDigit(src_[p])) ++p;
        pos_ = p;
      }
    }
  }

  void LexOperator() {
    char c = src_[pos_];
    char n = Peek(1);
    auto two = [&](Tok kind) {
      pos_ += 2;
      Push(kind);
    };
    auto one = [&](Tok kind) {
      pos_ += 1;
      Push(kind);
    };
    // Two-character operators are tested before their first character alone; otherwise := would
    // come out as kColon and kEq.
    switch (c) {
      case ':':
        if (n == '=') return two(Tok::kAssign);
        return one(Tok::kColon);
      case '<':
        if (n == '=') return two(Tok::kLe);
        if (n == '>') Fail("interprocess variables (<>name) are not supported");
        return one(Tok::kLt);
      case '>':
        if (n == '=') return two(Tok::kGe);
        return one(Tok::kGt);
      case '(':
        return one(Tok::kLParen);
      case ')':
        return one(Tok::kRParen);
      case '{':
        return one(Tok::kLBrace);
      case '}':
        return one(Tok::kRBrace);
      case ';':
        return one(Tok::kSemicolon);
      case ',':
        return one(Tok::kComma);
      case '+':
        return one(Tok::kPlus);
      case '-':
        if (n == '>') Fail("pointers (->) are not supported");
        return one(Tok::kMinus);
      case '*':
        return one(Tok::kStar);
      case '/':
        return one(Tok::kSlash);
      case '%':
        return one(Tok::kPercent);
      case '^':
        return one(Tok::kCaret);
      case '=':
        return one(Tok::kEq);
      case '#':
        return one(Tok::kNe);
      case '&':
        return one(Tok::kAnd);
      case '|':
        return one(Tok::kOr);
      case '[':
        Fail("fields, tables and character references ([ ]) are not supported");
      default:
        Fail(std::string("unexpected character '") + c + "'");
    }
  }

  const std::string& src_;
  size_t pos_ = 0;
  int line_;
  const NameSet& names_;
  std::vector<Token> tokens_;
};

}  // namespace

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void NameSet::Add(const std::string& name) {
  std::string lower = Lower(name);
  names_.insert(lower);
  // "end for each" adds "end" and "end for". A name is not its own prefix, so LexName stops
  // growing there unless a longer name exists.
  for (size_t p = lower.find(' '); p != std::string::npos; p = lower.find(' ', p + 1)) {
    prefixes_.insert(lower.substr(0, p));
  }
}

std::string StripBlockComments(const std::string& source, int first_line, bool* unclosed) {
  std::string out = source;
  if (unclosed) *unclosed = false;
  bool in_text = false;
  bool in_line_comment = false;
  int line = first_line;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (c == '\n') {
      ++line;
      // A text literal cannot span lines, so an unclosed quote hides comments on its own line
      // only.
      in_text = false;
      in_line_comment = false;
      continue;
    }
    if (in_line_comment) continue;
    if (in_text) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the literal.
        ++i;
      } else if (c == '"') {
        in_text = false;
      }
      continue;
    }
    if (c == '"') {
      in_text = true;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      in_line_comment = true;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      int start_line = line;
      size_t end = out.find("*/", i + 2);
      if (end == std::string::npos) {
        if (unclosed) {
          *unclosed = true;
          return out;
        }
        throw MethodError(start_line, "comment /* is not closed");
      }
      for (size_t k = i; k < end + 2; ++k) {
        if (out[k] == '\n') {
          ++line;
        } else {
          out[k] = ' ';
        }
      }
      // Lands on the closing slash; the loop's own ++i then moves past it.
      i = end + 1;
    }
  }
  return out;
}

std::vector<Token> Lex(const std::string& source, int first_line, const NameSet& names) {
  return Lexer(source, first_line, names).Run();
}

}  // namespace abhost
