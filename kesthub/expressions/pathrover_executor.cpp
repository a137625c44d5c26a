/*
 * Executes PathRover bytecode and provides the object lists and error records that go with it.
 * CreateExecutor checks size and selector, fills the chosen instruction set if it is fresh, and
 * hands a copy of the units to a new executor. AddSink then settles the target, and Run walks the
 * units, turning constants into the current operand and passing that operand to the handler of
 * each instruction. The first run builds a kept prefix of decoded constants within a byte budget;
 * later runs replay that prefix and decode whatever lies beyond it.
 */
#include "expressions/pathrover_executor.h"

#include <algorithm>
#include <memory>

#include "core/bytecode_constant.h"
#include "core/error.h"
#include "core/formatter.h"
#include "core/rover_error_factory.h"
#include "expressions/instruction_sink.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;
using Processor::Variant;

namespace {

constexpr uint64_t kUndefinedInstructionLineTag = 0x6a0c2f4e1d3b5a71ull;

std::atomic<InstructionSetFiller> installedFiller{nullptr};

[[noreturn]] void ThrowCode(uint32_t code) {
  throw Common::Error(MakeError(kSharedRaiserTagA, kSharedRaiserTagB, code));
}

}  // namespace

void SetInstructionSetFiller(InstructionSetFiller filler) noexcept { installedFiller.store(filler); }

// The lookup is repeated here so the method can be called directly as well as after a failed Find.
// It returns a handler or throws, so callers need no null check.
InstructionHandler* InstructionSet::Handler(uint16_t code) const {
  if (InstructionHandler* handler = Find(code)) return handler;
  Processor::String text(
      u"Error on executing bytecode. Undefined execution code is read from stream. Readed "
      u"execution code: {0}");
  const Variant arguments[1] = {Variant(static_cast<int32_t>(code))};
  // Without a formatter the text goes out with its {0} placeholder unfilled; with one, code 5 ends
  // the message in "5".
  if (std::unique_ptr<Processor::MessageFormatter> formatter = Processor::CreateMessageFormatter()) {
    Processor::String filled;
    formatter->Format(filled, text, arguments, 1);
    text = filled;
  }
  PathRoverErrorFactory::Instance().Raise(kRoverLevelError, kUndefinedInstructionLineTag,
                                          kErrorUndefinedInstruction, text.getTerminatedBuffer(),
                                          nullptr, nullptr);
  throw RoverError(MakeError(kUndefinedInstructionLineTag, kErrorUndefinedInstruction));
}

// The table holds bare pointers and handlers_ holds the references behind them. A second
// registration of a code takes over its table entry, while the earlier handler stays owned until
// the set goes.
void InstructionSet::Register(uint16_t code, ResultRef<InstructionHandler> handler) {
  if (code >= kInstructionTableSize) ThrowCode(kErrorProgramSelector);
  table_[code] = handler.get();
  handlers_.push_back(std::move(handler));
}

// With no filler installed nothing is registered, yet EnsureFilled still marks the set filled, so
// a filler installed later does not reach this instance.
void InstructionSet::Initialize() {
  if (InstructionSetFiller filler = installedFiller.load()) filler(*this);
}

void InstructionSet::EnsureFilled() {
  if (IsFilled()) return;
  // The flag is set only once the table is whole: a second first user
  // waits on the lock instead of running over a half-filled table.
  Processor::RecursiveLock& lock = FillLock();
  lock.Enter();
  try {
    // Checked again under the lock, because another thread may have filled the table while this
    // one waited.
    if (!IsFilled()) {
      Initialize();
      KESTHUB_HAPPENS_BEFORE(&filled_);
      // The release store pairs with the acquire load in IsFilled: a thread that sees true also
      // sees each table entry written before it.
      filled_.store(true, std::memory_order_release);
    }
  } catch (...) {
    // A filler that throws leaves filled_ false, so the next caller runs Initialize again on the
    // same table.
    lock.Leave();
    throw;
  }
  lock.Leave();
}

ResultRef<InstructionSet> GetInstructionSetA() { return InstructionSetA::Get(); }
ResultRef<InstructionSet> GetInstructionSetB() { return InstructionSetB::Get(); }

// Fewer than two units leave code_ at 0 and units_ empty, without reading past the selector. For
// {0x410, 0x102, 0x103}, code_ is 0x102 and units_ holds two units. The budget reads units_, which
// works because units_ is declared before budget_: 3000 units give 6000 bytes, and 2048 or fewer
// give the minimum of 4096.
PathRoverExecutor::PathRoverExecutor(ResultRef<InstructionSet> set, const uint16_t* units,
                                     size_t count, RefObject* argument)
    : set_(std::move(set)),
      code_(count >= 2 ? units[1] : 0),
      units_(count >= 2 ? units + 1 : nullptr, count >= 2 ? units + count : nullptr),
      argument_(argument),
      budget_(std::max(kMinConstantBudget, units_.size() * sizeof(uint16_t))) {}

