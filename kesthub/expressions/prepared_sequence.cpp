/*
 * Keeps a condition's program together with its objects and runs it for two ends: a kept executor
 * feeds a property evaluator on each Evaluate call, while a short-lived one replays the same units
 * once to fill the inner sequence. CreatePrepareProvider encodes the text and gathers the objects
 * before Make joins the parts; ToLocalSequence goes the other way round, reading text and objects
 * from a provider and building a new copy from them. The start-up step at the end installs the
 * hooks through which other code reaches these makers.
 */
#include "expressions/prepared_sequence.h"

#include <vector>

#include "core/error.h"
#include "core/startup_steps.h"
#include "expressions/expression_records.h"
#include "expressions/instruction_sink.h"
#include "expressions/sequence_builder.h"
#include "expressions/sequence_compiler.h"
#include "expressions/sequence_impl.h"
#include "expressions/sequence_text.h"
#include "interfaces/chained_dispatcher.h"
#include "interfaces/interface_impl.h"
#include "interfaces/interface_variant.h"
#include "interfaces/multi_interface.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;
using Processor::String;

namespace {

// Copies nothing: the pointer leads into `text`, which must stay alive and unchanged while the
// units are read.
const uint16_t* Units(const String& text) {
  return reinterpret_cast<const uint16_t*>(text.getBuffer());
}

}  // namespace

PreparedSequence::PreparedSequence(Sequence* inner, String text, ObjectList* parameters)
    : inner_(inner), text_(std::move(text)), parameters_(parameters) {}

ResultRef<PreparedSequence> PreparedSequence::Make(Sequence* inner, const char16_t* text,
                                                   size_t length, ObjectList* parameters) {
  if (inner == nullptr) ThrowNullReference();
  // Too long a text is refused by the executor before anything is copied.
  if (length > kMaxProgramUnits) CreateExecutor(reinterpret_cast<const uint16_t*>(text), length, nullptr);
  auto made = ResultRef<PreparedSequence>::Adopt(
      new PreparedSequence(inner, String(text, static_cast<int32_t>(length)), parameters));
  // From here on the units come from the object's own copy, so nothing depends on the caller's
  // buffer once Make returns.
  const uint16_t* units = Units(made->text_);
  const size_t count = static_cast<size_t>(made->text_.length());
  made->evaluator_ = PropertyEvaluator::Make();
  made->program_ = CreateExecutor(units, count, parameters);
  // Only attached here; the program first runs in Evaluate, after an object has been set.
  made->program_->AddSink(static_cast<RefObject*>(
      static_cast<InstructionSink*>(made->evaluator_.get())));
  // The inner sequence gets the commands the text describes.
  ResultRef<PathRoverProgram> filler = CreateExecutor(units, count, parameters);
  // An executor apart from program_: were the builder a sink of that one, every Evaluate would
  // send the commands to the inner sequence again.
  ResultRef<SequenceBuilder> builder = SequenceBuilder::Make(inner);
  filler->AddSink(static_cast<RefObject*>(static_cast<InstructionSink*>(builder.get())));
  filler->Run();
  return made;
}

// SetObject must come before Run, since it empties the stack. Without it the last call's value
// would still lie there, the new one would make two, and Result would give TEmpty. The lock is
// held until the result has been read, so another thread cannot change the object or the stack in
// between.
bool PreparedSequence::Evaluate(RefObject* root) {
  std::lock_guard<std::mutex> lock(evaluateLock_);
  evaluator_->SetObject(root);
  program_->Run();
  return evaluator_->Result().ToBool();
}

ResultRef<Enumerator> PreparedSequence::GetParameters() {
  if (!parameters_) return {};
  return parameters_->NewEnumerator();
}

// The order of the tests decides who answers: ids that concern the object as a whole come first,
// then the three faces, and last the lookups by face, where Evaluator is asked before Sequence.
InterfaceRef PreparedSequence::GetInterface(uint32_t id) {
  RefObject* root = static_cast<Sequence*>(this);
  if (id == Processor::kInterfaceLookupId || id == Processor::kInterfaceDescriptionId) {
    return Processor::JoinedLookup<Evaluator, Sequence>(root);
  }
  if (id == Processor::kMemberDispatcherId) {
    // Each face has a dispatcher of its own. A chain joins two, so the three are nested: the
    // provider's with the pair made of the evaluator's and the sequence's.
    ResultRef<Processor::MemberDispatcher> evaluator =
        Processor::InterfaceCast<Processor::MemberDispatcher>(
            Processor::InterfaceImplAnswer<Evaluator>(this, id));
    ResultRef<Processor::MemberDispatcher> sequence =
        Processor::InterfaceCast<Processor::MemberDispatcher>(
            Processor::InterfaceImplAnswer<Sequence>(this, id));
    ResultRef<Processor::MemberDispatcher> provider =
        Processor::InterfaceCast<Processor::MemberDispatcher>(
            Processor::InterfaceImplAnswer<PrepareProvider>(this, id));
    ResultRef<Processor::MemberDispatcher> rest =
        Processor::CreateChainedDispatcher(evaluator.get(), sequence.get());
    ResultRef<Processor::MemberDispatcher> chain =
        Processor::CreateChainedDispatcher(provider.get(), rest.get());
    // Detach gives up the chain's reference and Adopt takes it over, so the count stays balanced.
    return InterfaceRef::Adopt(chain.Detach(), Processor::MetaClassOf<Processor::MemberDispatcher>());
  }
  // Answered with the empty pair here, so that the lookups below are not asked for this id.
  if (id == Processor::kSurrogateId) return {};
  if (id == PrepareProvider::kInterfaceId) {
    return Processor::MakeInterfaceRef<PrepareProvider>(this);
  }
  // The faces themselves before any registry question.
  InterfaceRef answer = Processor::OwnCast<Evaluator>(this, id);
  if (!answer.Empty()) return answer;
  answer = Processor::OwnCast<Sequence>(this, id);
  if (!answer.Empty()) return answer;
  answer = Processor::InterfaceImplAnswer<Evaluator>(this, id);
  if (!answer.Empty()) return answer;
  return Processor::InterfaceImplAnswer<Sequence>(this, id);
}

