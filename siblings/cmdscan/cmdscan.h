// cmdscan: the sequence text parser. Turns a condition written as text into
// the PathRover program text a compiled sequence has: the header 0x410,
// then postfix units exactly as the sequence compiler writes the same
// expression tree (operands, then their operator's code).
//
// The language (keywords case-insensitive):
//   or   := and {"or" and}
//   and  := not {"and" not}
//   not  := "not" not | test
//   test := term [op term]                       (no chains: a < b < c is refused)
//   op   := "<" | "<=" | ">" | ">=" | "=" | "==" | "<>" | "!=" | "contains"
//         | "match" | "matchnocase" | "startswith" | "endswith"
//   term := "(" or ")" | "upper" "(" or ")" | name | number | text
//         | "true" | "false" | "empty"
// A name is ASCII: a letter or "_", then letters, digits, "_" or ".". A
// number is a decimal or "0x" hexadecimal integer, optionally after "-",
// and a double when it holds "." or an exponent. A text is quoted with ' or
// ", the quote doubled inside. "<>" and "!=" are Equal then Not; true and
// false are the integers 1 and 0; empty is the empty constant. White space
// alone gives the header alone.
//
// Limits: at most 1,048,576 units of text and 256 levels of nesting (each
// "(", "upper(" and "not" is one); the parser recurses no deeper. A parsed
// program never holds a 0 unit.
//
// Stack: a parse at the nesting limit takes about 56 KiB of the calling
// thread's stack. Call it from a thread with at least 128 KiB (the
// process's main thread and the library's threads have far more); a
// smaller stack is the caller's to avoid.
//
// Memory: when no memory can be had for the result, the parse answers null
// (and, where it can, the command buffer names the failure).
//
// A rejection gives an empty result and a command buffer of one kind-1
// entry: an error record (code 0x470010) in the error byte form whose text
// names the position (in units from 0) and what was expected there.
//
// Buffers the library returns come from KestrumAlloc; the caller frees them
// with KestrumFree. A handle is used by one thread at a time; different
// handles may be used at once.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#define CMDSCAN_API extern "C" __attribute__((visibility("default")))
#else
#define CMDSCAN_API __attribute__((visibility("default")))
#endif

#define CMDSCAN_ERROR_SYNTAX 0x470010u
#define CMDSCAN_MAX_TEXT_UNITS 1048576u
#define CMDSCAN_MAX_NESTING 256u
#define CMDSCAN_ENTRY_ERROR 1u

// A new parser instance; null only when no memory can be had.
CMDSCAN_API void* SequenceParserCreate(void);
// Parses the NUL-terminated `text`: the NUL-terminated program text, or an
// empty one (a single 0 unit) when the text is refused; null for a null
// handle or text, and when no memory can be had for the answer.
CMDSCAN_API char16_t* SequenceParserGetEncodedByText(void* handle, const char16_t* text);
// The diagnostics of the handle's last parse: a u32 entry count, then
// entries of {u16 size (the 6-byte head included), u16 kind, u16 0,
// payload}, little-endian. Null when there are none.
CMDSCAN_API void* SequenceParserGetCommandBuffer(void* handle);
// Ends the instance; accepts null. Answers 0.
CMDSCAN_API int32_t SequenceParserDelete(void* handle);
