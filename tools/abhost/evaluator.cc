/*
 * Runs a method by walking its parsed tree: RunSource parses the text, ExecBlock takes the
 * statements in order, and Exec carries out one, asking Eval for values. Names other than local
 * variables go to CallNamed, which picks a constant, a plug-in command or a builtin. Statements
 * share their variables through locals_, where a variable gets its type from a declaration or its
 * first assignment. Plug-in arguments are turned into host variables, and what the command writes
 * returns through Assign, under the usual type rules. Errors leave as MethodError with a line.
 * AttachPlugin must run before the source is parsed, because the parser works from names_.
 */
#include "tools/abhost/evaluator.h"

#include <unicode/uchar.h>

#include <cmath>
#include <new>
#include <stdexcept>

#include "kit/plugin_api.h"
#include "tools/abhost/builtins.h"
#include "tools/abhost/parser.h"

namespace abhost {
namespace {

// The plug-in API's limits. EncodeCut applies the same number twice, first to UTF-16 units and
// then to encoded bytes.
constexpr int32_t kStringLimit = kPA_MaxStringLength;
constexpr int32_t kTextLimit = kPA_MaxTextLength;

std::string Describe(const Value& v) { return TypeName(v.type); }

// A text in the plug-in's character set, cut to `limit` characters and to `limit` bytes
// without splitting a character.
std::string EncodeCut(const Codec& codec, icu::UnicodeString text, int32_t limit) {
  if (text.length() > limit) {
    int32_t cut = limit;
    // A cut between the halves of a surrogate pair moves back one unit: with limit 4 and a pair at
    // units 3 and 4 (from 0), 3 units are kept.
    if (U16_IS_LEAD(text.charAt(cut - 1))) --cut;
    text.truncate(cut);
  }
  std::string bytes = codec.Encode(text);
  // Text in a one-byte character set ends here; the loop below serves encodings where a character
  // may take several bytes.
  if (static_cast<int32_t>(bytes.size()) <= limit) return bytes;
  std::string out;
  for (int32_t i = 0; i < text.length();) {
    int32_t next = text.moveIndex32(i, 1);
    std::string one = codec.Encode(text.tempSubString(i, next - i));
    // Stops before the character that would pass the limit. With limit 5 and two-byte characters,
    // two fit in 4 bytes and the third would make 6, so the result has 4 bytes.
    if (static_cast<int32_t>(out.size() + one.size()) > limit) break;
    out += one;
    i = next;
  }
  return out;
}

// Needs both strings already folded, since it compares code units exactly. On a mismatch it lets
// the last '@' take one more character and retries. For "abcbd" against "a@bd", 'b' matches at 1
// but 'c' is not 'd'; the mark moves to 2, then to 3, where "bd" matches to the end. An earlier
// '@' needs no retry, because the last one can absorb whatever a longer earlier run would.
bool WildMatch(const icu::UnicodeString& t, int32_t ti, const icu::UnicodeString& p, int32_t pi) {
  // Iterative matcher with one backtrack point for the last '@'.
  int32_t star = -1, mark = 0;
  while (ti < t.length()) {
    // Tested before plain equality, so that an '@' in the pattern stays a wildcard even when the
    // text has an '@' at the same place.
    if (pi < p.length() && p.charAt(pi) == u'@') {
      star = pi++;
      mark = ti;
    } else if (pi < p.length() && p.charAt(pi) == t.charAt(ti)) {
      ++pi;
      ++ti;
    } else if (star >= 0) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.length() && p.charAt(pi) == u'@') ++pi;
  // The text is used up; a match also needs the pattern used up, apart from trailing '@' signs,
  // which match an empty run.
  return pi == p.length();
}

}  // namespace

icu::UnicodeString FoldCase(const icu::UnicodeString& s) {
  // Simple folding, one code unit for one, so that positions stay those of the text.
  icu::UnicodeString out = s;
  for (int32_t i = 0; i < out.length(); ++i) {
    UChar c = out.charAt(i);
    // Halves of surrogate pairs are left as they are, so letters outside the Basic Multilingual
    // Plane still compare with case.
    if (!U16_IS_SURROGATE(c))
      out.setCharAt(i, static_cast<UChar>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
  }
  return out;
}

// The two sides are not interchangeable: '@' is a wildcard in the pattern and a plain character in
// the text. "ab" equals the pattern "a@", but "a@" does not equal the pattern "ab".
bool TextEquals(const icu::UnicodeString& text, const icu::UnicodeString& pattern) {
  icu::UnicodeString a = FoldCase(text), b = FoldCase(pattern);
  if (b.indexOf(u'@') < 0) return a == b;
  return WildMatch(a, 0, b, 0);
}

// Orders by code point rather than by UTF-16 unit, so characters stored as surrogate pairs sort
// after the whole Basic Multilingual Plane. '@' has no special meaning here.
int TextCompare(const icu::UnicodeString& a, const icu::UnicodeString& b) {
  return FoldCase(a).compareCodePointOrder(FoldCase(b));
}

// Numbers convert among the numeric types and to Time, and a Time converts to a number. Other
// types must match exactly, so a Text is not parsed into a Date or a number, and an undefined
// value is refused by a typed variable.
Value ConvertForAssignment(const Value& v, Type to, int line) {
  if (v.type == to) return v;
  bool numeric_in = v.IsNumber() || v.type == Type::kTime;
  switch (to) {
    case Type::kReal:
      if (numeric_in) return Value::Real(v.number);
      break;
    case Type::kLongint:
      if (numeric_in) return Value::Longint(ToLongint(v.number));
      break;
    case Type::kInteger:
      if (numeric_in) return Value::Integer(ToInteger(v.number));
      break;
    case Type::kTime:
      if (v.IsNumber()) return Value::Time(v.number);
      break;
    default:
      break;
  }
  throw MethodError(line, std::string("cannot put a ") + TypeName(v.type) + " into a " +
                              TypeName(to) + " variable");
}

// Fills names_ with the words the parser has to recognize before any source is read. codec_ starts
// as Mac Roman so that it is usable even if AttachPlugin is not called.
Interpreter::Interpreter(std::ostream& out, std::ostream& err) : out_(out), err_(err) {
  for (const std::string& k : KeywordNames()) names_.Add(k);
  names_.Add("true");
  names_.Add("false");
  for (const auto& [name, fn] : Builtins()) names_.Add(name);
  for (const auto& [name, v] : Constants()) names_.Add(name);
  codec_ = std::make_unique<Codec>("MacRoman");
  mac_roman_ = std::make_unique<Codec>("MacRoman");
}

Interpreter::~Interpreter() = default;

// The plug-in must be non-null and outlive the interpreter's calls to it, since just the pointer
// is kept. An encoding that names no converter, or one that cannot be opened, falls back to Mac
// Roman.
void Interpreter::AttachPlugin(Plugin* plugin, const std::string& text_encoding) {
  plugin_ = plugin;
  std::string converter = ApplicationConverterName(text_encoding);
  codec_ = std::make_unique<Codec>(converter.empty() ? "MacRoman" : converter);
  if (!codec_->ok()) codec_ = std::make_unique<Codec>("MacRoman");
  for (const ManifestCommand& declared : plugin->manifest().commands) {
    // A hidden command goes into neither commands_ nor names_, so its declaration does not make it
    // callable from a method.
    if (declared.hidden) continue;
    // commands_ is keyed in lower case because CallNamed looks it up by the lower-case name;
    // declared.name keeps its spelling for error messages.
    commands_[Lower(declared.name)] = declared;
    names_.Add(declared.name);
  }
}

void Interpreter::Fail(int line, const std::string& message) { throw MethodError(line, message); }

// The whole source is parsed before its first statement runs, so an unclosed block or comment
// stops it with no side effects. locals_ is not cleared here, so variables set by an earlier run
// are still there.
void Interpreter::RunSource(const std::string& source, int first_line) {
  ParseResult parsed = Parse(source, first_line, names_);
  if (parsed.incomplete) {
    // An open block is reported at the line where it began; with no open block, an incomplete
    // parse means an unclosed comment.
    if (parsed.open_line > 0) {
      Fail(parsed.open_line, "'" + parsed.open_block + "' is never closed");
    }
    Fail(first_line, "comment /* is not closed");
  }
  Run(parsed.statements);
}

void Interpreter::Run(const Block& block) { ExecBlock(block); }

// Blocks nest through Exec, so the innermost statement being run turns a memory failure into a
// MethodError with its own line, and the outer blocks let that error pass.
void Interpreter::ExecBlock(const Block& b) {
  for (const auto& s : b) {
    // A method that asks for more memory than there is stops on its line, as any error does.
    try {
      Exec(*s);
    } catch (const std::bad_alloc&) {
      Fail(s->line, "out of memory");
    } catch (const std::length_error&) {
      Fail(s->line, "out of memory");
    }
  }
}

// There is no conversion to Boolean: a number as a condition is an error, even 0 or 1.
bool Interpreter::Truth(const Expr& condition, const char* keyword) {
  Value v = Eval(condition);
  if (v.type != Type::kBoolean) {
    Fail(condition.line, std::string(keyword) + " needs a Boolean condition, not a " + Describe(v));
  }
  return v.truth();
}

void Interpreter::Exec(const Stmt& s) {
  switch (s.kind) {
    case Stmt::Kind::kAssign:
      // The right side is evaluated before Assign looks at the target, so in $a{$i}:=value the
      // index is worked out after the value.
      Assign(*s.target, Eval(*s.value));
      return;
    case Stmt::Kind::kCall:
      // False because a statement may call a command that returns nothing; a result, if there is
      // one, is dropped.
      CallNamed(*s.call, false);
      return;
    case Stmt::Kind::kIf:
      if (Truth(*s.branches[0].condition, "If")) {
        ExecBlock(s.branches[0].body);
      } else if (s.branches.size() > 1) {
        ExecBlock(s.branches[1].body);
      }
      return;
    case Stmt::Kind::kCase:
      // The first true branch runs and the rest are not evaluated. A branch with no condition is
      // the Else and matches at once, so it has to come last.
      for (const Branch& b : s.branches) {
        if (b.condition == nullptr || Truth(*b.condition, "Case of")) {
          ExecBlock(b.body);
          return;
        }
      }
      return;
    case Stmt::Kind::kFor: {
      // Start, end and step are evaluated once, in that order, so changes the body makes to
      // variables used in them do not alter the bounds.
      Value from = EvalAs(*s.from, Type::kReal, "For start");
      Value to = EvalAs(*s.to, Type::kReal, "For end");
      double step = s.step ? EvalAs(*s.step, Type::kReal, "For step").number : 1;
      // A zero step would leave the counter where it is, and the loop would not end by itself.
      if (step == 0) Fail(s.line, "For step cannot be 0");
      Assign(*s.target, from);
      for (;;) {
        // The counter is read back from the variable on each pass, so a body that changes it
        // changes the loop. After For 1 to 3 with step 1, it holds 4; if the range is empty, it
        // still receives the start value.
        double i = ReadLocal(*s.target).number;
        if (step > 0 ? i > to.number : i < to.number) break;
        ExecBlock(s.body);
        Assign(*s.target, Value::Real(ReadLocal(*s.target).number + step));
      }
      return;
    }
    case Stmt::Kind::kWhile:
      while (Truth(*s.condition, "While")) ExecBlock(s.body);
      return;
    case Stmt::Kind::kRepeat:
      do {
        ExecBlock(s.body);
      } while (!Truth(*s.condition, "Until"));
      return;
    case Stmt::Kind::kVar: {
      // Keyed by lower-case type name. An "integer" declaration makes a Longint variable.
      static const std::map<std::string, Type> kTypes = {
          {"text", Type::kText}, {"longint", Type::kLongint}, {"integer", Type::kLongint},
          {"real", Type::kReal}, {"boolean", Type::kBoolean}, {"date", Type::kDate},
          {"time", Type::kTime}, {"blob", Type::kBlob}};
      auto it = kTypes.find(s.type_name);
      if (it == kTypes.end())
        Fail(s.line, "variables of type " + s.type_name + " are not supported");
      for (const std::string& name : s.names) {
        // Builds a plain local-variable expression for each name, so that Declare does the checks
        // and reports errors at the statement's line.
        Expr e;
        e.kind = Expr::Kind::kLocal;
        e.name = name;
        e.line = s.line;
        Declare(e, it->second);
      }
      return;
    }
  }
}

// Declaring a variable again with the same type keeps its value but replaces max_length, so
// leaving the length out removes an earlier limit. A different type, or an existing array, is an
// error.
void Interpreter::Declare(const Expr& e, Type type, int max_length) {
  if (e.kind != Expr::Kind::kLocal) Fail(e.line, "a declaration needs local variables ($name)");
  Variable& var = locals_[e.name];
  if (var.is_array || (var.type != Type::kUndefined && var.type != type)) {
    Fail(e.line, e.name + " is already a " +
                     (var.is_array ? std::string(ArrayTypeName(var.array_type))
                                   : std::string(TypeName(var.type))));
  }
  if (var.type == Type::kUndefined) {
    var.type = type;
    var.value = EmptyValue(type);
    // Marked as assigned so that a declared variable reads as its type's empty value instead of
    // failing as unset.
    var.assigned = true;
  }
  // A new limit does not shorten the value already held; Store applies it from the next assignment
  // on.
  var.max_length = max_length;
}

// The reference stays valid while other variables are added, because std::map does not move its
// entries.
Variable& Interpreter::LocalOf(const Expr& e, const char* what) {
  if (e.kind != Expr::Kind::kLocal)
    Fail(e.line, std::string(what) + " needs a local variable ($name)");
  return locals_[e.name];
}

// Being in locals_ is not enough to have a value: LocalOf can add an entry before anything is
// stored, so the assigned flag decides.
Value Interpreter::ReadLocal(const Expr& e) {
  auto it = locals_.find(e.name);
  if (it == locals_.end() || (!it->second.assigned && !it->second.is_array)) {
    Fail(e.line, "variable " + e.name + " has no value");
  }
  if (it->second.is_array) Fail(e.line, e.name + " is an array; use " + e.name + "{index}");
  return it->second.value;
}

// Returns a reference into the array's vector, valid until the array is resized. Callers must use
// it or copy it before running more of the method.
Value& Interpreter::ElementRef(const Expr& e, Variable** array) {
  auto it = locals_.find(e.name);
  if (it == locals_.end() || !it->second.is_array) Fail(e.line, e.name + " is not an array");
  // Evaluated before the size is taken, so the range check sees the array as it is after whatever
  // the index expression did.
  Value index = EvalAs(*e.args[0], Type::kReal, "an array index");
  int32_t i = ToLongint(index.number);
  Variable& var = it->second;
  // The vector has one slot more than the array's size, because element 0 exists besides 1 to
  // size. An array of size 3 holds 4 values: indexes 0 to 3 pass and 4 is refused.
  int32_t size = static_cast<int32_t>(var.elements.size()) - 1;
  if (i < 0 || i > size) {
    Fail(e.line, "index " + std::to_string(i) + " is out of range for " + e.name + " (size " +
                     std::to_string(size) + ")");
  }
  *array = &var;
  return var.elements[static_cast<size_t>(i)];
}

// The first value stored in an untyped variable fixes its type; later ones are converted to it. A
// failed conversion throws before var.value is touched, so the old value stays.
void Interpreter::Store(Variable& var, Value v, int line, const std::string& name) {
  if (var.is_array) Fail(line, "cannot assign to the array " + name + " as a whole");
  if (v.type == Type::kUndefined) Fail(line, "the expression has no value");
  if (var.type == Type::kUndefined) {
    var.type = v.type;
  } else {
    v = ConvertForAssignment(v, var.type, line);
  }
  // The limit counts UTF-16 units: with max_length 5, "abcdefg" is stored as "abcde".
  if (var.max_length > 0 && v.type == Type::kText && v.text.length() > var.max_length) {
    v.text.truncate(var.max_length);
  }
  var.value = std::move(v);
  var.assigned = true;
}

// Assigning to an unknown $name creates it, but an element needs an existing array and an index in
// range, since assignment does not grow arrays.
void Interpreter::Assign(const Expr& target, Value v) {
  if (target.kind == Expr::Kind::kLocal) {
    Store(locals_[target.name], std::move(v), target.line, target.name);
    return;
  }
  if (target.kind == Expr::Kind::kElement) {
    Variable* array = nullptr;
    Value& slot = ElementRef(target, &array);
    if (v.type == Type::kUndefined) Fail(target.line, "the expression has no value");
    Type t = ElementType(array->array_type);
    // Nothing from the method is evaluated between taking the slot and filling it, which keeps the
    // reference good.
    v = ConvertForAssignment(v, t, target.line);
    if (array->array_type == ArrayType::kString && array->max_length > 0 &&
        v.text.length() > array->max_length) {
      v.text.truncate(array->max_length);
    }
    slot = std::move(v);
    return;
  }
  Fail(target.line, "only variables can receive a value");
}

// For kReal this is a check and not a conversion: numbers of other kinds and Times come back with
// their own type, so callers should read .number. For kTime, a number does become a Time.
Value Interpreter::EvalAs(const Expr& e, Type type, const char* what) {
  Value v = Eval(e);
  bool ok = type == Type::kReal ? v.IsNumber() : v.type == type;
  if (type == Type::kTime && v.IsNumber()) {
    v = Value::Time(v.number);
    ok = true;
  }
  if (type == Type::kReal && v.type == Type::kTime) ok = true;
  if (!ok) {
    Fail(e.line, std::string(what) + " must be a " +
                     (type == Type::kReal ? "number" : TypeName(type)) + ", not a " + Describe(v));
  }
  return v;
}

Value Interpreter::Eval(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::kLiteral:
      return e.literal;
    case Expr::Kind::kLocal:
      return ReadLocal(e);
    case Expr::Kind::kElement: {
      Variable* array = nullptr;
      return ElementRef(e, &array);
    }
    case Expr::Kind::kCall:
      return CallNamed(e, true);
    case Expr::Kind::kNegate: {
      Value v = Eval(*e.args[0]);
      if (!v.IsNumber() && v.type != Type::kTime) Fail(e.line, "cannot negate a " + Describe(v));
      // The type is kept, so a negated Time is still a Time.
      v.number = -v.number;
      return v;
    }
    case Expr::Kind::kBinary:
      return Binary(e);
  }
  Fail(e.line, "bad expression");
}

// Both operands are evaluated before the operator is looked at, so & and | do not short-circuit: a
// call or an error on the right takes effect even when the left side decides the result.
Value Interpreter::Binary(const Expr& e) {
  Value a = Eval(*e.args[0]);
  Value b = Eval(*e.args[1]);
  auto bad = [&](const char* op) -> Value {
    Fail(e.line,
         std::string("cannot apply ") + op + " to a " + Describe(a) + " and a " + Describe(b));
  };
  bool an = a.IsNumber(), bn = b.IsNumber();
  bool at = a.type == Type::kTime, bt = b.type == Type::kTime;
  auto days = [](const Date& d) { return DaysFromCivil(d.year, d.month, d.day); };
  switch (e.op) {
    case Tok::kPlus:
      if (an && bn) return Value::Real(a.number + b.number);
      // Two plain numbers were handled above, so at least one side is a Time here and the sum is a
      // Time.
      if ((at || an) && (bt || bn)) return Value::Time(a.number + b.number);
      if (a.type == Type::kText && b.type == Type::kText) return Value::Text(a.text + b.text);
      // Goes through a day count, which takes care of month ends: January 31 plus 1 gives February
      // 1. A null date stays null. The date must be on the left.
      if (a.type == Type::kDate && bn) {
        if (a.date.IsNull()) return a;
        return Value::DateOf(CivilFromDays(days(a.date) + ToLongint(b.number)));
      }
      return bad("+");
    case Tok::kMinus:
      if (an && bn) return Value::Real(a.number - b.number);
      if ((at || an) && (bt || bn)) return Value::Time(a.number - b.number);
      if (a.type == Type::kDate && bn) {
        if (a.date.IsNull()) return a;
        return Value::DateOf(CivilFromDays(days(a.date) - ToLongint(b.number)));
      }
      if (a.type == Type::kDate && b.type == Type::kDate) {
        // A null date has no day count, so the difference is given as 0. Otherwise it is whole
        // days: March 1, 2024 minus February 28, 2024 is 2.
        if (a.date.IsNull() || b.date.IsNull()) return Value::Real(0);
        return Value::Real(static_cast<double>(days(a.date) - days(b.date)));
      }
      return bad("-");
    case Tok::kStar:
      if ((an || at) && (bn || bt)) return Value::Real(a.number * b.number);
      // Repeats the text: "ab" * 3 gives "ababab", and a count of zero or less gives an empty
      // text.
      if (a.type == Type::kText && bn) {
        icu::UnicodeString out;
        for (int32_t i = 0; i < ToLongint(b.number); ++i) out += a.text;
        return Value::Text(out);
      }
      return bad("*");
    case Tok::kSlash:
      if ((an || at) && (bn || bt)) {
        if (b.number == 0) Fail(e.line, "division by zero");
        return Value::Real(a.number / b.number);
      }
      return bad("/");
    case Tok::kPercent:
      if ((an || at) && (bn || bt)) {
        // Held in 64 bits because the lowest 32-bit value % -1 would overflow in 32. The zero test
        // is on the converted divisor, and the sign follows the left side: -7 % 3 is -1.
        int64_t x = ToLongint(a.number), y = ToLongint(b.number);
        if (y == 0) Fail(e.line, "division by zero");
        return Value::Real(static_cast<double>(x % y));
      }
      return bad("%");
    case Tok::kCaret:
      if (an && bn) return Value::Real(std::pow(a.number, b.number));
      return bad("^");
    case Tok::kAnd:
    case Tok::kOr: {
      bool is_and = e.op == Tok::kAnd;
      if (a.type == Type::kBoolean && b.type == Type::kBoolean) {
        return Value::Boolean(is_and ? (a.truth() && b.truth()) : (a.truth() || b.truth()));
      }
      // On two numbers these are bit operations: 6 & 3 is 2 and 6 | 3 is 7. A Boolean mixed with a
      // number is an error.
      if (an && bn) {
        int32_t x = ToLongint(a.number), y = ToLongint(b.number);
        return Value::Longint(is_and ? (x & y) : (x | y));
      }
      return bad(is_and ? "&" : "|");
    }
    case Tok::kEq:
    case Tok::kNe:
    case Tok::kLt:
    case Tok::kGt:
    case Tok::kLe:
    case Tok::kGe:
      return Compare(e, a, b);
    default:
      break;
  }
  Fail(e.line, "unsupported operator");
}

// Brings the operands to a three-way result in cmp, which the operator then reads. Because of the
// tolerance for = and #, 1.0000001 is both equal to 1 and greater than 1.
Value Interpreter::Compare(const Expr& e, const Value& a, const Value& b) {
  bool an = a.IsNumber(), bn = b.IsNumber();
  bool at = a.type == Type::kTime, bt = b.type == Type::kTime;
  auto days = [](const Date& d) { return DaysFromCivil(d.year, d.month, d.day); };
  int cmp = 0;
  bool equal_only = false;
  if ((an || at) && (bn || bt)) {
    cmp = a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
    // 4D tests numbers for equality within its real comparison level, 10^-6 by default,
    // so that 0.1+0.2=0.3; the order comparisons stay exact.
    if ((e.op == Tok::kEq || e.op == Tok::kNe) && std::fabs(a.number - b.number) < 1e-6) {
      cmp = 0;
    }
  } else if (a.type == Type::kText && b.type == Type::kText) {
    if (e.op == Tok::kEq || e.op == Tok::kNe) {
      // The right operand is the pattern, so a wildcard works on that side of = or #.
      bool eq = TextEquals(a.text, b.text);
      return Value::Boolean(e.op == Tok::kEq ? eq : !eq);
    }
    cmp = TextCompare(a.text, b.text);
  } else if (a.type == Type::kDate && b.type == Type::kDate) {
    // A null date counts as the lowest value, so it sorts before real dates and equals another
    // null date.
    int64_t x = a.date.IsNull() ? INT64_MIN : days(a.date);
    int64_t y = b.date.IsNull() ? INT64_MIN : days(b.date);
    cmp = x < y ? -1 : (x > y ? 1 : 0);
  } else if (a.type == Type::kBoolean && b.type == Type::kBoolean) {
    // Here cmp says just same or different and carries no order, so the flag makes the order
    // operators fail below.
    equal_only = true;
    cmp = a.truth() == b.truth() ? 0 : 1;
  } else {
    Fail(e.line, std::string("cannot compare a ") + Describe(a) + " with a " + Describe(b));
  }
  switch (e.op) {
    case Tok::kEq:
      return Value::Boolean(cmp == 0);
    case Tok::kNe:
      return Value::Boolean(cmp != 0);
    default:
      if (equal_only) Fail(e.line, "Booleans can only be compared with = and #");
      break;
  }
  if (e.op == Tok::kLt) return Value::Boolean(cmp < 0);
  if (e.op == Tok::kGt) return Value::Boolean(cmp > 0);
  if (e.op == Tok::kLe) return Value::Boolean(cmp <= 0);
  return Value::Boolean(cmp >= 0);
}

// The order of the tests decides which meaning wins: true and false, then constants, then plug-in
// commands, then builtins. A plug-in command therefore hides a builtin of the same name, but
// cannot hide a constant.
Value Interpreter::CallNamed(const Expr& call, bool want_value) {
  const std::string& name = call.name;
  const std::string& spelling = call.spelling;
  Value result;
  if (name == "true" || name == "false") {
    if (call.has_parens) Fail(call.line, spelling + " takes no arguments");
    result = Value::Boolean(name == "true");
  } else if (auto c = Constants().find(name); c != Constants().end()) {
    if (call.has_parens) Fail(call.line, spelling + " is a constant");
    result = c->second;
  } else if (auto p = commands_.find(name); p != commands_.end()) {
    result = CallPlugin(p->second, call);
  } else if (auto b = Builtins().find(name); b != Builtins().end()) {
    result = b->second(*this, call);
  } else if (names_.Contains(name)) {
    // A name still known at this point is a language keyword used where a value or command
    // belongs.
    Fail(call.line, "unexpected '" + spelling + "'");
  } else {
    Fail(call.line, "'" + spelling +
                        "' is not supported (not a command, function or constant known here; "
                        "only local variables $name are supported)");
  }
  if (want_value && result.type == Type::kUndefined) {
    Fail(call.line, spelling + " returns no value");
  }
  return result;
}

// A plug-in call in four steps: the arguments become the host's variables (in order, each
// evaluated once), the call, its alerts, then the variables the command wrote go back into
// the method's and the function result is taken.
Value Interpreter::CallPlugin(const ManifestCommand& declared, const Expr& call) {
  if (call.args.size() != declared.arguments.size()) {
    Fail(call.line, declared.name + " takes " + std::to_string(declared.arguments.size()) +
                        " argument(s), not " + std::to_string(call.args.size()));
  }
  // Sized once and not resized afterwards, since the plug-in call receives pointers to these
  // elements.
  std::vector<host::Variable> vars(call.args.size());
  for (size_t i = 0; i < call.args.size(); ++i) {
    vars[i] = PassArgument(*call.args[i], declared.arguments[i],
                           "argument " + std::to_string(i + 1) + " of " + declared.name);
  }
  std::vector<host::Variable*> pointers;
  for (auto& v : vars) pointers.push_back(&v);
  host::CallOutcome outcome = plugin_->host().Call(declared.selector, pointers);
  // Shown before the write-back, so the alerts appear even if storing a written value fails.
  ShowAlerts(outcome.alerts);
  for (int16_t index : outcome.written) {
    // The host numbers arguments from 1, so index 1 is vars[0]; numbers outside the call's
    // arguments are skipped.
    size_t i = static_cast<size_t>(index) - 1;
    if (index < 1 || i >= call.args.size()) continue;
    WriteBack(*call.args[i], vars[i]);
  }
  switch (declared.result) {
    case 'L':
      return Value::Longint(outcome.result.value_or(0));
    case 'I':
      return Value::Integer(static_cast<int16_t>(outcome.result.value_or(0)));
    case 0:
      // A command without a result gives an undefined value, which CallNamed refuses inside an
      // expression.
      return Value();
    default:
      Fail(call.line, std::string("the manifest declares an unsupported result kind '") +
                          declared.result + "' for " + declared.name);
  }
}

host::Variable Interpreter::PassArgument(const Expr& a, char kind, const std::string& what) {
  bool is_variable = a.kind == Expr::Kind::kLocal || a.kind == Expr::Kind::kElement;
  // A variable that has no value yet may be passed where the command writes.
  auto value_of = [&](Type empty) {
    if (a.kind == Expr::Kind::kLocal) {
      auto it = locals_.find(a.name);
      // An array is not treated as unset: it goes on to Eval, which reports that an index is
      // needed.
      if (it == locals_.end() || (!it->second.assigned && !it->second.is_array)) {
        return EmptyValue(empty);
      }
    }
    return Eval(a);
  };
  switch (kind) {
    case 'L':
      return host::Variable::Longint(ToLongint(EvalAs(a, Type::kReal, what.c_str()).number));
    case 'I':
      return host::Variable::Integer(ToInteger(EvalAs(a, Type::kReal, what.c_str()).number));
    case 'S':
    case 'T': {
      Value v = is_variable ? value_of(Type::kText) : Eval(a);
      if (v.type != Type::kText) Fail(a.line, what + " must be a Text, not a " + Describe(v));
      std::string bytes = EncodeCut(*codec_, v.text, kind == 'S' ? kStringLimit : kTextLimit);
      return kind == 'S' ? host::Variable::String(bytes) : host::Variable::Text(bytes);
    }
    case 'D': {
      Value v = is_variable ? value_of(Type::kDate) : Eval(a);
      if (v.type != Type::kDate) Fail(a.line, what + " must be a Date, not a " + Describe(v));
      return host::Variable::Date(static_cast<int16_t>(v.date.day),
                                  static_cast<int16_t>(v.date.month),
                                  static_cast<int16_t>(v.date.year));
    }
    case 'H': {
      Value v = is_variable ? value_of(Type::kTime) : Eval(a);
      if (v.type != Type::kTime && !v.IsNumber()) {
        Fail(a.line, what + " must be a Time, not a " + Describe(v));
      }
      return host::Variable::Time(ToLongint(v.number));
    }
    case 'O': {
      Value v = is_variable ? value_of(Type::kBlob) : Eval(a);
      if (v.type != Type::kBlob) Fail(a.line, what + " must be a BLOB, not a " + Describe(v));
      return host::Variable::Blob(v.blob);
    }
    case 'Y':
      return PassArray(a, what);
    default:
      Fail(a.line,
           std::string("the manifest declares an unsupported kind '") + kind + "' for " + what);
  }
}

host::Variable Interpreter::PassArray(const Expr& a, const std::string& what) {
  // An argument that is not a plain $name gets the end iterator, so it meets the same error as an
  // unknown or scalar variable.
  auto it = a.kind == Expr::Kind::kLocal ? locals_.find(a.name) : locals_.end();
  if (it == locals_.end() || !it->second.is_array) Fail(a.line, what + " must be an array");
  const Variable& arr = it->second;
  switch (arr.array_type) {
    case ArrayType::kText:
    case ArrayType::kString: {
      const bool strings = arr.array_type == ArrayType::kString;
      std::vector<std::string> elements;
      // Starts at 1 because the host array is built from elements 1 to size; element 0 is put in
      // separately below.
      for (size_t k = 1; k < arr.elements.size(); ++k) {
        elements.push_back(
            EncodeCut(*codec_, arr.elements[k].text, strings ? kStringLimit : kTextLimit));
      }
      host::Variable var =
          strings ? host::Variable::StringArray(elements) : host::Variable::TextArray(elements);
      var.elements()[0] = EncodeCut(*codec_, arr.elements[0].text, kStringLimit);
      return var;
    }
    case ArrayType::kLongint:
    case ArrayType::kInteger:
    case ArrayType::kReal: {
      host::Kind k = arr.array_type == ArrayType::kLongint   ? host::Kind::kLongintArray
                     : arr.array_type == ArrayType::kInteger ? host::Kind::kIntegerArray
                                                             : host::Kind::kRealArray;
      host::Variable var(k);
      // Emptied first so that the host's positions match the method's, with element 0 at position
      // 0. An array of size 3 gives 4 numbers.
      var.numbers().clear();
      for (const Value& e : arr.elements) var.numbers().push_back(e.number);
      var.elements().resize(var.numbers().size());
      return var;
    }
    case ArrayType::kBoolean:
      Fail(a.line, what + ": Boolean arrays cannot be passed to the plug-in");
    case ArrayType::kDate:
      Fail(a.line, what + ": Date arrays cannot be passed to the plug-in");
  }
  Fail(a.line, what + " must be an array");
}

void Interpreter::ShowAlerts(const std::vector<std::string>& alerts) {
  // The plug-in's messages are C strings in the Mac character set, whatever the
  // application's text encoding.
  for (const std::string& alert : alerts) {
    err_ << "Alert: " << ToUtf8(mac_roman_->Decode(alert)) << "\n";
  }
  err_.flush();
}

// The new value goes through Assign, so it is converted to the variable's type and cut to its
// length, and an unset variable gets its type here. Numbers and arrays are not copied back.
void Interpreter::WriteBack(const Expr& a, const host::Variable& v) {
  // A literal or computed argument has no variable to receive the value, so what the command wrote
  // there is dropped.
  if (a.kind != Expr::Kind::kLocal && a.kind != Expr::Kind::kElement) return;
  Value back;
  switch (v.kind()) {
    case host::Kind::kString:
    case host::Kind::kText:
      back = Value::Text(codec_->Decode(v.bytes()));
      break;
    case host::Kind::kDate:
      back = Value::DateOf(Date{v.date().fDay, v.date().fMonth, v.date().fYear});
      break;
    case host::Kind::kTime:
      back = Value::Time(v.time());
      break;
    case host::Kind::kBlob:
      back = Value::Blob(v.blob_bytes());
      break;
    default:
      return;
  }
  Assign(a, std::move(back));
}

}  // namespace abhost
