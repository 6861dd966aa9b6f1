// The host side of the kit: what 4D does for a plug-in. It owns 4D-like variables of every
// argument kind, builds the argument block of one call, calls the plug-in's entry point,
// keeps the function result and collects the alerts in order. The tests and the host
// program both use it.
//
// Strings and texts held here are bytes of the Mac character set (the application text
// encoding), exactly as the plug-in receives and writes them; converting them from and to
// Unicode is the caller's business (the host program does it at its border).
#ifndef HOST_HOST_SIDE_H_
#define HOST_HOST_SIDE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/host_callbacks.h"
#include "kit/plugin_api.h"

namespace host {

// The kit's entry point, as a loaded library exports it.
using EntryPoint = void (*)(int32_t selector, void* parameters, void** data, void* result);

// A BLOB's bytes, behind a PA_Handle. Made and disposed by the host (or by the plug-in
// through the kit); a Blob variable owns the handle it holds.
struct HandleData {
  std::vector<char> bytes;
  int lock_count = 0;
};

enum class Kind {
  kLongint,
  kInteger,
  kReal,
  kBoolean,
  kString,  // at most 255 bytes
  kText,    // at most 32,000 bytes
  kDate,
  kTime,
  kBlob,
  kStringArray,
  kTextArray,
  kLongintArray,
  kIntegerArray,
  kRealArray,
  kDateArray,
};

// A 4D variable. Arrays keep element 0, as 4D does; `elements[0]` is element 0.
class Variable {
 public:
  Variable() = default;
  explicit Variable(Kind kind);
  ~Variable();
  Variable(const Variable& other);
  Variable& operator=(const Variable& other);
  Variable(Variable&& other) noexcept;
  Variable& operator=(Variable&& other) noexcept;

  static Variable Longint(int32_t value);
  static Variable Integer(int16_t value);
  static Variable Real(double value);
  static Variable String(std::string bytes);  // cut to 255 bytes
  static Variable Text(std::string bytes);    // cut to 32,000 bytes
  static Variable Date(int16_t day, int16_t month, int16_t year);
  static Variable Time(int32_t seconds);
  static Variable Blob(std::vector<char> bytes);
  // An array of the given kind with elements 1..n (element 0 empty).
  static Variable StringArray(const std::vector<std::string>& elements);
  static Variable TextArray(const std::vector<std::string>& elements);
  static Variable LongintArray(const std::vector<int32_t>& elements);

  Kind kind() const { return kind_; }

  // Scalars. Reading a value of another kind gives what 4D's conversion would.
  int32_t longint() const;
  double real() const { return real_; }
  const std::string& bytes() const { return bytes_; }  // string or text
  PA_Date date() const { return date_; }
  int32_t time() const { return static_cast<int32_t>(number_); }

  void set_longint(int32_t value);
  void set_real(double value);
  void set_bytes(std::string bytes);  // cut to the kind's limit
  void set_date(PA_Date date) { date_ = date; }
  void set_time(int32_t seconds) { number_ = seconds; }

  // BLOB: the handle the variable owns, or null for an empty BLOB.
  PA_Handle blob_handle() const { return blob_; }
  std::vector<char> blob_bytes() const;
  void set_blob_bytes(std::vector<char> bytes);
  // Takes ownership of `handle`, disposing a different handle held before.
  void adopt_blob_handle(PA_Handle handle);

  // Arrays.
  std::vector<std::string>& elements() { return elements_; }
  const std::vector<std::string>& elements() const { return elements_; }
  std::vector<double>& numbers() { return numbers_; }
  const std::vector<double>& numbers() const { return numbers_; }
  int32_t element_count() const;

 private:
  Kind kind_ = Kind::kLongint;
  double number_ = 0;  // longint, integer, boolean, time
  double real_ = 0;
  std::string bytes_;
  PA_Date date_{0, 0, 0};
  PA_Handle blob_ = nullptr;
  std::vector<std::string> elements_;  // string and text arrays, element 0 included
  std::vector<double> numbers_;        // numeric and date arrays, element 0 included
};

// Makes, measures and disposes PA_Handles for the host.
PA_Handle NewHandle(int32_t size);
void DisposeHandle(PA_Handle handle);
HandleData* HandleContents(PA_Handle handle);
// The number of handles alive (made and not yet disposed), for leak tests.
int64_t LiveHandleCount();

// What one call left behind.
struct CallOutcome {
  std::optional<int32_t> result;    // set when the command returned a function result
  std::vector<std::string> alerts;  // the messages of PA_Alert, in order, as bytes
  // The indices (from 1) of the arguments the command wrote (string, text, date, time or
  // BLOB variable), in the order of the writes; an index appears once per write.
  std::vector<int16_t> written;
};

// One loaded plug-in and the host's side of its kit. Not thread-safe; one at a time per
// process, since the kit keeps one call-back table.
class Host {
 public:
  explicit Host(EntryPoint entry);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Calls the entry point with -1 (or -200) and the call-back table, with the result
  // storage set to the sentinel; the outcome tells what the call left behind.
  CallOutcome Init(int32_t selector = -1);
  // Calls the entry point with -2.
  CallOutcome Deinit();

  // Calls `selector` with the arguments, in order (index 1 is args[0]). The command reads
  // and writes the variables in place. `result_storage` starts as `result_sentinel`; the
  // outcome's result is set only when the command returned one.
  CallOutcome Call(int32_t selector, const std::vector<Variable*>& args);

  // The raw result cell after the last call (the sentinel when nothing was returned).
  int32_t raw_result() const { return result_; }
  static constexpr int32_t kResultSentinel = 0x5EED5EED;

  const PA_HostCallbacks& callbacks() const { return callbacks_; }

 private:
  EntryPoint entry_;
  PA_HostCallbacks callbacks_;
  int32_t result_ = kResultSentinel;
};

}  // namespace host

#endif  // HOST_HOST_SIDE_H_
