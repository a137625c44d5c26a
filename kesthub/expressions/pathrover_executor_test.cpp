/*
 * Checks programs, executors, object lists and error records by running real bytecode against
 * handlers that log what they were handed. The fixture installs a filler before each test, the
 * first executor over a fresh set fills it, and the tests compare callLog, or a list of borrowed
 * operand addresses, with what the program should have delivered. Most programs are run more than
 * once, because the first run decodes and keeps constants while later runs replay them, and both
 * must look the same to a handler.
 */
#include "expressions/pathrover_executor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytecode_constant.h"
#include "core/error.h"
#include "interfaces/interface_variant.h"
#include "expressions/single_value_enumerator.h"
#include "expressions/expression_test_support.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;
using Processor::Variant;

// A bare object for identity checks: as the single target it is handed to the handlers itself, so
// its address can be compared.
struct Thing : RefObject {};

// What one handler call saw.
struct Call {
  uint16_t code;
  std::string accumulator;
  RefObject* target;
  RefObject* argument;
};

// Guards callLog while two threads run executors at once. The tests read the log without it, after
// the runs have ended or the threads were joined.
std::mutex logMutex;
std::vector<Call> callLog;

std::string Text(const Variant& v) {
  // Names the empty value, so that an accumulator nothing was loaded into differs from one holding
  // an empty string.
  if (v.Tag() == Processor::TEmpty) return "empty";
  std::string out;
  v.ToString().toUTF8String(out);
  return out;
}

class RecordingHandler final : public InstructionHandler {
 public:
  explicit RecordingHandler(uint16_t code) : code_(code) {}
  // The handler leaves readsOperandOnly at false and inherits ExecuteOn, which copies a kept
  // constant into the accumulator first. The text logged is therefore the operand on first and
  // later runs alike.
  void Execute(RefObject* target, Variant& accumulator, RefObject* argument) override {
    std::lock_guard<std::mutex> lock(logMutex);
    callLog.push_back({code_, Text(accumulator), target, argument});
  }

 private:
  uint16_t code_;
};

// Every code but 5 has a recording handler.
void FillRecording(InstructionSet& set) {
  for (uint16_t code = 0; code < kInstructionTableSize; ++code) {
    // The gap at 5 gives the tests one code that is below the table size and still undefined.
    if (code != 5) set.Register(code, ResultRef<InstructionHandler>::Adopt(new RecordingHandler(code)));
  }
}

// Returns the code of the Common::Error that `run` raises, or 0 when it returns normally. Other
// exceptions pass through to the caller.
uint32_t RaisedCode(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

class PathRoverExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetInstructionSetFiller(&FillRecording);
    callLog.clear();
  }
  void TearDown() override {
    // A set that is already filled keeps its handlers; removing the filler affects sets filled
    // from here on.
    SetInstructionSetFiller(nullptr);
    callLog.clear();
  }
};

// The constant's words, as the programs below write it.
std::vector<uint16_t> Constant(const Variant& v) { return testing::ConstantWords(v); }
using testing::Join;

