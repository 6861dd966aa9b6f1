// The store's value types, in the C names the plug-in uses: strings, numbers, dates, data,
// arrays, dictionaries and time zones, reference counted.
//
// Ownership: a function with Create or Copy in its name gives the caller one reference,
// which the caller gives up with CFRelease. Get functions give a reference that the caller
// does not own; it stays valid while the object it came from is alive. Constants (CFSTR
// strings, the key and label constants of address_book.h) are never freed: CFRetain and
// CFRelease do nothing to them. Every function accepts null where it takes an object and
// then answers false, null, 0 or empty. Single-threaded.
#ifndef STORE_CORE_FOUNDATION_H_
#define STORE_CORE_FOUNDATION_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef int16_t SInt16;
typedef uint16_t UInt16;
typedef int32_t SInt32;
typedef uint32_t UInt32;
typedef int64_t SInt64;
typedef uint16_t UniChar;
typedef long CFIndex;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;  // seconds since 2001-01-01 00:00:00 GMT

typedef const void* CFTypeRef;
typedef const struct CFAllocatorObject* CFAllocatorRef;
typedef const struct CFStringObject* CFStringRef;
typedef const struct CFNumberObject* CFNumberRef;
typedef const struct CFDateObject* CFDateRef;
typedef const struct CFDataObject* CFDataRef;
typedef struct CFDataObject* CFMutableDataRef;
typedef const struct CFArrayObject* CFArrayRef;
typedef struct CFArrayObject* CFMutableArrayRef;
typedef const struct CFDictionaryObject* CFDictionaryRef;
typedef struct CFDictionaryObject* CFMutableDictionaryRef;
typedef const struct CFTimeZoneObject* CFTimeZoneRef;

#define kCFAllocatorDefault ((CFAllocatorRef)0)

typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

static inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
  CFRange range = {location, length};
  return range;
}

typedef enum {
  kCFCompareLessThan = -1,
  kCFCompareEqualTo = 0,
  kCFCompareGreaterThan = 1
} CFComparisonResult;

enum {
  kCFNotFound = -1,
};

// --- objects ---------------------------------------------------------------------------

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFIndex CFGetRetainCount(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
// True when both are of one type and hold equal values (strings: the same characters).
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFHashCode CFHash(CFTypeRef object);

CFTypeID CFStringGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFDateGetTypeID(void);
CFTypeID CFDataGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);
CFTypeID CFDictionaryGetTypeID(void);
CFTypeID CFTimeZoneGetTypeID(void);

// --- strings ---------------------------------------------------------------------------

typedef UInt32 CFStringEncoding;
enum {
  kCFStringEncodingMacRoman = 0,
  kCFStringEncodingMacJapanese = 1,
  kCFStringEncodingMacGreek = 6,
  kCFStringEncodingMacCyrillic = 7,
  kCFStringEncodingMacCentralEurRoman = 29,
  kCFStringEncodingMacTurkish = 35,
  kCFStringEncodingUnicode = 0x0100,
  kCFStringEncodingUTF16 = 0x0100,
  kCFStringEncodingISOLatin1 = 0x0201,
  kCFStringEncodingWindowsLatin1 = 0x0500,
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingShiftJIS = 0x0A01,
  kCFStringEncodingUTF8 = 0x08000100,
  kCFStringEncodingUTF16BE = 0x10000100,
  kCFStringEncodingUTF16LE = 0x14000100,
  kCFStringEncodingUTF32 = 0x0c000100,
  kCFStringEncodingUTF32BE = 0x18000100,
  kCFStringEncodingUTF32LE = 0x1c000100,
  kCFStringEncodingISOLatin2 = 0x0202,
  kCFStringEncodingISOLatinCyrillic = 0x0205,
  kCFStringEncodingISOLatinGreek = 0x0207,
  kCFStringEncodingISOLatin5 = 0x0209,
  kCFStringEncodingISOLatin9 = 0x020F,
  kCFStringEncodingWindowsLatin2 = 0x0501,
  kCFStringEncodingWindowsCyrillic = 0x0502,
  kCFStringEncodingWindowsGreek = 0x0503,
  kCFStringEncodingWindowsLatin5 = 0x0504,
  kCFStringEncodingGB_18030_2000 = 0x0632,
  kCFStringEncodingISO_2022_JP = 0x0820,
  kCFStringEncodingEUC_JP = 0x0920,
  kCFStringEncodingEUC_KR = 0x0940,
  kCFStringEncodingKOI8_R = 0x0A02,
  kCFStringEncodingBig5 = 0x0A03,
  kCFStringEncodingInvalidId = 0xffffffffU,
};

enum {
  kCFCompareCaseInsensitive = 1,
  kCFCompareBackwards = 4,
  kCFCompareAnchored = 8,
  kCFCompareNonliteral = 16,
};

// A string made from the zero-terminated bytes in `encoding`, or null when the bytes are
// not valid in it (or the encoding is unknown). A string made from Mac OS Roman bytes keeps
// them, so that CFStringGetCStringPtr can offer them.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cstring,
                                      CFStringEncoding encoding);
// As CFStringCreateWithCString, from `length` bytes (which may hold zero bytes). With
// `is_external_representation`, a byte order mark is honoured and dropped.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean is_external_representation);
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef allocator, const UniChar* characters,
                                         CFIndex count);
