/*
 * Implements the commands and functions that interpreted code can call by name, plus a table of
 * named constants. Each handler receives the interpreter and the unevaluated call expression,
 * checks the argument count, evaluates the arguments it needs and returns a Value; commands return
 * an empty one. Handlers that fill or resize a variable treat the argument as a target and reach
 * it through the interpreter, so results can come back that way as well as by return value. Errors
 * go through In::Fail with the line of the call, and the code after such a call relies on it not
 * returning. The maps at the end tie lower-case names to handlers and constants.
 */
#include "tools/abhost/builtins.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/abhost/evaluator.h"
#include "tools/abhost/text_codec.h"

namespace abhost {
namespace {

using In = Interpreter;

// Bounds are inclusive. Handlers call this before touching arguments, because Arg indexes without
// a check. Equal bounds shorten the message: 2 and 2 give "takes 2", while 2 and 3 give "takes 2
// to 3".
void Arity(const Expr& call, size_t min, size_t max) {
  size_t n = call.args.size();
  if (n < min || n > max) {
    std::string want =
        min == max ? std::to_string(min) : std::to_string(min) + " to " + std::to_string(max);
    In::Fail(call.line,
             call.spelling + " takes " + want + " argument(s), not " + std::to_string(n));
  }
}

// Returns the expression, not its value, so a handler decides whether to evaluate an argument or
// to use it as a variable to write. The index counts from zero and must be below the checked
// argument count.
const Expr& Arg(const Expr& call, size_t i) { return *call.args[i]; }

// The index counts from zero but the message counts from one, so index 0 is reported as "argument
// 1". The description string has to outlive the EvalAs call, which is given only a pointer to its
// characters.
icu::UnicodeString TextArg(In& in, const Expr& call, size_t i) {
  std::string what = "argument " + std::to_string(i + 1) + " of " + call.spelling;
  return in.EvalAs(Arg(call, i), Type::kText, what.c_str()).text;
}

// Asks for a real whatever the handler needs. Handlers that want an index, a count or a code pass
// the result through ToLongint themselves.
double NumberArg(In& in, const Expr& call, size_t i) {
  std::string what = "argument " + std::to_string(i + 1) + " of " + call.spelling;
  return in.EvalAs(Arg(call, i), Type::kReal, what.c_str()).number;
}

Date DateArg(In& in, const Expr& call, size_t i) {
  std::string what = "argument " + std::to_string(i + 1) + " of " + call.spelling;
  return in.EvalAs(Arg(call, i), Type::kDate, what.c_str()).date;
}

std::vector<char> BlobArg(In& in, const Expr& call, size_t i) {
  std::string what = "argument " + std::to_string(i + 1) + " of " + call.spelling;
  return in.EvalAs(Arg(call, i), Type::kBlob, what.c_str()).blob;
}

std::string PathArg(In& in, const Expr& call, size_t i) { return ToUtf8(TextArg(in, call, i)); }

// A charset argument (an IANA or Mac name) as a codec.
std::unique_ptr<Codec> CharsetArg(In& in, const Expr& call, size_t i) {
  std::string name = ToUtf8(TextArg(in, call, i));
  auto codec = std::make_unique<Codec>(name);
  // The codec is built first and then asked whether it works, so an unknown name stops here and
  // callers can use the result without testing it.
  if (!codec->ok()) In::Fail(call.line, call.spelling + ": unknown character set \"" + name + "\"");
  return codec;
}

// Binary mode keeps the bytes as stored. Decoding is left to the caller, since the same function
// serves both BLOB and text reads.
std::string ReadFile(const Expr& call, const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) In::Fail(call.line, call.spelling + ": cannot open the document \"" + path + "\"");
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Opening truncates an existing document at once, so callers evaluate and encode everything before
// the call. A failure in an argument then leaves the old content in place.
void WriteFile(const Expr& call, const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) In::Fail(call.line, call.spelling + ": cannot create the document \"" + path + "\"");
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) In::Fail(call.line, call.spelling + ": cannot write the document \"" + path + "\"");
}

// --- output ---------------------------------------------------------------------------

