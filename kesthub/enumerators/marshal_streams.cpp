/*
 * Connects enumerator marshalling to raw streams. StartupEnumeratorStreams installs one table of
 * functions, through which headers are written, item writers and readers opened, stream pairs made
 * and departed receivers noticed. A writer turns each Variant into the native form of its element
 * type and sends it through Guarded, which tells a departed reader from a real failure. Readers
 * turn items back into Variants; they exist for unsigned numbers and objects, while OpenWriter
 * covers twelve element types.
 */
#include "enumerators/marshal_streams.h"

#include <memory>

#include "core/error.h"
#include "core/startup_steps.h"
#include "enumerators/enumerator_interfaces.h"
#include "interfaces/bound_metaclass.h"
#include "interfaces/interface_variant.h"
#include "streams/far_end.h"
#include "streams/local_stream_pair.h"
#include "streams/stream_items.h"

namespace Kestrum {

namespace {

using Processor::InterfaceRef;
using Processor::RawInputStream;
using Processor::RawOutputStream;
using Processor::ResultRef;
using Processor::Variant;

// A reference that does not answer the output interface is refused here, before a header or item
// is written.
ResultRef<RawOutputStream> OutputOf(const InterfaceRef& stream) {
  ResultRef<RawOutputStream> output = Processor::QueryInterface<RawOutputStream>(stream);
  if (!output) ThrowInvalidStream();
  return output;
}

ResultRef<RawInputStream> InputOf(const InterfaceRef& stream) {
  ResultRef<RawInputStream> input = Processor::QueryInterface<RawInputStream>(stream);
  if (!input) ThrowInvalidStream();
  return input;
}

// The native value a plain writer of `Tag` takes, out of the marshaller's
// Variant (already of the element type; other tags are converted).
template <uint32_t Tag>
struct NativeOf;
template <> struct NativeOf<Processor::TLong> {
  static int32_t Get(const Variant& v) { return v.ToLong(); }
};
template <> struct NativeOf<Processor::TULong> {
  static uint32_t Get(const Variant& v) { return v.ToULong(); }
};
template <> struct NativeOf<Processor::TDate> {
  static double Get(const Variant& v) { return v.ToDate(); }
};
template <> struct NativeOf<Processor::TDouble> {
  static double Get(const Variant& v) { return v.ToDouble(); }
};
template <> struct NativeOf<Processor::TLong64> {
  static int64_t Get(const Variant& v) { return v.ToLong64(); }
};
template <> struct NativeOf<Processor::TULong64> {
  static uint64_t Get(const Variant& v) { return v.ToULong64(); }
};
// Booleans go out as one byte holding exactly 1 or 0.
template <> struct NativeOf<Processor::TBool> {
  static uint8_t Get(const Variant& v) { return v.ToBool() ? 1 : 0; }
};

// Holds the output stream for the writers below and gives them one shared rule for failed writes.
class PairWriterBase : public ItemWriter {
 public:
  explicit PairWriterBase(ResultRef<RawOutputStream> output) : output_(std::move(output)) {}
  // The in-process pair's reader released, or the process of a remote
  // reader disconnected: either way no Restart or Finish will come.
  HANDLE ReaderGone() override { return Processor::StreamReaderGone(output_.get()); }

 protected:
  // A write that fails because the pair's reader went is no error of the
  // pass: the item is not written, and the marshaller, finding its reader
  // gone, returns. Any other failure passes on.
  template <typename F>
  bool Guarded(F&& write) {
    try {
      return write();
    } catch (const Common::Error&) {
      // ReaderGone is asked only after a failure, so a successful write pays nothing for it. The
      // wait has a timeout of 0 and merely polls: a signalled handle turns the error into false,
      // while a null or unsignalled one lets the same error go on.
      const HANDLE gone = ReaderGone();
      if (gone != nullptr && WaitForSingleObject(gone, 0) == WAIT_OBJECT_0) return false;
      throw;
    }
  }

  ResultRef<RawOutputStream> output_;
};

// Writer for the element types whose items have a plain native form. The tag picks the conversion
// at compile time, and the stream's item writer takes arrays, so a single item goes out as an
// array of one.
template <uint32_t Tag>
class PlainWriter final : public PairWriterBase {
 public:
  // The base is constructed first and has taken the stream out of the parameter by then, so the
  // item writer must be made from output_ and not from output.
  explicit PlainWriter(ResultRef<RawOutputStream> output)
      : PairWriterBase(std::move(output)), writer_(CreateItemWriter<Tag>(output_.get())) {}
  bool Write(const Variant& value) override {
    return Guarded([&] { return WriteOne(value); });
  }
  void End() override {
    // Guarded needs a bool, hence the constant true. Its answer is dropped because End cannot
    // report one; a departed reader passes quietly here, and other errors still leave the call.
    Guarded([&] {
      writer_->End();
      return true;
    });
  }
  void Flush() override {
    Guarded([&] {
      writer_->Flush();
      return true;
    });
  }
  bool WriteULongs(const uint32_t* values, uint32_t count) override {
    if constexpr (Tag == Processor::TULong) {
      // A partly written batch also counts as not written: if 60 of 100 numbers went out, the
      // answer is false.
      return Guarded([&] { return writer_->Write(values, count) == count; });
    } else {
      // For another tag the base loop makes a Variant of each number and calls Write, which
      // converts it and applies Guarded item by item.
      return ItemWriter::WriteULongs(values, count);
    }
  }
  bool WriteStrings(const Processor::String* values, uint32_t count) override {
    if constexpr (Tag == Processor::TString) {
      return Guarded([&] { return writer_->Write(values, count) == count; });
    } else {
      return ItemWriter::WriteStrings(values, count);
    }
  }