bool PathRoverExecutor::Keep(Variant& value, uint32_t units) {
  size_t cost = sizeof(Kept);
  switch (value.Tag()) {
    case Processor::TString:
      cost += 32 + static_cast<size_t>(value.StringRef().length()) * sizeof(char16_t);
      break;
    case Processor::TIdentifier:
      cost += 32 + value.IdentifierRef().size();
      break;
    case Processor::TBinary:
      cost += 32 + value.GetBinary()->Size();
      break;
    default:
      break;
  }
  // Tested before anything changes, so on failure the value is still in the caller's accumulator
  // and the instruction can read it there.
  if (cost > budget_) return false;
  budget_ -= cost;
  kept_.push_back(Kept{std::move(value), units, false});
  // The last entry now carries a value, so a following unread constant has to start a run of its
  // own.
  lastUnread_ = nullptr;
  return true;
}

// Only called at the keeping frontier, so a last kept run of unread
// constants ends just before this one.
bool PathRoverExecutor::KeepUnread(uint32_t units) {
  // Lengthening the last entry takes nothing from the budget, so a long run of unread constants
  // costs one Kept in all.
  if (lastUnread_ != nullptr) {
    lastUnread_->units += units;
    return true;
  }
  if (sizeof(Kept) > budget_) return false;
  budget_ -= sizeof(Kept);
  kept_.push_back(Kept{Variant(), units, true});
  lastUnread_ = &kept_.back();
  return true;
}

void PathRoverExecutor::AddSink(RefObject* target) {
  if (target == nullptr) return;
  ResultRef<InstructionSink> sink = Processor::QueryObject<InstructionSink>(target);
  if (!target_) {
    target_ = ResultRef<RefObject>(target);
    sink_ = std::move(sink);
    return;
  }
  // A fan-out is extended when it is itself the target. Any other sink, including a fan-out that a
  // different object answered the query with, is wrapped in a new one.
  auto* fanOut = dynamic_cast<InstructionFanOut*>(sink_.get());
  if (fanOut == nullptr || static_cast<RefObject*>(fanOut) != target_.get()) {
    ResultRef<InstructionFanOut> made = InstructionFanOut::Make();
    // The earlier sink goes in before the new one to keep the order of adding, and before sink_ is
    // overwritten below.
    made->Add(sink_.get());
    fanOut = made.get();
    target_ = ResultRef<RefObject>(static_cast<RefObject*>(fanOut));
    sink_ = ResultRef<InstructionSink>(std::move(made));
  }
  fanOut->Add(sink.get());
}

void PathRoverExecutor::Run() {
  if (!set_) return;
  RefObject* const target = target_.get();
  InstructionSink* const sink = sink_.get();
  RefObject* const argument = argument_.get();
  const uint16_t* const units = units_.data();
  const size_t count = units_.size();
  Variant accumulator;
  // The current operand: the accumulator, or a kept constant read in place.
  const Variant* operand = &accumulator;
  size_t nextKept = 0;
  size_t keptCount = kept_.size();  // kept_ grows only here
  size_t at = 0;
  while (at < count) {
    const uint16_t unit = units[at];
    if (unit >= kInstructionLimit) {
      // Kept entries are a prefix of the program's constants, so counting them off in order
      // matches each to its place. An unread run points the operand at an empty Variant, which no
      // instruction sees because another constant or the end follows.
      if (nextKept < keptCount) {
        operand = &kept_[nextKept].value;
        at += kept_[nextKept].units;
        ++nextKept;
        continue;
      }
      // A constant that another constant or the end follows is read by
      // nothing: it is only checked, and kept (while the budget allows) as
      // its length alone, so that no Variant is made for it on any run and
      // later runs step over a whole run of them at once.
      uint32_t taken = CheckConstant(units + at, count - at);
      const bool read = at + taken < count && units[at + taken] < kInstructionLimit;
      if (!read) {
        at += taken;
        if (keeping_ && nextKept == keptCount) {
          // Read before the call, since KeepUnread sets lastUnread_. A new entry must be counted
          // as passed, or this run would replay it at the next constant; a joined one was counted
          // already.
          const bool joins = lastUnread_ != nullptr;
          if (!KeepUnread(taken)) {
            keeping_ = false;
          } else if (!joins) {
            keptCount = ++nextKept;
          }
        }
        continue;
      }
      accumulator = DecodeConstantValue(units + at, count - at, &taken);
      operand = &accumulator;
      at += taken;
      if (keeping_ && nextKept == keptCount) {
        // The value moves into the kept list; the operand is read there.
        if (Keep(accumulator, taken)) {
          operand = &kept_.back().value;
          keptCount = ++nextKept;
        } else {
          keeping_ = false;
        }
      }
      continue;
    }
    ++at;
    InstructionHandler* handler = set_->Find(unit);
    if (handler == nullptr) handler = set_->Handler(unit);
    handler->ExecuteOn(sink, target, *operand, accumulator, argument);
    // A handler that may replace the accumulator was handed it holding the
    // operand: the accumulator is the operand from here on.
    if (!handler->ReadsOperandOnly()) operand = &accumulator;
  }
  // Reached when a run completes. A run that throws leaves keeping_ as it was, so the next one
  // replays the prefix and may go on keeping after it.
  keeping_ = false;
}