// Of the three faces the sequence stands for the object, as it does in what the makers below hand
// out.
Processor::MetaClass* PreparedSequence::GetMetaClass() const {
  return Processor::MetaClassOf<Sequence>();
}

ResultRef<Sequence> CreatePrepareProvider(const String& text, Enumerator* parameters) {
  // Encoded before the objects are read, because the length of the program, not of the source
  // text, bounds how many are taken.
  const String program = EncodeSequenceText(text);
  ResultRef<ObjectList> list;
  if (parameters != nullptr) {
    // The objects may come from a peer: a program refers to each by an
    // index constant and 0x104, so it can never use more objects than it
    // has units, and no more are taken.
    std::vector<InterfaceRef> objects;
    const size_t limit = static_cast<size_t>(program.length());
    // The size is tested first, so a full list ends the loop without asking the enumerator again.
    // With a program of 12 units and an enumerator of 20 objects, 12 are taken; an endless
    // enumerator stops there too.
    for (; objects.size() < limit && parameters->IsValid(); parameters->Next()) {
      objects.push_back(Processor::VariantInterface(parameters->Value()));
    }
    list = CreateObjectList(objects.data(), objects.size());
  }
  ResultRef<Sequence> inner = SequenceImpl::Create();
  ResultRef<PreparedSequence> made =
      PreparedSequence::Make(inner.get(), program.getBuffer(), program.length(), list.get());
  return ResultRef<Sequence>(made.get());
}

InterfaceRef ToLocalSequence(const InterfaceRef& object) {
  if (object.Empty()) return {};
  // Asked before Sequence, because a prepared sequence shows both faces; the other order would
  // hand back the object itself instead of a copy.
  if (ResultRef<PrepareProvider> provider = Processor::QueryInterface<PrepareProvider>(object)) {
    const String text = provider->GetText();
    ResultRef<Sequence> local;
    // Tested before charAt(0) below, which needs a first unit to tell the format.
    if (text.isEmpty()) {
      local = SequenceImpl::Create();
    } else if (text.charAt(0) == kSelectorSetB) {
      // The objects are fetched only for text in this format; the branch below rebuilds without
      // asking the provider for them.
      ResultRef<Enumerator> parameters = provider->GetParameters();
      local = CreatePrepareProvider(text, parameters.get());
    } else {
      local = CreatePrepareProvider(text, nullptr);
    }
    return Processor::MakeInterfaceRef<Sequence>(local.get());
  }
  ResultRef<Sequence> sequence = Processor::QueryInterface<Sequence>(object);
  if (!sequence) return {};
  return Processor::MakeInterfaceRef<Sequence>(sequence.get());
}

// Unlike CreatePrepareProvider, this takes `text` as a finished program, without encoding it, and
// fills the caller's own `sequence` rather than a new one.
InterfaceRef MakePreparedProvider(Sequence* sequence, const char16_t* text, size_t length,
                                  ObjectList* constants) {
  ResultRef<PreparedSequence> made = PreparedSequence::Make(sequence, text, length, constants);
  return Processor::MakeInterfaceRef<Sequence>(made.get());
}

ResultRef<Sequence> PrepareSequenceText(const String& text) {
  return CreatePrepareProvider(text, nullptr);
}

}  // namespace Kestrum

namespace Processor {

// Only stores the three hooks and runs none of them, so it has to come before the first use that
// relies on them.
bool StartupPreparedSequences() {
  Kestrum::SetInstructionSetFiller(&Kestrum::FillSinkInstructionSet);
  Kestrum::SetPrepareProviderMaker(&Kestrum::MakePreparedProvider);
  Kestrum::SetSequenceTextPreparer(&Kestrum::PrepareSequenceText);
  return true;
}

}  // namespace Processor
