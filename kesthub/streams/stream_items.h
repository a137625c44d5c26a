// The item writers and readers of a marshalled enumerator stream: writers
// turn values into items and end marks on a RawOutputStream, readers turn
// items back into values from a RawInputStream (whose header the caller
// has read). One class per element type; readers exist for TULong and
// objects, the two types the stream-fed enumerators read. Object items
// carry ids of the process-wide object table, so object writers and
// readers are only made where the other end shares it.
//
// Writers of plain values (all but objects and Variants) gather items in
// a 64 KiB buffer and write it when it is full, at End, at Flush and at a
// Write that comes 1 ms or more (coarse monotonic clock) after the previous
// Write or after the oldest buffered byte; the first Write of a pass goes
// out at once. So a slow source's items go out one by one and a fast one's
// in blocks. The clock is read at the first 16 Writes of a block and then
// at every 64th: a fast run that then stalls holds its last block back
// until at most 64 more items come or its pass ends. Object and Variant writers write
// each item at once: no registered id waits in a buffer that could be
// dropped. A stream that takes fewer bytes than a write gives it raises
// 0x470007, so no reader ever decodes from the middle of an item.
//
// A writer is used by the one thread that runs Marshal, a reader by the one
// thread that walks the stream; neither takes a lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "boundary/tagged_block.h"
#include "bus/raw_stream.h"
#include "core/binary_buffer.h"
#include "core/member_ref.h"
#include "core/processor_string.h"
#include "core/variant.h"
#include "interfaces/interface_cast.h"
#include "interfaces/member_info_interfaces.h"
#include "streams/enumerator_stream.h"

namespace Kestrum {

// Answers its own id and the element-type id (0xa1094b74), whose first
// operation GetType is also its own.
class StreamValueReader : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x9768d8c6;
  virtual Processor::ValueDescriptor GetType() = 0;
};

class StreamValueWriter : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x9b68d8c6;
  virtual Processor::ValueDescriptor GetType() = 0;
  // The end mark of the pass, after whatever is buffered.
  virtual void End() = 0;
  // Writes what is buffered. The marshaller calls it before an error
  // leaves a pass, so the items before the error reach the reader.
  virtual void Flush() = 0;
};

class ObjectIdRegistrar : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xa406be26;
  virtual KestrumObjectRef RegisterObject(const Processor::InterfaceRef& reference) = 0;
};

class ObjectIdResolver : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xae06be26;
  // Counted; takes over the reference the registration added.
  virtual Processor::InterfaceRef ResolveObject(KestrumObjectRef id) = 0;
};

// Over the process-wide object table (RegisterObjectId, ResolveObjectId).
// Stateless; any thread.
Processor::ResultRef<ObjectIdRegistrar> CreateObjectTableIdRegistrar();
Processor::ResultRef<ObjectIdResolver> CreateObjectTableIdResolver();

constexpr uint32_t kItemBufferSize = 65536;

// The buffered part of every plain-value writer.
class BufferedItemWriter : public StreamValueWriter {
 public:
  Processor::ValueDescriptor GetType() override { return {type_, 0}; }
  void End() override;
  void Flush() override;
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 protected:
  BufferedItemWriter(Processor::RawOutputStream* stream, uint32_t type, uint8_t kind) noexcept;

  // False when the stream has gone: the Write answers 0.
  bool Present() const noexcept { return stream_.Stored() != nullptr; }
  // Whether the items of this Write go out when it ends. A clock read
  // costs more than an item: the clock is read for the first Writes of
  // each block, where a slow source shows, and then every kClockStride
  // Writes, which bounds how long a fast run that stalls is held back.
  [[gnu::always_inline]] void BeginWrite() noexcept {
    if (used_ != 0 && writesInBlock_++ >= kEagerWrites && ++sinceClock_ < kClockStride) {
      due_ = false;
      return;
    }
    ReadClock();
  }
  void FinishWrite() {
    if (due_) Drain();
  }
  // The unit, escaped when its first byte is 0xFE or 0xFF.
  [[gnu::always_inline]] void PutUnit(const uint8_t* unit, uint32_t width) {
    if (used_ + width + 1 > kItemBufferSize) Drain();
    if (used_ == 0) oldest_ = lastWrite_;
    uint8_t* at = buffer_ + used_;
    if (unit[0] >= kStreamEscape) {
      *at++ = kStreamEscape;
      used_++;
    }
    std::memcpy(at, unit, width);
    used_ += width;
  }
  void PutBytes(const uint8_t* bytes, size_t n);
  // 4-byte units, each escaped as PutUnit does.
  void PutUnits32(const uint32_t* values, uint32_t count);

 private:
  void ReadClock() noexcept;
  void Drain();

  Processor::MemberRefPtr<Processor::RawOutputStream> stream_;
  const uint32_t type_;
  const uint8_t kind_;
  static constexpr uint32_t kEagerWrites = 16;
  static constexpr uint32_t kClockStride = 64;

  bool due_ = false;
  uint32_t used_ = 0;
  uint32_t writesInBlock_ = 0;
  uint32_t sinceClock_ = 0;
  int64_t lastWrite_;
  int64_t oldest_ = 0;
  uint8_t buffer_[kItemBufferSize];
};

template <uint32_t Tag>
struct ItemValue;
template <> struct ItemValue<Processor::TLong> { using Type = int32_t; };
template <> struct ItemValue<Processor::TULong> { using Type = uint32_t; };
template <> struct ItemValue<Processor::TDate> { using Type = double; };
template <> struct ItemValue<Processor::TDouble> { using Type = double; };
template <> struct ItemValue<Processor::TLong64> { using Type = int64_t; };
template <> struct ItemValue<Processor::TULong64> { using Type = uint64_t; };
// A truth value: any non-zero byte is written as 0x01.
template <> struct ItemValue<Processor::TBool> { using Type = uint8_t; };
template <> struct ItemValue<Processor::TString> { using Type = Processor::String; };
template <> struct ItemValue<Processor::TIdentifier> { using Type = std::string; };
// Null is the empty binary.
template <> struct ItemValue<Processor::TBinary> { using Type = Processor::BinaryBuffer*; };

