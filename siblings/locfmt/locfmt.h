/* liblocfmt.so: the formatting library. Number and date texts, message
 * patterns with arguments, error records as text, and UTF-16 <-> narrow
 * conversion. The object manager's formatting objects call it; so may any
 * module. C linkage; UTF-16 is char16_t. Thread-safe: any thread, any time.
 *
 * Determinism. Results never depend on the machine: no entry point reads
 * LANG, LC_*, TZ or the C locale. "Locale" texts use the one fixed locale
 * en_US_POSIX (decimal point ".", no grouping, exponent "E", "INF", "NaN")
 * and dates are always in UTC.
 *
 * Buffers. A capacity counts char16_t units (or bytes for narrow buffers) of
 * the buffer; nothing is ever written past it; a null buffer is taken as
 * capacity 0 and a negative capacity as 0. After the text a NUL is written
 * when room remains; it is never counted. Number and date formatters write
 * a text only when it fits whole: otherwise they write nothing (an empty
 * text) and answer 0. The message and error formatters answer the length
 * they need, which may exceed the capacity; the buffer then holds as much of
 * the text as fits, never ending inside a surrogate pair.
 *
 * Text arguments are NUL-terminated UTF-16; a null text reads as empty.
 * Parsers skip no white space: a stop position counts units from the start
 * of the text given, is the index of the first unit not used, and is 0 (with
 * a result of 0) when nothing could be read. A null stop pointer is allowed.
 *
 * Number syntax, by mode:
 *  - locale (DoNumberFormat/DoNumberUnFormat): en_US_POSIX. Formatting: "-"
 *    for negatives, at least `digits` integer digits (zero-filled, <= 1 means
 *    no fill), `precision` fraction digits rounded half away from zero, or
 *    with precision -1 (any negative) the shortest digits that read back as
 *    the same double. Magnitudes from 1e21 up and non-zero ones below 1e-6
 *    use scientific form ("1.5E21", "1E-7"); -0 is "0"; "NaN", "INF",
 *    "-INF". Parsing reads what formatting writes: optional "-", digits,
 *    optional "." and digits, optional "E" (or "e") exponent, or "INF"/"NaN";
 *    no "+", no grouping, no white space. Being ICU's parser it also reads
 *    the decimal digits of other scripts ("\u0661\u0662" is 12).
 *  - simple (DoNumberSimple*): plain C-locale digits, independent of any
 *    locale. A double is written as the shortest text that reads back as the
 *    same double, laid out as ECMAScript's Number to String: plain from 1e-6
 *    up to below 1e21 ("1.5", "0.000001", "100"), else "1.5e+21", "1e-7";
 *    -0 is "0"; "NaN", "Infinity", "-Infinity". `digits` zero-fills the
 *    integer part of a plain text. A u64 is written in decimal, zero-filled
 *    to `digits`, an i64 likewise with "-" for negatives. Parsing: optional
 *    "-", one or more digits, optional "."
 *    with zero or more digits, optional exponent "e"/"E" [+|-] digits (taken
 *    only when digits follow), or "NaN", "Infinity", "-Infinity". A value
 *    outside the range of a finite double reads as nothing (stop 0).
 *  - hexadecimal (DoNumberHex*): lower-case digits "0"-"9", "a"-"f", no
 *    prefix, zero-filled to `digits`. Parsing: an optional "0x" or "0X"
 *    (taken only when a hexadecimal digit follows) and then hexadecimal
 *    digits of either case; no sign, no white space. A digit that would
 *    carry the value past 64 bits ends the parse (stop at that digit).
 *    DoNumberHexDigitsUnFormat reads digits only, without a prefix.
 *  - pattern (DoNumberPattern*): an ICU decimal pattern ("#,##0.00",
 *    "0.###E0", "0%") over the en_US_POSIX symbols. An invalid pattern
 *    formats nothing and parses nothing.
 *  - size (DoSizeFormat/DoSizeUnFormat): a byte count with a binary unit,
 *    1 KB = 1024 bytes. Formatting: below 1024 "<n> B"; otherwise the largest
 *    of KB, MB, GB, TB, PB, EB that keeps the number at least 1, with up to
 *    `digits` fraction digits (negative: 2), rounded to nearest, trailing
 *    zeros dropped: 1536 is "1.5 KB". Parsing: digits, optional
 *    "." and digits, optional spaces, then optionally a unit, in any case:
 *    B; K, KB, KiB; M, MB, MiB; G, GB, GiB; T, TB, TiB; P, PB, PiB; E, EB,
 *    EiB. The result is the number times the unit, in bytes. Spaces not
 *    followed by a unit are not used.
 *
 * Dates (TDate): milliseconds since 1970-01-01T00:00:00 UTC in a double, so
 * that a date converts to and from an integer as whole seconds of the same
 * epoch. Styles:
 *   0 medium, the default:  "Jan 2, 2006, 3:04:05 PM"
 *   1 full:    "Monday, January 2, 2006 at 3:04:05 PM Coordinated Universal Time"
 *   2 long:    "January 2, 2006 at 3:04:05 PM UTC"
 *   3 short:   "1/2/2006, 3:04 PM"
 *   4 ISO 8601: "2006-01-02T15:04:05.123Z" (years 0000 to 9999)
 * Styles 0-3 are ICU's en_US_POSIX styles with a plain space before AM/PM
 * and, in style 3, a four-digit year; they drop milliseconds (3 also
 * seconds); dates before 1582-10-15 use the Julian calendar, as ICU does.
 * Style 4 uses the proleptic Gregorian calendar and also reads "YYYY-MM-DD",
 * optionally followed by "T" or one space and "hh:mm", ":ss", ".fraction"
 * (digits past milliseconds are dropped), then "Z" or "+hh:mm"/"-hh:mm"
 * (without one the text is UTC). Styles 0-3 parse leniently as ICU does,
 * with two-digit years meaning 1970-2069 and a zone name in the text taken
 * into account. NaN, infinite and unrepresentable dates format as nothing.
 *
 * Messages (DoMessageFormat): the pattern is copied with placeholders
 * replaced by their argument:
 *   {n}              the argument's default text (below)
 *   {n,number}       locale mode, shortest digits (integers exactly)
 *   {n,number,hex}   hexadecimal; a long or ulong as its 32-bit pattern,
 *                    a long64/ulong64 as its 64-bit pattern, a double
 *                    truncated toward zero to 64 bits
 *   {n,number,simple} simple mode;  {n,number,size} size text
 *   {n,date}         style 0;  {n,date,S} style S (0-4)
 * n is a decimal index into the arguments. White space around the parts is
 * allowed. A placeholder whose index is not below the count, whose format is
 * unknown or that is not closed stays in the text as written. Apostrophes
 * are plain text (messages quote arguments, as in "method '{0}'"); "{{" and
 * "}}" write one brace. Default texts by ValueRecord kind: 0 long, 15 ulong,
 * 4 long64, 14 ulong64 in decimal; 2 double in locale mode; 1 date in
 * style 0 (0.0 is the empty text); 3 the UTF-16 text; 6 the narrow text
 * widened byte by byte; 7 "true"/"false"; 8 empty; 5 object id
 * "0x<id>:0x<high>" in hexadecimal; 10 binary in base64 (RFC 4648, "="
 * padding; over 1 MiB shown as "(<n> bytes)"); 13 error data rendered as
 * DoSerializeErrorFormat does (none: the empty text). An unknown kind
 * stays "{n}". Integer arguments of {n,date} count seconds.
 *
 * Error records (DoSerializeErrorFormat) receive the byte form of an error
 * chain (version byte 0x01, then per record: u32 code, u32 line tag A, u32
 * line tag B, UTF-8 text and 0, fields, closing 0). The texts are UTF-8 as
 * the byte form's writer makes it, one UTF-16 unit at a time (a character
 * beyond U+FFFF as two three-byte surrogates); four-byte forms are read too. Each record renders as
 * its text, or "Error 0x<code, 8 hex digits>" when it has none; a non-empty
 * field "token" is appended after one space; a record without text also
 * shows its other fields as " (name=value, ...)", numbers as "0x" and 8 or
 * more hexadecimal digits. Records are joined by "\n", the top one first.
 * A block holding no error (the byte 0x01 alone, or a first code of 0)
 * renders as the empty text. A block that is malformed (wrong version,
 * truncated, bad UTF-8, unknown field type, over the size limit) renders as
 * the records read before the fault followed by "\n" and
 * LOCFMT_MALFORMED_ERROR_TEXT, or that text alone when no record was read.
 *
 * Conversion types (narrow side):
 *   0 the system's narrow code page, which is UTF-8 on this platform
 *     (fixed: not taken from LANG);
 *   1 UTF-8, lossless: text stored as bytes and read back later uses it;
 *   2 ISO-8859-1 (Latin-1);  3 windows-1252.
 * Characters the narrow side cannot hold become "?" (Latin-1, 1252) and
 * unpaired surrogates become U+FFFD (UTF-8); invalid or undefined bytes read
 * as U+FFFD. Option LOCFMT_CONVERT_STRICT stops the conversion at the first
 * such character instead. A convertor made with the fixed flag set has a
 * fixed option: the option argument is ignored and taken as 0. Lengths are
 * in units (bytes for narrow text); a negative length means NUL-terminated.
 * Conversions write whole characters only, as many as fit. An unknown
 * conversion type converts nothing (0). */
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
#define LOCFMT_API extern "C" __attribute__((visibility("default")))
#else
#define LOCFMT_API __attribute__((visibility("default")))
#endif

