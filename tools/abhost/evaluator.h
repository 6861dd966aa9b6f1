// The interpreter: runs parsed methods, holds the local variables, evaluates expressions
// strictly left to right, and calls the builtins and the plug-in's commands.
#ifndef TOOLS_ABHOST_EVALUATOR_H_
#define TOOLS_ABHOST_EVALUATOR_H_

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/abhost/ast.h"
#include "tools/abhost/lexer.h"
#include "tools/abhost/plugin.h"
#include "tools/abhost/text_codec.h"
#include "tools/abhost/value.h"

namespace abhost {

class Interpreter {
 public:
  // LOG EVENT writes to `out`, alerts go to `err` as "Alert: MESSAGE" lines.
  Interpreter(std::ostream& out, std::ostream& err);
  ~Interpreter();

  // Makes the plug-in's commands callable by name. Strings and texts cross to the plug-in
  // in `text_encoding` (a value of APPLICATION_TEXT_ENCODING, as ApplicationConverterName
  // reads it; Mac OS Roman when it names none). The plug-in stays the caller's.
  void AttachPlugin(Plugin* plugin, const std::string& text_encoding);

  const NameSet& names() const { return names_; }

  // Parses and runs a whole method. Throws MethodError; a method that ends inside a block
  // is a syntax error.
  void RunSource(const std::string& source, int first_line = 1);
  // Runs parsed statements. Throws MethodError.
  void Run(const Block& block);

  // For builtins.
  Value Eval(const Expr& e);
  // Evaluates and checks the type (numbers of any kind for kReal).
  Value EvalAs(const Expr& e, Type type, const char* what);
  // The local variable that `e` names (it must be a plain $name), made when missing.
  Variable& LocalOf(const Expr& e, const char* what);
  // Assigns to a $name or $name{i}, converting to the variable's type.
  void Assign(const Expr& target, Value v);
  // Declares `e` (a $name) as a scalar of `type`; `max_length` for C_STRING.
  void Declare(const Expr& e, Type type, int max_length = 0);
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }
  [[noreturn]] static void Fail(int line, const std::string& message);

 private:
  Value CallNamed(const Expr& call, bool want_value);
  Value CallPlugin(const ManifestCommand& declared, const Expr& call);
  // The host's variable for argument `a` of a kind letter of the manifest; `what` names the
  // argument in errors.
  host::Variable PassArgument(const Expr& a, char kind, const std::string& what);
  host::Variable PassArray(const Expr& a, const std::string& what);
  void ShowAlerts(const std::vector<std::string>& alerts);
  // Puts a variable the command wrote back into the method's variable `a`.
  void WriteBack(const Expr& a, const host::Variable& v);
  Value Binary(const Expr& e);
  // The comparisons (= # < > <= >=) of `e` on its evaluated operands.
  Value Compare(const Expr& e, const Value& a, const Value& b);
  Value ReadLocal(const Expr& e);
  Value& ElementRef(const Expr& e, Variable** array);
  void Store(Variable& var, Value v, int line, const std::string& name);
  void Exec(const Stmt& s);
  void ExecBlock(const Block& b);
  bool Truth(const Expr& condition, const char* keyword);

  std::ostream& out_;
  std::ostream& err_;
  NameSet names_;
  std::map<std::string, Variable> locals_;
  Plugin* plugin_ = nullptr;
  std::unique_ptr<Codec> codec_;      // texts at the border: the application text encoding
  std::unique_ptr<Codec> mac_roman_;  // the plug-in's alerts
  std::map<std::string, ManifestCommand> commands_;  // by lower-case name
};

// Converts a value to a variable's type as an assignment does; throws MethodError when the
// types do not mix.
Value ConvertForAssignment(const Value& v, Type to, int line);

// Text comparison as 4D does it: ignoring case, "@" in `pattern` matching any run of
// characters (for equality only).
bool TextEquals(const icu::UnicodeString& text, const icu::UnicodeString& pattern);
int TextCompare(const icu::UnicodeString& a, const icu::UnicodeString& b);
icu::UnicodeString FoldCase(const icu::UnicodeString& s);

}  // namespace abhost

#endif  // TOOLS_ABHOST_EVALUATOR_H_