 private:
  bool WriteOne(const Variant& value) {
    if constexpr (Tag == Processor::TString) {
      // A value that is already a string is written through a reference to its own text. Another
      // tag needs a converted copy, kept in a local so that the pointer stays valid during the
      // write.
      if (value.Tag() == Processor::TString) return writer_->Write(&value.StringRef(), 1) != 0;
      const Processor::String text = value.ToString();
      return writer_->Write(&text, 1) != 0;
    } else if constexpr (Tag == Processor::TIdentifier) {
      if (value.Tag() == Processor::TIdentifier) {
        return writer_->Write(&value.IdentifierRef(), 1) != 0;
      }
      const std::string text = value.ToIdentifier();
      return writer_->Write(&text, 1) != 0;
    } else if constexpr (Tag == Processor::TBinary) {
      const Processor::BinaryRef bytes = value.ToBinary();
      // The item writer expects an array of buffer pointers, so the pointer needs a variable whose
      // address can be passed. The reference in bytes keeps the buffer alive until the write
      // returns.
      Processor::BinaryBuffer* const buffer = bytes.get();
      return writer_->Write(&buffer, 1) != 0;
    } else {
      const auto native = NativeOf<Tag>::Get(value);
      return writer_->Write(&native, 1) != 0;
    }
  }

  ResultRef<StreamItemWriter<Tag>> writer_;
};

// Writer for object elements: takes the interface out of the Variant and leaves its form on the
// stream to the object item writer. Batches of numbers or strings go through the base loops, one
// Variant each.
class ObjectWriter final : public PairWriterBase {
 public:
  explicit ObjectWriter(ResultRef<RawOutputStream> output)
      : PairWriterBase(std::move(output)), writer_(OpenObjectItemWriter(output_.get())) {}
  bool Write(const Variant& value) override {
    return Guarded([&] { return writer_->Write(Processor::VariantInterface(value)); });
  }
  void End() override {
    Guarded([&] {
      writer_->End();
      return true;
    });
  }

 private:
  ResultRef<ObjectItemWriter> writer_;
};

// Writer for elements of mixed type: the Variant is passed on as it is, without conversion to one
// element type.
class VariantWriter final : public PairWriterBase {
 public:
  explicit VariantWriter(ResultRef<RawOutputStream> output)
      : PairWriterBase(std::move(output)), writer_(OpenVariantItemWriter(output_.get())) {}
  bool Write(const Variant& value) override {
    return Guarded([&] { return writer_->Write(&value, 1) != 0; });
  }
  void End() override {
    Guarded([&] {
      writer_->End();
      return true;
    });
  }

 private:
  ResultRef<VariantItemWriter> writer_;
};

class ULongReader final : public ItemReader {
 public:
  // Takes a plain pointer, and the caller's reference ends when OpenReader returns, so the item
  // reader has to hold the stream itself.
  explicit ULongReader(RawInputStream* input) : reader_(CreateULongItemReader(input)) {}
  bool Read(Variant& value) override {
    uint32_t item = 0;
    // Anything but one item read means an end mark or the end of the stream; value is then left
    // untouched.
    if (reader_->Read(&item, 1) != 1) return false;
    value = item;
    return true;
  }
  uint32_t ReadULongs(uint32_t* values, uint32_t count) override {
    // Hands over a block of numbers without building a Variant for each, in place of the base's
    // one item per call.
    return reader_->ReadArrived(values, count);
  }

 private:
  ResultRef<ULongItemReader> reader_;
};

class ObjectReader final : public ItemReader {
 public:
  explicit ObjectReader(ResultRef<ObjectItemReader> reader) : reader_(std::move(reader)) {}
  bool Read(Variant& value) override {
    InterfaceRef object;
    // False is the end of the pass and differs from a null object, which is an item like others
    // and answers true.
    if (!reader_->Read(object)) return false;
    // A null object travels as the empty element.
    value = object.Empty() || object.Object() == nullptr ? Variant()
                                                         : Processor::MakeInterfaceVariant(object);
    return true;
  }