CFStringRef CFStringCreateCopy(CFAllocatorRef allocator, CFStringRef string);
// The number of UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef string);
UniChar CFStringGetCharacterAtIndex(CFStringRef string, CFIndex index);
void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar* buffer);
// The string's own zero-terminated characters in `encoding`, or null when it holds none in
// that form. Valid while the string is alive.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
// Converts into `buffer` (at most `size` bytes, terminator included); false, with an empty
// buffer, when the string does not fit or has a character without a form in `encoding`.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size,
                           CFStringEncoding encoding);
// Converts the characters of `range` into at most `max_length` bytes of `encoding`,
// putting `loss_byte` (when not 0) in place of a character without a form there. Returns
// the number of characters converted; `used_length` receives the number of bytes. With a
// null buffer only measures.
CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding,
                         UInt8 loss_byte, Boolean is_external_representation, UInt8* buffer,
                         CFIndex max_length, CFIndex* used_length);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Compares two strings. With kCFCompareCaseInsensitive, letters compare by full Unicode
// case folding; otherwise code unit by code unit.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options);
Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding);
// The encoding of an IANA character set name ("UTF-8", "macintosh", "Shift_JIS", ...), or
// kCFStringEncodingInvalidId.
CFStringEncoding CFStringConvertIANACharSetNameToEncoding(CFStringRef name);

// A constant string: never freed; the same literal always gives the same object.
CFStringRef CFStringMakeConstantString(const char* cstring);
#define CFSTR(literal) CFStringMakeConstantString("" literal "")

// --- numbers ---------------------------------------------------------------------------

typedef enum {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberCharType = 7,
  kCFNumberShortType = 8,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11,
  kCFNumberFloatType = 12,
  kCFNumberDoubleType = 13,
  kCFNumberCFIndexType = 14,
} CFNumberType;

CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* value);
// Writes the number as `type` into `value`; false when it had to be cut or rounded to fit.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);
CFNumberType CFNumberGetType(CFNumberRef number);

// --- dates, calendars, time zones ------------------------------------------------------

typedef struct {
  SInt32 year;
  SInt8 month;
  SInt8 day;
  SInt8 hour;
  SInt8 minute;
  double second;
} CFGregorianDate;

CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date);
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);
// The instant of a calendar date and clock time in `zone` (GMT when null), on the
// proleptic Gregorian calendar. Fields are not validated: month 0 counts as January,
// months above 12 roll into later years, day 0 is the last day of the month before, and so
// on (so year 0, month 0, day 0 is 31 December of year -1).
CFAbsoluteTime CFGregorianDateGetAbsoluteTime(CFGregorianDate date, CFTimeZoneRef zone);
// The calendar fields of an instant in `zone` (GMT when null).
CFGregorianDate CFAbsoluteTimeGetGregorianDate(CFAbsoluteTime at, CFTimeZoneRef zone);
// The system time zone: the one TZ names, else the machine's; a change of TZ is seen on
// the next call. The caller owns it.
CFTimeZoneRef CFTimeZoneCopySystem(void);
CFTimeZoneRef CFTimeZoneCreateWithName(CFAllocatorRef allocator, CFStringRef name,
                                       Boolean try_abbreviation);
CFTimeInterval CFTimeZoneGetSecondsFromGMT(CFTimeZoneRef zone, CFAbsoluteTime at);
CFStringRef CFTimeZoneGetName(CFTimeZoneRef zone);

// --- data ------------------------------------------------------------------------------

// A copy of `length` bytes (none when `bytes` is null or `length` is 0).
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef allocator, CFIndex capacity);
void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
const UInt8* CFDataGetBytePtr(CFDataRef data);
void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer);

// --- arrays ----------------------------------------------------------------------------

typedef const void* (*CFArrayRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFArrayReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFArrayCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFArrayEqualCallBack)(const void* a, const void* b);
typedef struct {
  CFIndex version;
  CFArrayRetainCallBack retain;
  CFArrayReleaseCallBack release;
  CFArrayCopyDescriptionCallBack copyDescription;
  CFArrayEqualCallBack equal;
} CFArrayCallBacks;
// Retains and releases CF objects, compares them with CFEqual.
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

// `callbacks` null: values are held as they are, never retained or released.
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count,
                         const CFArrayCallBacks* callbacks);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callbacks);
CFIndex CFArrayGetCount(CFArrayRef array);
// The value at `index`, not owned, or null when `index` is outside the array.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
Boolean CFArrayContainsValue(CFArrayRef array, CFRange range, const void* value);

// --- dictionaries ----------------------------------------------------------------------

typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* a, const void* b);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

// Call-backs null: keys and values are held as they are, never retained or released, and
// keys match by identity (the same pointer). With call-backs: retained, released, and keys
// matched by their equal and hash call-backs.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* key_callbacks,
                                                 const CFDictionaryValueCallBacks* value_callbacks);
// A mutable copy with the same keys, values and call-backs as `dictionary`.
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                     CFDictionaryRef dictionary);
CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary);
// The value under `key`, not owned, or null.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
Boolean CFDictionaryContainsKey(CFDictionaryRef dictionary, const void* key);
// Adds the pair only when `key` is not present.
void CFDictionaryAddValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);
// Adds the pair, or replaces the value when `key` is present.
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key);
// Fills `keys` and `values` (either may be null) in the order the pairs were added.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys,
                                  const void** values);

#ifdef __cplusplus
}
#endif

#endif  // STORE_CORE_FOUNDATION_H_