TEST_F(PathRoverExecutorTest, RunsProgramsAndStopsWhereTheyBreak) {
  const std::vector<uint16_t> seven = Constant(Variant(int32_t{7}));
  const std::vector<uint16_t> text = Constant(Variant(std::string("ab")));
  struct Case {
    const char* name;
    std::vector<uint16_t> program;
    std::vector<std::string> calls;  // "code:accumulator"
    uint32_t raised;
  };
  // Codes are logged in decimal, so 0x101 to 0x104 appear as 257 to 260. In the two-constant case
  // 7 is followed by another constant and is skipped, so 0x102 sees "ab"; with one constant before
  // two instructions, both see 7. Unit 0x0500 is not below 0x400, so it is treated as a constant
  // and fails there. Each failing case lists the calls made before the break, since a program is
  // not checked as a whole up front.
  const Case cases[] = {
      {"selector alone", {kSelectorSetA}, {}, 0},
      {"set B", {kSelectorSetB, 0x102}, {"258:empty"}, 0},
      {"two constants leave the second", Join({{kSelectorSetA}, seven, text, {0x102}}), {"258:ab"}, 0},
      {"constant then instructions", Join({{kSelectorSetA}, seven, {0x102, 0x103}}),
       {"258:7", "259:7"}, 0},
      {"undefined instruction stops the run", {kSelectorSetA, 0x101, 5, 0x102}, {"257:empty"},
       kErrorUndefinedInstruction},
      {"unit 0x0500 runs what comes before", {kSelectorSetA, 0x101, 0x0500, 0x102}, {"257:empty"},
       kErrorBytecodeForm},
      {"constant cut at the end", Join({{kSelectorSetA, 0x101}, seven, {0x102, 0x1000}}),
       {"257:empty", "258:7"}, kErrorBytecodeTruncated},
      {"length past the end", {kSelectorSetA, 0x104, 0x8005, u'a'}, {"260:empty"},
       kErrorBytecodeTruncated},
      {"a run of constants nothing reads, then one read",
       Join({{kSelectorSetA, 0x101}, text, seven, text, Constant(Variant(int32_t{9})), {0x102},
             seven, text}),
       {"257:empty", "258:9"}, 0},
      {"a constant nothing reads that does not decode cuts the program there",
       Join({{kSelectorSetA, 0x101}, seven, {0x2C01, 0x1000, 0x1000, 0x1000, 0x1100}, seven,
             {0x102}}),
       {"257:empty"}, kErrorBytecodeTruncated},
  };
  auto target = ResultRef<RefObject>::Adopt(new Thing());
  auto argument = ResultRef<RefObject>::Adopt(new Thing());
  for (const Case& c : cases) {
    ResultRef<PathRoverProgram> program =
        CreateExecutor(c.program.data(), c.program.size(), argument.get());
    program->AddSink(target.get());
    // The second run takes its constants from the kept prefix and must make the same calls. For
    // the failing programs it also shows that an error leaves the executor fit to run again and
    // raise the same code.
    for (int run = 0; run < 2; ++run) {
      callLog.clear();
      EXPECT_EQ(RaisedCode([&] { program->Run(); }), c.raised) << c.name << " run " << run;
      std::vector<std::string> seen;
      for (const Call& call : callLog) {
        seen.push_back(std::to_string(call.code) + ":" + call.accumulator);
        EXPECT_EQ(call.target, target.get()) << c.name;
        EXPECT_EQ(call.argument, argument.get()) << c.name;
      }
      EXPECT_EQ(seen, c.calls) << c.name << " run " << run;
    }
  }
}

TEST_F(PathRoverExecutorTest, RefusedPrograms) {
  struct Case {
    const char* name;
    std::vector<uint16_t> program;
    uint32_t raised;
  };
  // The first unit is taken as the selector whatever it is, so 0x102 is refused as a selector and
  // not run as an instruction. The empty program's selector reads as 0.
  const Case cases[] = {
      {"empty", {}, kErrorProgramSelector},
      {"selector 0x420", {0x420, 0x102}, kErrorProgramSelector},
      {"an instruction first", {0x102}, kErrorProgramSelector},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RaisedCode([&] { CreateExecutor(c.program.data(), c.program.size(), nullptr); }),
              c.raised)
        << c.name;
  }
  std::vector<uint16_t> huge(kMaxProgramUnits + 1, 0x102);
  // With a valid selector in place, the size of 4194305 units is the one thing left to refuse.
  huge[0] = kSelectorSetA;
  EXPECT_EQ(RaisedCode([&] { CreateExecutor(huge.data(), huge.size(), nullptr); }),
            kErrorBytecodeTruncated);
  // Now exactly 4194304 units. The executor is created but not run, so no calls are logged for it.
  huge.pop_back();
  EXPECT_EQ(RaisedCode([&] { CreateExecutor(huge.data(), huge.size(), nullptr); }), 0u)
      << "the limit itself is accepted";
}

