// The builtin commands, functions and constants of the method language.
#ifndef TOOLS_ABHOST_BUILTINS_H_
#define TOOLS_ABHOST_BUILTINS_H_

#include <map>
#include <string>

#include "tools/abhost/ast.h"
#include "tools/abhost/value.h"

namespace abhost {

class Interpreter;

// A builtin gets its call (arguments unevaluated, so that it can write variables) and
// returns its result, or an undefined value for a command that has none.
using BuiltinFunction = Value (*)(Interpreter& in, const Expr& call);

// By lower-case name.
const std::map<std::string, BuiltinFunction>& Builtins();
const std::map<std::string, Value>& Constants();

}  // namespace abhost

#endif  // TOOLS_ABHOST_BUILTINS_H_
