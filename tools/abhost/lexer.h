// The lexer of the method language. Keywords, commands and constants may contain spaces
// and are matched case-insensitively, longest name first, against the names the
// interpreter knows; the ":Cnnn" and ":Knn:n" suffixes of exported method files are skipped.
#ifndef TOOLS_ABHOST_LEXER_H_
#define TOOLS_ABHOST_LEXER_H_

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/abhost/value.h"

namespace abhost {

enum class Tok {
  kEnd,
  kNewline,
  kNumber,
  kText,
  kDate,
  kTime,
  kLocal,    // $name; text is the name in lower case, with its $
  kName,     // a known name; text is it in lower case, words joined by one space
  kUnknown,  // a word that names nothing known; text as written
  kLParen,
  kRParen,
  kLBrace,
  kRBrace,
  kSemicolon,
  kColon,
  kComma,
  kAssign,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kCaret,
  kEq,
  kNe,
  kLt,
  kGt,
  kLe,
  kGe,
  kAnd,
  kOr,
};

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;
  Value value;  // literals
  int line = 0;
};

// A syntax or run-time error at a line of the method.
struct MethodError : std::runtime_error {
  MethodError(int line, const std::string& message) : std::runtime_error(message), line(line) {}
  int line;
};

// The names the lexer recognises, in lower case.
class NameSet {
 public:
  void Add(const std::string& name);
  bool Contains(const std::string& lower) const { return names_.count(lower) > 0; }
  bool IsPrefix(const std::string& lower) const { return prefixes_.count(lower) > 0; }

 private:
  std::set<std::string> names_;
  std::set<std::string> prefixes_;  // every leading run of whole words of a name
};

// Source text with every /* */ comment blanked (line breaks kept). Throws MethodError for
// a comment that is not closed; `*unclosed` (when given) is set instead of throwing.
std::string StripBlockComments(const std::string& source, int first_line, bool* unclosed);

// The tokens of `source` (block comments already stripped), lines counted from
// `first_line`; a kNewline ends each line and kEnd the whole. Throws MethodError.
std::vector<Token> Lex(const std::string& source, int first_line, const NameSet& names);

std::string Lower(const std::string& s);

}  // namespace abhost

#endif  // TOOLS_ABHOST_LEXER_H_