TEST_F(PathRoverExecutorTest, CodeAndCopy) {
  std::vector<uint16_t> program = {kSelectorSetA, 0x121, 0x122};
  ResultRef<PathRoverProgram> executor = CreateExecutor(program.data(), program.size(), nullptr);
  EXPECT_EQ(executor->Code(), 0x121);
  // Overwrites the caller's units with zeros. An executor still reading them would run code 0,
  // which has a recording handler, and the check for 0x122 below would show it.
  program.assign(3, 0);  // the caller's units may go away
  executor->Run();
  ASSERT_EQ(callLog.size(), 2u);
  EXPECT_EQ(callLog[1].code, 0x122);
  EXPECT_EQ(callLog[0].target, nullptr) << "no sink yet";

  // One unit is the selector alone; reading a first instruction would go past the array.
  const uint16_t alone[] = {kSelectorSetB};
  EXPECT_EQ(CreateExecutor(alone, 1, nullptr)->Code(), 0) << "nothing is read past the units";
}

TEST_F(PathRoverExecutorTest, UndefinedInstructionText) {
  const uint16_t program[] = {kSelectorSetA, 5};
  ResultRef<PathRoverProgram> executor = CreateExecutor(program, 2, nullptr);
  ::testing::internal::CaptureStdout();
  try {
    executor->Run();
    // Not fatal, so control still reaches the line that ends the capture of standard output.
    ADD_FAILURE() << "no error";
  } catch (const RoverError& e) {
    EXPECT_EQ(e.Code(), kErrorUndefinedInstruction);
  }
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find(" * Trace level: error"), std::string::npos) << printed;
}

TEST_F(PathRoverExecutorTest, HandlerTextEndsWithTheCode) {
  ResultRef<InstructionSet> set = GetInstructionSetA();
  set->EnsureFilled();
  ::testing::internal::CaptureStdout();
  try {
    // Called on the set directly, with no executor, so the record in the exception comes from the
    // lookup alone. Its text must show the code in decimal where the placeholder was.
    set->Handler(5);
    ADD_FAILURE() << "no error";
  } catch (const RoverError& e) {
    std::string text;
    e.Record()->Text().toUTF8String(text);
    EXPECT_EQ(text,
              "Error on executing bytecode. Undefined execution code is read from stream. Readed "
              "execution code: 5");
  }
  ::testing::internal::GetCapturedStdout();
}

// Two threads make the first executors of a fresh set at once: both must
// find the whole table, however slowly it is filled.
void FillSlowly(InstructionSet& set) {
  for (uint16_t code = 0x100; code < 0x110; ++code) {
    // Gives the other thread a chance to run between registrations, which widens the time in which
    // a half-filled table could be seen.
    std::this_thread::yield();
    set.Register(code, ResultRef<InstructionHandler>::Adopt(new RecordingHandler(code)));
  }
}

TEST_F(PathRoverExecutorTest, FirstUsersOfAFreshSetSeeItFilled) {
  SetInstructionSetFiller(&FillSlowly);
  // Uses the first and the last code FillSlowly registers. A thread let in too early would find
  // 0x10f undefined and report a raised code.
  const uint16_t program[] = {kSelectorSetB, 0x100, 0x10f};
  for (int round = 0; round < 100; ++round) {
    // The race exists on a set nobody has filled, so each round first makes sure that no instance
    // is left from the one before.
    ASSERT_EQ(InstructionSetB::Current(), nullptr) << "round " << round << " starts fresh";
    uint32_t raised[2] = {0, 0};
    auto user = [&](int i) {
      // The error is caught inside the thread, since an exception leaving a thread function ends
      // the process. Each thread writes its own element, and both are read after the joins.
      raised[i] = RaisedCode([&] { CreateExecutor(program, 3, nullptr)->Run(); });
    };
    std::thread a(user, 0);
    std::thread b(user, 1);
    a.join();
    b.join();
    ASSERT_EQ(raised[0], 0u) << "round " << round;
    ASSERT_EQ(raised[1], 0u) << "round " << round;
    // Lets the next round start without an instance, which the assertion at the top of the loop
    // checks.
    GCCleanup();
  }
  // 100 rounds of two threads with two instructions each make 400 calls.
  EXPECT_EQ(callLog.size(), 400u);
}

