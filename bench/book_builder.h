// Builds our own address book from the synthetic persons through the store's public C
// interface (the same calls a command makes), on the shared book of ADDRESS_BOOK_FILE.
#ifndef BENCH_BOOK_BUILDER_H_
#define BENCH_BOOK_BUILDER_H_

#include <string>

#include "bench/synthetic_book.h"
#include "store/address_book.h"

namespace bench {

// A CFString from UTF-8 bytes, owned by the caller.
CFStringRef MakeString(const std::string& utf8);

// The UTF-8 text as Mac OS Roman bytes (what a 4D string carries into the plug-in);
// characters without a Mac OS Roman form become '?'.
std::string ToMacRoman(const std::string& utf8);

class BookBuilder {
 public:
  // Opens the shared book (ADDRESS_BOOK_FILE must name a missing file) and makes the groups.
  BookBuilder();
  ~BookBuilder();
  BookBuilder(const BookBuilder&) = delete;
  BookBuilder& operator=(const BookBuilder&) = delete;

  // Adds one person; false when the store refused a value or the record.
  bool Add(const Person& person);
  // Saves; false when the store could not.
  bool Save();

  // Values the store refused so far (the book is still built without them).
  long refused() const { return refused_; }

 private:
  ABAddressBookRef book_;
  ABGroupRef groups_[kGroupCount];
  long refused_ = 0;
};

}  // namespace bench

#endif  // BENCH_BOOK_BUILDER_H_
