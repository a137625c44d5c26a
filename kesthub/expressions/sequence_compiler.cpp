/*
 * Records replayed calls as 16-bit units and turns them into an evaluator. The Receive methods
 * encode an operand or code and pass it to Append, the one way into text_, so the length limit is
 * checked in one place. Interface values go into objects_, and the text names them by index. Units
 * adds the header on demand for both CommandText and BuildObject. Building needs a maker set
 * through SetPrepareProviderMaker beforehand; CompileCondition joins the steps for a caller that
 * holds only a condition.
 */
#include "expressions/sequence_compiler.h"

#include <atomic>
#include <iterator>

#include "core/bytecode_constant.h"
#include "core/error.h"
#include "core/rover_error_factory.h"
#include "expressions/prepared_sequence.h"
#include "expressions/sequence_impl.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

namespace {

constexpr uint64_t kTextTooLongLineTag = 0x57795d73d90244b2ull;

// One pointer serves all compilers and is read at each build, so a compiler created before the
// maker is set can still use it.
std::atomic<PrepareProviderMaker> installedMaker{nullptr};

}  // namespace

void SetPrepareProviderMaker(PrepareProviderMaker maker) noexcept { installedMaker.store(maker); }

ResultRef<SequenceCompiler> CreateSequenceCompiler() {
  return ResultRef<SequenceCompiler>::Adopt(new SequenceCompilerImpl());
}

// The limit is tested by subtraction, so a huge `units` cannot overflow a sum. The subtraction
// itself does not wrap, because this check keeps text_ at kMaxProgramUnits - 1 units or fewer.
void SequenceCompilerImpl::Append(const std::vector<uint16_t>& units) {
  // One unit is the header.
  if (units.size() > kMaxProgramUnits - 1 - text_.size()) {
    PathRoverErrorFactory::Instance().Raise(
        kRoverLevelError, kTextTooLongLineTag, kErrorBytecodeNoVariant,
        u"Internal PathRover error. Unable to create bytecode from PathRover path. Check the path "
        u"on errors.",
        nullptr, nullptr);
    throw RoverError(MakeError(kTextTooLongLineTag, kErrorBytecodeNoVariant));
  }
  text_.insert(text_.end(), units.begin(), units.end());
}

Sequence::Ref SequenceCompilerImpl::Clear() {
  text_.clear();
  return Self();
}

// The value is dropped; the text refers to the variable by name alone. Name and code go in with
// one Append, so a refusal cannot leave one without the other.
void SequenceCompilerImpl::ReceiveVariable(const std::string& name, const Variant&) {
  std::vector<uint16_t> units;
  EncodeVariantConstant(units, Variant(name));
  units.push_back(kCodeVariable);
  Append(units);
}

void SequenceCompilerImpl::ReceiveConstant(const Variant& value) {
  std::vector<uint16_t> units;
  if (value.Tag() != Processor::TInterface) {
    EncodeVariantConstant(units, value);
    units.push_back(kCodeConstant);
    Append(units);
    return;
  }
  // The index is the list's length before the push: 0 for the first object, 1 for the second. The
  // object is listed only after Append succeeds, so a refused text adds no entry.
  EncodeUnsignedConstant(units, objects_.size());
  units.push_back(kCodeObject);
  Append(units);
  objects_.push_back(Processor::VariantInterface(value));
}

void SequenceCompilerImpl::ReceiveUnary(UnaryOp op) {
  Write(op == UnaryOp::kNot ? kCodeNot : kCodeToUpper);
}

void SequenceCompilerImpl::ReceiveBinary(BinaryOp op) {
  static constexpr uint16_t kCodes[] = {kCodeAnd,          kCodeOr,         kCodeLess,
                                        kCodeGreater,      kCodeLessEqual,  kCodeGreaterEqual,
                                        kCodeEqual,        kCodeContains,   kCodeMatch,
                                        kCodeMatchNoCase,  kCodeStartsWith, kCodeEndsWith};
  // The table is indexed by the operator's enum value. The assert catches a wrong count but not a
  // changed order, so enum and table must be reordered together.
  static_assert(std::size(kCodes) == static_cast<size_t>(BinaryOp::kEndsWith) + 1);
  Write(kCodes[static_cast<size_t>(op)]);
}

std::vector<uint16_t> SequenceCompilerImpl::Units() const {
  std::vector<uint16_t> units;
  units.reserve(text_.size() + 1);
  units.push_back(objects_.empty() ? kSelectorSetA : kSelectorSetB);
  units.insert(units.end(), text_.begin(), text_.end());
  return units;
}

Processor::String SequenceCompilerImpl::CommandText() {
  const std::vector<uint16_t> units = Units();
  return Processor::String(reinterpret_cast<const char16_t*>(units.data()),
                           static_cast<int32_t>(units.size()));
}

InterfaceRef SequenceCompilerImpl::BuildObject() {
  const std::vector<uint16_t> units = Units();
  ResultRef<ObjectList> constants;
  if (!objects_.empty()) {
    for (const InterfaceRef& object : objects_) {
      // ReceiveConstant lists an empty interface value without complaint; it is refused only here,
      // at the build.
      if (object.Empty()) ThrowNullReference();
    }
    constants = CreateObjectList(objects_.data(), objects_.size());
  }
  // Loaded once, so that the null check and the call use the same pointer even if another maker is
  // set meanwhile.
  PrepareProviderMaker maker = installedMaker.load();
  if (maker == nullptr) ThrowNullReference();
  ResultRef<Sequence> fresh = SequenceImpl::Create();
  return maker(fresh.get(), reinterpret_cast<const char16_t*>(units.data()), units.size(),
               constants.get());
}

ResultRef<Evaluator> SequenceCompilerImpl::BuildEvaluator() {
  ResultRef<Evaluator> evaluator = Processor::QueryInterface<Evaluator>(BuildObject());
  if (!evaluator) ThrowNullReference();
  return evaluator;
}

InterfaceRef SequenceCompilerImpl::GetInterface(uint32_t id) {
  if (id == SequenceCompiler::kInterfaceId) {
    return Processor::OwnCast<SequenceCompiler>(this, id);
  }
  return EvaluationContextBase::GetInterface(id);
}

Processor::MetaClass* SequenceCompilerImpl::GetMetaClass() const {
  return Processor::MetaClassOf<SequenceCompiler>();
}

ResultRef<Evaluator> CompileCondition(const InterfaceRef& where) {
  // A prepared sequence of another process crosses once, as its text and
  // objects, and is rebuilt here.
  if (IsHeldInAnotherProcess(where) && Processor::QueryInterface<PrepareProvider>(where)) {
    ResultRef<Evaluator> local = Processor::QueryInterface<Evaluator>(ToLocalSequence(where));
    if (!local) ThrowNullReference();
    return local;
  }
  ResultRef<Sequence> condition = Processor::QueryInterface<Sequence>(where);
  if (!condition) ThrowNullReference();
  ResultRef<SequenceCompiler> compiler = CreateSequenceCompiler();
  condition->Convert(compiler.get());
  return compiler->BuildEvaluator();
}

}  // namespace Kestrum
