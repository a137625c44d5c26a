/*
 * Turns values into escaped byte units and back. Plain writers share one path: a Write first
 * settles whether its block is due, then fills the common buffer, then drains it if due. Object
 * and Variant writers skip the buffer and take an object id back when the stream refuses its item.
 * The TULong reader decodes from a window of unread bytes that outlives the call, the object
 * reader from one item at a time. A stream that has gone ends a call quietly with 0, false or
 * nothing written, while a missing registrar or resolver raises an error.
 */
#include "streams/stream_items.h"

#include <time.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

#include "boundary/object_ids.h"
#include "boundary/value_record_variant.h"
#include "core/error.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {

// The 32-bit paths rest on this too: v & 0xff is a unit's first byte in memory only in this order,
// and Decode copies units straight into uint32_t values.
static_assert(std::endian::native == std::endian::little,
              "UTF-16 code units are copied as they lie in memory");

using Processor::InterfaceRef;
using Processor::RawInputStream;
using Processor::RawOutputStream;
using Processor::ResultRef;

namespace {

// Tested before any subtraction, since now - INT64_MIN would overflow for a positive now.
constexpr int64_t kNever = INT64_MIN;
constexpr int64_t kFlushAfterNs = 1000000;

// The coarse clock advances with the kernel's tick, so Writes close together often read the same
// time and a gap shows only once the tick has moved.
int64_t CoarseNow() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Lowest byte first, whatever the machine: 0x01020304 becomes 04 03 02 01. The byte tested for an
// escape is therefore the low byte of the value.
void Put32(uint8_t* at, uint32_t v) noexcept {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v >> 16);
  at[3] = static_cast<uint8_t>(v >> 24);
}
void Put64(uint8_t* at, uint64_t v) noexcept {
  Put32(at, static_cast<uint32_t>(v));
  Put32(at + 4, static_cast<uint32_t>(v >> 32));
}
// Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t Get32(const uint8_t* at) noexcept {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// One Write of exactly n bytes; a stream that takes fewer leaves a cut item
// behind, which no reader could resynchronise after.
void WriteAll(RawOutputStream* stream, const void* bytes, uint64_t n) {
  if (n == 0) return;
  if (stream->Write(bytes, n, n) != n) ThrowInvalidStream();
}

// Whether any of four 4-byte units (as they lie in memory) starts with a
// byte of 0xFE or above, which takes an escape before it.
[[gnu::always_inline]] inline bool AnyEscaped4(const void* units) noexcept {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(units));
  // The mask leaves 0 to 255 in each lane, so the signed comparison below is exact. The load above
  // takes units at any alignment, which Decode needs after an escape has shifted them by one byte.
  const __m128i first = _mm_and_si128(v, _mm_set1_epi32(0xff));
  return _mm_movemask_epi8(_mm_cmpgt_epi32(first, _mm_set1_epi32(kStreamEscape - 1))) != 0;
#else
  uint32_t w[4];
  std::memcpy(w, units, 16);
  // Adding 2 carries into bit 8 just from 0xFE on: 0xFD gives 0xFF, 0xFE gives 0x100 and 0xFF
  // gives 0x101. The 2 is tied to the value of kStreamEscape and has to change with it.
  return (((w[0] & 0xffu) + 2) | ((w[1] & 0xffu) + 2) | ((w[2] & 0xffu) + 2) |
          ((w[3] & 0xffu) + 2)) &
         0x100u;
#endif
}

// The escaped unit: 0xFE before a unit whose first byte is 0xFE or 0xFF.
uint32_t EscapeUnit(const uint8_t* unit, uint32_t width, uint8_t* out) noexcept {
  // `out` needs room for width + 1 bytes, hence the 9 and 17 byte arrays of the callers. The
  // result is the length to send, not the width.
  uint32_t at = 0;
  if (unit[0] >= kStreamEscape) out[at++] = kStreamEscape;
  std::memcpy(out + at, unit, width);
  return at + width;
}

void WriteEndMark(RawOutputStream* stream, uint8_t kind) {
  // The bytes after the first are zero. The mark is sent at the full width of a unit, because the
  // readers fetch a whole unit before they look at its first byte.
  uint8_t mark[16] = {kStreamEndMark};
  WriteAll(stream, mark, StreamUnitWidth(kind));
}

