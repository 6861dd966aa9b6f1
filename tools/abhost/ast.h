// The syntax tree of a method: statements with their line, expressions as trees.
#ifndef TOOLS_ABHOST_AST_H_
#define TOOLS_ABHOST_AST_H_

#include <memory>
#include <string>
#include <vector>

#include "tools/abhost/lexer.h"
#include "tools/abhost/value.h"

namespace abhost {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Kind {
    kLiteral,
    kLocal,    // name
    kElement,  // name{args[0]}
    kCall,     // name(args...), a command, function or constant
    kBinary,   // args[0] op args[1]
    kNegate,   // -args[0]
  };
  Kind kind = Kind::kLiteral;
  int line = 0;
  Value literal;
  std::string name;
  Tok op = Tok::kEnd;
  bool has_parens = false;  // kCall: whether an argument list was written
  std::vector<ExprPtr> args;
};

struct Stmt;
using Block = std::vector<std::unique_ptr<Stmt>>;

struct Branch {
  ExprPtr condition;  // null for Else
  Block body;
  int line = 0;
};

struct Stmt {
  enum class Kind {
    kAssign,  // target := value
    kCall,    // call
    kIf,      // branches: the If, then an optional Else
    kCase,    // branches in order, an Else last when written
    kFor,     // target, from, to, step (optional), body
    kWhile,   // condition, body
    kRepeat,  // body, condition (Until)
    kVar,     // names, type_name
  };
  Kind kind = Kind::kCall;
  int line = 0;
  ExprPtr target;
  ExprPtr value;
  ExprPtr call;
  ExprPtr from, to, step;
  ExprPtr condition;
  std::vector<Branch> branches;
  Block body;
  std::vector<std::string> names;
  std::string type_name;
};

}  // namespace abhost

#endif  // TOOLS_ABHOST_AST_H_