ResultRef<PathRoverProgram> CreateExecutor(const uint16_t* units, size_t count,
                                           RefObject* argument) {
  // Comes before the units are read or copied, so an oversized count costs no allocation.
  if (count > kMaxProgramUnits) ThrowCode(kErrorBytecodeTruncated);
  const uint16_t selector = (count == 0 || units == nullptr) ? 0 : units[0];
  ResultRef<InstructionSet> set;
  if (selector == kSelectorSetA) {
    set = GetInstructionSetA();
  } else if (selector == kSelectorSetB) {
    set = GetInstructionSetB();
  } else {
    ThrowCode(kErrorProgramSelector);
  }
  set->EnsureFilled();
  return ResultRef<PathRoverProgram>::Adopt(
      new PathRoverExecutor(std::move(set), units, count, argument));
}

namespace {

// Holds the objects in creation order; the enumerator over it keeps the
// list alive.
class ObjectListImpl final : public Processor::InterfaceImpl<ObjectList> {
 public:
  InterfaceRef Item(uint32_t index) override {
    if (index >= items_.size()) ThrowCode(kErrorObjectListIndex);
    return items_[index];
  }
  uint32_t Count() const noexcept override { return static_cast<uint32_t>(items_.size()); }
  ResultRef<Enumerator> NewEnumerator() override;

  void Add(InterfaceRef object) { items_.push_back(std::move(object)); }

 private:
  std::deque<InterfaceRef> items_;
};

class ObjectListEnumerator final : public Processor::InterfaceImpl<Enumerator> {
 public:
  explicit ObjectListEnumerator(ObjectListImpl* list) : list_(list) {}

  bool IsValid() override { return at_ < list_->Count(); }
  Variant Value() override {
    // Past the end the value is empty rather than an error, and Next stays put there, so Item is
    // not asked for a bad index.
    if (!IsValid()) return {};
    return Processor::MakeInterfaceVariant(list_->Item(at_));
  }
  void Next() override {
    if (IsValid()) ++at_;
  }
  void Reset() override { at_ = 0; }

 private:
  ResultRef<ObjectListImpl> list_;
  uint32_t at_ = 0;
};

ResultRef<Enumerator> ObjectListImpl::NewEnumerator() {
  return ResultRef<Enumerator>::Adopt(new ObjectListEnumerator(this));
}

}  // namespace

ResultRef<ObjectList> CreateObjectList(Enumerator* source) {
  auto list = ResultRef<ObjectListImpl>::Adopt(new ObjectListImpl());
  if (source != nullptr) {
    for (; source->IsValid(); source->Next()) list->Add(Processor::VariantInterface(source->Value()));
  }
  return ResultRef<ObjectList>(std::move(list));
}

ResultRef<ObjectList> CreateObjectList(const InterfaceRef* objects, size_t count) {
  auto list = ResultRef<ObjectListImpl>::Adopt(new ObjectListImpl());
  for (size_t i = 0; i < count; ++i) list->Add(objects[i]);
  return ResultRef<ObjectList>(std::move(list));
}

// An exception from creating or printing the record is turned into the out-of-memory record, which
// keeps the noexcept promise.
ErrorRecordRef RaiseError(int32_t level, uint64_t lineTag, uint32_t code, const char16_t* text,
                          const char* suffix, const ErrorRecord* cause) noexcept {
  try {
    PathRoverErrorFactory& factory = PathRoverErrorFactory::Instance();
    ErrorRecordRef record = factory.CreateError(lineTag, code, text, suffix, cause);
    if (!record) return NoError();
    if (record.Code() != 0 && factory.IsTracing()) factory.Print(level, record);
    return record;
  } catch (...) {
    return OutOfMemoryError();
  }
}

}  // namespace Kestrum