Value Alert(In& in, const Expr& call) {
  // A second argument passes the count check but is not evaluated.
  Arity(call, 1, 2);
  in.err() << "Alert: " << ToUtf8(TextArg(in, call, 0)) << "\n";
  in.err().flush();
  return Value();
}

// Shared by the check in LogEvent and by the constants table, so the name a method writes and the
// number the command accepts cannot drift apart.
constexpr int kIntoSystemStandardOutputs = 6;

// The output type comes first and the text second, so a call with one argument is refused rather
// than guessing a destination. A third argument is accepted but not evaluated.
Value LogEvent(In& in, const Expr& call) {
  Arity(call, 1, 3);
  size_t text_index = 0;
  if (call.args.size() >= 2) {
    double type = NumberArg(in, call, 0);
    if (ToLongint(type) != kIntoSystemStandardOutputs) {
      In::Fail(call.line, "LOG EVENT: only Into system standard outputs (6) is supported");
    }
    text_index = 1;
  } else {
    In::Fail(call.line, "LOG EVENT: only Into system standard outputs (6) is supported; name it");
  }
  in.out() << ToUtf8(TextArg(in, call, text_index)) << "\n";
  // Flushing after each event makes the line visible at once, even if the run stops soon after.
  in.out().flush();
  return Value();
}

// --- texts ----------------------------------------------------------------------------

Value String(In& in, const Expr& call) {
  // Tested before Arity so that a format argument gets its own message instead of a plain count
  // error.
  if (call.args.size() > 1) In::Fail(call.line, "String with a format is not supported");
  Arity(call, 1, 1);
  Value v = in.Eval(Arg(call, 0));
  if (v.type == Type::kBlob) In::Fail(call.line, "String of a BLOB is not supported");
  return Value::Text(FormatValue(v));
}

// Booleans become 1 or 0, and numbers and times keep their numeric value. Texts are read up to the
// first character that cannot continue a number, and the other types fail.
Value Num(In& in, const Expr& call) {
  Arity(call, 1, 1);
  Value v = in.Eval(Arg(call, 0));
  if (v.type == Type::kBoolean) return Value::Real(v.truth() ? 1 : 0);
  if (v.IsNumber() || v.type == Type::kTime) return Value::Real(v.number);
  if (v.type != Type::kText)
    In::Fail(call.line, std::string("Num of a ") + TypeName(v.type) + " is not supported");
  std::string s = ToUtf8(v.text);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  const char* start = s.c_str() + i;
  char* end = nullptr;
  double d = std::strtod(start, &end);
  // When strtod consumes nothing, end still equals start and the result is 0. So "abc" gives 0,
  // while "  12abc" gives 12 because the rest of the text is ignored.
  if (end == start) return Value::Real(0);
  return Value::Real(d);
}

Value Length(In& in, const Expr& call) {
  Arity(call, 1, 1);
  // Counts UTF-16 units, so a character outside the Basic Multilingual Plane counts as two.
  // Substring, Position and Character code work in the same units.
  return Value::Real(TextArg(in, call, 0).length());
}

// Positions count from one. A start below 1 is moved to 1 without shortening the count, so start 0
// and count 2 on "hello" give "he".
Value Substring(In& in, const Expr& call) {
  Arity(call, 2, 3);
  icu::UnicodeString t = TextArg(in, call, 0);
  int32_t start = ToLongint(NumberArg(in, call, 1));
  int32_t count = call.args.size() > 2 ? ToLongint(NumberArg(in, call, 2)) : t.length();
  if (start < 1) start = 1;
  if (start > t.length() || count <= 0) return Value::Text(icu::UnicodeString());
  // ICU trims a count that runs past the end, so start 4 and count 10 on "hello" give "lo".
  return Value::Text(icu::UnicodeString(t, start - 1, count));  // a copy, not an alias of t
}

