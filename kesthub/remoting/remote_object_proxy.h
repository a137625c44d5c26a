// RemoteObjectProxy, the base of every typed proxy: a local object that
// implements one interface of an object held elsewhere and turns each
// member call into a fast invoke through its target (member_call.h). It is
// a chunk of the target's context, kept there under its interface id, so
// the lookup (proxy_lookup.h) hands out one proxy per remote object and
// interface, parked when its clients let go and revived on the next cast.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/member_ref.h"
#include "core/processor_string.h"
#include "core/variant.h"
#include "remoting/fast_reply_readers.h"
#include "remoting/fast_request.h"
#include "remoting/member_call.h"
#include "remoting/remote_target.h"
#include "contexts/chunk_link.h"

namespace Processor::Remoting {

// Owned by its references and, while parked, by its context. Any thread:
// calls run on the caller's thread without a lock of the proxy's; the
// handle cell is one word read and written whole; the link to the target
// is the collector's.
class RemoteObjectProxy : public ChunkLinkBase, public Surrogate {
 public:
  // Asks the target for its context (the chunk owner; none leaves the
  // proxy unattached, deleted at its last release) and its object word.
  RemoteObjectProxy(RemoteTarget* target, uint32_t interfaceId);
  ~RemoteObjectProxy() override;

  // 0x941b0610 the chunk link, 0xa1522d26 the proxy itself under
  // BoundMetaClass, every other id the target's answer. Typed proxies
  // answer their own interface first and pass the rest here.
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  // The target face: the proxy's own id {object word, interface id}; the
  // other operations are the target's.
  ObjectTableId GetObjectId() override { return {objectWord_, interfaceId_}; }
  uint32_t TakeReference() override;
  void AddReference() override;
  uint32_t GetContext() override;
  const KestrumHandlerTable* GetHandlerTable() override;
  ResultRef<RefObject> GetChunkOwner() override;

  // A revived proxy stands on its context's object-bound view again; a
  // parked one has let go of its target.
  ResultRef<RefObject> Revive() override;
  void Destroy() noexcept override;

  uint32_t ObjectWord() const noexcept { return objectWord_; }
  uint32_t InterfaceId() const noexcept { return interfaceId_; }
  // The cached direct dispatch handle, 0 when none.
  uint32_t DirectHandle() const noexcept { return __atomic_load_n(&directHandle_, __ATOMIC_ACQUIRE); }

  // The member call: sends `request` (built with this proxy's object word
  // and interface id) and leaves the reply in `reply`.
  void Invoke(FastRequest& request, ReplyBlock& reply);

 protected:
  FastRequest Request(uint32_t memberId) const noexcept {
    return FastRequest(objectWord_, interfaceId_, memberId);
  }
  FastRequest TextRequest(uint32_t memberId, std::string_view text) const {
    return FastRequest::WithText(objectWord_, interfaceId_, memberId, text);
  }
  FastRequest ValueRequest(uint32_t memberId, const Variant& value) const {
    return FastRequest::WithValue(objectWord_, interfaceId_, memberId, value);
  }
  FastRequest InterfaceRequest(uint32_t memberId, const InterfaceRef& argument) const {
    return FastRequest::WithInterface(objectWord_, interfaceId_, memberId, argument);
  }

  // Sends and reads with `read` (one of fast_reply_readers.h); the reply
  // is freed however the call ends.
  template <typename Read>
  auto Call(FastRequest& request, Read read) {
    ReplyBlock reply;
    Invoke(request, reply);
    return read(reply.Get());
  }
  // The members without arguments, by result.
  void CallWithoutResult(uint32_t memberId);
  bool CallBool(uint32_t memberId);
  uint32_t CallULong(uint32_t memberId);
  String CallText(uint32_t memberId);
  std::string CallIdentifier(uint32_t memberId);
  InterfaceRef CallInterface(uint32_t memberId);
  Variant CallVariant(uint32_t memberId);

 private:
  RemoteObjectProxy(RemoteTarget* target, uint32_t interfaceId, ResultRef<RefObject> context);
  // The target, linked again from the context when a parked proxy came
  // back; raises the null-reference error when there is none.
  RemoteTarget* Target();
  RemoteTarget* Relink();
  void DropTarget() noexcept;

  std::mutex linkLock_;  // serialises relinking only
  MemberRefPtr<RefObject> targetLink_;
  RemoteTarget* target_;
  uint32_t objectWord_;
  uint32_t interfaceId_;
  uint32_t directHandle_ = 0;
};

}  // namespace Processor::Remoting