class TableRegistrar final : public ObjectIdRegistrar {
 public:
  KestrumObjectRef RegisterObject(const InterfaceRef& reference) override {
    return RegisterObjectId(reference);
  }
  InterfaceRef GetInterface(uint32_t id) override {
    return Processor::AnswerOneOf<ObjectIdRegistrar>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ObjectIdRegistrar>();
  }
};

class TableResolver final : public ObjectIdResolver {
 public:
  InterfaceRef ResolveObject(KestrumObjectRef id) override { return ResolveObjectId(id); }
  InterfaceRef GetInterface(uint32_t id) override {
    return Processor::AnswerOneOf<ObjectIdResolver>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ObjectIdResolver>();
  }
};

// An id registered for an item that never reached the stream: nobody will
// resolve it, so the reference it carries is given back here. Ids of other
// registrars are unknown to the table and change nothing.
void DropUnwrittenId(KestrumObjectRef id) noexcept {
  // Id 0 is treated as no registration.
  if (id.id == 0) return;
  try {
    // Called from catch blocks that rethrow the stream's error; an exception leaving this noexcept
    // function would end the process instead.
    DestroyObjectId(id);
  } catch (...) {
    // No table: nothing was registered in it.
  }
}

template <typename T>
ResultRef<T> Require(const Processor::MemberRefPtr<T>& link) {
  // The returned reference is a temporary in the callers' expressions and lives until the call
  // made through it has finished.
  ResultRef<T> target = link.Resolve();
  if (!target) ThrowNullReference();
  return target;
}

}  // namespace

ResultRef<ObjectIdRegistrar> CreateObjectTableIdRegistrar() {
  return ResultRef<ObjectIdRegistrar>::Adopt(new TableRegistrar());
}

ResultRef<ObjectIdResolver> CreateObjectTableIdResolver() {
  return ResultRef<ObjectIdResolver>::Adopt(new TableResolver());
}

// --- the buffered writers ---

BufferedItemWriter::BufferedItemWriter(RawOutputStream* stream, uint32_t type,
                                       uint8_t kind) noexcept
    : stream_(this, stream), type_(type), kind_(kind), lastWrite_(kNever) {}

InterfaceRef BufferedItemWriter::GetInterface(uint32_t id) {
  return Processor::AnswerOneOf<StreamValueWriter>(this, id);
}

Processor::MetaClass* BufferedItemWriter::GetMetaClass() const {
  return Processor::MetaClassOf<StreamValueWriter>();
}

// Decides whether the Write now starting ends with a drain. With lastWrite_ at 5,000,000 and now
// at 5,400,000 the gap of 400,000 ns is too short, but an oldest buffered byte from 4,300,000 is
// 1,100,000 ns old and makes the block due.
void BufferedItemWriter::ReadClock() noexcept {
  sinceClock_ = 0;
  const int64_t now = CoarseNow();
  due_ = lastWrite_ == kNever || now - lastWrite_ >= kFlushAfterNs ||
         (used_ > 0 && now - oldest_ >= kFlushAfterNs);
  // Set after the test above, which needs the earlier reading. Writes that skip the clock leave it
  // alone, so it is the time of the last reading rather than of the last Write.
  lastWrite_ = now;
  if (used_ == 0) oldest_ = now;
}

void BufferedItemWriter::Drain() {
  const uint32_t n = used_;
  if (n == 0) return;
  // Emptied first: a failing stream takes the bytes with its error.
  used_ = 0;
  // Gives the next block its own run of Writes that read the clock.
  writesInBlock_ = 0;
  ResultRef<RawOutputStream> stream = stream_.Resolve();
  // With the stream gone the bytes are dropped without an error.
  if (!stream) return;
  WriteAll(stream.get(), buffer_, n);
}

void BufferedItemWriter::PutBytes(const uint8_t* bytes, size_t n) {
  if (n == 0) return;
  // used_ never exceeds the buffer size, so the subtraction cannot wrap. With 60,000 bytes used,
  // 5,536 are free: 10,000 more bytes cause a drain and then go to the front of the buffer.
  if (n > kItemBufferSize - used_) {
    Drain();
    // A block that would fill the buffer or more goes straight to the stream. The drain before it
    // keeps the order, as a payload must follow its length unit.
    if (n >= kItemBufferSize) {
      ResultRef<RawOutputStream> stream = stream_.Resolve();
      if (stream) WriteAll(stream.get(), bytes, n);
      return;
    }
  }
  // Bytes put after a drain within a Write are dated by the last clock reading. That can be
  // earlier than their true time, which makes them due sooner, not later.
  if (used_ == 0) oldest_ = lastWrite_;
  std::memcpy(buffer_ + used_, bytes, n);
  used_ += static_cast<uint32_t>(n);
}

