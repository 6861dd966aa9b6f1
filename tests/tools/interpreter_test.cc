// The interpreter on its own (no plug-in): evaluation order, conversions, statements,
// arrays, documents and charsets, and the lines of its errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/tools/abhost_testutil.h"
#include "tools/abhost/lexer.h"
#include "tools/abhost/parser.h"

namespace {

using abtest::RunMethod;

// Evaluates one expression as a one-line method and gives what it logged, newline included. A
// failure comes back as "error " plus the interpreter's message, so it cannot match an expected
// value and the reason appears in the test's output.
std::string Show(const std::string& expression) {
  // The expression is spliced in as the first argument of String: 3+4*5 runs as String(3+4*5). A
  // semicolon outside parentheses would therefore start a second argument of String.
  abtest::MethodRun run =
      RunMethod("LOG EVENT(Into system standard outputs;String(" + expression + "))\n");
  return run.error.empty() ? run.out : "error " + run.error;
}

// One row of the table below. The expression is 4D source once C++ has undone its own escapes, so
// a backslash meant for the interpreter is written twice.
struct ExpressionCase {
  const char* expression;
  const char* shown;  // what String gives, then a newline from LOG EVENT
};

// Less obvious rows: 2*3^2 is (2*3)^2 = 36, and a leading minus belongs to its number, so -3+5 is
// 2. Reals are compared with a tolerance: 1.00001 differs from 1, 1.0000001 does not. Adding a
// month to 2020-01-31 gives February 31, two days past the 29th, hence March 2. 2020-12-15 plus a
// year, a month and 20 days is January 35, 2022, hence February 4. The null date stays null when
// days are added, and Int rounds down, so -2.5 gives -3.
const ExpressionCase kExpressions[] = {
    // Strictly left to right, no precedence.
    {"3+4*5", "35"},
    {"3+(4*5)", "23"},
    {"10-2-3", "5"},
    {"2*3^2", "36"},
    {"-3+5", "2"},
    {"7%3", "1"},
    {"-7%3", "-1"},
    {"1/4", "0.25"},
    {"1/3", "0.333333333333333"},
    {"0.1+0.2", "0.3"},
    {"0.1+0.2=0.3", "True"},
    {"1.00001#1", "True"},
    {"1.0000001#1", "False"},
    {"1e20", "1e+20"},
    {"12|5", "13"},
    {"12&5", "4"},
    // Comparisons are operators like any other.
    {"1=1", "True"},
    {"1#1", "False"},
    {"2<3", "True"},
    {"(1<2) & (3<2)", "False"},
    {"(1<2) | (3<2)", "True"},
    {"Not(1=2)", "True"},
    // Texts: ignoring case, @ as a wildcard on the right.
    {"\"Hello\"=\"hello\"", "True"},
    {"\"Hello\"=\"He@\"", "True"},
    {"\"Hello\"=\"@LL@\"", "True"},
    {"\"Hello\"=\"@x@\"", "False"},
    {"\"He@\"=\"Hello\"", "False"},
    {"\"abc\"<\"ABD\"", "True"},
    {"\"a\"+\"b\"+\"c\"", "abc"},
    {"\"ab\"*3", "ababab"},
    {"\"tab\\there\"", "tab\there"},
    {"\"q\\\"uote\\\\\"", "q\"uote\\"},
    {"Length(\"Zoë\")", "3"},
    {"Length(\"\")", "0"},
    {"Substring(\"Address\";2;3)", "ddr"},
    {"Substring(\"Address\";5)", "ess"},
    {"Substring(\"Address\";9)", ""},
    {"Position(\"DR\";\"Address\")", "3"},
    {"Position(\"s\";\"Address\";6)", "6"},
    {"Position(\"z\";\"Address\")", "0"},
    {"Replace string(\"a-b-c\";\"-\";\"+\")", "a+b+c"},
    {"Replace string(\"a-b-c\";\"-\";\"\";1)", "ab-c"},
    {"Replace string(\"ABab\";\"b\";\"x\")", "Axax"},
    {"Char(65)+Char(233)", "Aé"},
    {"Character code(\"é\")", "233"},
    {"Uppercase(\"straße é\")", "STRASSE É"},
    {"Lowercase(\"ÀB\")", "àb"},
    {"Num(\"12.5\")", "12.5"},
    {"Num(\"  -3abc\")", "-3"},
    {"Num(\"abc\")", "0"},
    {"Num(True)", "1"},
    {"Num(False)", "0"},
    {"String(12)+\"\"", "12"},
    // Dates and times.
    {"!2024-02-28!+1", "2024-02-29"},
    {"!2024-03-01!-1", "2024-02-29"},
    {"!2024-03-01!-!2024-01-01!", "60"},
    {"!00-00-00!", "0000-00-00"},
    {"!00-00-00!+5", "0000-00-00"},
    {"!00-00-00!<!1900-01-01!", "True"},
    {"Add to date(!2020-01-31!;0;1;0)", "2020-03-02"},
    {"Add to date(!2020-12-15!;1;1;20)", "2022-02-04"},
    {"Day of(!2021-07-04!)+Month of(!2021-07-04!)", "11"},
    {"Year of(!2021-07-04!)", "2021"},
    {"?01:02:03?", "01:02:03"},
    {"?01:02:03?+60", "01:03:03"},
    {"?00:00:10?-?00:00:20?", "-00:00:10"},
    {"?01:00:00?=3600", "True"},
    {"Round(2.345;2)", "2.35"},
    {"Int(-2.5)", "-3"},
    {"Abs(-4)", "4"},
    // Counted since the machine started, not from the method's first call.
    {"Milliseconds>0", "True"},
    // Suffixes of exported files.
    {"Length:C16(\"abc\")", "3"},
};

// Each row runs as a method of its own, so no variable carries over, and EXPECT lets the remaining
// rows run after a mismatch.
TEST(InterpreterTest, Expressions) {
  for (const ExpressionCase& c : kExpressions) {
    EXPECT_EQ(Show(c.expression), std::string(c.shown) + "\n") << c.expression;
  }
}

// The suffixes :C667 and :K38:6 are dropped from the names before them, and the constant alone
// evaluates to 6. The second line finds the same command in lower case with several spaces inside
// its name, and takes the plain number 6 in place of the constant.
TEST(InterpreterTest, ConstantAndSuffixes) {
  abtest::MethodRun run = RunMethod(
      "LOG EVENT:C667(Into system standard outputs:K38:6;String(Into system standard outputs))\n"
      "log   event(6;\"case and spaces\")\n");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.out, "6\ncase and spaces\n");
}