// Both texts are folded before the search. The result counts from one, with 0 for not found, for
// an empty search text and for a start outside the text. Searching "banana" for "an" from 3 begins
// at offset 2, finds offset 3 and returns 4.
Value Position(In& in, const Expr& call) {
  Arity(call, 2, 3);
  icu::UnicodeString find = FoldCase(TextArg(in, call, 0));
  icu::UnicodeString text = FoldCase(TextArg(in, call, 1));
  int32_t start = call.args.size() > 2 ? ToLongint(NumberArg(in, call, 2)) : 1;
  if (find.isEmpty() || start < 1 || start > text.length()) return Value::Real(0);
  int32_t at = text.indexOf(find, start - 1);
  return Value::Real(at < 0 ? 0 : at + 1);
}

Value ReplaceString(In& in, const Expr& call) {
  Arity(call, 3, 4);
  icu::UnicodeString src = TextArg(in, call, 0);
  icu::UnicodeString old = TextArg(in, call, 1);
  icu::UnicodeString repl = TextArg(in, call, 2);
  int32_t how_many = call.args.size() > 3 ? ToLongint(NumberArg(in, call, 3)) : INT32_MAX;
  if (old.isEmpty()) return Value::Text(src);
  // The search runs on the folded copies, but the kept pieces are cut from src with the same
  // offsets. That requires FoldCase to keep every position where it was.
  icu::UnicodeString folded = FoldCase(src), folded_old = FoldCase(old);
  icu::UnicodeString out;
  int32_t pos = 0, done = 0;
  while (done < how_many) {
    int32_t at = folded.indexOf(folded_old, pos);
    if (at < 0) break;
    out += src.tempSubString(pos, at - pos);
    out += repl;
    // Moving past the matched source text means inserted text is not searched again. Replacing "X"
    // by "-" once in "aXbXc" puts "a-" in out and sets pos to 2, and the tail "bXc" completes
    // "a-bXc".
    pos = at + old.length();
    ++done;
  }
  out += src.tempSubString(pos);
  return Value::Text(out);
}

Value Char(In& in, const Expr& call) {
  Arity(call, 1, 1);
  int32_t code = ToLongint(NumberArg(in, call, 0));
  // The code becomes a single UTF-16 unit, so the limit is 0xFFFF. A character above it takes two
  // calls, one for each surrogate.
  if (code < 0 || code > 0xFFFF) In::Fail(call.line, "Char: code out of range");
  return Value::Text(icu::UnicodeString(static_cast<UChar>(code)));
}

Value CharacterCode(In& in, const Expr& call) {
  Arity(call, 1, 1);
  icu::UnicodeString t = TextArg(in, call, 0);
  // Gives the first UTF-16 unit, the inverse of Char for a one-unit text, and 0 for an empty text.
  return Value::Real(t.isEmpty() ? 0 : t.charAt(0));
}

Value Uppercase(In& in, const Expr& call) {
  Arity(call, 1, 1);
  icu::UnicodeString t = TextArg(in, call, 0);
  // The root locale keeps the result the same on every machine. Under a Turkish locale, for
  // example, "i" would not become "I".
  return Value::Text(t.toUpper(icu::Locale::getRoot()));
}

Value Lowercase(In& in, const Expr& call) {
  Arity(call, 1, 1);
  icu::UnicodeString t = TextArg(in, call, 0);
  return Value::Text(t.toLower(icu::Locale::getRoot()));
}

// --- numbers and Booleans -------------------------------------------------------------

Value Not(In& in, const Expr& call) {
  Arity(call, 1, 1);
  Value v = in.EvalAs(Arg(call, 0), Type::kBoolean, "the argument of Not");
  return Value::Boolean(!v.truth());
}

Value Abs(In& in, const Expr& call) {
  Arity(call, 1, 1);
  return Value::Real(std::fabs(NumberArg(in, call, 0)));
}

Value Int(In& in, const Expr& call) {
  Arity(call, 1, 1);
  // Rounds toward minus infinity instead of cutting off the fraction, so -1.5 gives -2.
  return Value::Real(std::floor(NumberArg(in, call, 0)));
}

Value Round(In& in, const Expr& call) {
  Arity(call, 2, 2);
  double v = NumberArg(in, call, 0);
  double scale = std::pow(10.0, ToLongint(NumberArg(in, call, 1)));
  double r = v * scale;
  // Halves round away from zero: with 0 places, 2.5 gives 3 and -2.5 gives -3. Flooring r + 0.5
  // for both signs would give -2. A negative number of places rounds left of the decimal point, so
  // 1234 with -2 gives 1200.
  r = r < 0 ? -std::floor(-r + 0.5) : std::floor(r + 0.5);
  return Value::Real(r / scale);
}