void BufferedItemWriter::PutUnits32(const uint32_t* values, uint32_t count) {
  while (count > 0) {
    // Room for this many escaped units, so no bound is checked per unit.
    uint32_t room = (kItemBufferSize - used_) / 5;
    // Below 5 free bytes no unit is sure to fit, and without the drain the loop would not advance.
    // An empty buffer takes 65,536 / 5 = 13,107 units in one round.
    if (room == 0) {
      Drain();
      room = kItemBufferSize / 5;
    }
    if (used_ == 0) oldest_ = lastWrite_;
    const uint32_t n = room < count ? room : count;
    uint8_t* at = buffer_ + used_;
    uint32_t i = 0;
    // Four units at a time while none needs its escape.
    while (i + 4 <= n && !AnyEscaped4(values + i)) {
      std::memcpy(at, values + i, 16);
      at += 16;
      i += 4;
    }
    for (; i < n; ++i) {
      const uint32_t v = values[i];
      // The escape byte is always stored and kept only when the unit's
      // first byte needs it: no branch per unit.
      *at = kStreamEscape;
      // 0x1FE lies in memory as FE 01 00 00 and comes out as FE FE 01 00 00. For 0x105 the
      // position stays, and the copy below overwrites the spare escape byte.
      at += (v & 0xffu) >= kStreamEscape ? 1 : 0;
      std::memcpy(at, &v, 4);
      at += 4;
      // Back to four at a time after the unit that stopped them.
      while (i + 5 <= n && !AnyEscaped4(values + i + 1)) {
        std::memcpy(at, values + i + 1, 16);
        at += 16;
        // i still names a unit already written, which is why the block began at i + 1. After the
        // step it names the last unit of the block, and the ++i of the loop moves on to the next
        // one.
        i += 4;
      }
    }
    used_ = static_cast<uint32_t>(at - buffer_);
    values += n;
    count -= n;
  }
}

void BufferedItemWriter::End() {
  if (!Present()) return;
  // Copied into the buffer directly, because PutUnit would put an escape before it and the reader
  // would take it for a value.
  uint8_t mark[16] = {kStreamEndMark};
  const uint32_t width = StreamUnitWidth(kind_);
  if (used_ + width > kItemBufferSize) Drain();
  std::memcpy(buffer_ + used_, mark, width);
  used_ += width;
  // The drain also leaves the buffer empty, which makes the next BeginWrite read the clock and so
  // notice kNever.
  Drain();
  // The next pass's first item goes out at once.
  lastWrite_ = kNever;
}

void BufferedItemWriter::Flush() { Drain(); }

namespace {

// Covers the ten tags instantiated below, so none of those writers gets the empty kind.
constexpr uint8_t KindOfTag(uint32_t tag) {
  switch (tag) {
    case Processor::TLong: return kKindLong;
    case Processor::TULong: return kKindULong;
    case Processor::TDate: return kKindDate;
    case Processor::TDouble: return kKindDouble;
    case Processor::TLong64: return kKindLong64;
    case Processor::TULong64: return kKindULong64;
    case Processor::TBool: return kKindBool;
    case Processor::TString: return kKindString;
    case Processor::TIdentifier: return kKindIdentifier;
    case Processor::TBinary: return kKindBinary;
    default: return kKindEmpty;
  }
}

}  // namespace

template <uint32_t Tag>
StreamItemWriter<Tag>::StreamItemWriter(RawOutputStream* stream) noexcept
    : BufferedItemWriter(stream, Tag, KindOfTag(Tag)) {}

