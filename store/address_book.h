// The address book: the shared book of person and group records, their properties,
// multi-values, search, groups, vCards and images, in the C names the plug-in uses.
//
// Records are CF objects (CFRetain / CFRelease). A record belongs to at most one book; a
// record made by ABPersonCreate or ABGroupCreate belongs to none until ABAddRecord. Changes
// to records of the book stay in memory until ABSave. A record keeps a copy of every value
// set on it, never the caller's object; ABRecordCopyValue gives the caller a new copy.
// Every function accepts null or an object of another kind and then answers false, null or
// empty. Single-threaded.
#ifndef STORE_ADDRESS_BOOK_H_
#define STORE_ADDRESS_BOOK_H_

#include "store/core_foundation.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ABAddressBookObject* ABAddressBookRef;
typedef const void* ABRecordRef;
typedef struct ABRecordObject* ABPersonRef;
typedef struct ABRecordObject* ABGroupRef;
typedef const struct ABMultiValueObject* ABMultiValueRef;
typedef struct ABMultiValueObject* ABMutableMultiValueRef;
typedef struct ABSearchElementObject* ABSearchElementRef;

typedef enum {
  kABErrorInProperty = 0,
  kABStringProperty = 1,
  kABIntegerProperty = 2,
  kABRealProperty = 3,
  kABDateProperty = 4,
  kABArrayProperty = 5,
  kABDictionaryProperty = 6,
  kABDataProperty = 7,
  kABDateComponentsProperty = 8,
  kABMultiValueMask = 0x100,
  kABMultiStringProperty = 0x101,
  kABMultiIntegerProperty = 0x102,
  kABMultiRealProperty = 0x103,
  kABMultiDateProperty = 0x104,
  kABMultiArrayProperty = 0x105,
  kABMultiDictionaryProperty = 0x106,
  kABMultiDataProperty = 0x107,
} ABPropertyType;

typedef enum {
  kABEqual = 0,
  kABNotEqual = 1,
  kABLessThan = 2,
  kABLessThanOrEqual = 3,
  kABGreaterThan = 4,
  kABGreaterThanOrEqual = 5,
  kABEqualCaseInsensitive = 6,
  kABContainsSubString = 7,
  kABContainsSubStringCaseInsensitive = 8,
  kABPrefixMatch = 9,
  kABPrefixMatchCaseInsensitive = 10,
  kABBitsInBitFieldMatch = 11,
  kABDoesNotContainSubString = 12,
  kABDoesNotContainSubStringCaseInsensitive = 13,
  kABNotEqualCaseInsensitive = 14,
  kABSuffixMatch = 15,
  kABSuffixMatchCaseInsensitive = 16,
  kABWithinIntervalAroundToday = 17,
  kABWithinIntervalAroundTodayYearless = 18,
  kABNotWithinIntervalAroundToday = 19,
  kABNotWithinIntervalAroundTodayYearless = 20,
  kABWithinIntervalFromToday = 21,
  kABWithinIntervalFromTodayYearless = 22,
  kABNotWithinIntervalFromToday = 23,
  kABNotWithinIntervalFromTodayYearless = 24,
} ABSearchComparison;

// --- properties (CFString constants, never freed) ---------------------------------------