// Files as editors and older 4D versions save them: a byte order mark, CR LF or lone CR.
TEST(InterpreterTest, ByteOrderMarkAndEveryLineBreak) {
  abtest::MethodRun run = RunMethod(
      "\xEF\xBB\xBFLOG EVENT(6;\"bom\")\r\nIf (True)\r  LOG EVENT(6;\"cr\")\rEnd if\n"
      "$x:=1/0\r\n");
  EXPECT_EQ(run.out, "bom\ncr\n");
  EXPECT_EQ(run.error, "5: division by zero");
}

// The raw string opens directly with the // comment, which is thus the method's first line. Both
// comment forms stand among the statements to show that they leave the flow alone.
TEST(InterpreterTest, Statements) {
  abtest::MethodRun run = RunMethod(R"(// loops and branches
$sum:=0
For ($i;1;10)
  $sum:=$sum+$i
End for
LOG EVENT(Into system standard outputs;"for "+String($sum)+" "+String($i))
For ($i;10;1;-3)
  LOG EVENT(Into system standard outputs;"down "+String($i))
End for
For ($i;5;1)
  LOG EVENT(Into system standard outputs;"never")
End for
$n:=0
While ($n<3)
  $n:=$n+1
End while
Repeat
  $n:=$n-1
Until ($n=0)
LOG EVENT(Into system standard outputs;"n "+String($n))
/* a block comment
   over lines */
For ($k;1;4)
  Case of
    : ($k=1)
      $w:="one"
    : ($k=2)
      $w:="two"
    Else
      If ($k%2=0)
        $w:="even"
      Else
        $w:="odd"
      End if
  End case
  LOG EVENT(Into system standard outputs;$w)
End for
)");
  EXPECT_EQ(run.error, "");
  // The counter ends one step past its limit, so the sum 55 is logged with 11. Step -3 visits 10,
  // 7, 4 and 1, and the loop from 5 up to 1 never enters its body. While raises $n to 3 and Repeat
  // brings it back to 0. In the Case, 1 and 2 take their own branches, while 3 and 4 reach Else
  // and its nested If.
  EXPECT_EQ(run.out, "for 55 11\ndown 10\ndown 7\ndown 4\ndown 1\nn 0\none\ntwo\nodd\neven\n");
}

