// The reflection records of the two synchronizer control faces, so that a
// caller that knows only their names (a script, another module) reaches
// them by member; their rows join the built-in table after the computer
// identifier's.
#include "bus/stream_synchronizer.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/record_handlers.h"
#include "interfaces/reflection_record.h"

namespace Processor {
namespace {

using Kestrum::InputStreamSynchronizer;
using Kestrum::OutputStreamSynchronizer;

// The counts arrive as whatever the caller had; they are taken as the
// unsigned byte counts they stand for.
uint64_t ByteCount(const Variant& argument) { return static_cast<uint64_t>(argument.ToLong64()); }

Variant* StartReadingHandler(Variant* result, void* object, const Variant* arguments) {
  HandlerTarget<InputStreamSynchronizer>(object)->StartReading(ByteCount(arguments[0]),
                                                               ByteCount(arguments[1]));
  *result = Variant();
  return result;
}

Variant* WaitForWriteCompleteHandler(Variant* result, void* object, const Variant* arguments) {
  HandlerTarget<OutputStreamSynchronizer>(object)->WaitForWriteComplete(ByteCount(arguments[0]));
  *result = Variant();
  return result;
}

constexpr ParameterRecord kWindowParameters[] = {{"minBytesToRead", TLong64, 0, 0, nullptr},
                                                 {"maxBytesToRead", TLong64, 0, 0, nullptr}};
constexpr ParameterRecord kWaitParameters[] = {{"BytesToWait", TLong64, 0, 0, nullptr}};

// Sorted by name.
constexpr MethodRecord kInputMethods[] = {
    {"CloseInputStream", InputStreamSynchronizer::kCloseInputStreamId, TEmpty, 0,
     &CallWithoutResult<InputStreamSynchronizer, &InputStreamSynchronizer::CloseInputStream>,
     nullptr, 0},
    {"StartReading", InputStreamSynchronizer::kStartReadingId, TEmpty, 0, &StartReadingHandler,
     kWindowParameters, 2},
};
constexpr MethodRecord kOutputMethods[] = {
    {"WaitForWriteComplete", OutputStreamSynchronizer::kWaitForWriteCompleteId, TEmpty, 0,
     &WaitForWriteCompleteHandler, kWaitParameters, 1},
};

}  // namespace

constexpr InterfaceRecord kInputStreamSynchronizerRecord = {
    nullptr, 0, kInputMethods, 2, nullptr, 0, InputStreamSynchronizer::kInterfaceName};
constexpr InterfaceRecord kOutputStreamSynchronizerRecord = {
    nullptr, 0, kOutputMethods, 1, nullptr, 0, OutputStreamSynchronizer::kInterfaceName};
static_assert(RecordIsWellFormed(kInputStreamSynchronizerRecord));
static_assert(RecordIsWellFormed(kOutputStreamSynchronizerRecord));

namespace {

constexpr BuiltinRow kSynchronizerRows[] = {
    RecordInterfaceRow<OutputStreamSynchronizer::kInterfaceId, kOutputStreamSynchronizerRecord>(),
    RecordInterfaceRow<InputStreamSynchronizer::kInterfaceId, kInputStreamSynchronizerRecord>(),
};

}  // namespace

std::span<const BuiltinRow> SynchronizerBuiltinRows() noexcept { return kSynchronizerRows; }

}  // namespace Processor