/* ValueRecord: one message argument, 16 bytes: u32 kind at 0, 4 unused
 * bytes, the value at 8. Texts are NUL-terminated; binary and error data
 * are {pointer, byte count}. */
enum {
  LOCFMT_VALUE_LONG = 0,
  LOCFMT_VALUE_DATE = 1,
  LOCFMT_VALUE_DOUBLE = 2,
  LOCFMT_VALUE_TEXT = 3,
  LOCFMT_VALUE_LONG64 = 4,
  LOCFMT_VALUE_OBJECT_ID = 5,
  LOCFMT_VALUE_IDENTIFIER = 6,
  LOCFMT_VALUE_BOOL = 7,
  LOCFMT_VALUE_EMPTY = 8,
  LOCFMT_VALUE_BINARY = 10,
  LOCFMT_VALUE_ERROR_DATA = 13,
  LOCFMT_VALUE_ULONG64 = 14,
  LOCFMT_VALUE_ULONG = 15
};

typedef struct LocfmtValueRecord {
  uint32_t kind;
  uint32_t unused;
  union {
    int32_t long_value;
    uint32_t ulong_value;
    double double_value; /* double, date */
    int64_t long64_value;
    uint64_t ulong64_value;
    const char16_t* text;   /* NUL-terminated, or null */
    const char* identifier; /* NUL-terminated, or null */
    uint8_t bool_value;
    struct {
      uint32_t id;
      uint32_t high;
    } object_id;
    struct {
      const void* data;
      uint32_t count;
    } bytes; /* binary, error data */
  } value;
} LocfmtValueRecord;

