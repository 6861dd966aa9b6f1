/*
 * Plays the database host for a plug-in: it hands over a table of call-back functions, then runs
 * commands whose arguments are Variable objects. Call wraps the argument pointers in a CallArgs
 * block and passes it to the entry point; the plug-in gives that block back to the call-backs,
 * which find the variable by index, read or write it in place, and note writes, alerts and the
 * function result in the CallOutcome. Init passes the table itself instead, so it has to come
 * before commands that rely on the call-backs. BLOB bytes sit behind counted handles, owned by one
 * variable at a time. The call in progress and the handle count are process-wide state without
 * locking.
 */
#include "host/host_side.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace host {
namespace {

// Applied when a variable takes bytes in and again when a call-back copies bytes out, so a
// caller's buffer needs room for this many bytes plus a terminator.
constexpr size_t kStringLimit = kPA_MaxStringLength;
constexpr size_t kTextLimit = kPA_MaxTextLength;

// Raised by NewHandle and lowered by DisposeHandle for a non-null handle. A handle freed by any
// other route would leave the count too high.
int64_t g_live_handles = 0;

// What the call-back functions see of the call in progress.
struct CallArgs {
  // Borrowed from the caller of Host::Call; the block lives on the stack and is valid only while
  // the entry point runs.
  const std::vector<Variable*>* vars;
  CallOutcome* outcome;
  int32_t* result;
};

// Needed because the alert call-back receives no argument block and return_long receives just a
// result pointer. Null outside a call; Init and Call save the previous value and put it back, so a
// nested call does not lose the outer one.
CallArgs* g_current = nullptr;

void NoteWritten(void* args, int16_t index) {
  auto* call = static_cast<CallArgs*>(args);
  if (call != nullptr && call->outcome != nullptr) call->outcome->written.push_back(index);
}

// Maps an index counted from 1 to the caller's variable. With two arguments, indices 1 and 2
// succeed, while 0, -1 and 3 give null, which the call-backs treat as a missing argument.
Variable* Arg(void* args, int16_t index) {
  auto* call = static_cast<CallArgs*>(args);
  if (call == nullptr || index < 1 || static_cast<size_t>(index) > call->vars->size()) {
    return nullptr;
  }
  return (*call->vars)[static_cast<size_t>(index) - 1];
}

bool IsArray(Kind kind) {
  switch (kind) {
    case Kind::kStringArray:
    case Kind::kTextArray:
    case Kind::kLongintArray:
    case Kind::kIntegerArray:
    case Kind::kRealArray:
    case Kind::kDateArray:
      return true;
    default:
      return false;
  }
}

int8_t VariableKindOf(Kind kind) {
  switch (kind) {
    case Kind::kLongint:
      return eVK_Longint;
    case Kind::kInteger:
      return eVK_Integer;
    case Kind::kReal:
      return eVK_Real;
    case Kind::kBoolean:
      return eVK_Boolean;
    case Kind::kString:
      return eVK_String;
    case Kind::kText:
      return eVK_Text;
    case Kind::kDate:
      return eVK_Date;
    case Kind::kTime:
      return eVK_Time;
    case Kind::kBlob:
      return eVK_Blob;
    case Kind::kStringArray:
      return eVK_ArrayString;
    case Kind::kTextArray:
      return eVK_ArrayText;
    case Kind::kLongintArray:
      return eVK_ArrayLongint;
    case Kind::kIntegerArray:
      return eVK_ArrayInteger;
    case Kind::kRealArray:
      return eVK_ArrayReal;
    case Kind::kDateArray:
      return eVK_ArrayDate;
  }
  // The switch has no default, so a compiler can warn when a new Kind lacks a case; a value
  // outside the enum ends here.
  return eVK_Undefined;
}

// --- the call-back table -------------------------------------------------------------

int32_t CbGetLong(void* args, int16_t index) {
  Variable* v = Arg(args, index);
  return v ? v->longint() : 0;
}

int16_t CbGetShort(void* args, int16_t index) {
  Variable* v = Arg(args, index);
  // Keeps the low 16 bits: a longint of 70000 arrives as 4464.
  return v ? static_cast<int16_t>(v->longint()) : 0;
}

void CbGetString(void* args, int16_t index, char* buffer) {
  Variable* v = Arg(args, index);
  // Terminated before the lookup result is tested, so a missing argument reads as an empty string
  // rather than leftover buffer contents.
  buffer[0] = '\0';
  if (v == nullptr) return;
  const std::string& bytes = v->bytes();
  size_t n = std::min(bytes.size(), kStringLimit);
  std::memcpy(buffer, bytes.data(), n);
  buffer[n] = '\0';
}

int32_t CbGetText(void* args, int16_t index, char* buffer, int32_t capacity) {
  Variable* v = Arg(args, index);
  if (v == nullptr || capacity <= 0) return 0;
  const std::string& bytes = v->bytes();
  // The smallest of three bounds wins: a 10-byte text read with capacity 4 yields 4 bytes. No
  // terminator is written, so the returned count is the sole record of the length.
  size_t n = std::min({bytes.size(), kTextLimit, static_cast<size_t>(capacity)});
  if (n > 0) std::memcpy(buffer, bytes.data(), n);
  return static_cast<int32_t>(n);
}

void CbSetString(void* args, int16_t index, const char* string, int32_t length) {
  Variable* v = Arg(args, index);
  if (v == nullptr || length < 0) return;
  // The explicit length lets zero bytes inside the string survive. set_bytes cuts by the
  // variable's kind, not by which call-back was used, so a text variable written here may keep
  // more than kStringLimit bytes.
  v->set_bytes(std::string(string, static_cast<size_t>(length)));
  NoteWritten(args, index);
}

void CbSetText(void* args, int16_t index, const char* text, int32_t length) {
  Variable* v = Arg(args, index);
  if (v == nullptr || length < 0) return;
  // At length 0 the pointer is not touched, so a null `text` is acceptable then.
  v->set_bytes(length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string());
  NoteWritten(args, index);
}

void CbReturnLong(void* result, int32_t value) {
  // The pointer must match the running call's result cell; a value aimed at other storage is
  // dropped. Setting the outcome as well distinguishes a returned value that happens to equal the
  // sentinel from no return at all.
  if (g_current != nullptr && result == g_current->result) {
    *g_current->result = value;
    g_current->outcome->result = value;
  }
}

void CbAlert(const unsigned char* pascal_message) {
  if (g_current == nullptr) return;
  // The first byte is the length and the message starts after it: the bytes 3, 'a', 'b', 'c' are
  // recorded as "abc".
  g_current->outcome->alerts.emplace_back(reinterpret_cast<const char*>(pascal_message + 1),
                                          pascal_message[0]);
}

void CbGetVariable(void* args, int16_t index, PA_Variable* variable) {
  Variable* v = Arg(args, index);
  // Clears the whole struct first, so union members that are not filled below read as zero. A
  // missing argument leaves with the undefined type.
  std::memset(variable, 0, sizeof *variable);
  variable->fType = eVK_Undefined;
  if (v == nullptr) return;
  variable->fType = VariableKindOf(v->kind());
  if (IsArray(v->kind())) {
    // Does not count element 0, although CbGetArrayElement accepts index 0.
    variable->uValue.fArray.fNbElements = v->element_count();
    // The element data's handle is the variable itself; only this host reads it.
    variable->uValue.fArray.fData = reinterpret_cast<PA_Handle>(v);
    variable->uValue.fArray.fCurrent = 0;
  } else if (v->kind() == Kind::kDate) {
    variable->uValue.fDate = v->date();
  } else if (v->kind() == Kind::kReal) {
    variable->uValue.fReal = v->real();
  } else {
    // Strings, texts and BLOBs also land here and report 0, since longint() has no number for
    // them; their contents travel through their own call-backs.
    variable->uValue.fLongint = v->longint();
  }
}

// `data` is the fData that CbGetVariable filled in, a Variable in disguise and not a HandleData,
// so it must not go to the handle functions. It stays usable as long as that variable lives.
int32_t CbGetArrayElement(PA_Handle data, int32_t index, char* buffer) {
  auto* v = reinterpret_cast<Variable*>(data);
  if (v == nullptr || (v->kind() != Kind::kStringArray && v->kind() != Kind::kTextArray)) {
    return 0;
  }
  if (index < 0 || static_cast<size_t>(index) >= v->elements().size()) return 0;
  const std::string& e = v->elements()[static_cast<size_t>(index)];
  // Elements of text arrays can be longer than this limit and are cut here; the buffer needs one
  // more byte for the terminator.
  size_t n = std::min(e.size(), kStringLimit);
  std::memcpy(buffer, e.data(), n);
  buffer[n] = '\0';
  return 1;
}

void CbGetDate(void* args, int16_t index, PA_Date* date) {
  Variable* v = Arg(args, index);
  *date = v ? v->date() : PA_Date{0, 0, 0};
}

void CbSetDate(void* args, int16_t index, PA_Date date) {
  if (Variable* v = Arg(args, index)) {
    v->set_date(date);
    NoteWritten(args, index);
  }
}

void CbSetTime(void* args, int16_t index, int32_t seconds) {
  if (Variable* v = Arg(args, index)) {
    v->set_time(seconds);
    NoteWritten(args, index);
  }
}

PA_Handle CbGetBlobHandle(void* args, int16_t index) {
  Variable* v = Arg(args, index);
  // The variable keeps ownership, so the plug-in must not dispose this handle while the variable
  // still holds it. Null stands for an empty BLOB or a missing argument.
  return v ? v->blob_handle() : nullptr;
}

void CbSetBlobHandle(void* args, int16_t index, PA_Handle handle) {
  if (Variable* v = Arg(args, index)) {
    v->adopt_blob_handle(handle);
    NoteWritten(args, index);
  } else {
    // The handle is the host's from now on, with or without a variable to keep it.
    DisposeHandle(handle);
  }
}

int32_t CbGetHandleSize(PA_Handle handle) {
  HandleData* d = HandleContents(handle);
  return d ? static_cast<int32_t>(d->bytes.size()) : 0;
}

char* CbLockHandle(PA_Handle handle) {
  HandleData* d = HandleContents(handle);
  if (d == nullptr) return nullptr;
  // The count is bookkeeping and pins nothing: the pointer holds until the bytes are resized or
  // the handle is disposed.
  ++d->lock_count;
  return d->bytes.data();
}

void CbUnlockHandle(PA_Handle handle) {
  HandleData* d = HandleContents(handle);
  // Stops at zero, so a surplus unlock cannot make the count negative.
  if (d != nullptr && d->lock_count > 0) --d->lock_count;
}

}  // namespace