// Every record.
extern const CFStringRef kABUIDProperty;               // string, read-only
extern const CFStringRef kABCreationDateProperty;      // date, read-only
extern const CFStringRef kABModificationDateProperty;  // date, read-only
// Persons.
extern const CFStringRef kABFirstNameProperty;      // string
extern const CFStringRef kABLastNameProperty;       // string
extern const CFStringRef kABMiddleNameProperty;     // string
extern const CFStringRef kABTitleProperty;          // string (name prefix)
extern const CFStringRef kABSuffixProperty;         // string
extern const CFStringRef kABNicknameProperty;       // string
extern const CFStringRef kABOrganizationProperty;   // string
extern const CFStringRef kABDepartmentProperty;     // string
extern const CFStringRef kABJobTitleProperty;       // string
extern const CFStringRef kABHomePageProperty;       // string
extern const CFStringRef kABNoteProperty;           // string
extern const CFStringRef kABBirthdayProperty;       // date
extern const CFStringRef kABPersonFlags;            // integer
extern const CFStringRef kABEmailProperty;          // multi-string
extern const CFStringRef kABPhoneProperty;          // multi-string
extern const CFStringRef kABAIMInstantProperty;     // multi-string
extern const CFStringRef kABMSNInstantProperty;     // multi-string
extern const CFStringRef kABICQInstantProperty;     // multi-string
extern const CFStringRef kABYahooInstantProperty;   // multi-string
extern const CFStringRef kABJabberInstantProperty;  // multi-string
extern const CFStringRef kABURLsProperty;           // multi-string
extern const CFStringRef kABAddressProperty;        // multi-dictionary
// Groups.
extern const CFStringRef kABGroupNameProperty;  // string

// Labels.
extern const CFStringRef kABHomeLabel;
extern const CFStringRef kABWorkLabel;
extern const CFStringRef kABOtherLabel;
extern const CFStringRef kABEmailHomeLabel;
extern const CFStringRef kABEmailWorkLabel;
extern const CFStringRef kABAIMHomeLabel;
extern const CFStringRef kABAIMWorkLabel;
extern const CFStringRef kABMSNHomeLabel;
extern const CFStringRef kABMSNWorkLabel;
extern const CFStringRef kABICQHomeLabel;
extern const CFStringRef kABICQWorkLabel;
extern const CFStringRef kABYahooHomeLabel;
extern const CFStringRef kABYahooWorkLabel;
extern const CFStringRef kABJabberHomeLabel;
extern const CFStringRef kABJabberWorkLabel;
extern const CFStringRef kABPhoneHomeLabel;
extern const CFStringRef kABPhoneWorkLabel;
extern const CFStringRef kABPhoneMobileLabel;
extern const CFStringRef kABPhoneMainLabel;
extern const CFStringRef kABPhoneHomeFAXLabel;
extern const CFStringRef kABPhoneWorkFAXLabel;
extern const CFStringRef kABPhonePagerLabel;
extern const CFStringRef kABAddressHomeLabel;
extern const CFStringRef kABAddressWorkLabel;

// Address keys.
extern const CFStringRef kABAddressStreetKey;
extern const CFStringRef kABAddressCityKey;
extern const CFStringRef kABAddressStateKey;
extern const CFStringRef kABAddressZIPKey;
extern const CFStringRef kABAddressCountryKey;
extern const CFStringRef kABAddressCountryCodeKey;

// Record types (ABRecordCopyRecordType).
extern const CFStringRef kABPersonRecordType;
extern const CFStringRef kABGroupRecordType;

// kABPersonFlags values.
enum {
  kABShowAsMask = 7,
  kABShowAsPerson = 0,
  kABShowAsCompany = 1,
};

// --- the book --------------------------------------------------------------------------

// The process's shared book, opened on first use from the file that ADDRESS_BOOK_FILE
// names, else from the per-user default ($XDG_DATA_HOME/addressbook/AddressBook.sqlite,
// ~/.local/share/... when XDG_DATA_HOME is unset). A missing file is created. Owned by the
// store: never released.
ABAddressBookRef ABGetSharedAddressBook(void);
// Writes every pending change in one transaction, merged with what other processes saved
// (read in first, under the file's write lock); true when all were written (or none was
// pending: then it reads in other processes' saves). On false nothing was written and the
// changes stay pending. The file written is the one the book's path names now: when the
// file the book read was deleted or replaced, the book there is read in first; when the
// path holds no address book, the save answers false.
Boolean ABSave(ABAddressBookRef book);
// True while a change of this process is not saved.
Boolean ABHasUnsavedChanges(ABAddressBookRef book);
// The user's own person, not owned, or null when none is set. Reads in other processes'
// saves first.
ABPersonRef ABGetMe(ABAddressBookRef book);
// Makes `person` (a person of this book) the user's own person; null clears it.
void ABSetMe(ABAddressBookRef book, ABPersonRef person);
// The record with that identifier, owned by the caller, or null. The same record always
// gives the same object. Reads in other processes' saves first.
ABRecordRef ABCopyRecordForUniqueId(ABAddressBookRef book, CFStringRef unique_id);
// Adds a record that belongs to no book; false when it already belongs to one.
Boolean ABAddRecord(ABAddressBookRef book, ABRecordRef record);
// Takes a record of this book out of it (and out of every group; clears it as the own
// person); false when it is not in this book. The record object stays valid.
Boolean ABRemoveRecord(ABAddressBookRef book, ABRecordRef record);
// New arrays (owned by the caller, retaining their records), in the order the records were
// added to the book; null for a null book. Each reads in other processes' saves first, so
// that it lists the file's records as of now, with this process's unsaved changes on top.
CFArrayRef ABCopyArrayOfAllPeople(ABAddressBookRef book);
CFArrayRef ABCopyArrayOfAllGroups(ABAddressBookRef book);
CFArrayRef ABCopyArrayOfMatchingRecords(ABAddressBookRef book, ABSearchElementRef search);

