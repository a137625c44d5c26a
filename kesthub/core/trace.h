// The trace, the library's diagnostic channel: messages with a level, an
// error facility and number, and a text (optionally named fields or an error
// record) go to the default sink and then to the registered listeners when
// their level reaches the process-wide threshold. The library registers no
// listener itself; hosts do, through AddTraceListener.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error_record.h"
#include "core/processor_string.h"

namespace Processor {
class Variant;
}

constexpr int32_t kTraceDebug = 1;
constexpr int32_t kTraceInformation = 2;
constexpr int32_t kTraceWarning = 3;
constexpr int32_t kTraceError = 4;
constexpr int32_t kTraceCriticalError = 5;
constexpr int32_t kTraceBlocked = 6;
constexpr int32_t kDefaultTraceLevel = kTraceInformation;

// The threshold: a message is delivered when its level is at least this.
// Read and written without a lock; a change holds for later messages.
int32_t GetTraceLevel();
void SetTraceLevel(int32_t level);

// "debug", "information", "warning", "error", "critical error", "blocked";
// "unknown" for any other level.
const char* TraceLevelName(int32_t level);

constexpr uint32_t ErrorCodeFacility(uint32_t code) { return code >> 16; }
constexpr uint32_t ErrorCodeNumber(uint32_t code) { return code & 0xffffu; }

// Type codes of field values (the wire types of tagged blocks).
constexpr uint32_t kTraceFieldLong = 0;
constexpr uint32_t kTraceFieldDate = 2;
constexpr uint32_t kTraceFieldDouble = 3;
constexpr uint32_t kTraceFieldWideText = 4;
constexpr uint32_t kTraceFieldLong64 = 5;
constexpr uint32_t kTraceFieldULong64 = 6;
constexpr uint32_t kTraceFieldNarrowText = 7;
constexpr uint32_t kTraceFieldBool = 8;
constexpr uint32_t kTraceFieldBinary = 10;
constexpr uint32_t kTraceFieldEmpty = 13;
// Or'ed into a type code: the value is a secret (a password, a key, a
// token). Its value is never composed into a text, and listeners receive the
// field with an empty value in its place.
constexpr uint32_t kTraceFieldSecret = 0x80000000u;

struct TraceBinary {
  const uint8_t* bytes;
  uint32_t count;
};

// A typed value {u32 type code, 8-byte value}; 12 bytes on i386.
struct TraceValue {
  uint32_t type;
  union {
    int32_t long32;
    double number;  // dates: milliseconds
    const char16_t* wideText;
    const char* narrowText;
    int64_t long64;
    uint64_t ulong64;
    uint8_t boolean;
    TraceBinary binary;
    uint32_t words[2];
  };
};
static_assert(sizeof(TraceValue) == 12);
static_assert(offsetof(TraceValue, words) == 4);

struct TraceField {
  const char* name;  // 8-bit
  TraceValue value;
};
static_assert(sizeof(TraceField) == 16);

// A host's listener. Callbacks run on the thread that traces, in the order
// the listeners were added, and must not throw. `fields` and `error` may be
// null: a listener without them receives the composed text instead.
struct TraceListener {
  void* context;
  void (*text)(void* context, int32_t level, uint32_t facility, uint32_t number,
               const Processor::String& text);
  void (*fields)(void* context, int32_t level, uint32_t facility, uint32_t number,
                 const Processor::String& text, const TraceField* fields, uint32_t count);
  void (*error)(void* context, int32_t level, const ErrorRecordRef& record);
};

// Adds a listener at the end of the list; answers its id (never 0). Any
// thread, also from inside a callback.
uint32_t AddTraceListener(const TraceListener& listener);
// Removes a listener. When it returns, no thread is inside a callback of it
// any more, except the calling thread itself when it removes from inside a
// delivery. Any thread, but not while holding a lock that the listener's
// callbacks take. Answers false for an unknown id.
bool RemoveTraceListener(uint32_t id);

void TraceText(int32_t level, uint32_t facility, uint32_t number, const Processor::String& text);
// The pattern with its placeholders ("{0}", "{1,number,hex}", "{2,date,4}")
// filled with the arguments by a message formatter when count is above 0,
// else the pattern itself; then as TraceText. When no formatter can be made
// or an argument cannot be formatted, the pattern itself is traced.
void TraceFormatted(int32_t level, uint32_t facility, uint32_t number,
                    const Processor::String& pattern, const Processor::Variant* arguments,
                    uint32_t count);
void TraceFields(int32_t level, uint32_t facility, uint32_t number, const Processor::String& text,
                 const TraceField* fields, uint32_t count);
// An error record: the facility and number come from its code (0 for none).
void TraceMessage(int32_t level, const ErrorRecordRef& record);
// A plain text at a level (facility and number 0).
void TraceMessage(int32_t level, const Processor::String& text);

// The text followed, when there are fields, by "; " and name="value" for
// each, joined by ", ". A secret field shows as name="***".
Processor::String ComposeTraceText(const Processor::String& text, const TraceField* fields,
                                   uint32_t count);
// The Variant of one field's value: 0 TLong, 2 TDate, 3 TDouble, 4 TString,
// 5 TLong64, 6 TULong64, 7 TString widened byte by byte, 8 TBool, 10 TBinary
// (a copy of the bytes); 1, 9, codes above 10 and binaries without bytes
// TEmpty. A null text is the empty text. The secret mark is ignored: the
// callers mask secrets before asking.
Processor::Variant TraceFieldValue(const TraceValue& value);
// That Variant's text (dates by the date formatter, binaries in base64);
// the empty text when it has none.
Processor::String TraceFieldText(const TraceValue& value);

// The text of an error record as the trace shows it. The platform's start-up
// installs its error formatter here; until then it is the record's own text.
using ErrorTextFormatter = Processor::String (*)(const ErrorRecord* record);
void SetErrorTextFormatter(ErrorTextFormatter formatter);
Processor::String ErrorTraceText(const ErrorRecord* record);