// --- handles ---------------------------------------------------------------------------

PA_Handle NewHandle(int32_t size) {
  if (size < 0) return nullptr;
  auto* d = new HandleData;
  // The new bytes are all zero.
  d->bytes.resize(static_cast<size_t>(size));
  ++g_live_handles;
  return reinterpret_cast<PA_Handle>(d);
}

// Null is a no-op, which the destructor, move assignment and adopt_blob_handle rely on when no
// BLOB is held. The lock count is not consulted.
void DisposeHandle(PA_Handle handle) {
  if (handle == nullptr) return;
  delete reinterpret_cast<HandleData*>(handle);
  --g_live_handles;
}

HandleData* HandleContents(PA_Handle handle) { return reinterpret_cast<HandleData*>(handle); }

int64_t LiveHandleCount() { return g_live_handles; }

// --- variables -------------------------------------------------------------------------

Variable::Variable(Kind kind) : kind_(kind) {
  // Both vectors get element 0, so a new array reports 0 elements instead of -1.
  if (IsArray(kind)) {
    elements_.assign(1, std::string());
    numbers_.assign(1, 0.0);
  }
}

Variable::~Variable() { DisposeHandle(blob_); }

Variable::Variable(const Variable& other)
    : kind_(other.kind_),
      number_(other.number_),
      real_(other.real_),
      bytes_(other.bytes_),
      date_(other.date_),
      elements_(other.elements_),
      numbers_(other.numbers_) {
  // blob_ is absent from the initializer list and starts null; the bytes are then copied into a
  // fresh handle, because two variables sharing one would both dispose it. A handle of size 0 is
  // copied as no handle.
  if (other.blob_ != nullptr) set_blob_bytes(other.blob_bytes());
}

