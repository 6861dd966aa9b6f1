/*
 * Builds the statement tree from method source by recursive descent. Parse makes the line breaks
 * uniform, strips block comments, lexes, and hands the tokens to a Parser, which looks one token
 * ahead and walks the list through pos_. ParseBlock calls Statement for each statement, and block
 * statements call ParseBlock again with the keywords that may end them, then step over the keyword
 * it stopped at. Running out of tokens inside a block throws Incomplete, which Parse turns into a
 * result, while a syntax error leaves as MethodError.
 */
#include "tools/abhost/parser.h"

#include <unicode/utf8.h>

#include <set>

namespace abhost {
namespace {

// The method as the lexer reads it: UTF-8 checked (an ill-formed byte is an error on its
// line, not a character guessed at), a byte order mark dropped, and the line breaks of
// every platform (CR LF, LF, and the lone CR of older Mac files) made LF.
std::string NormalisedSource(const std::string& source, int first_line) {
  std::string out;
  out.reserve(source.size());
  size_t start = source.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int line = first_line;
  const auto* bytes = reinterpret_cast<const uint8_t*>(source.data());
  int32_t length = static_cast<int32_t>(source.size());
  for (int32_t i = static_cast<int32_t>(start); i < length;) {
    if (bytes[i] == '\r') {
      out += '\n';
      ++line;
      // CR LF is taken as one break, so a\r\nb\rc becomes three lines: a, b and c.
      i += (i + 1 < length && bytes[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (bytes[i] == '\n') ++line;
    int32_t begin = i;
    UChar32 c;
    // U8_NEXT moves i past the whole character and sets c negative for an ill-formed sequence. The
    // bytes from begin to i are then copied unchanged.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) throw MethodError(line, "the method is not valid UTF-8");
    out.append(source, static_cast<size_t>(begin), static_cast<size_t>(i - begin));
  }
  return out;
}

// Thrown when the tokens end inside a block.
struct Incomplete {};

const std::set<std::string>& TypeNames() {
  static const std::set<std::string> kNames = {
      "text", "longint", "integer",    "real",    "boolean", "date",   "time",
      "blob", "object",  "collection", "picture", "pointer", "variant"};
  return kNames;
}

// Words that shape statements. A statement may start with an opener or var, the others are refused
// there, and all of them are refused as values in an expression.
const std::set<std::string>& BlockWords() {
  static const std::set<std::string> kWords = {"if",        "else",   "end if",  "case of",
                                               "end case",  "for",    "end for", "while",
                                               "end while", "repeat", "until",   "var"};
  return kWords;
}

// toks_ is not changed after construction, so references from Cur and Next stay good while pos_
// moves. The list ends in kNewline and kEnd, and kEnd is never stepped over, which keeps Cur
// inside the vector.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  // With no enders given, reaching kEnd is the normal finish and not an incomplete block.
  Block Program() {
    Block out = ParseBlock({});
    if (!At(Tok::kEnd)) {
      Fail(Cur().line, Describe(Cur()) + " without a block to close");
    }
    return out;
  }

 private:
  const Token& Cur() const { return toks_[pos_]; }
  bool At(Tok k) const { return Cur().kind == k; }
  bool AtName(const char* name) const { return At(Tok::kName) && Cur().text == name; }
  const Token& Next() { return toks_[pos_++]; }

  [[noreturn]] static void Fail(int line, const std::string& m) { throw MethodError(line, m); }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kNewline:
        return "end of line";
      case Tok::kEnd:
        return "end of method";
      case Tok::kName:
      case Tok::kUnknown:
      case Tok::kLocal:
        return "'" + t.text + "'";
      case Tok::kNumber:
      case Tok::kText:
      case Tok::kDate:
      case Tok::kTime:
        return "a literal";
      default:
        return "an operator";
    }
  }

  void Expect(Tok k, const char* what) {
    if (!At(k)) Fail(Cur().line, std::string("expected ") + what + ", found " + Describe(Cur()));
    ++pos_;
  }

  // Lex puts a kNewline before kEnd, so this also succeeds on a last line that has no break. A
  // line cut off halfway, such as "If (", is an error and not an incomplete text.
  void EndOfLine() {
    if (!At(Tok::kNewline))
      Fail(Cur().line, "unexpected " + Describe(Cur()) + " after the statement");
    ++pos_;
  }

  // Statements up to one of `enders` (not consumed). At the end of the tokens inside a
  // block, the text is incomplete.
  Block ParseBlock(const std::set<std::string>& enders) {
    Block out;
    for (;;) {
      while (At(Tok::kNewline)) ++pos_;
      if (At(Tok::kEnd)) {
        if (!enders.empty()) throw Incomplete{};
        return out;
      }
      if (At(Tok::kName) && enders.count(Cur().text)) return out;
      // A colon token carries no text, so the set names it as ":".
      if (At(Tok::kColon) && enders.count(":")) return out;
      out.push_back(Statement());
    }
  }

  std::unique_ptr<Stmt> Statement() {
    const Token& t = Cur();
    auto s = std::make_unique<Stmt>();
    s->line = t.line;
    if (t.kind == Tok::kName) {
      static const std::set<std::string> kOpeners = {"if", "case of", "for", "while", "repeat"};
      if (kOpeners.count(t.text)) {
        // Popped only once the block is complete. When Incomplete unwinds from below, the entry
        // stays, and Parse finds the innermost open block at the back.
        openers_.push_back(t);
        std::unique_ptr<Stmt> block;
        if (t.text == "if") block = IfStatement(std::move(s));
        if (t.text == "case of") block = CaseStatement(std::move(s));
        if (t.text == "for") block = ForStatement(std::move(s));
        if (t.text == "while") block = WhileStatement(std::move(s));
        if (t.text == "repeat") block = RepeatStatement(std::move(s));
        openers_.pop_back();
        return block;
      }
      if (t.text == "var") return VarStatement(std::move(s));
      // ParseBlock has already caught the words that may end the current block, so one that
      // arrives here is out of place.
      if (BlockWords().count(t.text))
        Fail(t.line, "'" + t.text + "' without its opening statement");
    }
    if (t.kind == Tok::kColon) Fail(t.line, "':' outside a Case of");
    if (t.kind == Tok::kLocal) {
      // Reads $name or $name{index}. The index is a full expression, as in $a{$i+1}:=5.
      ExprPtr target = Primary();
      if (target->kind != Expr::Kind::kLocal && target->kind != Expr::Kind::kElement) {
        Fail(t.line, "cannot assign to this expression");
      }
      if (!At(Tok::kAssign)) {
        Fail(Cur().line, "expected := after " + target->name + ", found " + Describe(Cur()));
      }
      ++pos_;
      s->kind = Stmt::Kind::kAssign;
      s->target = std::move(target);
      s->value = Expression();
      EndOfLine();
      return s;
    }
    if (t.kind == Tok::kName || t.kind == Tok::kUnknown) {
      s->kind = Stmt::Kind::kCall;
      // Primary takes the name and its arguments before := is looked for, so Total:=3 gets a
      // message about assignment instead of one about an unexpected operator.
      s->call = Primary();
      if (At(Tok::kAssign)) {
        Fail(t.line, "cannot assign to " + t.text + " (only local variables $name are supported)");
      }
      EndOfLine();
      return s;
    }
    Fail(t.line, "a statement cannot start with " + Describe(t));
  }

  // Only the presence of the opening parenthesis is checked, and it is not consumed, because
  // Expression reads it as part of the condition. "If ($a=1) & ($b=2)" is therefore one condition,
  // not ($a=1) with something left over.
  ExprPtr Condition(const char* keyword) {
    if (!At(Tok::kLParen))
      Fail(Cur().line, std::string(keyword) + " needs a condition in parentheses");
    return Expression();
  }

  std::unique_ptr<Stmt> IfStatement(std::unique_ptr<Stmt> s) {
    s->kind = Stmt::Kind::kIf;
    ++pos_;
    Branch b;
    b.line = s->line;
    b.condition = Condition("If");
    EndOfLine();
    // This body may stop at either word, but the Else body stops at End if alone, so a second Else
    // reaches Statement and is refused.
    b.body = ParseBlock({"else", "end if"});
    s->branches.push_back(std::move(b));
    if (AtName("else")) {
      Branch e;
      e.line = Next().line;
      EndOfLine();
      e.body = ParseBlock({"end if"});
      // This branch is stored last and without a condition, which is what marks it as the Else.
      s->branches.push_back(std::move(e));
    }
    ++pos_;  // End if
    EndOfLine();
    return s;
  }

  std::unique_ptr<Stmt> CaseStatement(std::unique_ptr<Stmt> s) {
    s->kind = Stmt::Kind::kCase;
    ++pos_;
    EndOfLine();
    for (;;) {
      while (At(Tok::kNewline)) ++pos_;
      // Between branches no ParseBlock is running, so the end of the tokens has to be noticed here
      // as well.
      if (At(Tok::kEnd)) throw Incomplete{};
      if (AtName("end case")) break;
      Branch b;
      b.line = Cur().line;
      if (At(Tok::kColon)) {
        ++pos_;
        b.condition = Condition("A case");
        EndOfLine();
        b.body = ParseBlock({":", "else", "end case"});
        s->branches.push_back(std::move(b));
      } else if (AtName("else")) {
        ++pos_;
        EndOfLine();
        // The loop then comes round and finds End case. Another ':' or Else after this one is not
        // an ender here, so Statement refuses it.
        b.body = ParseBlock({"end case"});
        s->branches.push_back(std::move(b));
      } else {
        Fail(Cur().line,
             "expected ': (condition)', Else or End case in Case of, found " + Describe(Cur()));
      }
    }
    ++pos_;
    EndOfLine();
    return s;
  }

  std::unique_ptr<Stmt> ForStatement(std::unique_ptr<Stmt> s) {
    s->kind = Stmt::Kind::kFor;
    ++pos_;
    Expect(Tok::kLParen, "( after For");
    if (!At(Tok::kLocal)) Fail(Cur().line, "For needs a local variable as its counter");
    s->target = Primary();
    Expect(Tok::kSemicolon, "; in For");
    s->from = Expression();
    Expect(Tok::kSemicolon, "; in For");
    s->to = Expression();
    // The step is optional; without a second semicolon s->step is not assigned.
    if (At(Tok::kSemicolon)) {
      ++pos_;
      s->step = Expression();
    }
    Expect(Tok::kRParen, ") to close For");
    EndOfLine();
    s->body = ParseBlock({"end for"});
    ++pos_;
    EndOfLine();
    return s;
  }

  std::unique_ptr<Stmt> WhileStatement(std::unique_ptr<Stmt> s) {
    s->kind = Stmt::Kind::kWhile;
    ++pos_;
    s->condition = Condition("While");
    EndOfLine();
    s->body = ParseBlock({"end while"});
    ++pos_;
    EndOfLine();
    return s;
  }

  std::unique_ptr<Stmt> RepeatStatement(std::unique_ptr<Stmt> s) {
    s->kind = Stmt::Kind::kRepeat;
    ++pos_;
    EndOfLine();
    s->body = ParseBlock({"until"});
    // Steps over Until, whose condition must follow on the same line.
    ++pos_;
    s->condition = Condition("Until");
    EndOfLine();
    return s;
  }

  std::unique_ptr<Stmt> VarStatement(std::unique_ptr<Stmt> s) {
    s->kind = Stmt::Kind::kVar;
    ++pos_;
    for (;;) {
      if (!At(Tok::kLocal)) Fail(Cur().line, "var needs local variables ($name)");
      s->names.push_back(Next().text);
      // Either separator is accepted, even mixed: "var $a; $b, $c : Text" gives three names of one
      // type.
      if (At(Tok::kSemicolon) || At(Tok::kComma)) {
        ++pos_;
        continue;
      }
      break;
    }
    Expect(Tok::kColon, ": and a type after the variables of var");
    // The type may arrive as a known or an unknown word. Lower is needed because an unknown word
    // keeps the case it was written in.
    if (!(At(Tok::kName) || At(Tok::kUnknown)) || !TypeNames().count(Lower(Cur().text))) {
      Fail(Cur().line,
           "var needs a type (Text, Longint, Integer, Real, Boolean, Date, Time, Blob)");
    }
    s->type_name = Lower(Next().text);
    EndOfLine();
    return s;
  }

  static bool IsBinary(Tok k) {
    switch (k) {
      case Tok::kPlus:
      case Tok::kMinus:
      case Tok::kStar:
      case Tok::kSlash:
      case Tok::kPercent:
      case Tok::kCaret:
      case Tok::kEq:
      case Tok::kNe:
      case Tok::kLt:
      case Tok::kGt:
      case Tok::kLe:
      case Tok::kGe:
      case Tok::kAnd:
      case Tok::kOr:
        return true;
      default:
        return false;
    }
  }

  // Strictly left to right: no operator binds tighter than another.
  ExprPtr Expression() {
    // Each operator takes the whole tree so far as its left side, so 2+3*4 becomes (2+3)*4, which
    // is 20 and not 14. A line break is not an operator, so an expression ends with its line.
    ExprPtr left = Unary();
    while (IsBinary(Cur().kind)) {
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::kBinary;
      e->line = Cur().line;
      e->op = Next().kind;
      e->args.push_back(std::move(left));
      e->args.push_back(Unary());
      left = std::move(e);
    }
    return left;
  }

  // A sign applies to the next operand only: -2+5 is (-2)+5, or 3. Signs may repeat, so --2 makes
  // two nested kNegate nodes, while a plus makes none.
  ExprPtr Unary() {
    if (At(Tok::kMinus)) {
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::kNegate;
      e->line = Next().line;
      e->args.push_back(Unary());
      return e;
    }
    if (At(Tok::kPlus)) {
      ++pos_;
      return Unary();
    }
    return Primary();
  }

  ExprPtr Primary() {
    const Token& t = Cur();
    auto e = std::make_unique<Expr>();
    e->line = t.line;
    switch (t.kind) {
      case Tok::kNumber:
      case Tok::kText:
      case Tok::kDate:
      case Tok::kTime:
        e->kind = Expr::Kind::kLiteral;
        e->literal = Next().value;
        return e;
      case Tok::kLParen: {
        // Parentheses leave no node of their own. The shape of the tree records them: 2+(3*4) has
        // the product as its right side.
        ++pos_;
        ExprPtr inner = Expression();
        Expect(Tok::kRParen, ")");
        return inner;
      }
      case Tok::kLocal:
        e->name = Next().text;
        if (At(Tok::kLBrace)) {
          ++pos_;
          e->kind = Expr::Kind::kElement;
          e->args.push_back(Expression());
          Expect(Tok::kRBrace, "} after the array index");
          if (At(Tok::kLBrace)) Fail(Cur().line, "two-dimensional arrays are not supported");
        } else {
          e->kind = Expr::Kind::kLocal;
        }
        return e;
      case Tok::kName:
        if (BlockWords().count(t.text))
          Fail(t.line, "unexpected '" + t.text + "' in an expression");
        [[fallthrough]];
      case Tok::kUnknown:
        e->kind = Expr::Kind::kCall;
        e->spelling = Cur().spelling;
        e->name = Next().text;
        if (At(Tok::kLParen)) {
          ++pos_;
          // Tells Foo() from a bare Foo, since both have an empty argument list.
          e->has_parens = true;
          if (!At(Tok::kRParen)) {
            for (;;) {
              // Tested only where an argument starts. Foo(*;1) is refused, while in Foo(2*3)
              // Expression has already read the star as a product.
              if (At(Tok::kStar))
                Fail(Cur().line, "the * argument of " + e->spelling + " is not supported");
              e->args.push_back(Expression());
              if (At(Tok::kSemicolon)) {
                // Another value must follow, so Foo(1;) fails in Primary at the closing
                // parenthesis.
                ++pos_;
                continue;
              }
              break;
            }
          }
          Expect(Tok::kRParen, ") to close the arguments");
        }
        return e;
      default:
        Fail(t.line, "expected a value, found " + Describe(t));
    }
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;

 public:
  // The block statements open where the tokens ended, innermost last.
  std::vector<Token> openers_;
};

}  // namespace

const std::vector<std::string>& KeywordNames() {
  // Built once, on the first call. The type names go in beside the block words.
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> v(BlockWords().begin(), BlockWords().end());
    v.insert(v.end(), TypeNames().begin(), TypeNames().end());
    // Recognised so that they are refused by name rather than misread.
    v.push_back("for each");
    // Once in the name set, the two longer names win over "for" and "end for" in LexName, and
    // Parse can recognise them by their text.
    v.push_back("end for each");
    return v;
  }();
  return kNames;
}

ParseResult Parse(const std::string& source, int first_line, const NameSet& names) {
  ParseResult result;
  bool unclosed = false;
  std::string stripped =
      StripBlockComments(NormalisedSource(source, first_line), first_line, &unclosed);
  if (unclosed) {
    result.incomplete = true;
    return result;
  }
  std::vector<Token> tokens = Lex(stripped, first_line, names);
  // The whole list is searched before parsing starts, so For each is refused at once, even when
  // its block is still open and would otherwise count as incomplete.
  for (const Token& t : tokens) {
    if (t.kind == Tok::kName && (t.text == "for each" || t.text == "end for each")) {
      throw MethodError(t.line, "For each is not supported");
    }
  }
  Parser parser(std::move(tokens));
  try {
    result.statements = parser.Program();
  } catch (const Incomplete&) {
    result.incomplete = true;
    if (!parser.openers_.empty()) {
      result.open_line = parser.openers_.back().line;
      result.open_block = parser.openers_.back().text;
    }
  }
  return result;
}

}  // namespace abhost