// --- dates and times ------------------------------------------------------------------

Value DayOf(In& in, const Expr& call) {
  Arity(call, 1, 1);
  return Value::Real(DateArg(in, call, 0).day);
}

Value MonthOf(In& in, const Expr& call) {
  Arity(call, 1, 1);
  return Value::Real(DateArg(in, call, 0).month);
}

Value YearOf(In& in, const Expr& call) {
  Arity(call, 1, 1);
  return Value::Real(DateArg(in, call, 0).year);
}

Value AddToDate(In& in, const Expr& call) {
  Arity(call, 4, 4);
  Date d = DateArg(in, call, 0);
  int64_t years = ToLongint(NumberArg(in, call, 1));
  int64_t months = ToLongint(NumberArg(in, call, 2));
  int64_t days = ToLongint(NumberArg(in, call, 3));
  // A null date stays null whatever is added. The other arguments have been evaluated by then, so
  // an error in them still shows.
  if (d.IsNull()) return Value::DateOf(d);
  // Counts months from year 0 with January as 0, so that any number of months carries into the
  // year. 31 January 2023 plus one month gives 24277, which is year 2023 and month 2; 30 days
  // after 1 February is then 3 March.
  int64_t m = d.year * 12LL + (d.month - 1) + years * 12 + months;
  // Division in C++ cuts toward zero, so negative counts are shifted to round down. For m = -1
  // this gives year -1 and month 12, keeping the month within 1 to 12.
  int64_t y = m >= 0 ? m / 12 : (m - 11) / 12;
  int month = static_cast<int>(m - y * 12) + 1;
  // A day past the end of the month runs on into the next, as 4D does.
  int64_t n = DaysFromCivil(static_cast<int>(y), month, 1) + (d.day - 1) + days;
  return Value::DateOf(CivilFromDays(n));
}

// localtime_r fills a buffer owned by this function, where localtime would return shared static
// storage.
std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

Value CurrentDate(In& in, const Expr& call) {
  Arity(call, 0, 1);
  std::tm tm = LocalNow();
  // The C library counts months from 0 and years from 1900, hence the two corrections.
  return Value::DateOf(Date{tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900});
}

Value CurrentTime(In& in, const Expr& call) {
  Arity(call, 0, 1);
  std::tm tm = LocalNow();
  // A time is held as seconds since midnight: 13:05:10 is 47110.
  return Value::Time(tm.tm_hour * 3600.0 + tm.tm_min * 60 + tm.tm_sec);
}

Value Milliseconds(In& in, const Expr& call) {
  Arity(call, 0, 0);
  // As 4D counts them: since the machine started (the monotonic clock), wrapping as a longint.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // The unsigned cast keeps the low 32 bits and the signed one reinterprets them, so 2147483648
  // ms, a little under 25 days, comes out as -2147483648. Methods that subtract two readings must
  // allow for the wrap.
  return Value::Longint(static_cast<int32_t>(static_cast<uint32_t>(ms.count())));
}

// --- BLOBs and documents --------------------------------------------------------------

// The BLOB variable a command writes into; it must be a $name or an element.
void SetBlob(In& in, const Expr& target, std::vector<char> bytes) {
  in.Assign(target, Value::Blob(std::move(bytes)));
}

Value BlobSize(In& in, const Expr& call) {
  Arity(call, 1, 1);
  return Value::Real(static_cast<double>(BlobArg(in, call, 0).size()));
}

