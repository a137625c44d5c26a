/*
 * Runs constructor records through an InstanceConstructor and checks which constructor gets a
 * value, where nested constructions stop, and what the factory gives with and without a creator.
 * Each stub logs its own number and the tag it was handed, so the choice and any conversion can be
 * read from the log afterwards. The log, the depth counters, the Variant converter and the factory
 * creator outlive a single test, so the tests clear the log and the deepest level before use,
 * remove the converter and give the creator back.
 */
#include "contexts/instance_constructor.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "interfaces/interface_cast.h"
#include "interfaces/interface_variant.h"

namespace Processor {
namespace {

// What the constructors were called with, in order.
struct Call {
  uint32_t constructorId;
  uint32_t argumentTag;
};
// Global because a ConstructorRecord holds a plain function pointer, which leaves a stub nowhere
// else to report to.
std::vector<Call> g_calls;

class Made final : public virtual Interface {
 public:
  // Also the id the descriptions are made with, so the id of a constructed pair can be compared
  // with it.
  static constexpr uint32_t kInterfaceId = 0x6a000001;
  explicit Made(uint32_t by) : by(by) {}
  uint32_t by;
};

// The number is compiled into each instantiation, so the address in a record is enough to tell
// which constructor ran.
template <uint32_t kId>
Variant* Construct(Variant* result, Variant* arguments) {
  // The tag as received shows whether the value was converted on its way: a TULong given to a
  // TLong parameter is still logged as TULong.
  g_calls.push_back({kId, arguments[0].Tag()});
  *result = MakeInterfaceVariant(InterfaceRef::Adopt(static_cast<Made*>(new Made(kId)),
                                                     MetaClassOf<Made>()));
  return result;
}

constexpr ParameterRecord kString[] = {{"s", TString, 0, 0, nullptr}};
constexpr ParameterRecord kLong[] = {{"l", TLong, 0, 0, nullptr}};
constexpr ParameterRecord kDouble[] = {{"d", TDouble, 0, 0, nullptr}};
constexpr ParameterRecord kBool[] = {{"b", TBool, 0, 0, nullptr}};
constexpr ParameterRecord kAny[] = {{"v", TVariant, 0, 0, nullptr}};
constexpr ParameterRecord kTwo[] = {{"a", TString, 0, 0, nullptr}, {"b", TLong, 0, 0, nullptr}};
// Nothing in these tests describes this interface, so a text cannot become it.
constexpr uint32_t kOtherInterface = 0x6a000099;
constexpr ParameterRecord kObject[] = {{"o", TInterface, kOtherInterface, 0, nullptr}};

// The numbers start at 1, which leaves 0 free to mean that no constructor was chosen.
constexpr ConstructorRecord kNone[] = {{&Construct<1>, 1, nullptr, 0}};
constexpr ConstructorRecord kOnlyString[] = {{&Construct<2>, 2, kString, 1}};
constexpr ConstructorRecord kLongOrString[] = {{&Construct<3>, 3, kLong, 1},
                                               {&Construct<4>, 4, kString, 1}};
constexpr ConstructorRecord kBoolOrVariant[] = {{&Construct<5>, 5, kBool, 1},
                                                {&Construct<6>, 6, kAny, 1}};
// The double comes first on purpose: taking the first parameter of the numeric class would log 7,
// while the exact match for a long logs 8.
constexpr ConstructorRecord kDoubleOrLong[] = {{&Construct<7>, 7, kDouble, 1},
                                               {&Construct<8>, 8, kLong, 1}};
// For a text neither may run: when the interface parameter cannot be filled, the bool constructor
// is no fallback.
constexpr ConstructorRecord kObjectOrBool[] = {{&Construct<9>, 9, kObject, 1},
                                               {&Construct<10>, 10, kBool, 1}};
constexpr ConstructorRecord kOnlyTwo[] = {{&Construct<11>, 11, kTwo, 2}};

TEST(InstanceConstructor, ChoosesTheConstructorThatFitsTheValue) {
  struct Case {
    const char* name;
    const ConstructorRecord* constructors;
    uint32_t count;
    Variant argument;
    uint32_t chosen;  // 0: none is called, the result is empty
    uint32_t passedTag;
  };
  // The last two columns are the stub's number and the tag it must see. A lone constructor with
  // parameters is taken without a match: the long 5 reaches the string constructor 2 as TLong, and
  // true reaches the two-parameter constructor 11. Among several the type decides, so the unsigned
  // 5 goes to 3.
  const Case cases[] = {
      {"no constructors", nullptr, 0, Variant(int32_t{1}), 0, 0},
      {"only a default constructor", kNone, 1, Variant(int32_t{1}), 0, 0},
      {"the only one takes any value", kOnlyString, 1, Variant(int32_t{5}), 2, TLong},
      {"the only one, even with two parameters", kOnlyTwo, 1, Variant(true), 11, TBool},
      {"TULong goes to TLong by class", kLongOrString, 2, Variant(uint32_t{5}), 3, TULong},
      {"TString goes to TVariant", kBoolOrVariant, 2, Variant(u"x"), 6, TString},
      {"the exact type beats an earlier one of its class", kDoubleOrLong, 2,
       Variant(int32_t{5}), 8, TLong},
      {"an interface parameter the value cannot become is not called", kObjectOrBool, 2,
       Variant(u"x"), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    // Declared before the description made over it, so it is destroyed after it.
    const InterfaceRecord record = {nullptr, 0, nullptr, 0, c.constructors, c.count, "Test.Made"};
    const ResultRef<InterfaceDescription> description = MakeRecordDescription(Made::kInterfaceId, record);
    const InterfaceRef made = CreateInstanceConstructor(description.get())->Construct(c.argument);
    if (c.chosen == 0) {
      EXPECT_TRUE(made.Empty());
      // An empty result alone would not show that no stub ran.
      EXPECT_TRUE(g_calls.empty());
      continue;
    }
    ASSERT_FALSE(made.Empty());
    EXPECT_EQ(made.Id(), Made::kInterfaceId);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].constructorId, c.chosen);
    EXPECT_EQ(g_calls[0].argumentTag, c.passedTag);
  }
}

// Two interfaces whose one-parameter constructors take each other: making
// either from a text makes the other from it first, and so on.
constexpr uint32_t kFirstId = 0x6a000011;
constexpr uint32_t kSecondId = 0x6a000012;
int g_deepest = 0;
// MutualConverter calls now on this stack; g_deepest keeps the highest count seen.
int g_depth = 0;

Variant* Unreachable(Variant* result, Variant*) {
  *result = Variant();
  return result;
}
constexpr ParameterRecord kTakesSecond[] = {{"other", TInterface, kSecondId, 0, nullptr}};
constexpr ParameterRecord kTakesFirst[] = {{"other", TInterface, kFirstId, 0, nullptr}};
constexpr ConstructorRecord kFirstConstructors[] = {{&Unreachable, 21, kTakesSecond, 1}};
constexpr ConstructorRecord kSecondConstructors[] = {{&Unreachable, 22, kTakesFirst, 1}};
constexpr InterfaceRecord kFirstRecord = {nullptr, 0, nullptr, 0, kFirstConstructors, 1, "Test.First"};
constexpr InterfaceRecord kSecondRecord = {nullptr, 0, nullptr, 0, kSecondConstructors, 1,
                                           "Test.Second"};

// Constructing the first interface needs the second as its argument, which brings the call back
// here with the other id, and so on until Construct refuses.
InterfaceRef MutualConverter(const Variant& value, uint32_t iid) {
  const InterfaceRecord& record = iid == kFirstId ? kFirstRecord : kSecondRecord;
  const ResultRef<InterfaceDescription> description = MakeRecordDescription(iid, record);
  // Counted before Construct, so the refused call counts too: with a limit of 8, the ninth entry
  // is the one that gets the empty pair.
  ++g_depth;
  if (g_depth > g_deepest) g_deepest = g_depth;
  InterfaceRef made = CreateInstanceConstructor(description.get())->Construct(value);
  --g_depth;
  return made;
}

TEST(InstanceConstructor, MutualConstructorsStopAtTheNestingLimit) {
  SetVariantInterfaceConverter(&MutualConverter);
  g_deepest = 0;
  const InterfaceRef made = ConvertVariantToInterface(Variant(u"loop"), kFirstId);
  // Removed before the checks, so that no later conversion runs into MutualConverter.
  SetVariantInterfaceConverter(nullptr);
  EXPECT_TRUE(made.Empty());
  // The converter entered once per level and once more to be refused.
  EXPECT_EQ(g_deepest, InstanceConstructorImpl::kMaxNesting + 1);
}

TEST(InstanceConstructor, TheFactoryCreatorCanBeReplaced) {
  const InterfaceFactoryCreator previous = SetInterfaceFactoryCreator(nullptr);
  // Holds only while nothing run earlier in the process has set another creator.
  EXPECT_EQ(previous, &CreateLocalInterfaceFactory);
  EXPECT_FALSE(GetInterfaceFactory());
  EXPECT_TRUE(ConvertValueThroughFactory(Variant(int32_t{1}), Made::kInterfaceId).Empty());
  // Put back before the remaining checks, which need a real factory, as do later users in the
  // process.
  SetInterfaceFactoryCreator(previous);
  const ResultRef<InterfaceFactory> factory = GetInterfaceFactory();
  ASSERT_TRUE(factory);
  EXPECT_FALSE(factory->GetInterface(InterfaceFactory::kInterfaceId).Empty());
  // An interface the registry does not know: nothing.
  EXPECT_TRUE(factory->CreateInstance(0x6a0000ff, Variant(int32_t{1})).Empty());
  EXPECT_TRUE(factory->CreateInstanceByName("Test.Unknown", Variant(int32_t{1})).Empty());
}

}  // namespace
}  // namespace Processor