template <uint32_t Tag>
uint32_t StreamItemWriter<Tag>::Write(const Value* values, uint32_t count) {
  if (!Present()) return 0;
  // Due is settled from the state before this Write, yet the drain in FinishWrite comes after the
  // new items are stored, so they leave together with the older ones.
  BeginWrite();
  // 32-bit items already lie in memory as their units do, so the whole array goes to the block
  // encoder.
  if constexpr (Tag == Processor::TLong || Tag == Processor::TULong) {
    PutUnits32(reinterpret_cast<const uint32_t*>(values), count);
    FinishWrite();
    return count;
  }
  for (uint32_t i = 0; i < count; i++) {
    const Value& v = values[i];
    uint8_t unit[8];
    if constexpr (Tag == Processor::TLong || Tag == Processor::TULong) {
      Put32(unit, static_cast<uint32_t>(v));
      PutUnit(unit, 4);
    } else if constexpr (Tag == Processor::TDate || Tag == Processor::TDouble) {
      // Copies the bits of the double, so negative zero and NaN payloads survive.
      Put64(unit, std::bit_cast<uint64_t>(v));
      PutUnit(unit, 8);
    } else if constexpr (Tag == Processor::TLong64 || Tag == Processor::TULong64) {
      Put64(unit, static_cast<uint64_t>(v));
      PutUnit(unit, 8);
    } else if constexpr (Tag == Processor::TBool) {
      unit[0] = v != 0 ? 1 : 0;
      PutUnit(unit, 1);
    } else if constexpr (Tag == Processor::TString) {
      // Only the length is a unit with an escape; the text follows raw, as its size is known by
      // then. Three characters give 03 00 00 00 and 6 bytes, 254 characters give FE FE 00 00 00
      // and 508 bytes.
      const uint32_t length = static_cast<uint32_t>(v.length());
      Put32(unit, length);
      PutUnit(unit, 4);
      PutBytes(reinterpret_cast<const uint8_t*>(v.getBuffer()), size_t{2} * length);
    } else if constexpr (Tag == Processor::TIdentifier) {
      // Counted in bytes, unlike TString, whose length counts 2-byte code units.
      const uint32_t length = static_cast<uint32_t>(v.size());
      Put32(unit, length);
      PutUnit(unit, 4);
      PutBytes(reinterpret_cast<const uint8_t*>(v.data()), length);
    } else {
      static_assert(Tag == Processor::TBinary);
      const uint32_t length = v != nullptr ? v->Size() : 0;
      Put32(unit, length);
      PutUnit(unit, 4);
      if (length > 0) PutBytes(v->Data(), length);
    }
  }
  FinishWrite();
  return count;
}

// The member definitions are in this .cpp, so a new element type needs a line here and its extern
// twin in the header, or its users fail to link.
template class StreamItemWriter<Processor::TLong>;
template class StreamItemWriter<Processor::TULong>;
template class StreamItemWriter<Processor::TDate>;
template class StreamItemWriter<Processor::TDouble>;
template class StreamItemWriter<Processor::TLong64>;
template class StreamItemWriter<Processor::TULong64>;
template class StreamItemWriter<Processor::TBool>;
template class StreamItemWriter<Processor::TString>;
template class StreamItemWriter<Processor::TIdentifier>;
template class StreamItemWriter<Processor::TBinary>;

// --- the object and Variant writers ---

ObjectItemWriter::ObjectItemWriter(RawOutputStream* stream, ObjectIdRegistrar* registrar) noexcept
    : stream_(this, stream), registrar_(this, registrar) {}

InterfaceRef ObjectItemWriter::GetInterface(uint32_t id) {
  return Processor::AnswerOneOf<StreamValueWriter>(this, id);
}

Processor::MetaClass* ObjectItemWriter::GetMetaClass() const {
  return Processor::MetaClassOf<StreamValueWriter>();
}

bool ObjectItemWriter::Write(const InterfaceRef& reference) {
  ResultRef<RawOutputStream> stream = stream_.Resolve();
  // Comes before the registration: otherwise an id would be left in the table with no item to
  // carry it.
  if (!stream) return false;
  const KestrumObjectRef id = Require(registrar_)->RegisterObject(reference);
  uint8_t unit[8];
  Put32(unit, id.id);
  Put32(unit + 4, id.high);
  uint8_t out[9];
  try {
    // One write of 8 bytes, or of 9 when the low byte of the id needs its escape.
    WriteAll(stream.get(), out, EscapeUnit(unit, 8, out));
  } catch (...) {
    DropUnwrittenId(id);
    throw;
  }
  return true;
}

