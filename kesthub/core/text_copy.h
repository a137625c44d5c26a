// Helpers for NUL-terminated UTF-16 and 8-bit texts: lengths, bounded copies
// that widen or narrow unit by unit, heap copies, and the KestrumAlloc copies
// handed to callers of the exported functions. A null text counts as empty
// everywhere. No code page is applied: conversions that respect one go
// through the platform's text convertor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kesthub/kesthub.h"

int32_t WideLength(const char16_t* text);
int32_t NarrowLength(const char* text);

// Copy at most `count` units, at most capacity - 1 and never past the
// source's NUL, then a NUL; nothing at all when capacity is 0 or below. A
// negative count means "up to the NUL". Answer the units copied.
int32_t WidenCopy(char16_t* destination, int32_t capacity, const char* source, int32_t count);
// Keeps the low byte of each unit.
int32_t NarrowCopy(char* destination, int32_t capacity, const char16_t* source, int32_t count);

// Copies with the NUL from the library heap (operator new[]); free with
// delete[]. Null stays null.
char16_t* WidenDup(const char* text);
char* NarrowDup(const char16_t* text);

// 8-bit texts: equal lengths and bytes, or with ignoreCase equal after the C
// runtime's toupper. Null counts as empty.
bool StringEquals(const char* a, const char* b, bool ignoreCase);
