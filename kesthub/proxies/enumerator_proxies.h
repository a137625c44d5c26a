// The client proxies of the enumerator and expression families:
// "Kestrum.Enumerator", its six facets (each with the Enumerator part,
// EnumeratorPart<I>, so that its four members go out under the facet's own
// interface id), "Kestrum.EnumeratorMarshaller",
// "Kestrum.ObjectEnumeratorTranslator" (one RawPart<I> for slots 1 to 5,
// so the two send the same bytes but for the interface id),
// "Kestrum.ObjectReceiver", "Kestrum.Evaluator", "Kestrum.Sequence",
// "Kestrum.Variable" and "Kestrum.GlobalCreateSequence". Each is its
// interface's member list over TypedProxy; the request forms this family
// adds are here beside them. Owned by their references and, parked, by
// their target's context; any thread, no lock.
#pragma once

#include <cstdint>

#include "enumerators/element_types.h"
#include "enumerators/enumerator_factory.h"
#include "enumerators/enumerator_members.h"
#include "expressions/expression_members.h"
#include "proxies/typed_proxy.h"

namespace Processor::Proxies {

// prepare_provider_proxy.h
ResultRef<Kestrum::Enumerator> ReadEnumeratorFromReply(const void* reply);

namespace KM = Kestrum::Members;

// --- The forms' client halves --------------------------------------------------

template <>
struct RequestForm<KM::OptionalWord> {
  static void Measure(RequestSize& s, const Kestrum::OptionalULong& v) {
    s.fixed += 1;
    s.variable += v.Present() ? 4 : 0;
  }
  static void Write(RequestCursor& c, const Kestrum::OptionalULong& v) {
    *c.fixed++ = v.absent;
    if (v.Present()) {
      std::memcpy(c.variable, &v.value, 4);
      c.variable += 4;
    }
  }
};

// Any reference, sent under interface `kId` (cast where it is not; none:
// the null flag and an id of zeros).
template <uint32_t kId>
struct RequestForm<KM::ObjectById<kId>> {
  static void Measure(RequestSize& s, const InterfaceRef&) {
    s.fixed += 1;
    s.ids += 1;
  }
  static void Write(RequestCursor& c, const InterfaceRef& ref) {
    const InterfaceRef seen = KM::CastById(ref, kId);
    *c.fixed++ = seen.Empty() ? 1 : 0;
    if (!seen.Empty()) c.request.PutObjectId(c.id, seen);
    ++c.id;
  }
};

template <typename Form>
struct RequestForm<KM::OneId<Form>> : RequestForm<Form> {};

// A null buffer is refused before anything is registered.
template <>
struct RequestForm<KM::Binary> {
  static void Measure(RequestSize& s, const BinaryRef& bytes) {
    if (!bytes) ::ThrowNullReference();
    s.fixed += 4;
    s.variable += bytes->Size();
  }
  static void Write(RequestCursor& c, const BinaryRef& bytes) {
    const uint32_t n = bytes->Size();
    PutWord(c.fixed, n);
    if (n != 0) std::memcpy(c.variable, bytes->Data(), n);
    c.variable += n;
  }
};

template <>
struct ReplyForm<KM::AnyObject> {
  static InterfaceRef Read(const void* reply) { return Remoting::ReadInterfaceFromReply(reply); }
};

// The Variables of a sequence: whatever the far side registered, read as
// an object enumerator through the enumerator factory.
template <>
struct ReplyForm<KM::EnumeratorOrMarshaller> {
  static ResultRef<Kestrum::Enumerator> Read(const void* reply) {
    return ReadEnumeratorFromReply(reply);
  }
};

// --- The enumerator family ---------------------------------------------------------

// The four Enumerator members of proxy of I, sent under I's id.
template <typename I>
class EnumeratorPart : public TypedProxy<I> {
  using EM = KM::EnumeratorMembers;

 public:
  using TypedProxy<I>::TypedProxy;
  bool IsValid() override { return this->template Call<typename EM::IsValid>(); }
  Variant Value() override { return this->template Call<typename EM::Value>(); }
  void Next() override { this->template Call<typename EM::Next>(); }
  void Reset() override { this->template Call<typename EM::Reset>(); }
};

class EnumeratorProxy final : public EnumeratorPart<Kestrum::Enumerator> {
 public:
  using EnumeratorPart::EnumeratorPart;
};

class EnumeratorSlicerProxy final : public EnumeratorPart<Kestrum::EnumeratorSlicer> {
 public:
  using EnumeratorPart::EnumeratorPart;
  ResultRef<Kestrum::Enumerator> Slice(uint32_t start, Kestrum::OptionalULong finish,
                                       Kestrum::OptionalULong step) override {
    return Call<KM::SlicerMembers::Slice>(start, finish, step);
  }
};

class EnumeratorReporterProxy final : public EnumeratorPart<Kestrum::EnumeratorReporter> {
 public:
  using EnumeratorPart::EnumeratorPart;
  ResultRef<Kestrum::Enumerator> Query(const InterfaceRef& where) override {
    return Call<KM::ReporterMembers::Query>(where);
  }
};

class EnumeratorProjectorProxy final : public EnumeratorPart<Kestrum::EnumeratorProjector> {
 public:
  using EnumeratorPart::EnumeratorPart;
  ResultRef<Kestrum::Enumerator> Project(const InterfaceRef& fields) override {
    return Call<KM::ProjectorMembers::Project>(fields);
  }
};

class EnumeratorSorterProxy final : public EnumeratorPart<Kestrum::EnumeratorSorter> {
 public:
  using EnumeratorPart::EnumeratorPart;
  ResultRef<Kestrum::Enumerator> Sort(const InterfaceRef& fields) override {
    return Call<KM::SorterMembers::Sort>(fields);
  }
};

// FastEnumeratorProxy and FastEnumeratorExProxy: one code over the id.
template <typename I>
class FastProxy final : public EnumeratorPart<I> {
  using FM = KM::FastMembers<I>;

