// The expression interface family: "Kestrum.Sequence" (the postfix builder
// of expression trees, whose 22 operations are also the interface of every
// evaluation context), "Kestrum.Variable", the Global service that makes
// sequences, and the process-wide "Kestrum.Constants" and
// "Kestrum.Templates" with their Global accessors. Operations are in slot
// order: handlers, stubs and proxies call them by position, so the order
// never changes. "Kestrum.Evaluator" is in enumerators/evaluator.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/variant.h"
#include "enumerators/enumerator_interfaces.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_description.h"

namespace Kestrum {

class Variable;

// An expression builder, or a context a sequence replays its tree into.
// Every operator returns the object itself, counted, so calls chain. One
// thread at a time per object.
class Sequence : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x6c5e7656;
  static constexpr const char kInterfaceName[] = "Kestrum.Sequence";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  // IsEmpty, Variables and the 20 methods, ascending.
  static constexpr uint32_t kStubMemberIds[] = {
      0x20f15bf0, 0x3cb3b6d7, 0x479e8ec4, 0x486ee8dc, 0x68436625, 0x68fde212,
      0x6c1fa4e5, 0x72125652, 0x7cfce486, 0x8acae95f, 0x94396378, 0x9904768e,
      0xa43b27d1, 0xa9a9ba6d, 0xb78515e0, 0xbc5a32ff, 0xcf0e55a4, 0xe6e4bd4c,
      0xe8fab826, 0xf7a95226, 0xf7f4f903, 0xff0f37c1};
  // From its member list (expression_members.h; expression_stubs.cpp).
  static const std::array<Processor::StubEntry, 22> kStubTable;

  using Ref = Processor::ResultRef<Sequence>;

  virtual Processor::ResultRef<Enumerator> Variables() = 0;
  virtual bool IsEmpty() = 0;
  virtual Ref Clear() = 0;
  virtual Ref Variable(const std::string& name, Processor::Variant value) = 0;
  virtual Ref Constant(Processor::Variant value) = 0;
  virtual Ref And() = 0;
  virtual Ref Or() = 0;
  virtual Ref Not() = 0;
  virtual Ref Less() = 0;
  virtual Ref Greater() = 0;
  virtual Ref LessEqual() = 0;
  virtual Ref GreaterEqual() = 0;
  virtual Ref Equal() = 0;
  virtual Ref ToUpper() = 0;
  virtual Ref Contains() = 0;
  virtual Ref Match() = 0;
  virtual Ref MatchNoCase() = 0;
  virtual Ref StartsWith() = 0;
  virtual Ref EndsWith() = 0;
  virtual Processor::Variant Evaluate() = 0;
  // `target` is borrowed for the call.
  virtual void Convert(Sequence* target) = 0;
  virtual void Append(Sequence* target) = 0;
};

// A named operand of a sequence's tree: changing it changes what the next
// replay of every tree holding it produces. One thread at a time.
class Variable : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xf29526f0;
  static constexpr const char kInterfaceName[] = "Kestrum.Variable";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  // The Name setter and getter, the Value setter and getter, ascending.
  static constexpr uint32_t kStubMemberIds[] = {0x152340ce, 0x37912108, 0x667d08cd, 0x86023779};
  // From its member list (expression_members.h; expression_stubs.cpp).
  static const std::array<Processor::StubEntry, 4> kStubTable;

  virtual void SetName(const std::string& name) = 0;
  virtual std::string GetName() = 0;
  virtual void SetValue(Processor::Variant value) = 0;
  virtual Processor::Variant GetValue() = 0;
};

// The Global object's service that makes empty sequences. Any thread.
class GlobalCreateSequence : public virtual Processor::Global {
 public:
  static constexpr uint32_t kInterfaceId = 0xad23efcf;
  static constexpr const char kInterfaceName[] = "Kestrum.GlobalCreateSequence";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Processor::Global>;
  static constexpr uint32_t kStubMemberIds[] = {0x419cd0f2};
  // From its member list (expression_members.h; expression_stubs.cpp).
  static const std::array<Processor::StubEntry, 1> kStubTable;

  virtual Processor::ResultRef<Sequence> CreateSequence() = 0;
};

// Process-wide meeting points without members of their own: their features
// are the sub-interfaces other modules register for their ids.
class Constants : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xbd472a18;
  static constexpr const char kInterfaceName[] = "Kestrum.Constants";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
};
class Templates : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x41a2a8ae;
  static constexpr const char kInterfaceName[] = "Kestrum.Templates";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
};

// The Global sub-interfaces that hand out the two shared objects. Any
// thread.
class ConstantsAccessor : public virtual Processor::Global {
 public:
  static constexpr uint32_t kInterfaceId = 0xa833ca95;
  static constexpr const char kInterfaceName[] = "Kestrum.ConstantsAccessor";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Processor::Global>;
  static constexpr uint32_t kStubMemberIds[] = {0xdbb5468a};
  // The getter's row (shared_points.cpp).
  static const std::array<Processor::StubEntry, 1> kStubTable;

  // The process's instance (made when there is none); null only when it
  // cannot be had.
  virtual Processor::ResultRef<Kestrum::Constants> Constants() = 0;
};
class TemplatesAccessor : public virtual Processor::Global {
 public:
  static constexpr uint32_t kInterfaceId = 0x6c6ed903;
  static constexpr const char kInterfaceName[] = "Kestrum.TemplatesAccessor";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Processor::Global>;
  static constexpr uint32_t kStubMemberIds[] = {0x3ef8af5e};
  // The getter's row (shared_points.cpp).
  static const std::array<Processor::StubEntry, 1> kStubTable;

  virtual Processor::ResultRef<Kestrum::Templates> Templates() = 0;
};

// The member ids of "Kestrum.Evaluator" (its class is the enumerators').
inline constexpr uint32_t kEvaluatorStubMemberIds[] = {0x69800d68};

}  // namespace Kestrum