Variable& Variable::operator=(const Variable& other) {
  if (this != &other) {
    // The copy is completed before this object changes, so an exception while copying leaves the
    // old value intact.
    Variable copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Variable::Variable(Variable&& other) noexcept
    : kind_(other.kind_),
      number_(other.number_),
      real_(other.real_),
      bytes_(std::move(other.bytes_)),
      date_(other.date_),
      blob_(std::exchange(other.blob_, nullptr)),
      elements_(std::move(other.elements_)),
      numbers_(std::move(other.numbers_)) {}

Variable& Variable::operator=(Variable&& other) noexcept {
  if (this != &other) {
    // The old handle has to go before blob_ is overwritten, or it would leak. The self-assignment
    // test above matters here: without it, blob_ would end up pointing at the handle just freed.
    DisposeHandle(blob_);
    kind_ = other.kind_;
    number_ = other.number_;
    real_ = other.real_;
    bytes_ = std::move(other.bytes_);
    date_ = other.date_;
    blob_ = std::exchange(other.blob_, nullptr);
    elements_ = std::move(other.elements_);
    numbers_ = std::move(other.numbers_);
  }
  return *this;
}

Variable Variable::Longint(int32_t value) {
  Variable v(Kind::kLongint);
  v.number_ = value;
  return v;
}

Variable Variable::Integer(int16_t value) {
  Variable v(Kind::kInteger);
  v.number_ = value;
  return v;
}

Variable Variable::Real(double value) {
  Variable v(Kind::kReal);
  v.real_ = value;
  return v;
}

Variable Variable::String(std::string bytes) {
  Variable v(Kind::kString);
  v.set_bytes(std::move(bytes));
  return v;
}

Variable Variable::Text(std::string bytes) {
  Variable v(Kind::kText);
  v.set_bytes(std::move(bytes));
  return v;
}

Variable Variable::Date(int16_t day, int16_t month, int16_t year) {
  Variable v(Kind::kDate);
  v.date_ = PA_Date{day, month, year};
  return v;
}

Variable Variable::Time(int32_t seconds) {
  Variable v(Kind::kTime);
  v.number_ = seconds;
  return v;
}

Variable Variable::Blob(std::vector<char> bytes) {
  Variable v(Kind::kBlob);
  v.set_blob_bytes(std::move(bytes));
  return v;
}

Variable Variable::StringArray(const std::vector<std::string>& elements) {
  Variable v(Kind::kStringArray);
  // Element 0 is already there from the constructor, so two strings give three entries and an
  // element count of 2.
  for (const auto& e : elements) v.elements_.push_back(e.substr(0, kStringLimit));
  v.numbers_.resize(v.elements_.size());
  return v;
}

Variable Variable::TextArray(const std::vector<std::string>& elements) {
  Variable v(Kind::kTextArray);
  for (const auto& e : elements) v.elements_.push_back(e.substr(0, kTextLimit));
  v.numbers_.resize(v.elements_.size());
  return v;
}

Variable Variable::LongintArray(const std::vector<int32_t>& elements) {
  Variable v(Kind::kLongintArray);
  for (int32_t e : elements) v.numbers_.push_back(e);
  // Keeps the unused vector at the same length as the used one, element 0 included.
  v.elements_.resize(v.numbers_.size());
  return v;
}

int32_t Variable::longint() const {
  switch (kind_) {
    case Kind::kReal: {
      // 4D rounds a real to the nearest longint; out of range (or not a number) gives the
      // lowest longint. The range is checked before any conversion to an integer type.
      if (!(real_ > -2147483649.0 && real_ < 2147483648.0)) return INT32_MIN;
      // Rounds halves away from zero by working on the magnitude: 2.5 becomes 3 and -2.5 becomes
      // -3. The 64-bit step has room for 2147483648, which an int32_t could not hold.
      double r = real_ < 0 ? -static_cast<double>(static_cast<int64_t>(-real_ + 0.5))
                           : static_cast<double>(static_cast<int64_t>(real_ + 0.5));
      // Rounding can step out of range after the first test passed: 2147483647.5 is let through,
      // becomes 2147483648 and is caught here.
      if (r > 2147483647.0 || r < -2147483648.0) return INT32_MIN;
      return static_cast<int32_t>(r);
    }
    case Kind::kLongint:
    case Kind::kInteger:
    case Kind::kBoolean:
    case Kind::kTime:
      return static_cast<int32_t>(number_);
    default:
      return 0;
  }
}

void Variable::set_longint(int32_t value) {
  if (kind_ == Kind::kReal) {
    real_ = value;
  } else if (kind_ == Kind::kInteger) {
    // Narrowed on storing, so later reads see the 16-bit value: 70000 is kept as 4464.
    number_ = static_cast<int16_t>(value);
  } else {
    number_ = value;
  }
}

void Variable::set_real(double value) { real_ = value; }

void Variable::set_bytes(std::string bytes) {
  // Just kString has the short limit; any other kind falls under the text limit.
  size_t limit = kind_ == Kind::kString ? kStringLimit : kTextLimit;
  if (bytes.size() > limit) bytes.resize(limit);
  bytes_ = std::move(bytes);
}

std::vector<char> Variable::blob_bytes() const {
  HandleData* d = HandleContents(blob_);
  return d ? d->bytes : std::vector<char>();
}

void Variable::set_blob_bytes(std::vector<char> bytes) {
  // An empty BLOB is stored as a null handle, not as a handle of size 0.
  if (bytes.empty()) {
    adopt_blob_handle(nullptr);
    return;
  }
  // Made with size 0 because the vector moved in on the next line brings its own size.
  PA_Handle h = NewHandle(0);
  HandleContents(h)->bytes = std::move(bytes);
  adopt_blob_handle(h);
}

void Variable::adopt_blob_handle(PA_Handle handle) {
  // A plug-in may fetch the handle, change its bytes and set the same handle again. Disposing it
  // then would leave blob_ pointing at freed memory.
  if (handle != blob_) DisposeHandle(blob_);
  blob_ = handle;
}

// Returns the highest element index, leaving out element 0: 0 for an empty array, -1 for a
// variable that is no array.
int32_t Variable::element_count() const {
  if (kind_ == Kind::kStringArray || kind_ == Kind::kTextArray) {
    return static_cast<int32_t>(elements_.size()) - 1;
  }
  if (IsArray(kind_)) return static_cast<int32_t>(numbers_.size()) - 1;
  return -1;
}

// --- the host --------------------------------------------------------------------------

Host::Host(EntryPoint entry) : entry_(entry) {
  std::memset(&callbacks_, 0, sizeof callbacks_);
  callbacks_.version = kHostCallbacksVersion;
  callbacks_.size = sizeof callbacks_;
  callbacks_.get_long = CbGetLong;
  callbacks_.get_short = CbGetShort;
  callbacks_.get_string = CbGetString;
  callbacks_.get_text = CbGetText;
  callbacks_.set_string = CbSetString;
  callbacks_.set_text = CbSetText;
  callbacks_.return_long = CbReturnLong;
  callbacks_.alert = CbAlert;
  callbacks_.get_variable = CbGetVariable;
  callbacks_.get_array_element = CbGetArrayElement;
  callbacks_.get_date = CbGetDate;
  callbacks_.set_date = CbSetDate;
  callbacks_.set_time = CbSetTime;
  callbacks_.get_blob_handle = CbGetBlobHandle;
  callbacks_.set_blob_handle = CbSetBlobHandle;
  // The plug-in's handles come from the same functions as the host's own, so LiveHandleCount
  // covers both.
  callbacks_.new_handle = NewHandle;
  callbacks_.dispose_handle = DisposeHandle;
  callbacks_.get_handle_size = CbGetHandleSize;
  callbacks_.lock_handle = CbLockHandle;
  callbacks_.unlock_handle = CbUnlockHandle;
}

Host::~Host() = default;

CallOutcome Host::Init(int32_t selector) {
  CallOutcome outcome;
  result_ = kResultSentinel;
  std::vector<Variable*> none;
  // An empty argument list that serves g_current alone, so that alerts and a result during
  // initialization are still recorded.
  CallArgs call{&none, &outcome, &result_};
  CallArgs* previous = g_current;
  g_current = &call;
  void* data = nullptr;
  // The table goes over by address, not as a copy, so this Host has to outlive the plug-in's use
  // of it.
  entry_(selector, &callbacks_, &data, &result_);
  g_current = previous;
  return outcome;
}

// The alert and result call-backs work here as in any command, since it runs through Call with no
// arguments.
CallOutcome Host::Deinit() { return Call(-2, {}); }

CallOutcome Host::Call(int32_t selector, const std::vector<Variable*>& args) {
  CallOutcome outcome;
  // Reset before each command, so raw_result() cannot show a value left by an earlier one.
  result_ = kResultSentinel;
  CallArgs call{&args, &outcome, &result_};
  CallArgs* previous = g_current;
  g_current = &call;
  // Starts null on each call; whatever the plug-in stores in it is not carried to the next.
  void* data = nullptr;
  entry_(selector, &call, &data, &result_);
  g_current = previous;
  return outcome;
}

}  // namespace host