// A handler that only reads: it keeps a pointer to each kept constant it
// is handed, to read after the run (the bench's and the query's way of
// testing elements without copying the constants).
std::vector<const Variant*> borrowedOperands;

class BorrowingHandler final : public InstructionHandler {
 public:
  // Passing true tells Run that the accumulator is left alone, so the operand may stay on the kept
  // constant after the call.
  BorrowingHandler() : InstructionHandler(true) {}
  // Needed because the base declares it pure; the override of ExecuteOn below does not call it.
  void Execute(RefObject*, Variant&, RefObject*) override {}
  void ExecuteOn(InstructionSink*, RefObject*, const Variant& operand, Variant& accumulator,
                 RefObject*) override {
    // An operand at the accumulator's address was not kept. The accumulator is local to Run, so a
    // pointer to it would dangle once the run returned.
    if (&operand != &accumulator) borrowedOperands.push_back(&operand);
  }
};

void FillBorrowing(InstructionSet& set) {
  set.Register(0x102, ResultRef<InstructionHandler>::Adopt(new BorrowingHandler()));
}

TEST_F(PathRoverExecutorTest, KeptConstantsStayPutWhileLaterOnesAreKept) {
  SetInstructionSetFiller(&FillBorrowing);
  std::vector<uint16_t> program{kSelectorSetA};
  std::vector<std::string> texts;
  // Each text is different, so a pointer that ended up on another entry would show the wrong
  // number.
  for (int i = 0; i < 400; ++i) {
    texts.push_back("text " + std::to_string(i));
    const std::vector<uint16_t> constant = Constant(Variant(texts.back()));
    program.insert(program.end(), constant.begin(), constant.end());
    program.push_back(0x102);
  }
  ResultRef<PathRoverProgram> executor = CreateExecutor(program.data(), program.size(), nullptr);
  for (int run = 0; run < 2; ++run) {
    // The second run must be judged by the pointers it was handed itself, not by those left from
    // the first.
    borrowedOperands.clear();
    executor->Run();
    // Many are kept (the first run keeps them as it goes), not all: the
    // budget ends the keeping, and the rest are handed in the accumulator.
    ASSERT_GT(borrowedOperands.size(), 20u) << "run " << run;
    ASSERT_LT(borrowedOperands.size(), texts.size()) << "run " << run;
    // The kept constants are a prefix, so the i-th borrowed pointer belongs to the i-th text. They
    // are read after Run has returned, which is allowed because the executor, and with it the
    // deque, is still alive.
    for (size_t i = 0; i < borrowedOperands.size(); ++i) {
      EXPECT_EQ(Text(*borrowedOperands[i]), texts[i]) << "run " << run << ", constant " << i;
    }
  }
  // The pointers lead into the executor's kept list, which goes with it at the end of the test.
  borrowedOperands.clear();
}