#ifdef __cplusplus
static_assert(sizeof(LocfmtValueRecord) == 16, "ValueRecord is 16 bytes");
static_assert(offsetof(LocfmtValueRecord, value) == 8, "ValueRecord value at 8");
#endif

/* Date styles. */
enum {
  LOCFMT_DATE_MEDIUM = 0,
  LOCFMT_DATE_FULL = 1,
  LOCFMT_DATE_LONG = 2,
  LOCFMT_DATE_SHORT = 3,
  LOCFMT_DATE_ISO = 4
};

/* Date parse status. */
enum {
  LOCFMT_DATE_OK = 0,       /* the text is a date of the style */
  LOCFMT_DATE_NONE = 1,     /* nothing could be read; the date is 0.0 */
  LOCFMT_DATE_TRAILING = 2  /* a date was read, but text follows it */
};

/* Conversion types and options. */
enum {
  LOCFMT_CNV_SYSTEM = 0,
  LOCFMT_CNV_UTF8 = 1,
  LOCFMT_CNV_LATIN1 = 2,
  LOCFMT_CNV_WINDOWS_1252 = 3
};
#define LOCFMT_CONVERT_STRICT 0x1u

#define LOCFMT_MALFORMED_ERROR_TEXT u"Malformed error data."

/* Each formatting object calls DoInitializeFormat when it is made and
 * DoFinalizeFormat when it is destroyed. The entry points work without
 * them; the count says how many objects are alive (it never drops below
 * 0). GetFormatUserCount answers it. */
