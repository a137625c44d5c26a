// The stream side of enumerator marshalling as the enumerators see it: the
// request block a reader sends, the element kinds, and a seam through which
// the stream subsystem installs its header, item writers and readers and
// its in-process stream pair. The marshallers and the stream-fed
// enumerators use it; the stream subsystem installs it, tests install fakes.
#pragma once

#include <cstdint>
#include <memory>

#include "core/binary_buffer.h"
#include "core/variant.h"
#include "interfaces/interface_cast.h"
#include "streams/enumerator_stream.h"
#include "win32/types.h"

namespace Kestrum {

class Enumerator;
class EnumeratorMarshaller;

// The request block: {1, marshaller type, wanted element kind}.
constexpr uint32_t kClientDataSize = 3;
// The stream format every producer of this system writes.
constexpr uint8_t kStreamMarshallerType = kStreamFormat;
// The buffer of the in-process stream pair a stream-fed enumerator reads;
// one that reads by the block (unsigned numbers) takes whole socket reads.
constexpr uint32_t kStreamPairCapacity = 10240;
constexpr uint32_t kBlockStreamPairCapacity = 131072;
// The kind of element types that have no item form (TError, TEmpty).
constexpr uint8_t kNoStreamKind = 0xff;

// The stream element kind of a Variant element type (TDate .. TVariant);
// kNoStreamKind for any other tag.
uint8_t StreamKindOf(uint32_t elementType) noexcept;
// The element type a stream kind names; TEmpty (above TVariant) for the
// kinds without an item form.
uint32_t ElementTypeOfKind(uint8_t kind) noexcept;
// The request block a reader of element type `elementType` sends.
Processor::BinaryRef MakeClientData(uint32_t elementType);

// Writes one pass item by item onto an output stream. Used by the one
// thread that runs Marshal.
class ItemWriter {
 public:
  virtual ~ItemWriter() = default;
  // False when the item was not written (the stream is gone).
  virtual bool Write(const Processor::Variant& value) = 0;
  // The end mark of a pass.
  virtual void End() = 0;
  // A batch of TULong items, for a writer of that element type (others
  // take them one Variant each): false when not all were written (the
  // stream is gone).
  virtual bool WriteULongs(const uint32_t* values, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!Write(Processor::Variant(values[i]))) return false;
    }
    return true;
  }
  // The same for TString items.
  virtual bool WriteStrings(const Processor::String* values, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!Write(Processor::Variant(values[i]))) return false;
    }
    return true;
  }
  // Writes what the writer holds back. Called before an error leaves a
  // pass, so that the items before it reach the reader.
  virtual void Flush() {}
  // A handle signalled once the stream's reading end is released, so that
  // a producer waiting between passes stops waiting; null when the stream
  // cannot tell.
  virtual HANDLE ReaderGone() = 0;
};

// Flush for a pass an error is leaving: a failure to flush does not
// replace the error that ends the pass.
inline void FlushBeforeError(ItemWriter& writer) noexcept {
  try {
    writer.Flush();
  } catch (...) {
    // The reader then sees the pass end earlier; the error still reaches it.
  }
}

// Reads items back from an input stream whose header was checked. Used by
// the one thread walking the stream-fed enumerator.
class ItemReader {
 public:
  virtual ~ItemReader() = default;
  // False at an end mark and at the end of the stream.
  virtual bool Read(Processor::Variant& value) = 0;
  // For a reader of TULong items: the next ones of the pass, up to
  // `count`, waiting only for the first (a block of what has arrived); 0 at
  // an end mark and at the end of the stream. Others give one at a time.
  virtual uint32_t ReadULongs(uint32_t* values, uint32_t count) {
    Processor::Variant value;
    if (count == 0 || !Read(value)) return 0;
    values[0] = value.ToULong();
    return 1;
  }
};

// The two ends of a stream pair; the reading end's release is what the
// writer's ReaderGone reports, the writing end's release ends the stream.
struct StreamPair {
  Processor::InterfaceRef reader;
  Processor::InterfaceRef writer;
};

// What the stream subsystem installs. Every entry may throw Common::Error.
struct MarshalSeam {
  // Writes the 7-byte header for `kind`; a short write raises 0x470007.
  void (*writeHeader)(const Processor::InterfaceRef& ostream, uint8_t kind);
  // The item writer of element type `elementType` over `ostream`.
  std::unique_ptr<ItemWriter> (*openWriter)(const Processor::InterfaceRef& ostream,
                                            uint32_t elementType);
  // Reads and checks the header (marshaller type 1, `kind`) and gives the
  // item reader; `producer` is the marshaller writing the stream.
  std::unique_ptr<ItemReader> (*openReader)(const Processor::InterfaceRef& istream, uint8_t kind,
                                            Processor::RefObject* producer);
  // A new in-process stream pair of `capacity` bytes.
  StreamPair (*makePair)(uint32_t capacity);
  // A handle signalled once the connection of `receiver` (an object held
  // in another process) is gone; null when it cannot tell. May be null.
  HANDLE (*receiverGone)(Processor::RefObject* receiver);
};

// Installs the seam (null removes it) and answers the one it replaces; the
// caller keeps it alive while installed. Any thread; installed before the
// first marshalling. The library's start-up installs the stream pair's
// (marshal_streams.h).
const MarshalSeam* SetMarshalSeam(const MarshalSeam* seam) noexcept;
// The installed seam; none raises 0x470007.
const MarshalSeam& RequireMarshalSeam();

// The element kind a request block asks for, after its checks: shorter
// than 2 bytes or than 3 bytes 0x47000a, a marshaller type other than 1
// 0x470009. The block comes from the reader, perhaps another process.
uint8_t WantedStreamKind(const Processor::BinaryRef& clientData);

// The installed seam's receiverGone for `receiver`; null without one.
HANDLE ReceiverGone(Processor::RefObject* receiver) noexcept;

// The opening step of a marshaller of element type `elementType` (`kind`
// its own stream kind): checks the request block (0x47000a, 0x470009);
// for the own kind writes the header and answers null; for another kind
// writes nothing and answers a converting marshaller of that kind's
// element type over `source` (0x470009 for a kind without an item form).
Processor::ResultRef<EnumeratorMarshaller> BeginMarshalling(const Processor::BinaryRef& clientData,
                                                            const Processor::InterfaceRef& ostream,
                                                            uint8_t kind, Enumerator* source);

// A TypedEnumeratorMarshaller of `elementType` over a new typed enumerator
// object of that type over `source` (null: 0x470001); 0x470009 above
// TVariant.
Processor::ResultRef<EnumeratorMarshaller> CreateConvertingMarshaller(uint32_t elementType,
                                                                      Enumerator* source);

// HasMarshallerType and RequireMarshallerType are streams/enumerator_stream.h's.

}  // namespace Kestrum
