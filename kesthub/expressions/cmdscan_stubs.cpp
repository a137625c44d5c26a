// The condition parser's entry points as libkesthub.so calls them: stubs
// under the same names that bind libcmdscan.so at the first call (see
// platform/delay_load.h), so the library loads without it and a missing
// parser is an error of the first text constructor, not of the load. Built
// into the shared library alone; everything else made of the objects links
// libcmdscan.so itself.
#include <cstdint>

#include "platform/delay_load.h"

namespace {

Processor::LazyLibrary cmdscan("cmdscan.dll", u"libcmdscan.so");

}  // namespace

KESTHUB_LAZY_STUB(cmdscan, void*, SequenceParserCreate, (void), ())
KESTHUB_LAZY_STUB(cmdscan, char16_t*, SequenceParserGetEncodedByText,
                  (void* handle, const char16_t* text), (handle, text))
KESTHUB_LAZY_STUB(cmdscan, void*, SequenceParserGetCommandBuffer, (void* handle), (handle))
KESTHUB_LAZY_STUB(cmdscan, int32_t, SequenceParserDelete, (void* handle), (handle))
