/*
 * Answers interface requests for streams with both raw faces and for an adapter standing in front
 * of a target object. The adapter handles the root and raw ids itself and passes the others to the
 * target. When a transfer ends early, it looks to the target for an error before raising its own.
 */
#include "streams/stream_adapter.h"

#include "core/error.h"
#include "interfaces/interface_cast.h"

namespace Processor {

InterfaceRef DuplexRawStream::GetInterface(uint32_t id) {
  if (id == RawInputStream::kInterfaceId) {
    return MakeInterfaceRef<RawInputStream>(static_cast<RawInputStream*>(this));
  }
  if (id == RawOutputStream::kInterfaceId) {
    return MakeInterfaceRef<RawOutputStream>(static_cast<RawOutputStream*>(this));
  }
  return {};
}

MetaClass* DuplexRawStream::GetMetaClass() const { return MetaClassOf<RawInputStream>(); }

StreamAdapter::StreamAdapter(bool readable, bool writable, RefObject* target) noexcept
    : target_(this, target), readable_(readable), writable_(writable) {}

StreamAdapter::~StreamAdapter() { target_.Reset(); }

InterfaceRef StreamAdapter::GetInterface(uint32_t id) {
  switch (id) {
    case kRootInterfaceId: return MakeInterfaceRef<RefObject>(static_cast<RefObject*>(this));
    case RawInputStream::kInterfaceId:
      // Returns empty instead of asking the target, whose own input face would otherwise get past
      // the flag.
      if (!readable_) return {};
      return MakeInterfaceRef<RawInputStream>(static_cast<RawInputStream*>(this));
    case RawOutputStream::kInterfaceId:
      if (!writable_) return {};
      return MakeInterfaceRef<RawOutputStream>(static_cast<RawOutputStream*>(this));
    default: break;
  }
  // The counted reference keeps the target alive through the call, even if another thread replaces
  // it meanwhile.
  const ResultRef<RefObject> target = target_.Resolve();
  if (!target) return {};
  return target->GetInterface(id);
}

void StreamAdapter::ThrowTransferEnded(bool input) const {
  const ResultRef<RefObject> target = target_.Resolve();
  if (target) {
    ResultRef<Kestrum::StreamErrorAccessor> accessor =
        QueryObject<Kestrum::StreamErrorAccessor>(target.get());
    if (accessor) {
      const Variant error = input ? accessor->LastInputError() : accessor->LastOutputError();
      // An empty Variant, a null record and a record with code 0 all lead to the end-of-file error
      // below.
      if (error.Tag() == TError) {
        ErrorRecordRef record = error.GetError();
        if (record && record.Code() != 0) throw Common::Error(std::move(record));
      }
    }
  }
  ThrowError(kErrorUnexpectedEnd, u"Unexpected end of file.");
}

}  // namespace Processor