 public:
  using EnumeratorPart<I>::EnumeratorPart;
  Variant CurrentOne() override { return this->template Call<typename FM::CurrentOne>(); }
  Variant NextOne() override { return this->template Call<typename FM::NextOne>(); }
  Variant ResetFast() override { return this->template Call<typename FM::ResetFast>(); }
};
using FastEnumeratorProxy = FastProxy<Kestrum::FastEnumerator>;
using FastEnumeratorExProxy = FastProxy<Kestrum::FastEnumeratorEx>;

// Slots 1 to 5 of the marshaller and of the translator.
template <typename I>
class RawPart : public TypedProxy<I> {
  using RM = KM::RawMembers<I>;

 public:
  using TypedProxy<I>::TypedProxy;
  void Restart() override { this->template Call<typename RM::Restart>(); }
  void Finish() override { this->template Call<typename RM::Finish>(); }
  InterfaceRef QueryRaw(const InterfaceRef& where) override {
    return this->template Call<typename RM::QueryRaw>(where);
  }
  InterfaceRef SortRaw(const InterfaceRef& fields) override {
    return this->template Call<typename RM::SortRaw>(fields);
  }
  InterfaceRef SliceRaw(uint32_t start, Kestrum::OptionalULong finish,
                        Kestrum::OptionalULong step) override {
    return this->template Call<typename RM::SliceRaw>(start, finish, step);
  }
};

class EnumeratorMarshallerProxy final : public RawPart<Kestrum::EnumeratorMarshaller> {
 public:
  using RawPart::RawPart;
  // Returns when the far side's Marshal does: its pass lasts until Finish.
  void Marshal(const BinaryRef& clientData, const InterfaceRef& ostream) override {
    Call<KM::MarshallerMembers::Marshal>(clientData, ostream);
  }
};

class ObjectEnumeratorTranslatorProxy final : public RawPart<Kestrum::ObjectEnumeratorTranslator> {
 public:
  using RawPart::RawPart;
  void SendValues(Kestrum::ObjectReceiver* callback) override {
    Call<KM::TranslatorMembers::SendValues>(callback);
  }
};

class ObjectReceiverProxy final : public TypedProxy<Kestrum::ObjectReceiver> {
  using RM = KM::ReceiverMembers;

 public:
  using TypedProxy::TypedProxy;
  void ReceiveObject(RefObject* obj) override { Call<RM::ReceiveObject>(obj); }
  void Eof() override { Call<RM::Eof>(); }
};

class EvaluatorProxy final : public TypedProxy<Kestrum::Evaluator> {
 public:
  using TypedProxy::TypedProxy;
  bool Evaluate(RefObject* root) override { return Call<KM::EvaluatorMembers::Evaluate>(root); }
};

// --- The expression family ------------------------------------------------------------

class SequenceProxy final : public TypedProxy<Kestrum::Sequence> {
  using SM = KM::SequenceMembers;

 public:
  using TypedProxy::TypedProxy;
  ResultRef<Kestrum::Enumerator> Variables() override { return Call<SM::Variables>(); }
  bool IsEmpty() override { return Call<SM::IsEmpty>(); }
  Ref Clear() override { return Call<SM::Clear>(); }
  Ref Variable(const std::string& name, Variant value) override {
    return Call<SM::Variable>(std::string_view(name), value);
  }
  Ref Constant(Variant value) override { return Call<SM::Constant>(value); }
  Ref And() override { return Call<SM::And>(); }
  Ref Or() override { return Call<SM::Or>(); }
  Ref Not() override { return Call<SM::Not>(); }
  Ref Less() override { return Call<SM::Less>(); }
  Ref Greater() override { return Call<SM::Greater>(); }
  Ref LessEqual() override { return Call<SM::LessEqual>(); }
  Ref GreaterEqual() override { return Call<SM::GreaterEqual>(); }
  Ref Equal() override { return Call<SM::Equal>(); }
  Ref ToUpper() override { return Call<SM::ToUpper>(); }
  Ref Contains() override { return Call<SM::Contains>(); }
  Ref Match() override { return Call<SM::Match>(); }
  Ref MatchNoCase() override { return Call<SM::MatchNoCase>(); }
  Ref StartsWith() override { return Call<SM::StartsWith>(); }
  Ref EndsWith() override { return Call<SM::EndsWith>(); }
  Variant Evaluate() override { return Call<SM::Evaluate>(); }
  void Convert(Kestrum::Sequence* target) override { Call<SM::Convert>(target); }
  void Append(Kestrum::Sequence* target) override { Call<SM::Append>(target); }
};

class VariableProxy final : public TypedProxy<Kestrum::Variable> {
  using VM = KM::VariableMembers;

 public:
  using TypedProxy::TypedProxy;
  void SetName(const std::string& name) override { Call<VM::SetName>(std::string_view(name)); }
  std::string GetName() override { return Call<VM::GetName>(); }
  void SetValue(Variant value) override { Call<VM::SetValue>(value); }
  Variant GetValue() override { return Call<VM::GetValue>(); }
};

class GlobalCreateSequenceProxy final : public TypedProxy<Kestrum::GlobalCreateSequence> {
 public:
  using TypedProxy::TypedProxy;
  ResultRef<Kestrum::Sequence> CreateSequence() override {
    return Call<KM::GlobalCreateSequenceMembers::CreateSequence>();
  }
  // A registry is only ever the process's own.
  ResultRef<GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
};

}  // namespace Processor::Proxies
