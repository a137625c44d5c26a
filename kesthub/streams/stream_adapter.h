// The duplex base of stream objects that carry both raw faces, and the
// stream adapter: a stream object that stands in for a target object,
// forwarding every other interface request to it. The transports' local
// streams (the sockets' and the shared-memory rings') build on it, and ask
// their target for "Kestrum.StreamErrorAccessor" when a transfer ends.
#pragma once

#include <array>
#include <cstdint>

#include "bus/raw_stream.h"
#include "core/member_ref.h"
#include "core/variant.h"
#include "interfaces/interface_description.h"

namespace Kestrum {

// "Kestrum.StreamErrorAccessor": the last error seen on each direction of a
// stream object, a TError Variant (empty when none).
class StreamErrorAccessor : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x7f3ad319;
  static constexpr const char kInterfaceName[] = "Kestrum.StreamErrorAccessor";
  static constexpr uint32_t kLastInputErrorId = 0x78bd6ad9;
  static constexpr uint32_t kLastOutputErrorId = 0x204b20a6;
  // Held elsewhere, it is reached through its client proxy (proxies/).
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  // The fast-invoke members (stream_error_accessor.cpp).
  static const std::array<Processor::StubEntry, 2> kStubTable;
  virtual Processor::Variant LastInputError() = 0;
  virtual Processor::Variant LastOutputError() = 0;
};

}  // namespace Kestrum

namespace Processor {

// Both raw faces over one object part. The input face answers first; the
// object is seen through the input face's metaclass.
class DuplexRawStream : public virtual RawInputStream, public virtual RawOutputStream {
 public:
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;
};

// A stream object standing in for its target (may be empty). The raw faces
// are handed out only as the flags allow; ids other than 0 and the raw ones
// are the target's answers. Counted; the target link is a collector member,
// replaced safely while other threads ask for interfaces. Read and Write
// stay with the derived class.
class StreamAdapter : public DuplexRawStream {
 public:
  StreamAdapter(bool readable, bool writable, RefObject* target) noexcept;
  ~StreamAdapter() override;

  InterfaceRef GetInterface(uint32_t id) override;

  // Counted; null when there is none or it is gone.
  ResultRef<RefObject> GetTarget() const noexcept { return target_.Resolve(); }
  void SetTarget(RefObject* target) noexcept { target_.Assign(target); }
  bool Readable() const noexcept { return readable_; }
  bool Writable() const noexcept { return writable_; }

 protected:
  // What a stream raises when a read (input) or a write ended early: the
  // target's own error for that direction when it reports one, else
  // 0x1007d "Unexpected end of file.".
  [[noreturn]] void ThrowTransferEnded(bool input) const;

 private:
  MemberRefPtr<RefObject> target_;
  const bool readable_;
  const bool writable_;
};

constexpr uint32_t kErrorUnexpectedEnd = 0x1007d;

}  // namespace Processor