// The writer of a plain element type. Write answers `count`, or 0 when the
// stream has gone.
template <uint32_t Tag>
class StreamItemWriter final : public BufferedItemWriter {
 public:
  using Value = typename ItemValue<Tag>::Type;
  explicit StreamItemWriter(Processor::RawOutputStream* stream) noexcept;
  uint32_t Write(const Value* values, uint32_t count);
};

// Registers each object through the registrar and writes its id.
class ObjectItemWriter final : public StreamValueWriter {
 public:
  ObjectItemWriter(Processor::RawOutputStream* stream, ObjectIdRegistrar* registrar) noexcept;
  Processor::ValueDescriptor GetType() override { return {Processor::TInterface, 0}; }
  // False when the stream has gone.
  bool Write(const Processor::InterfaceRef& reference);
  void End() override;
  void Flush() override {}
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 private:
  Processor::MemberRefPtr<Processor::RawOutputStream> stream_;
  Processor::MemberRefPtr<ObjectIdRegistrar> registrar_;
};

// A 16-byte value record and its payload per value; objects registered
// through the registrar.
class VariantItemWriter final : public StreamValueWriter {
 public:
  VariantItemWriter(Processor::RawOutputStream* stream, ObjectIdRegistrar* registrar) noexcept;
  Processor::ValueDescriptor GetType() override { return {Processor::TVariant, 0}; }
  uint32_t Write(const Processor::Variant* values, uint32_t count);
  void End() override;
  void Flush() override {}
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 private:
  Processor::MemberRefPtr<Processor::RawOutputStream> stream_;
  Processor::MemberRefPtr<ObjectIdRegistrar> registrar_;
};

// Reads TULong items, ahead by what the stream has (one unit at least,
// 64 KiB at most); what it read beyond a pass's end mark stays for the next
// pass.
class ULongItemReader final : public StreamValueReader {
 public:
  explicit ULongItemReader(Processor::RawInputStream* stream) noexcept;
  Processor::ValueDescriptor GetType() override { return {Processor::TULong, 0}; }
  // Up to `count` values; fewer at an end mark or at the end of the stream
  // (a partial item there is dropped). 0 when the stream has gone.
  uint32_t Read(uint32_t* values, uint32_t count);
  // As Read, but it waits for the first value only: then it decodes what
  // has arrived already, up to `count` and never past an end mark (which
  // the next call meets first). For a reader that takes the stream by the
  // block yet must not wait for a slow producer's later values.
  uint32_t ReadArrived(uint32_t* values, uint32_t count);
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 private:
  uint32_t Decode(uint32_t* values, uint32_t count, bool waitForAll);
  // At least n unread bytes; false at the end of the stream.
  bool Have(Processor::RawInputStream* stream, uint32_t n);

  Processor::MemberRefPtr<Processor::RawInputStream> stream_;
  uint32_t at_ = 0;
  uint32_t end_ = 0;
  uint8_t buffer_[kItemBufferSize];
};

// Reads object items one at a time, unbuffered, resolving each id.
class ObjectItemReader final : public StreamValueReader {
 public:
  ObjectItemReader(Processor::RawInputStream* stream, ObjectIdResolver* resolver) noexcept;
  Processor::ValueDescriptor GetType() override { return {Processor::TInterface, 0}; }
  // False at an end mark, at the end of the stream and when it has gone.
  bool Read(Processor::InterfaceRef& out);
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 private:
  Processor::MemberRefPtr<Processor::RawInputStream> stream_;
  Processor::MemberRefPtr<ObjectIdResolver> resolver_;
};

template <uint32_t Tag>
Processor::ResultRef<StreamItemWriter<Tag>> CreateItemWriter(Processor::RawOutputStream* stream) {
  return Processor::ResultRef<StreamItemWriter<Tag>>::Adopt(new StreamItemWriter<Tag>(stream));
}
Processor::ResultRef<ULongItemReader> CreateULongItemReader(Processor::RawInputStream* stream);

// Reads the header (format 1, `kind`), then requires that `source`, the
// marshaller writing the stream, is of another module of this process
// (0x47000b), and gives the object reader over the table's resolver.
Processor::ResultRef<ObjectItemReader> OpenObjectItemReader(Processor::RawInputStream* stream,
                                                            Processor::RefObject* source,
                                                            uint8_t kind);
// Require that the output stream is of another module of this process
// (0x47000b); the writers register over the table.
Processor::ResultRef<ObjectItemWriter> OpenObjectItemWriter(Processor::RawOutputStream* stream);
Processor::ResultRef<VariantItemWriter> OpenVariantItemWriter(Processor::RawOutputStream* stream);

extern template class StreamItemWriter<Processor::TLong>;
extern template class StreamItemWriter<Processor::TULong>;
extern template class StreamItemWriter<Processor::TDate>;
extern template class StreamItemWriter<Processor::TDouble>;
extern template class StreamItemWriter<Processor::TLong64>;
extern template class StreamItemWriter<Processor::TULong64>;
extern template class StreamItemWriter<Processor::TBool>;
extern template class StreamItemWriter<Processor::TString>;
extern template class StreamItemWriter<Processor::TIdentifier>;
extern template class StreamItemWriter<Processor::TBinary>;

}  // namespace Kestrum
