// What a round tells a program of the records it changes in the book, before it changes
// them, so that the program can keep what they were (abtool's journal).
#ifndef TOOLS_ABTOOL_SYNC_CHANGE_OBSERVER_H_
#define TOOLS_ABTOOL_SYNC_CHANGE_OBSERVER_H_

#include <string>

#include "store/address_book.h"

namespace absync {

class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  // A round begins: what was told before belongs to another.
  virtual void RoundBegins() = 0;
  // `record` (of the book) is about to take a card from the server, or to be removed with
  // `deleting`. Records the round makes are not told.
  virtual void BeforeChange(ABRecordRef record, bool deleting) = 0;
  // Before each save of the book: false, with `error` (one line), stops the round before
  // that save.
  virtual bool BeforeSave(std::string* error) = 0;
  // After that save, `saved` when it succeeded.
  virtual void AfterSave(bool saved) = 0;
};

}  // namespace absync

#endif  // TOOLS_ABTOOL_SYNC_CHANGE_OBSERVER_H_
