// Property codes: the small integers by which 4D code names one piece of a record's data in
// the commands that read, search, set, replace and remove by code. One table serves them all;
// each command checks the code against its own highest code, as an unsigned number, so that
// a negative code is out of range like one above it.
#ifndef PLUGIN_FRAME_PROPERTY_CODES_H_
#define PLUGIN_FRAME_PROPERTY_CODES_H_

#include <cstdint>
#include <optional>

#include "store/address_book.h"

// What a code names. The coded commands choose what to do by this kind, within their
// highest code (below).
enum class CodeTarget : uint8_t {
  kNothing,         // 38, 39
  kSingle,          // a single-valued text property, set, replaced and removed: 0 to 5
  kReadOnlySingle,  // a single value that is only read (35 also searched): 35 to 37, 40
  kEntry,           // one labelled entry of a multi-valued property: 6 to 24
  kAddressField,    // one field of a labelled address: 25 to 34
  kAddressEntry,    // a whole labelled address, removal only: 41, 42
};

struct PropertyCode {
  CodeTarget target;
  CFStringRef property;
  // The label constant by which reading (`readingLabel`) and searching (`searchLabel`) name
  // the entry. They differ for 18 and 19: reading takes 18 as the work phone and 19 as the
  // home phone, in the order in which KOV_AB_SetPhones takes phones.
  CFStringRef readingLabel;
  CFStringRef searchLabel;
  // The label's literal text, compared ignoring case by replacing and removing.
  const char* tag;
  // The field of an address entry (codes 25 to 34).
  CFStringRef key;
};

// Highest codes, per command.
constexpr uint32_t kHighestReadingCode = 40;  // 0 to 37 and 40
constexpr uint32_t kHighestSearchCode = 35;   // 0 to 35
constexpr uint32_t kHighestSetValueCode = 5;  // 0 to 5
constexpr uint32_t kHighestReplaceCode = 34;  // 0 to 34
constexpr uint32_t kHighestRemoveCode = 42;   // 0 to 24, 41, 42
constexpr uint32_t kHighestPropertyCode = 42;

// The entry of `code`, or null when it is above 42. The table is made on first use (the
// store's constants are not there before).
const PropertyCode* FindPropertyCode(uint32_t code);

// Sign-extends a 16-bit code to 32 bits and takes it as unsigned, as every command compares it.
inline uint32_t CodeAsUnsigned(int32_t code) { return static_cast<uint32_t>(code); }

// The store's comparison for a comparison code of the person and group searches: 0 equal
// ignoring case, 1 equal, 2 contains ignoring case, 3 begins with ignoring case, 4 not
// equal (not the store's order). None for any other code, negative ones included.
std::optional<ABSearchComparison> SearchComparisonOf(int16_t compareCode);

// The seven label tags of replacing and removing: "_$!<Home>!$_", "_$!<Work>!$_",
// "_$!<Mobile>!$_", "_$!<Main>!$_", "_$!<HomeFAX>!$_", "_$!<WorkFAX>!$_", "_$!<Pager>!$_".
// Constant strings, never released.
CFStringRef TagString(const char* tag);

#endif  // PLUGIN_FRAME_PROPERTY_CODES_H_
