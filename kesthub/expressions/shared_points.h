// "Kestrum.Constants" and "Kestrum.Templates": one process-wide object of
// each, reached through the Global object's accessors, with no members of
// their own (their features are the sub-interfaces other modules register
// for their ids). Also the Global service that makes sequences.
#pragma once

#include "core/member_ref.h"
#include "core/singleton.h"
#include "expressions/expression_interfaces.h"

namespace Kestrum {

// The one instance of I while referenced: a getter never revives an
// instance whose count reached 0, so a release racing a getter gives the
// getter a new, empty instance. Keeps the Global object it was first
// requested through alive. Get and the release run on any thread.
template <typename I>
class SharedPoint final : public Processor::Singleton<SharedPoint<I>>, public virtual I {
 public:
  SharedPoint() noexcept : owner_(this) {}

  // Links the instance to `owner` unless an earlier request did.
  void TakeOwner(Processor::RefObject* owner) noexcept;
  Processor::ResultRef<Processor::RefObject> Owner() const noexcept { return owner_.Resolve(); }

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 private:
  Processor::MemberRefPtr<Processor::RefObject> owner_;
  bool ownerTaken_ = false;
};

using ConstantsImpl = SharedPoint<Constants>;
using TemplatesImpl = SharedPoint<Templates>;

// The process's instance, made (linked to `owner`, may be null) when there
// is none. Construction errors pass on.
Processor::ResultRef<Constants> GetConstants(Processor::RefObject* owner);
Processor::ResultRef<Templates> GetTemplates(Processor::RefObject* owner);

// The accessors, one per Global object that was asked; each holds its
// Global object through a counted link. Any thread.
class ConstantsAccessorImpl final : public virtual ConstantsAccessor {
 public:
  explicit ConstantsAccessorImpl(Processor::Global* global) noexcept : global_(this, global) {}
  // The shared instance; an accessor whose Global object is gone gives one
  // with no owner.
  Processor::ResultRef<Kestrum::Constants> Constants() override;
  Processor::ResultRef<Processor::GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 private:
  Processor::MemberRefPtr<Processor::Global> global_;
};

class TemplatesAccessorImpl final : public virtual TemplatesAccessor {
 public:
  explicit TemplatesAccessorImpl(Processor::Global* global) noexcept : global_(this, global) {}
  Processor::ResultRef<Kestrum::Templates> Templates() override;
  Processor::ResultRef<Processor::GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 private:
  Processor::MemberRefPtr<Processor::Global> global_;
};

// A new accessor bound to `global` (borrowed).
Processor::ResultRef<ConstantsAccessor> CreateConstantsAccessor(Processor::Global* global);
Processor::ResultRef<TemplatesAccessor> CreateTemplatesAccessor(Processor::Global* global);

// The Global object's service that makes sequences: answers
// "Kestrum.Global" as itself and, past its own answers, what its Global
// object answers. Holds the Global object through a counted link; any
// thread.
class GlobalCreateSequenceImpl final : public virtual GlobalCreateSequence {
 public:
  explicit GlobalCreateSequenceImpl(Processor::Global* global) noexcept : global_(this, global) {}
  Processor::ResultRef<Sequence> CreateSequence() override;
  Processor::ResultRef<Processor::GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 private:
  Processor::MemberRefPtr<Processor::Global> global_;
};

}  // namespace Kestrum