// Covers the element 0 that exists beside the counted ones, conversion on assignment and on
// append, and the shifting of elements by delete and insert.
TEST(InterpreterTest, Arrays) {
  abtest::MethodRun run = RunMethod(R"(ARRAY TEXT($names;2)
$names{1}:="Ann"
$names{2}:="Bob"
APPEND TO ARRAY($names;"Cy")
$names{0}:="zero"
$all:=""
For ($i;0;Size of array($names))
  $all:=$all+$names{$i}+","
End for
LOG EVENT(Into system standard outputs;$all)
ARRAY STRING(3;$short;0)
APPEND TO ARRAY($short;"abcdef")
LOG EVENT(Into system standard outputs;$short{1})
ARRAY LONGINT($l;1)
$l{1}:=2.5
APPEND TO ARRAY($l;-2.5)
LOG EVENT(Into system standard outputs;String($l{1})+" "+String($l{2}))
ARRAY DATE($d;1)
LOG EVENT(Into system standard outputs;String($d{1}))
DELETE FROM ARRAY($names;1)
INSERT IN ARRAY($names;1;2)
LOG EVENT(Into system standard outputs;String(Size of array($names))+$names{3})
ARRAY TEXT($names;1)
LOG EVENT(Into system standard outputs;String(Size of array($names))+$names{1})
)");
  EXPECT_EQ(run.error, "");
  // Element 0 is readable but not counted: the size is 3 after the append while the loop logs four
  // names. The fixed length 3 cuts "abcdef" to "abc", and halves round away from zero, so 2.5 and
  // -2.5 become 3 and -3. Deleting Ann leaves Bob and Cy, then two blanks inserted in front make
  // four elements with Bob third. After the array is declared again with size 1, its only element
  // is blank.
  EXPECT_EQ(run.out, "zero,Ann,Bob,Cy,\nabc\n3 -3\n0000-00-00\n4Bob\n1\n");
}

// A declaration fixes the type that later assignments convert to, and gives a starting value: the
// variables on the second logged line are read without having been assigned.
TEST(InterpreterTest, DeclaredTypesConvert) {
  abtest::MethodRun run = RunMethod(R"(var $l : Longint
$l:=3.5
C_INTEGER($i)
$i:=70000
C_REAL($r)
$r:=7
C_STRING(4;$s)
$s:="abcdefg"
C_TIME($t)
$t:=3661
var $a; $b : Text
C_DATE($d)
C_BOOLEAN($flag)
C_BLOB($blob)
LOG EVENT(Into system standard outputs;String($l)+" "+String($i)+" "+String($r/2)+" "+$s+" "+String($t))
LOG EVENT(Into system standard outputs;"["+$a+$b+"] "+String($d)+" "+String($flag)+" "+String(BLOB size($blob)))
)");
  EXPECT_EQ(run.error, "");
  // 3.5 rounds to 4. C_INTEGER keeps 16 bits, so 70000 becomes 70000 - 65536 = 4464. The 7 put
  // into a Real halves to 3.5, the text is cut to its 4 declared characters, and 3661 seconds are
  // 3600 + 60 + 1, or 01:01:01.
  EXPECT_EQ(run.out, "4 4464 3.5 abcd 01:01:01\n[] 0000-00-00 False 0\n");
}

