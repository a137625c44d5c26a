// MemberInfoForwarder: a member-info object that stands for another one
// through a collector link, answering what the linked object answers while
// it lives and empty values once it is gone. The base of the sub-interface
// member objects (subinterface_source.h) and of views that give one member
// a second face.
#pragma once

#include <cstdint>
#include <string>

#include "core/member_ref.h"
#include "interfaces/interface_cast.h"
#include "interfaces/member_info_interfaces.h"

namespace Processor {

// Counted; holds its target through a collector link (the collector sees
// it, so a cycle through the target is reclaimed). Immutable after
// construction: any thread.
class MemberInfoForwarder : public virtual RemoteProxy {
 public:
  explicit MemberInfoForwarder(RefObject* target) noexcept : target_(this, target) {}

  // The linked object's answer; the empty pair once it is gone.
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<RemoteProxy>(); }
  // The linked member's; 0, empty text and {TEmpty, 0} once it is gone.
  uint32_t GetId() override;
  std::string GetName() override;
  ValueDescriptor GetType() override;

  // The linked object, counted; null once it is gone.
  ResultRef<RefObject> Target() const noexcept { return target_.Resolve(); }

 private:
  ResultRef<RemoteProxy> TargetInfo() const;

  MemberRefPtr<RefObject> target_;
};

}  // namespace Processor