// --- records ---------------------------------------------------------------------------

// A copy of the value (owned by the caller), or null when the record has none.
CFTypeRef ABRecordCopyValue(ABRecordRef record, CFStringRef property);
// Stores a copy of `value`. False for a property the record's kind does not have, a
// read-only property, or a value of the wrong type.
Boolean ABRecordSetValue(ABRecordRef record, CFStringRef property, CFTypeRef value);
// Removes the value; true also when none was set. False for a read-only property or one
// the record's kind does not have.
Boolean ABRecordRemoveValue(ABRecordRef record, CFStringRef property);
CFStringRef ABRecordCopyUniqueId(ABRecordRef record);
CFStringRef ABRecordCopyRecordType(ABRecordRef record);
// The type of a property for records of `record_type` (kABErrorInProperty when unknown).
ABPropertyType ABTypeOfProperty(ABAddressBookRef book, CFStringRef record_type,
                                CFStringRef property);

// --- persons ---------------------------------------------------------------------------

ABPersonRef ABPersonCreate(void);
// A new person from the first card of `vcard`, owned by the caller; null when the bytes
// hold no card. A card that lacks only its BEGIN:VCARD line (a VERSION line, then an N, FN
// or ORG line, before END:VCARD) counts as one.
ABPersonRef ABPersonCreateWithVCardRepresentation(CFDataRef vcard);
// The person's vCard 3.0 in UTF-8, owned by the caller; null for a group or no person.
CFDataRef ABPersonCopyVCardRepresentation(ABPersonRef person);
// The first `max_bytes` bytes of the person's vCard: the same bytes as the first
// `max_bytes` of ABPersonCopyVCardRepresentation's, or all of them when the card is
// shorter. Owned by the caller; null for a group, no person or a negative `max_bytes`. The
// card is made no further than `max_bytes`, so that a caller that can take only so much
// pays for no more: a large photo is encoded only as far as it fits.
CFDataRef ABPersonCopyVCardRepresentationPrefix(ABPersonRef person, CFIndex max_bytes);
// Stores a copy of the bytes as the person's image; null or empty data removes it (true).
// False for a group.
Boolean ABPersonSetImageData(ABPersonRef person, CFDataRef data);
// The person's image, owned by the caller, or null.
CFDataRef ABPersonCopyImageData(ABPersonRef person);
// A search element over persons (owned by the caller). `label` and `key` may be null.
ABSearchElementRef ABPersonCreateSearchElement(CFStringRef property, CFStringRef label,
                                               CFStringRef key, CFTypeRef value,
                                               ABSearchComparison comparison);
// True when `record` matches the element.
Boolean ABSearchElementMatchesRecord(ABSearchElementRef search, ABRecordRef record);

// --- groups ----------------------------------------------------------------------------