// Writes and reads real files, so the C++ side can check the bytes on disk as well as the text
// that comes back. The paths are spliced into the method as text literals.
TEST(InterpreterTest, DocumentsAndCharsets) {
  std::string dir = abtest::TempDir();
  std::string mac = dir + "/mac.txt", blob = dir + "/blob.bin";
  abtest::MethodRun run = RunMethod(
      "TEXT TO DOCUMENT(\"" + mac + "\";\"café ☃\";\"MacRoman\")\n" + "DOCUMENT TO BLOB(\"" + mac +
      "\";$b)\n" + "LOG EVENT(6;String(BLOB size($b)))\n" +
      "LOG EVENT(6;Convert to text($b;\"MacRoman\"))\n" + "LOG EVENT(6;Document to text(\"" + mac +
      "\";\"windows-1252\"))\n" + "CONVERT FROM TEXT(\"日本\";\"Shift_JIS\";$sj)\n" +
      "LOG EVENT(6;String(BLOB size($sj))+Convert to text($sj;\"Shift_JIS\"))\n" +
      "SET BLOB SIZE($sj;1;65)\n" + "BLOB TO DOCUMENT(\"" + blob + "\";$sj)\n" +
      "TEXT TO DOCUMENT(\"" + dir + "/u.txt\";\"Zoë\")\n" + "LOG EVENT(6;Document to text(\"" +
      dir + "/u.txt\"))\n");
  EXPECT_EQ(run.error, "");
  // é is 0x8E in Mac OS Roman, which windows-1252 reads as Ž; the snowman has no Mac form.
  EXPECT_EQ(run.out, "6\ncafé ?\ncafŽ ?\n4日本\nZoë\n");
  // The file is read here without the interpreter: an encoder and a decoder that shared one
  // mistake would still agree with each other in the logged text.
  std::ifstream f(mac, std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them C++ reads this line
  // as the declaration of a function.
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "caf\x8E ?");
  // SET BLOB SIZE cut the four Shift_JIS bytes down to one before the blob was written.
  EXPECT_EQ(std::filesystem::file_size(blob), 1u);
}

// The error is compared whole, line number included, so rewording a message in the interpreter
// means changing its row here.
struct ErrorCase {
  const char* source;
  const char* error;  // "LINE: message"
};