void ObjectItemWriter::End() {
  if (ResultRef<RawOutputStream> stream = stream_.Resolve()) WriteEndMark(stream.get(), kKindObject);
}

VariantItemWriter::VariantItemWriter(RawOutputStream* stream, ObjectIdRegistrar* registrar) noexcept
    : stream_(this, stream), registrar_(this, registrar) {}

InterfaceRef VariantItemWriter::GetInterface(uint32_t id) {
  return Processor::AnswerOneOf<StreamValueWriter>(this, id);
}

Processor::MetaClass* VariantItemWriter::GetMetaClass() const {
  return Processor::MetaClassOf<StreamValueWriter>();
}

// Each value becomes a 16-byte record with the kind at byte 0 and a count or the scalar at byte 8,
// followed by its payload if it has one. The items before a failing one have already been written.
uint32_t VariantItemWriter::Write(const Processor::Variant* values, uint32_t count) {
  ResultRef<RawOutputStream> stream = stream_.Resolve();
  if (!stream) return 0;
  for (uint32_t i = 0; i < count; i++) {
    const Processor::Variant& value = values[i];
    uint8_t record[16] = {};
    const uint8_t* payload = nullptr;
    uint64_t payloadSize = 0;
    uint8_t id[8];
    // Holds what VariantToValueRecord hands out. Both ways out of the write release it, including
    // for kinds that never filled it.
    ValueRecord owned;
    switch (value.Tag()) {
      case Processor::TString: {
        const Processor::String& text = value.StringRef();
        Put32(record, kKindString);
        Put32(record + 8, static_cast<uint32_t>(text.length()));
        payload = reinterpret_cast<const uint8_t*>(text.getBuffer());
        // Widened before the multiplication, so a length of 2^31 or more would not wrap to a small
        // payload.
        payloadSize = uint64_t{2} * static_cast<uint32_t>(text.length());
        break;
      }
      case Processor::TIdentifier: {
        const std::string& text = value.IdentifierRef();
        Put32(record, kKindIdentifier);
        Put32(record + 8, static_cast<uint32_t>(text.size()));
        payload = reinterpret_cast<const uint8_t*>(text.data());
        payloadSize = text.size();
        break;
      }
      case Processor::TBinary: {
        Processor::BinaryRef bytes = value.GetBinary();
        const uint32_t size = bytes ? bytes->Size() : 0;
        Put32(record, kKindBinary);
        Put32(record + 8, size);
        // The Variant keeps its buffer alive while this item is written.
        payload = bytes ? bytes->Data() : nullptr;
        payloadSize = size;
        break;
      }
      case Processor::TInterface: {
        // The count at byte 8 stays 0. The id travels as an 8-byte payload without an escape,
        // unlike in ObjectItemWriter, where the id is itself the unit.
        Put32(record, kKindObject);
        const KestrumObjectRef ref =
            Require(registrar_)->RegisterObject(Processor::VariantInterface(value));
        Put32(id, ref.id);
        Put32(id + 4, ref.high);
        payload = id;
        payloadSize = 8;
        break;
      }
      case Processor::TError: {
        owned = VariantToValueRecord(value);
        Put32(record, kKindError);
        Put32(record + 8, owned.value.bytes.count);
        // Points into `owned`, so the release has to wait until the payload has been written.
        payload = static_cast<const uint8_t*>(owned.value.bytes.data);
        payloadSize = owned.value.bytes.count;
        break;
      }
      default: {
        // The scalars: the record VariantToValueRecord makes; anything
        // else the empty record.
        owned = VariantToValueRecord(value);
        Put32(record, owned.kind);
        std::memcpy(record + 8, owned.value.raw, 8);
        break;
      }
    }
    uint8_t out[17];
    try {
      // The escape looks at the record's first byte, the low byte of its kind; the payload after
      // it is sent as it is.
      WriteAll(stream.get(), out, EscapeUnit(record, 16, out));
      if (payloadSize > 0) WriteAll(stream.get(), payload, payloadSize);
    } catch (...) {
      ValueRecord::Release(owned);
      // `id` is filled in the TInterface case alone, so the tag is tested before the id is read
      // back from its bytes.
      if (value.Tag() == Processor::TInterface) DropUnwrittenId({Get32(id), Get32(id + 4)});
      throw;
    }
    ValueRecord::Release(owned);
  }
  return count;
}