Value SetBlobSize(In& in, const Expr& call) {
  Arity(call, 2, 3);
  Variable& var = in.LocalOf(Arg(call, 0), "SET BLOB SIZE");
  // A variable that has no value yet starts as an empty BLOB instead of being evaluated.
  std::vector<char> bytes =
      var.assigned ? in.EvalAs(Arg(call, 0), Type::kBlob, "argument 1 of SET BLOB SIZE").blob
                   : std::vector<char>();
  int32_t size = ToLongint(NumberArg(in, call, 1));
  if (size < 0) In::Fail(call.line, "SET BLOB SIZE: negative size");
  char filler = call.args.size() > 2 ? static_cast<char>(ToLongint(NumberArg(in, call, 2))) : 0;
  // Growing adds filler bytes at the end and shrinking drops the tail; bytes that stay are
  // unchanged. Resizing 3 bytes to 5 with filler 32 appends two spaces.
  bytes.resize(static_cast<size_t>(size), filler);
  SetBlob(in, Arg(call, 0), std::move(bytes));
  return Value();
}

Value DocumentToBlob(In& in, const Expr& call) {
  Arity(call, 2, 2);
  std::string bytes = ReadFile(call, PathArg(in, call, 0));
  SetBlob(in, Arg(call, 1), std::vector<char>(bytes.begin(), bytes.end()));
  return Value();
}

Value BlobToDocument(In& in, const Expr& call) {
  Arity(call, 2, 2);
  std::string path = PathArg(in, call, 0);
  std::vector<char> bytes = BlobArg(in, call, 1);
  WriteFile(call, path, std::string(bytes.begin(), bytes.end()));
  return Value();
}