LOCFMT_API void DoInitializeFormat(void);
LOCFMT_API void DoFinalizeFormat(void);
LOCFMT_API int32_t GetFormatUserCount(void);

/* Numbers. Formatters answer the characters written. */
LOCFMT_API int32_t DoNumberFormat(char16_t* buffer, int32_t capacity, double value,
                                  int32_t digits, int32_t precision);
LOCFMT_API int32_t DoNumberSimpleFormat(char16_t* buffer, int32_t capacity, double value,
                                        int32_t digits);
LOCFMT_API int32_t DoNumberSimpleULong64Format(char16_t* buffer, int32_t capacity,
                                               uint64_t value, int32_t digits);
/* The signed twin, so that a negative long64 is not shown as its unsigned
 * pattern ("-5", not "18446744073709551611"). */
LOCFMT_API int32_t DoNumberSimpleLong64Format(char16_t* buffer, int32_t capacity,
                                              int64_t value, int32_t digits);
LOCFMT_API int32_t DoNumberHexFormat(char16_t* buffer, int32_t capacity, uint64_t value,
                                     int32_t digits);
LOCFMT_API int32_t DoNumberPatternFormat(char16_t* buffer, int32_t capacity, double value,
                                         const char16_t* pattern);
LOCFMT_API int32_t DoSizeFormat(char16_t* buffer, int32_t capacity, double bytes,
                                int32_t digits);

LOCFMT_API double DoNumberUnFormat(const char16_t* text, int32_t* stop);
LOCFMT_API double DoNumberSimpleUnFormat(const char16_t* text, int32_t* stop);
LOCFMT_API uint64_t DoNumberHexUnFormat(const char16_t* text, int32_t* stop);
LOCFMT_API uint64_t DoNumberHexDigitsUnFormat(const char16_t* text, int32_t* stop);
LOCFMT_API double DoNumberPatternUnFormat(const char16_t* text, int32_t* stop,
                                          const char16_t* pattern);
LOCFMT_API double DoSizeUnFormat(const char16_t* text, int32_t* stop);

/* Dates. DoDateTimeUnFormat reads the whole text (white space at either end
 * allowed) and answers a LOCFMT_DATE_* status; *date gets the date read, 0.0
 * when none. DoDateTimeUnFormatEx reads a date at the start of the text and
 * answers LOCFMT_DATE_OK or LOCFMT_DATE_NONE, with the stop position. */
LOCFMT_API int32_t DoDateTimeFormat(char16_t* buffer, int32_t capacity, double date,
                                    uint32_t style);
LOCFMT_API int32_t DoDateTimeUnFormat(double* date, const char16_t* text, uint32_t style);
LOCFMT_API int32_t DoDateTimeUnFormatEx(double* date, const char16_t* text, uint32_t style,
                                        int32_t* stop);

/* Error records and messages: answer the characters needed. */
LOCFMT_API int32_t DoSerializeErrorFormat(char16_t* buffer, int32_t capacity,
                                          const void* data, uint32_t size);
LOCFMT_API int32_t DoMessageFormat(char16_t* buffer, int32_t capacity,
                                   const char16_t* pattern,
                                   const LocfmtValueRecord* arguments, uint32_t count);

/* Conversions. GetConvertBufferLengthByCnvType answers the bytes the narrow
 * form of the text needs (no NUL), 0 for an unknown type. The converters
 * answer the bytes or units written (no NUL). */
LOCFMT_API int32_t GetConvertBufferLengthByCnvType(uint32_t type, uint8_t fixed,
                                                   const char16_t* text, int32_t length);
LOCFMT_API int32_t DoConvertToACharByCnvType(uint32_t type, uint8_t fixed, char* buffer,
                                             int32_t capacity, const char16_t* text,
                                             int32_t length, uint32_t option);
LOCFMT_API int32_t DoConvertToWCharByCnvType(uint32_t type, uint8_t fixed, char16_t* buffer,
                                             int32_t capacity, const char* text,
                                             int32_t length, uint32_t option);