void VariantItemWriter::End() {
  if (ResultRef<RawOutputStream> stream = stream_.Resolve()) {
    WriteEndMark(stream.get(), kKindVariant);
  }
}

// --- the readers ---

ULongItemReader::ULongItemReader(RawInputStream* stream) noexcept : stream_(this, stream) {}

InterfaceRef ULongItemReader::GetInterface(uint32_t id) {
  return Processor::AnswerOneOf<StreamValueReader>(this, id);
}

Processor::MetaClass* ULongItemReader::GetMetaClass() const {
  return Processor::MetaClassOf<StreamValueReader>();
}

// The unread bytes are those from at_ up to end_. With at_ 65,534, end_ 65,536 and n 4, the two
// bytes left move to the front, and the stream is asked for at least 2 and at most 65,534 more.
// Positions taken before the call may be stale after it.
bool ULongItemReader::Have(RawInputStream* stream, uint32_t n) {
  if (end_ - at_ >= n) return true;
  if (at_ > 0) {
    std::memmove(buffer_, buffer_ + at_, end_ - at_);
    end_ -= at_;
    at_ = 0;
  }
  // Cannot wrap: the unread bytes now start at 0 and are fewer than n.
  const uint32_t need = n - end_;
  const uint64_t got = stream->Read(buffer_ + end_, need, kItemBufferSize - end_);
  // A stream that answers more than it was given room for is broken.
  if (got > kItemBufferSize - end_) ThrowInvalidStream();
  end_ += static_cast<uint32_t>(got);
  if (got >= need) return true;
  // The stream ended inside an item: the part is dropped.
  at_ = end_ = 0;
  return false;
}

uint32_t ULongItemReader::Read(uint32_t* values, uint32_t count) {
  return Decode(values, count, true);
}

uint32_t ULongItemReader::ReadArrived(uint32_t* values, uint32_t count) {
  return Decode(values, count, false);
}

// Works in three stages: a fast run over buffered units, then for ReadArrived a last plain unit if
// one is whole, then the path that may wait for the stream. Fewer than `count` values from Read
// mean an end mark or the end of the stream; from ReadArrived they can also mean that nothing more
// has arrived.
uint32_t ULongItemReader::Decode(uint32_t* values, uint32_t count, bool waitForAll) {
  ResultRef<RawInputStream> stream = stream_.Resolve();
  if (!stream) return 0;
  uint32_t got = 0;
  while (got < count) {
    // Room for an escaped unit: no look at the stream. The run of units
    // is decoded on locals (the output could alias the positions).
    if (end_ - at_ >= 5) {
      const uint8_t* at = buffer_ + at_;
      // The last position with 5 bytes ahead, enough for an escape and its unit. With 12 plain
      // bytes buffered it is 7: the units at 0 and 4 are decoded here, and the one at 8 is left to
      // the paths below.
      const uint8_t* const last = buffer_ + end_ - 5;
      uint32_t* out = values + got;
      uint32_t* const outEnd = values + count;
      // Null below 16 buffered bytes, where the subtraction would point before the buffer.
      const uint8_t* const last4 = end_ >= 16 ? buffer_ + end_ - 16 : nullptr;
      while (out != outEnd && at <= last && *at != kStreamEndMark) {
        // Four plain units (no escape, no end mark among them) at once.
        if (outEnd - out >= 4 && last4 != nullptr && at <= last4 && !AnyEscaped4(at)) {
          std::memcpy(out, at, 16);
          out += 4;
          at += 16;
          continue;
        }
        // Steps over the escape by arithmetic, so the copy is the same for both forms of a unit.
        const uint32_t escaped = *at == kStreamEscape ? 1 : 0;
        std::memcpy(out++, at + escaped, 4);
        at += 4 + escaped;
      }
      got = static_cast<uint32_t>(out - values);
      at_ = static_cast<uint32_t>(at - buffer_);
      // Going round again ends the loop when `count` is met, or leads to the paths for short
      // remainders. Past this line an end mark is the one reason left for the stop.
      if (got == count || end_ - at_ < 5) continue;
      // Stopped at an end mark: left for the next call, which then
      // answers the pass's end.
      if (!waitForAll && got > 0) return got;
      // Takes the mark, so the next call starts in the following pass. If `count` was met just
      // before a mark, the mark is still there and the next call answers 0.
      at_ += 4;
      return got;
    }
    // At most 4 bytes are unread here, so an escaped unit cannot be complete. It waits for the
    // next call, since Have could block on the stream.
    if (!waitForAll && got > 0) {
      // A whole plain unit left, but no look at the stream.
      if (end_ - at_ < 4 || buffer_[at_] >= kStreamEscape) return got;
      values[got++] = Get32(buffer_ + at_);
      at_ += 4;
      continue;
    }
    // ReadArrived gets here with no value yet, so this is its one permitted wait.
    if (!Have(stream.get(), 4)) return got;
    const uint8_t first = buffer_[at_];
    if (first == kStreamEndMark) {
      at_ += 4;
      return got;
    }
    if (first == kStreamEscape) {
      // Have may move the unread bytes, so the unit is indexed from at_ again afterwards. FE FE 01
      // 00 00 gives 0x1FE, and all 5 bytes are consumed.
      if (!Have(stream.get(), 5)) return got;
      values[got++] = Get32(buffer_ + at_ + 1);
      at_ += 5;
    } else {
      values[got++] = Get32(buffer_ + at_);
      at_ += 4;
    }
  }
  return got;
}