// An unclosed block is reported at the line that opened it, not at the end of the method, and
// blank lines count. A first assignment fixes the type of an undeclared variable: $x:=1 makes a
// Real, which then refuses a Text. Bytes that are not UTF-8 are also placed by line, whether the
// breaks are CR LF or lone CR. $b appears both unset and declared, because only with a value does
// the call get as far as the character set's name.
const ErrorCase kErrors[] = {
    {"$x:=1\n$y:=$x+$nope\n", "2: variable $nope has no value"},
    {"$x:=1\n\n$x:=\"text\"\n", "3: cannot put a Text into a Real variable"},
    {"var $l : Longint\n$l:=\"a\"\n", "2: cannot put a Text into a Longint variable"},
    {"$x:=1+\"a\"\n", "1: cannot apply + to a Real and a Text"},
    {"$x:=1/0\n", "1: division by zero"},
    {"If (1)\nEnd if\n", "1: If needs a Boolean condition, not a Real"},
    {"$x:=1\nIf ($x=1)\n$x:=2\n", "2: 'if' is never closed"},
    {"$x:=1\nEnd if\n", "2: 'end if' without its opening statement"},
    {"\n\nGOTO OBJECT(1)\n",
     "3: 'GOTO OBJECT' is not supported (not a command, function or constant known "
     "here; only local variables $name are supported)"},
    {"vProcess:=1\n", "1: cannot assign to vProcess (only local variables $name are supported)"},
    {"$p:=->$x\n", "1: pointers (->) are not supported"},
    {"$x:=[Table]Field\n", "1: fields, tables and character references ([ ]) are not supported"},
    {"ARRAY TEXT($a;2)\n$a{3}:=\"x\"\n", "2: index 3 is out of range for $a (size 2)"},
    {"ARRAY TEXT($a;2)\n$a:=\"x\"\n", "2: cannot assign to the array $a as a whole"},
    {"$x:=Length(\"a\";\"b\")\n", "1: Length takes 1 argument(s), not 2"},
    {"$x:=ALERT(\"a\")\n", "1: ALERT returns no value"},
    {"$t:=\"abc\n", "1: text literal is not closed"},
    {"$d:=!2020-13-01!\n", "1: date literal !2020-13-01! is not of the form !YYYY-MM-DD!"},
    {"/* open\n$x:=1\n", "1: comment /* is not closed"},
    {"For each ($x;$c)\nEnd for each\n", "1: For each is not supported"},
    {"$x:=1 2\n", "1: unexpected a literal after the statement"},
    {"LOG EVENT(\"no type\")\n",
     "1: LOG EVENT: only Into system standard outputs (6) is supported; name it"},
    {"$x:=Document to text(\"/nonexistent/file\")\n",
     "1: Document to text: cannot open the document \"/nonexistent/file\""},
    {"$x:=Convert to text($b;\"no-such-set\")\n", "1: variable $b has no value"},
    {"C_BLOB($b)\n$x:=Convert to text($b;\"no-such-set\")\n",
     "2: Convert to text: unknown character set \"no-such-set\""},
    {"var $o : Object\n", "1: variables of type object are not supported"},
    {"$x:=String(1;\"###\")\n", "1: String with a format is not supported"},
    {"$x:=Uppercase(\"a\";*)\n", "1: the * argument of Uppercase is not supported"},
    {"$x:=True(1)\n", "1: True takes no arguments"},
    {"$x:=1\r\n$t:=\"caf\xE9\"\r\n", "2: the method is not valid UTF-8"},
    {"$x:=1\r$x:=2\r$t:=\"\xC3\"\r", "3: the method is not valid UTF-8"},
};

// Syntax and runtime errors arrive in the same field and the same form, so one loop checks both.
TEST(InterpreterTest, ErrorsNameTheirLine) {
  for (const ErrorCase& c : kErrors) {
    EXPECT_EQ(RunMethod(c.source).error, c.error) << c.source;
  }
}

// A runtime error does not undo what ran before it: the first alert stays in run.err, where alerts
// go, while the interpreter's own message is in run.error.
TEST(InterpreterTest, StopsAtTheFirstRuntimeError) {
  abtest::MethodRun run = RunMethod("ALERT(\"before\")\n$x:=1/0\nALERT(\"after\")\n");
  EXPECT_EQ(run.err, "Alert: before\n");
  EXPECT_EQ(run.error, "2: division by zero");
}

TEST(InterpreterTest, SyntaxErrorRunsNothing) {
  abtest::MethodRun run = RunMethod("ALERT(\"before\")\n$x:=(1\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.error, "2: expected ), found end of line");
}

// Parse tells text that further lines could complete, an open block or comment, from text that no
// further line can mend. The first sets incomplete without throwing; a stray End if throws
// MethodError.
TEST(ParserTest, IncompleteUntilTheBlockCloses) {
  abhost::NameSet names;
  // Parse recognises names from the set its caller hands in; this one holds the keywords and
  // nothing else.
  for (const std::string& k : abhost::KeywordNames()) names.Add(k);
  EXPECT_TRUE(abhost::Parse("If (True)\n", 1, names).incomplete);
  EXPECT_TRUE(abhost::Parse("Case of\n: (True)\n", 1, names).incomplete);
  EXPECT_TRUE(abhost::Parse("/* still\n", 1, names).incomplete);
  EXPECT_FALSE(abhost::Parse("If (True)\nEnd if\n", 1, names).incomplete);
  EXPECT_THROW(abhost::Parse("End if\n", 1, names), abhost::MethodError);
}

}  // namespace