// Runs of constants nothing reads (each followed by another) before each
// read one, in a program long enough that the first run stops keeping
// halfway: every run hands each instruction the constant just before it.
TEST_F(PathRoverExecutorTest, ConstantsNothingReadsAreSteppedOverOnEveryRun) {
  std::vector<uint16_t> program{kSelectorSetA};
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    // Puts zero to three pairs of unread constants before the read one: for i = 3 that is six, a
    // text and a number in turn, to be joined into one kept run.
    for (int unread = 0; unread < i % 4; ++unread) {
      const std::vector<uint16_t> skipped = Constant(Variant(std::string("skipped")));
      program.insert(program.end(), skipped.begin(), skipped.end());
      const std::vector<uint16_t> number = Constant(Variant(int32_t{-unread}));
      program.insert(program.end(), number.begin(), number.end());
    }
    expected.push_back("258:value " + std::to_string(i));
    const std::vector<uint16_t> read = Constant(Variant(std::string("value " + std::to_string(i))));
    program.insert(program.end(), read.begin(), read.end());
    program.push_back(0x102);
  }
  // Ends the program on a constant, the other way for one to be unread: no unit follows it, so no
  // call may be logged for it.
  const std::vector<uint16_t> last = Constant(Variant(std::string("never read")));
  program.insert(program.end(), last.begin(), last.end());
  ResultRef<PathRoverProgram> executor = CreateExecutor(program.data(), program.size(), nullptr);
  for (int run = 0; run < 3; ++run) {
    callLog.clear();
    executor->Run();
    std::vector<std::string> seen;
    for (const Call& call : callLog) seen.push_back(std::to_string(call.code) + ":" + call.accumulator);
    EXPECT_EQ(seen, expected) << "run " << run;
  }
}

TEST_F(PathRoverExecutorTest, ObjectListFromAnEnumerator) {
  std::vector<InterfaceRef> objects;
  for (int i = 0; i < 3; ++i) {
    // Any counted object would do as an entry; these are compared by address and their values are
    // not read.
    objects.push_back(Processor::MakeInterfaceRef<Enumerator>(
        CreateSingleValueEnumerator(Variant(int32_t{i})).Detach()));
    // MakeInterfaceRef added its own reference: drop the creator's.
    static_cast<RefObject*>(static_cast<Enumerator*>(objects.back().Object()))->Release();
  }
  ResultRef<ObjectList> first = CreateObjectList(objects.data(), objects.size());
  ResultRef<Enumerator> walk = first->NewEnumerator();
  // Moves the walk to index 1, so the list made from it holds objects 1 and 2. Its Item(1) is then
  // objects[2], and index 2 is already past the end.
  walk->Next();  // read from the current position, not reset
  ResultRef<ObjectList> list = CreateObjectList(walk.get());
  ASSERT_EQ(list->Count(), 2u);
  EXPECT_EQ(list->Item(1).Object(), objects[2].Object());
  EXPECT_EQ(RaisedCode([&] { list->Item(2); }), kErrorObjectListIndex);

  // The temporary enumerator lives until the call returns, and the new list takes the objects out
  // of it before then.
  ResultRef<ObjectList> whole = CreateObjectList(first->NewEnumerator().get());
  EXPECT_EQ(whole->Item(2).Object(), objects[2].Object());
  EXPECT_EQ(RaisedCode([&] { whole->Item(3); }), kErrorObjectListIndex);
  EXPECT_EQ(CreateObjectList(static_cast<Enumerator*>(nullptr))->Count(), 0u);
}

// Needs no instruction set, so it does without the fixture and its filler.
TEST(PathRoverRaiseError, PrintsOneBlockAndReturnsTheRecord) {
  ::testing::internal::CaptureStdout();
  ErrorRecordRef record = RaiseError(3, 0x1122334455667788ull, 0xe0051, u"Bad unit.", nullptr, nullptr);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(record.Code(), 0xe0051u);
  const std::string plus(70, '+');
  const std::string minus(70, '-');
  // A result of 0 from rfind starting at 0 means the output begins with this header; level 3 is
  // the one printed as "warning".
  ASSERT_EQ(printed.rfind(plus + "\n * PathRover:\n * Trace level: warning\n", 0), 0u) << printed;
  // The last 71 characters must be the closing rule of 70 dashes and its newline, so nothing is
  // printed after the block.
  EXPECT_EQ(printed.substr(printed.size() - minus.size() - 1), minus + "\n");

  ::testing::internal::CaptureStdout();
  // Code 0 means no error: the given text is not printed even at error level, and the record that
  // comes back has code 0.
  ErrorRecordRef none = RaiseError(4, 1, 0, u"ignored", nullptr, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(none.Code(), 0u);
}

}  // namespace
}  // namespace Kestrum