ResultRef<ULongItemReader> CreateULongItemReader(RawInputStream* stream) {
  return ResultRef<ULongItemReader>::Adopt(new ULongItemReader(stream));
}

ObjectItemReader::ObjectItemReader(RawInputStream* stream, ObjectIdResolver* resolver) noexcept
    : stream_(this, stream), resolver_(this, resolver) {}

InterfaceRef ObjectItemReader::GetInterface(uint32_t id) {
  return Processor::AnswerOneOf<StreamValueReader>(this, id);
}

Processor::MetaClass* ObjectItemReader::GetMetaClass() const {
  return Processor::MetaClassOf<StreamValueReader>();
}

bool ObjectItemReader::Read(InterfaceRef& out) {
  ResultRef<RawInputStream> stream = stream_.Resolve();
  if (!stream) return false;
  uint8_t unit[9];
  // A short read counts as the end, and `out` is left as it was.
  if (stream->Read(unit, 8, 8) != 8 || unit[0] == kStreamEndMark) return false;
  const uint8_t* bytes = unit;
  if (unit[0] == kStreamEscape) {
    // The 8 bytes read so far are the escape and 7 bytes of the id; the ninth completes it, and
    // the id then starts at unit + 1.
    if (stream->Read(unit + 8, 1, 1) != 1) return false;
    bytes = unit + 1;
  }
  const KestrumObjectRef id{Get32(bytes), Get32(bytes + 4)};
  out = Require(resolver_)->ResolveObject(id);
  return true;
}

ResultRef<ObjectItemReader> OpenObjectItemReader(RawInputStream* stream, Processor::RefObject* source,
                                                 uint8_t kind) {
  // The header is consumed before the marshaller is checked, so a refused source leaves the stream
  // past its header.
  ReadStreamHeader(stream, kStreamFormat, kind);
  if (!HasMarshallerType(source, 0)) ThrowStreamInitFailed();
  ResultRef<ObjectIdResolver> resolver = CreateObjectTableIdResolver();
  return ResultRef<ObjectItemReader>::Adopt(new ObjectItemReader(stream, resolver.get()));
}

// Writes no header itself, although OpenObjectItemReader expects one before the first item.
ResultRef<ObjectItemWriter> OpenObjectItemWriter(RawOutputStream* stream) {
  if (!HasMarshallerType(stream, 0)) ThrowStreamInitFailed();
  ResultRef<ObjectIdRegistrar> registrar = CreateObjectTableIdRegistrar();
  return ResultRef<ObjectItemWriter>::Adopt(new ObjectItemWriter(stream, registrar.get()));
}

ResultRef<VariantItemWriter> OpenVariantItemWriter(RawOutputStream* stream) {
  // The check is made on the stream itself, before a registrar exists, so a refusal has nothing to
  // undo.
  if (!HasMarshallerType(stream, 0)) ThrowStreamInitFailed();
  ResultRef<ObjectIdRegistrar> registrar = CreateObjectTableIdRegistrar();
  return ResultRef<VariantItemWriter>::Adopt(new VariantItemWriter(stream, registrar.get()));
}

}  // namespace Kestrum