// Used for documents only; Convert to text decodes its BLOB directly, without this step. The
// codec's name is resolved first so that other spellings, such as "utf-8", also match.
icu::UnicodeString DecodeDocument(const std::string& bytes, const Codec& codec) {
  std::string_view view(bytes);
  std::string icu_name = ConverterNameFor(codec.name());
  // A byte order mark at the start of a UTF-8 document is not part of its text.
  if (icu_name == "UTF-8" && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  return codec.Decode(view);
}

Value DocumentToText(In& in, const Expr& call) {
  Arity(call, 1, 2);
  std::string path = PathArg(in, call, 0);
  // Without a charset argument the document is taken as UTF-8, the same default TextToDocument
  // writes with.
  std::unique_ptr<Codec> codec =
      call.args.size() > 1 ? CharsetArg(in, call, 1) : std::make_unique<Codec>("UTF-8");
  return Value::Text(DecodeDocument(ReadFile(call, path), *codec));
}

Value TextToDocument(In& in, const Expr& call) {
  Arity(call, 2, 3);
  std::string path = PathArg(in, call, 0);
  icu::UnicodeString text = TextArg(in, call, 1);
  std::unique_ptr<Codec> codec =
      call.args.size() > 2 ? CharsetArg(in, call, 2) : std::make_unique<Codec>("UTF-8");
  WriteFile(call, path, codec->Encode(text));
  return Value();
}

Value ConvertToText(In& in, const Expr& call) {
  Arity(call, 2, 2);
  std::vector<char> bytes = BlobArg(in, call, 0);
  std::unique_ptr<Codec> codec = CharsetArg(in, call, 1);
  return Value::Text(codec->Decode(std::string_view(bytes.data(), bytes.size())));
}

Value ConvertFromText(In& in, const Expr& call) {
  Arity(call, 3, 3);
  icu::UnicodeString text = TextArg(in, call, 0);
  std::unique_ptr<Codec> codec = CharsetArg(in, call, 1);
  std::string bytes = codec->Encode(text);
  // The third argument is the target variable, so it is not evaluated as a value.
  SetBlob(in, Arg(call, 2), std::vector<char>(bytes.begin(), bytes.end()));
  return Value();
}

// --- arrays ---------------------------------------------------------------------------

Variable& ArrayOf(In& in, const Expr& call, size_t i) {
  Variable& var = in.LocalOf(Arg(call, i), call.spelling.c_str());
  if (!var.is_array)
    In::Fail(call.line, call.spelling + ": " + Arg(call, i).name + " is not an array");
  return var;
}

// Creates or resizes an array. The size is the argument right after the variable, and a max_length
// of 0 means texts have no limit.
void MakeArray(In& in, const Expr& call, ArrayType type, size_t var_index, int max_length) {
  Variable& var = in.LocalOf(Arg(call, var_index), call.spelling.c_str());
  int32_t size = ToLongint(NumberArg(in, call, var_index + 1));
  if (size < 0) In::Fail(call.line, call.spelling + ": negative size");
  // A variable that already holds a plain value is not turned into an array.
  if (var.assigned && !var.is_array) {
    In::Fail(call.line, call.spelling + ": " + Arg(call, var_index).name + " is already a " +
                            TypeName(var.type));
  }
  // Declaring again with the same type keeps the elements that fit the new size; a change of type
  // empties the array first, so that no value of the old type survives.
  if (!var.is_array || var.array_type != type) {
    var.elements.clear();
  }
  var.is_array = true;
  var.array_type = type;
  var.max_length = max_length;
  // Slot 0 is the zero element and always exists, so size 3 stores four values and element i sits
  // at index i.
  var.elements.resize(static_cast<size_t>(size) + 1, EmptyValue(ElementType(type)));
  // Elements kept from an earlier declaration may be longer than the new limit, so all of them are
  // cut, the zero element included.
  for (Value& e : var.elements) {
    if (max_length > 0 && e.text.length() > max_length) e.text.truncate(max_length);
  }
}

// One handler per element type, each with the plain signature the table needs. The variable is
// argument 0 and its size argument 1.
template <ArrayType kType>
Value ArrayOfType(In& in, const Expr& call) {
  Arity(call, 2, 2);
  MakeArray(in, call, kType, 0, 0);
  return Value();
}

Value ArrayString(In& in, const Expr& call) {
  Arity(call, 3, 3);
  int32_t length = ToLongint(NumberArg(in, call, 0));
  if (length < 1 || length > 255) In::Fail(call.line, "ARRAY STRING: length must be 1 to 255");
  // The string length comes first here, which moves the variable to argument 1 and the size to
  // argument 2.
  MakeArray(in, call, ArrayType::kString, 1, length);
  return Value();
}

Value SizeOfArray(In& in, const Expr& call) {
  Arity(call, 1, 1);
  // The zero element is not counted. Subtracting 1 cannot wrap because MakeArray creates that
  // element and DeleteFromArray refuses positions below 1.
  return Value::Real(static_cast<double>(ArrayOf(in, call, 0).elements.size() - 1));
}

Value AppendToArray(In& in, const Expr& call) {
  Arity(call, 2, 2);
  Variable& var = ArrayOf(in, call, 0);
  // The value is converted to the element type as in an assignment, then cut to the string limit,
  // so appended elements obey the same rules as those MakeArray keeps.
  Value v = ConvertForAssignment(in.Eval(Arg(call, 1)), ElementType(var.array_type), call.line);
  if (var.max_length > 0 && v.text.length() > var.max_length) v.text.truncate(var.max_length);
  var.elements.push_back(std::move(v));
  return Value();
}

Value InsertInArray(In& in, const Expr& call) {
  Arity(call, 2, 3);
  Variable& var = ArrayOf(in, call, 0);
  int32_t at = ToLongint(NumberArg(in, call, 1));
  int32_t n = call.args.size() > 2 ? ToLongint(NumberArg(in, call, 2)) : 1;
  int32_t size = static_cast<int32_t>(var.elements.size()) - 1;
  if (n <= 0 || at < 1) return Value();
  // A position past the end appends. With 3 elements, inserting 2 at position 9 uses position 4,
  // and the new empty elements become 4 and 5. Position 1 inserts before the first element and
  // leaves the zero element alone.
  if (at > size + 1) at = size + 1;
  var.elements.insert(var.elements.begin() + at, static_cast<size_t>(n),
                      EmptyValue(ElementType(var.array_type)));
  return Value();
}

Value DeleteFromArray(In& in, const Expr& call) {
  Arity(call, 2, 3);
  Variable& var = ArrayOf(in, call, 0);
  int32_t at = ToLongint(NumberArg(in, call, 1));
  int32_t n = call.args.size() > 2 ? ToLongint(NumberArg(in, call, 2)) : 1;
  int32_t size = static_cast<int32_t>(var.elements.size()) - 1;
  if (n <= 0 || at < 1 || at > size) return Value();
  // A count that reaches past the end is reduced to what is left: with 5 elements, deleting 10
  // from position 4 gives a count of 2 and removes elements 4 and 5.
  if (at + n - 1 > size) n = size - at + 1;
  var.elements.erase(var.elements.begin() + at, var.elements.begin() + at + n);
  return Value();
}

// --- declarations ---------------------------------------------------------------------

template <Type kType>
Value DeclareAll(In& in, const Expr& call) {
  if (call.args.empty()) In::Fail(call.line, call.spelling + " needs at least one variable");
  // The arguments are passed on as expressions, since a variable being declared has no value to
  // evaluate.
  for (const auto& a : call.args) in.Declare(*a, kType);
  return Value();
}

Value DeclareString(In& in, const Expr& call) {
  if (call.args.size() < 2)
    In::Fail(call.line, "C_STRING needs a length and at least one variable");
  int32_t length = ToLongint(NumberArg(in, call, 0));
  if (length < 1 || length > 255) In::Fail(call.line, "C_STRING: length must be 1 to 255");
  // Argument 0 is the length, so the variables start at 1. They are declared as texts with a
  // limit, not as a type of their own.
  for (size_t i = 1; i < call.args.size(); ++i) in.Declare(Arg(call, i), Type::kText, length);
  return Value();
}

}  // namespace

