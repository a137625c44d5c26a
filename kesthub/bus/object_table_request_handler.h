// The server side of an object table: the object that answers the requests
// of the object protocol for the table's objects. The protocol makes one per
// table through the maker it installs; the table binds a thunk per handler
// entry to it and registers those with its storage. Until a maker is
// installed, a table's storage answers the bus's defaults.
#pragma once

#include <cstdint>

#include "core/ref_object.h"
#include "kesthub/tagged_block.h"

namespace Processor {

class ObjectTable;

// Owned by its table (a counted link). Its operations are called on any
// thread, through the thunks of the table's handler entries, and must not
// let an exception out: failures are error replies.
class ObjectTableRequestHandler : public virtual RefObject {
 public:
  using Block = const KestrumTaggedBlock*;
  using Out = KestrumTaggedBlock**;
  virtual void QueryClassInfo(Block request, Out reply) noexcept = 0;       // entry 1
  virtual void QueryMembers(Block request, Out reply) noexcept = 0;         // entry 2
  virtual void QueryInterface(Block request, Out reply) noexcept = 0;       // entry 3
  virtual bool ReleaseReference(Block request, Out reply) noexcept = 0;     // entry 12
  virtual bool AddReference(Block request, Out reply) noexcept = 0;         // entry 11
  virtual void QueryMemberByName(Block request, Out reply) noexcept = 0;    // entry 5
  virtual void QueryMemberInfo(Block request, Out reply) noexcept = 0;      // entry 6
  virtual void QueryMethodParameters(Block request, Out reply) noexcept = 0;  // entry 7
  virtual void Invoke(Block request, Out reply) noexcept = 0;               // entry 8
  virtual void QueryStream(Block request, Out reply) noexcept = 0;          // entry 9
  virtual void Detach() noexcept = 0;                                       // entry 10
  virtual void Request(Block request, Out reply) noexcept = 0;              // entry 4
};

using RequestHandlerMaker = ResultRef<ObjectTableRequestHandler> (*)(ObjectTable& table);
// The object protocol installs its maker (null: tables get none). Tables
// made afterwards use it. Any thread.
void SetObjectTableRequestHandlerMaker(RequestHandlerMaker maker) noexcept;
RequestHandlerMaker ObjectTableRequestHandlerMaker() noexcept;

}  // namespace Processor
