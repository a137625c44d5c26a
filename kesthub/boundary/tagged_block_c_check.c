/* The public boundary header as a C module sees it: compiled as C, so that
 * its layouts and constants hold for callers written in C. */
#include "kesthub/kesthub.h"

_Static_assert(offsetof(KestrumValueRecord, value) == 8, "value at offset 8");

uint32_t KesthubCValueRecordSize(void) { return (uint32_t)sizeof(KestrumValueRecord); }
uint32_t KesthubCErrorTag(void) { return KESTRUM_TAG_ERROR; }

_Static_assert(offsetof(KestrumHandlerTable, releaseReference) == 48, "entry 12 at 48");

uint32_t KesthubCHandlerTableSize(void) { return (uint32_t)sizeof(KestrumHandlerTable); }