 private:
  ResultRef<ObjectItemReader> reader_;
};

void WriteHeader(const InterfaceRef& ostream, uint8_t kind) {
  WriteStreamHeader(OutputOf(ostream).get(), kind);
}

std::unique_ptr<ItemWriter> OpenWriter(const InterfaceRef& ostream, uint32_t elementType) {
  // The stream is checked before the element type, so a wrong stream raises the stream error even
  // when the type is unsupported too. Just one case runs, so each may move the reference into its
  // writer.
  ResultRef<RawOutputStream> output = OutputOf(ostream);
  switch (elementType) {
    case Processor::TDate:
      return std::make_unique<PlainWriter<Processor::TDate>>(std::move(output));
    case Processor::TDouble:
      return std::make_unique<PlainWriter<Processor::TDouble>>(std::move(output));
    case Processor::TLong:
      return std::make_unique<PlainWriter<Processor::TLong>>(std::move(output));
    case Processor::TULong:
      return std::make_unique<PlainWriter<Processor::TULong>>(std::move(output));
    case Processor::TString:
      return std::make_unique<PlainWriter<Processor::TString>>(std::move(output));
    case Processor::TLong64:
      return std::make_unique<PlainWriter<Processor::TLong64>>(std::move(output));
    case Processor::TULong64:
      return std::make_unique<PlainWriter<Processor::TULong64>>(std::move(output));
    case Processor::TBinary:
      return std::make_unique<PlainWriter<Processor::TBinary>>(std::move(output));
    case Processor::TIdentifier:
      return std::make_unique<PlainWriter<Processor::TIdentifier>>(std::move(output));
    case Processor::TBool:
      return std::make_unique<PlainWriter<Processor::TBool>>(std::move(output));
    case Processor::TInterface:
      return std::make_unique<ObjectWriter>(std::move(output));
    case Processor::TVariant:
      return std::make_unique<VariantWriter>(std::move(output));
    default:
      ThrowUnsupportedMarshallerType();
  }
}

std::unique_ptr<ItemReader> OpenReader(const InterfaceRef& istream, uint8_t kind,
                                       Processor::RefObject* producer) {
  // The two supported kinds differ in where the header is dealt with: for numbers it is read here,
  // before the reader is made, while for objects kind is handed on to OpenObjectItemReader
  // together with the producer. Other kinds raise the unsupported type error.
  ResultRef<RawInputStream> input = InputOf(istream);
  if (kind == kKindULong) {
    // An empty stream has no header and no items: the reader finds none.
    ReadStreamHeader(input.get(), kStreamFormat, kind);
    return std::make_unique<ULongReader>(input.get());
  }
  if (kind == kKindObject) {
    return std::make_unique<ObjectReader>(OpenObjectItemReader(input.get(), producer, kind));
  }
  ThrowUnsupportedMarshallerType();
}

StreamPair MakePair(uint32_t capacity) {
  Processor::LocalStreamPair pair = Processor::CreateLocalStreamPair(capacity);
  // Detach gives up the reference and AdoptInterfaceRef takes it over without counting again. An
  // extra count left behind would keep an end open after its holder released it, and the other
  // side would not learn of the release.
  return StreamPair{AdoptInterfaceRef<RawInputStream>(pair.reader.Detach()),
                    AdoptInterfaceRef<RawOutputStream>(pair.writer.Detach())};
}

// A receiver held in another process: the signal of its imported entry,
// set when that process's connection ends. The entry is the receiver
// itself, its object-bound view, or, for a typed proxy (whose bound view
// is the proxy), the chunk owner behind that view.
HANDLE ReceiverGoneHandle(Processor::RefObject* receiver) {
  if (receiver == nullptr) return nullptr;
  // Tries the cheapest answer first: the receiver itself, then its bound view, then the owner
  // behind that view. The first handle found is returned, and null means that no step knew of a
  // connection to another process.
  if (const HANDLE direct = Processor::ImportFarEndGone(receiver)) return direct;
  const Processor::InterfaceRef bound = receiver->GetInterface(Processor::kSurrogateId);
  Processor::ResultRef<Processor::RefObject> entry = Processor::InterfaceRef::ToRefObject(bound);
  if (!entry) return nullptr;
  // The entry outlives the call: the receiver's proxy holds it.
  if (const HANDLE viewed = Processor::ImportFarEndGone(entry.get())) return viewed;
  // The cast below rests on the interface id, so a view that answers with another id, or without
  // an object, stops here.
  if (bound.Id() != Processor::kSurrogateId || bound.Object() == nullptr) return nullptr;
  auto* surrogate = static_cast<Processor::Surrogate*>(bound.Object());
  const Processor::ResultRef<Processor::RefObject> owner = surrogate->GetChunkOwner();
  return owner ? Processor::ImportFarEndGone(owner.get()) : nullptr;
}

// Filled by position, so the entries must stay in the order of the fields of MarshalSeam. It has
// static lifetime, so the pointer installed at start-up stays valid.
constexpr MarshalSeam kStreamPairSeam = {&WriteHeader, &OpenWriter, &OpenReader, &MakePair,
                                         &ReceiverGoneHandle};

}  // namespace

const MarshalSeam& StreamPairMarshalSeam() noexcept { return kStreamPairSeam; }

}  // namespace Kestrum

namespace Processor {

// Until this step has run, RequireMarshalSeam raises the invalid stream error and ReceiverGone
// answers null. The seam it replaces is not kept, so a fake installed earlier would be lost.
bool StartupEnumeratorStreams() {
  Kestrum::SetMarshalSeam(&Kestrum::StreamPairMarshalSeam());
  return true;
}

}  // namespace Processor
