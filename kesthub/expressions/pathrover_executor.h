// PathRover programs: the bytecode a compiled condition runs as. A program
// is a selector unit (0x410 instruction set A, 0x430 set B, which a program
// referring to objects uses) and then instructions (units below 0x400)
// and constants (groups from 0x0800 up, core/bytecode_constant.h). An
// executor runs one program over the current target, handing each
// instruction to a handler of its set and loading each constant into the
// accumulator. Programs cross processes, so every program is hostile
// input: it is copied, bounded and decoded with the units that remain.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <vector>

#include "core/error_record.h"
#include "core/singleton.h"
#include "core/valgrind_annotations.h"
#include "core/variant.h"
#include "enumerators/enumerator_interfaces.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

constexpr uint16_t kSelectorSetA = 0x410;
constexpr uint16_t kSelectorSetB = 0x430;
constexpr uint16_t kInstructionLimit = 0x400;
constexpr size_t kInstructionTableSize = 1024;
// The most units a program or a command text may hold, selector included.
constexpr size_t kMaxProgramUnits = 4194304;

constexpr uint32_t kErrorProgramSelector = 0xe00d3;
constexpr uint32_t kErrorUndefinedInstruction = 0xe0051;
constexpr uint32_t kErrorObjectListIndex = 0xe00dd;
constexpr int32_t kRoverLevelError = 4;

// Performs one instruction. Owned by its instruction set (registered once,
// before any executor over the set exists, and never replaced while one
// does); Execute may run on any thread that runs an executor.
class InstructionSink;
class InstructionHandler : public virtual Processor::RefObject {
 public:
  // `target` and `argument` are borrowed and may be null; the handler may
  // read and replace the accumulator.
  virtual void Execute(Processor::RefObject* target, Processor::Variant& accumulator,
                       Processor::RefObject* argument) = 0;
  // What a run calls: `sink` is the target's InstructionSink, resolved once
  // when the target was added (null when it is none), and `operand` the
  // current operand, which may be a constant the program keeps decoded
  // rather than the accumulator itself. Handlers that only read the operand
  // (those that deliver to sinks) take it from here; the default hands
  // Execute the accumulator holding it. A kept constant handed as the
  // operand stays where it is until the executor goes, so a handler that
  // only reads may keep a pointer to it for the rest of the run.
  virtual void ExecuteOn(InstructionSink* sink, Processor::RefObject* target,
                         const Processor::Variant& operand, Processor::Variant& accumulator,
                         Processor::RefObject* argument) {
    (void)sink;
    if (&operand != &accumulator) accumulator = operand;
    Execute(target, accumulator, argument);
  }
  // True for a handler whose ExecuteOn never touches the accumulator, so
  // that the run may keep handing it a kept constant in place.
  bool ReadsOperandOnly() const noexcept { return readsOperandOnly_; }

 protected:
  explicit InstructionHandler(bool readsOperandOnly = false) noexcept
      : readsOperandOnly_(readsOperandOnly) {}

 private:
  bool readsOperandOnly_;
};

// A process-wide table of 1024 handlers by instruction code. Filled once
// by Initialize, under the singleton's lock, before the first executor over
// the instance is made; read without a lock afterwards.
class InstructionSet : public virtual Processor::RefObject {
 public:
  // Which set the instance is, 0x410 or 0x430.
  virtual uint16_t Selector() const noexcept = 0;

  // The handler of `code`; raises 0xe0051 (printed, Kestrum::RoverError)
  // when there is none.
  InstructionHandler* Handler(uint16_t code) const;
  // The handler of `code` or null, without raising.
  InstructionHandler* Find(uint16_t code) const noexcept {
    return code < kInstructionTableSize ? table_[code] : nullptr;
  }
  // Registers `handler` for `code` (below 1024); for Initialize only.
  void Register(uint16_t code, Processor::ResultRef<InstructionHandler> handler);

  // Runs Initialize once for this instance; callers hold no lock.
  void EnsureFilled();
  bool IsFilled() const noexcept {
    const bool filled = filled_.load(std::memory_order_acquire);
    if (filled) KESTHUB_HAPPENS_AFTER(&filled_);
    return filled;
  }

 protected:
  // Registers the handlers: asks the installed filler (none: the table
  // stays empty). Runs under the singleton's lock.
  virtual void Initialize();
  virtual Processor::RecursiveLock& FillLock() noexcept = 0;

 private:
  std::array<InstructionHandler*, kInstructionTableSize> table_{};
  std::vector<Processor::ResultRef<InstructionHandler>> handlers_;  // owns table_'s entries
  std::atomic<bool> filled_{false};
};

// Fills a fresh set with its handlers (the instruction handlers install
// theirs at start-up; tests install recording ones). Null removes it; a set
// already filled keeps its table.
using InstructionSetFiller = void (*)(InstructionSet& set);
void SetInstructionSetFiller(InstructionSetFiller filler) noexcept;

class InstructionSetA final : public InstructionSet, public Processor::Singleton<InstructionSetA> {
 public:
  uint16_t Selector() const noexcept override { return kSelectorSetA; }