// Keys are lower case with single spaces, so a name must be brought to that form before the
// lookup. The map is built on the first call and lives until the program ends, so the reference
// stays valid. A new command needs a handler above and an entry here.
const std::map<std::string, BuiltinFunction>& Builtins() {
  static const std::map<std::string, BuiltinFunction> kBuiltins = {
      {"alert", Alert},
      {"log event", LogEvent},
      {"string", String},
      {"num", Num},
      {"length", Length},
      {"substring", Substring},
      {"position", Position},
      {"replace string", ReplaceString},
      {"char", Char},
      {"character code", CharacterCode},
      {"uppercase", Uppercase},
      {"lowercase", Lowercase},
      {"not", Not},
      {"abs", Abs},
      {"int", Int},
      {"round", Round},
      {"day of", DayOf},
      {"month of", MonthOf},
      {"year of", YearOf},
      {"add to date", AddToDate},
      {"current date", CurrentDate},
      {"current time", CurrentTime},
      {"milliseconds", Milliseconds},
      {"blob size", BlobSize},
      {"set blob size", SetBlobSize},
      {"document to blob", DocumentToBlob},
      {"blob to document", BlobToDocument},
      {"document to text", DocumentToText},
      {"text to document", TextToDocument},
      {"convert to text", ConvertToText},
      {"convert from text", ConvertFromText},
      {"array text", ArrayOfType<ArrayType::kText>},
      {"array string", ArrayString},
      {"array longint", ArrayOfType<ArrayType::kLongint>},
      {"array integer", ArrayOfType<ArrayType::kInteger>},
      {"array real", ArrayOfType<ArrayType::kReal>},
      {"array date", ArrayOfType<ArrayType::kDate>},
      {"array boolean", ArrayOfType<ArrayType::kBoolean>},
      {"size of array", SizeOfArray},
      {"append to array", AppendToArray},
      {"insert in array", InsertInArray},
      {"delete from array", DeleteFromArray},
      {"c_longint", DeclareAll<Type::kLongint>},
      {"c_integer", DeclareAll<Type::kInteger>},
      {"c_real", DeclareAll<Type::kReal>},
      {"c_text", DeclareAll<Type::kText>},
      {"c_date", DeclareAll<Type::kDate>},
      {"c_time", DeclareAll<Type::kTime>},
      {"c_blob", DeclareAll<Type::kBlob>},
      {"c_boolean", DeclareAll<Type::kBoolean>},
      {"c_string", DeclareString},
  };
  return kBuiltins;
}

// Follows the same key form and lifetime as Builtins, but holds ready values instead of handlers.
const std::map<std::string, Value>& Constants() {
  static const std::map<std::string, Value> kConstants = {
      {"into system standard outputs", Value::Longint(kIntoSystemStandardOutputs)},
  };
  return kConstants;
}

}  // namespace abhost
