// A test copy of the shared library (libkesthub_streams_probe.so: the
// library's objects, its load and unload, and this file) with one entry
// point through which a foreign module marshals an enumerator of the
// library: it takes the enumerator's "Kestrum.EnumeratorMarshaller" as any
// module would, has it write into the stream pair the library's start-up
// installed, and reads the stream back both as bytes and through a
// stream-fed enumerator. Used by marshal_streams_test.
#include <cstring>
#include <thread>

#include "core/error.h"
#include "enumerators/enumerator_factory.h"
#include "enumerators/list_enumerator.h"
#include "enumerators/marshal_seam.h"
#include "enumerators/typed_enumerators.h"

namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using ULongs = Kestrum::Elements<Processor::TULong>;

ResultRef<Kestrum::EnumeratorMarshaller> MarshallerOfOneAndTwo() {
  auto list = Kestrum::SortedListEnumerator<ULongs>::Make({1, 2});
  Processor::RefObject* object = static_cast<Kestrum::Enumerator*>(list.get());
  return Processor::InterfaceCast<Kestrum::EnumeratorMarshaller>(
      object->GetInterface(Kestrum::EnumeratorMarshaller::kInterfaceId));
}

uint32_t Run(uint8_t* bytes, uint32_t room, uint32_t* length, uint32_t* values,
             uint32_t* valueCount) {
  // The bytes: one pass, read through the installed pair.
  ResultRef<Kestrum::EnumeratorMarshaller> marshaller = MarshallerOfOneAndTwo();
  if (!marshaller) return 1;
  Kestrum::StreamPair pair = Kestrum::RequireMarshalSeam().makePair(Kestrum::kStreamPairCapacity);
  ResultRef<Processor::RawInputStream> input =
      Processor::QueryInterface<Processor::RawInputStream>(pair.reader);
  if (!input) return 2;
  uint32_t code = 0;
  std::thread producer([&, writer = std::move(pair.writer)]() mutable {
    try {
      marshaller->Marshal(Kestrum::MakeClientData(Processor::TULong), writer);
    } catch (const Common::Error& e) {
      code = e.Code();
    }
    writer = {};
  });
  *length = static_cast<uint32_t>(input->Read(bytes, room, room));
  marshaller->Finish();
  producer.join();
  if (code != 0) return code;

  // The values, through a stream-fed enumerator over a fresh marshaller.
  ResultRef<Kestrum::EnumeratorMarshaller> other = MarshallerOfOneAndTwo();
  auto stream = ResultRef<Kestrum::StreamTypedEnumerator<ULongs>>::Adopt(
      new Kestrum::StreamTypedEnumerator<ULongs>(other.get()));
  uint32_t n = 0;
  for (; stream->IsValid() && n < *valueCount; stream->Next()) values[n++] = stream->TypedValue();
  *valueCount = n;
  return 0;
}

}  // namespace

// Fills `bytes` with the first `room` bytes of the stream an enumerator of
// 1, 2 marshals (fewer when the stream ends first) and `values` with what a
// stream-fed enumerator reads of it. 0, or the code of the error raised.
extern "C" __attribute__((visibility("default"))) uint32_t KesthubProbeMarshalOneAndTwo(
    uint8_t* bytes, uint32_t room, uint32_t* length, uint32_t* values, uint32_t* valueCount) {
  try {
    return Run(bytes, room, length, values, valueCount);
  } catch (const Common::Error& e) {
    return e.Code();
  } catch (...) {
    return 0xffffffff;
  }
}