// A new group of no book, owned by the caller.
ABGroupRef ABGroupCreate(void);
// Membership changes are changes of the group to save. Each answers false, changing
// nothing, unless `group` is a group and both records are in the same book (a record of no
// book takes part in no group) and the other is of the kind the function names.
//
// Adds `person` at the end of the group's members; true also when it is a member already.
Boolean ABGroupAddMember(ABGroupRef group, ABPersonRef person);
// Takes `person` out of the group's members; false when it was not one.
Boolean ABGroupRemoveMember(ABGroupRef group, ABPersonRef person);
// Adds `subgroup` at the end of the group's subgroups; false when it is one already, or
// when the group would hold itself at any depth (`subgroup` is the group or holds it).
Boolean ABGroupAddGroup(ABGroupRef group, ABGroupRef subgroup);
// Takes `subgroup` out of the group's subgroups; false when it was not one.
Boolean ABGroupRemoveGroup(ABGroupRef group, ABGroupRef subgroup);
// New arrays (owned by the caller, retaining their records): the group's persons and its
// subgroups in the order of adding, and the groups that hold a record (person or group).
// Null for a null or non-record argument; empty for a record that takes part in no group.
// For a record of a book each reads in other processes' saves first.
CFArrayRef ABGroupCopyArrayOfAllMembers(ABGroupRef group);
CFArrayRef ABGroupCopyArrayOfAllSubgroups(ABGroupRef group);
CFArrayRef ABGroupCopyParentGroups(ABGroupRef group);
ABSearchElementRef ABGroupCreateSearchElement(CFStringRef property, CFStringRef label,
                                              CFStringRef key, CFTypeRef value,
                                              ABSearchComparison comparison);

// --- multi-values ----------------------------------------------------------------------

// Entries are (identifier, label, value), in order, indexed from 0. Identifiers are made
// when an entry is added and never change; copies keep them. An index outside the entries
// gives null or false.
ABMutableMultiValueRef ABMultiValueCreateMutable(void);
ABMutableMultiValueRef ABMultiValueCreateMutableCopy(ABMultiValueRef multi_value);
ABMultiValueRef ABMultiValueCreateCopy(ABMultiValueRef multi_value);
// The number of entries (unsigned on the platform; never negative here).
unsigned int ABMultiValueCount(ABMultiValueRef multi_value);
CFTypeRef ABMultiValueCopyValueAtIndex(ABMultiValueRef multi_value, CFIndex index);
CFStringRef ABMultiValueCopyLabelAtIndex(ABMultiValueRef multi_value, CFIndex index);
CFStringRef ABMultiValueCopyIdentifierAtIndex(ABMultiValueRef multi_value, CFIndex index);
CFIndex ABMultiValueIndexForIdentifier(ABMultiValueRef multi_value, CFStringRef identifier);
CFStringRef ABMultiValueCopyPrimaryIdentifier(ABMultiValueRef multi_value);
ABPropertyType ABMultiValuePropertyType(ABMultiValueRef multi_value);
// Adds a copy of `value` with `label` (which may be null: an entry without a label);
// `out_identifier` (may be null) receives the new entry's identifier, owned by the caller.
// Any value is taken; ABRecordSetValue refuses a multi-value whose values are not all of
// the property's type. False for null or an immutable multi-value.
Boolean ABMultiValueAdd(ABMutableMultiValueRef multi_value, CFTypeRef value, CFStringRef label,
                        CFStringRef* out_identifier);
Boolean ABMultiValueInsert(ABMutableMultiValueRef multi_value, CFTypeRef value, CFStringRef label,
                           CFIndex index, CFStringRef* out_identifier);
Boolean ABMultiValueRemove(ABMutableMultiValueRef multi_value, CFIndex index);
Boolean ABMultiValueReplaceValue(ABMutableMultiValueRef multi_value, CFTypeRef value,
                                 CFIndex index);
Boolean ABMultiValueReplaceLabel(ABMutableMultiValueRef multi_value, CFStringRef label,
                                 CFIndex index);
Boolean ABMultiValueSetPrimaryIdentifier(ABMutableMultiValueRef multi_value,
                                         CFStringRef identifier);

#ifdef __cplusplus
}
#endif

#endif  // STORE_ADDRESS_BOOK_H_