 protected:
  Processor::RecursiveLock& FillLock() noexcept override { return Lock(); }
};
class InstructionSetB final : public InstructionSet, public Processor::Singleton<InstructionSetB> {
 public:
  uint16_t Selector() const noexcept override { return kSelectorSetB; }

 protected:
  Processor::RecursiveLock& FillLock() noexcept override { return Lock(); }
};

Processor::ResultRef<InstructionSet> GetInstructionSetA();
Processor::ResultRef<InstructionSet> GetInstructionSetB();

// What a program is run through: the target set before a run (the
// fan-out of sinks builds on it) and Run. One thread at a time.
class PathRoverProgram : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xcda348f3;

  // Adds `target` (borrowed; a reference is kept) to the objects every
  // instruction of the next runs is handed: the first is handed them
  // itself, a second makes an InstructionFanOut over both sinks, in the
  // order added. A null target adds nothing.
  virtual void AddSink(Processor::RefObject* target) = 0;
  virtual void Run() = 0;
  // The program's first instruction (0 when it holds none).
  virtual uint16_t Code() const noexcept = 0;
};

// Runs a private copy of one program. The first run keeps the constants it
// decodes while they fit a budget of the program's own size (at least
// kMinConstantBudget bytes); constants past it are decoded each time a run
// reaches them, so that a program costs at most about twice its units (a
// decoded step per unit held twelve times the program's size). A constant
// that cannot be decoded cuts the program there, and every run executes
// what comes before it and then raises its error. Owned by its references;
// one thread at a time.
class PathRoverExecutor final : public Processor::InterfaceImpl<PathRoverProgram> {
 public:
  PathRoverExecutor(Processor::ResultRef<InstructionSet> set, const uint16_t* units, size_t count,
                    Processor::RefObject* argument);

  void AddSink(Processor::RefObject* target) override;
  void Run() override;
  uint16_t Code() const noexcept override { return code_; }

  // The target of the runs (tests).
  Processor::RefObject* Target() const noexcept { return target_.get(); }
  static constexpr size_t kMinConstantBudget = 4096;

 private:
  // A constant kept decoded: its value and the units it takes; or, when
  // `unread`, a run of constants nothing reads (each followed by another
  // or by the end), kept as the units they take together, with no value.
  struct Kept {
    Processor::Variant value;
    uint32_t units;
    bool unread;
  };
  // Keeps `value` (moved from) when the budget allows; false, leaving it,
  // once it does not (no constant after it is kept either, so the kept
  // ones are a prefix).
  bool Keep(Processor::Variant& value, uint32_t units);
  // Keeps a constant nothing reads, joining it to the run of such constants
  // before it; false as Keep.
  bool KeepUnread(uint32_t units);

  Processor::ResultRef<InstructionSet> set_;
  uint16_t code_;
  std::vector<uint16_t> units_;  // after the selector
  Processor::ResultRef<Processor::RefObject> argument_;
  Processor::ResultRef<Processor::RefObject> target_;
  Processor::ResultRef<InstructionSink> sink_;  // target_'s sink face, or null
  // The first constants of the program, in order. A deque, so that a kept
  // constant never moves while the executor lives: a handler may hold the
  // operand it was handed in place until the run ends, even while the
  // first run is still keeping constants after it.
  std::deque<Kept> kept_;
  Kept* lastUnread_ = nullptr;  // kept_'s last entry when it is an unread run
  size_t budget_;           // bytes the kept constants may still take
  bool keeping_ = true;     // until the first run ends or the budget is spent
};

// A new executor over a copy of `count` units at `units` (the selector
// first), with `argument` (borrowed, may be null) handed to every
// instruction. Raises Common::Error 0xe00d3 for a selector other than
// 0x410 and 0x430 (an empty program's reads as 0) and 0xe0064 for more
// than kMaxProgramUnits units; fills the set first when it is fresh.
Processor::ResultRef<PathRoverProgram> CreateExecutor(const uint16_t* units, size_t count,
                                                      Processor::RefObject* argument);

// The objects a program refers to by index. Read-only after creation;
// owned by its references; one thread at a time.
class ObjectList : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x840648f3;

  // The object at `index`, counted; 0xe00dd for an index past the end.
  virtual Processor::InterfaceRef Item(uint32_t index) = 0;
  virtual uint32_t Count() const noexcept = 0;
  // A new enumerator over the objects, as TInterface values, in order.
  virtual Processor::ResultRef<Enumerator> NewEnumerator() = 0;
};

// The objects `source` yields from its current position on (it is not
// reset), in order; a null enumerator gives an empty list.
Processor::ResultRef<ObjectList> CreateObjectList(Enumerator* source);
// The `count` objects at `objects`, in order.
Processor::ResultRef<ObjectList> CreateObjectList(const Processor::InterfaceRef* objects,
                                                  size_t count);

// Asks the PathRover error factory for a record of the line tag, code,
// texts and cause (borrowed), and prints it at `level` (1 debug .. 6
// blocked) when it has a non-zero code and the factory traces. Returns the
// record, the shared no-error record for code 0; raises nothing.
ErrorRecordRef RaiseError(int32_t level, uint64_t lineTag, uint32_t code, const char16_t* text,
                          const char* suffix, const ErrorRecord* cause) noexcept;

}  // namespace Kestrum
