// The reflected, remotable faces of the chunk machinery: "Kestrum.Context"
// (a context another module or process registers its chunks in) and
// "Kestrum.ContextChunk" (a chunk of another process, revived from here),
// with their records, handlers and stub tables, and the three internal
// interfaces that tie them to the chunk contexts and chunk links:
// PublicContext (a context that hears of revivals), PublicContextChunk (a
// chunk that can be held for a remote context) and ContextMembership (an
// object that is a chunk of a remote context). The adapters that implement
// them are in streams/context_adapters.h.
#pragma once

#include <cstdint>
#include <span>

#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_description.h"

namespace Kestrum {

// "Kestrum.Context"; operations in slot order.
class Context : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x548b2399;
  static constexpr const char kInterfaceName[] = "Kestrum.Context";
  static constexpr uint32_t kRegisterChunkId = 0x1ac3f307;
  static constexpr uint32_t kHoldChunkId = 0xe1f17bb4;
  static constexpr uint32_t kFindChunkId = 0xc5b281b1;
  static const Processor::StubEntry kStubTable[3];

  // `chunk` is not empty (the handlers and stubs refuse a null one).
  virtual void RegisterChunk(uint32_t id, const Processor::InterfaceRef& chunk) = 0;
  virtual bool HoldChunk(uint32_t id) = 0;
  // The chunk as a plain object, counted; null when there is none.
  virtual Processor::ResultRef<Processor::RefObject> FindChunk(uint32_t id) = 0;
};

// "Kestrum.ContextChunk".
class ContextChunk : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x09e177aa;
  static constexpr const char kInterfaceName[] = "Kestrum.ContextChunk";
  static constexpr uint32_t kReviveChunkId = 0xc46fcee1;
  static const Processor::StubEntry kStubTable[1];

  // The chunk made live again, counted; null once it is gone.
  virtual Processor::ResultRef<Processor::RefObject> ReviveChunk() = 0;
};

}  // namespace Kestrum

namespace Processor {

// A "Kestrum.Context" that hears when a chunk parked in it is revived from
// the far side.
class PublicContext : public virtual Kestrum::Context {
 public:
  static constexpr uint32_t kInterfaceId = 0x8cab0426;
  using Bases = InterfaceBases<Kestrum::Context>;
  virtual void ChunkRevived(uint32_t id) = 0;
};

// A local chunk seen as "Kestrum.ContextChunk" by a remote context.
class PublicContextChunk : public virtual Kestrum::ContextChunk {
 public:
  static constexpr uint32_t kInterfaceId = 0x8ca50426;
  using Bases = InterfaceBases<Kestrum::ContextChunk>;
  // Keeps the chunk alive while the remote context has it parked; false
  // when the chunk is gone.
  virtual bool HoldChunk() = 0;
};

// An object registered as a chunk of a remote context learns under which
// id, and in which public context, so that its revival can be announced.
class ContextMembership : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xa1550426;
  virtual void JoinContext(uint32_t id, PublicContext* context) = 0;
};

// The records of the two reflected interfaces (tests compare the stub
// tables with them).
extern const InterfaceRecord kContextRecord;
extern const InterfaceRecord kContextChunkRecord;

// The id a peer may not register a chunk under: the ids with a fixed
// meaning to every object (its dispatcher, descriptions, bound view, chunk
// link, context, the "Kestrum.Context" adapter, the raw streams). Casts of
// the object would answer the peer's chunk for them.
bool IsSystemChunkId(uint32_t id) noexcept;

}  // namespace Processor
