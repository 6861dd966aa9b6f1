// The parser of the method language: one statement a line, blocks closed by their End
// keyword. Expressions are read strictly left to right, as 4D evaluates them.
#ifndef TOOLS_ABHOST_PARSER_H_
#define TOOLS_ABHOST_PARSER_H_

#include <string>
#include <vector>

#include "tools/abhost/ast.h"
#include "tools/abhost/lexer.h"

namespace abhost {

// The keywords of the language, for the lexer's name set.
const std::vector<std::string>& KeywordNames();

struct ParseResult {
  Block statements;
  // True when the text ends inside a block (or a /* comment): more lines are needed.
  bool incomplete = false;
  // For an incomplete text: the line and keyword of the innermost block left open (0 and
  // empty for an open comment).
  int open_line = 0;
  std::string open_block;
};

// Parses `source`, whose first line is `first_line`. Throws MethodError on a syntax error,
// except that a text ending inside an open block gives `incomplete` instead.
ParseResult Parse(const std::string& source, int first_line, const NameSet& names);

}  // namespace abhost

#endif  // TOOLS_ABHOST_PARSER_H_
