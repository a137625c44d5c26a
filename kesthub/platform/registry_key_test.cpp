/*
 * Drives the key objects, their values and their iterators as a caller would, starting from
 * OpenRegistryKey, and uses a separate RegistryAccess to prepare the registry and to check what
 * the objects did to it. The tests cover opening and creating, the interfaces the objects answer,
 * deletion and its refusal on the hive, keys without a root, the life of the root object, and
 * iteration while elements are deleted. Each call that opens a tree makes a new root, so identity
 * of roots is compared between keys that came from one another.
 */
#include "platform/registry_key.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "platform/platform_test_support.h"
#include "platform/registry_value.h"
#include "platform/w9x_system_api.h"

namespace {

using Processor::MemberRefPtr;
using Processor::OpenRegistryKey;
using Processor::RegistryKey;
using Processor::RegistryRootKey;
using Processor::RegistryValue;
using Processor::ResultRef;
using Processor::String;

using namespace std::string_literals;

// The support function takes a UTF-16 standard string, so a String goes through WideOf first.
std::string Narrow(const String& s) { return PlatformTest::Narrow(Processor::WideOf(s)); }

// Every test runs through the NT table and through the 9x table; the key
// objects must not tell them apart.
class RegistryKeys : public ::testing::TestWithParam<bool> {
 protected:
  // access_ gets no base path, so the tests give it full paths below the hive, such as
  // Software\\Kesthub. It shares the table with the key objects but none of their state.
  RegistryKeys()
      : api_(GetParam() ? static_cast<Processor::SystemApi*>(new Processor::W9xSystemApi)
                        : new Processor::WinSystemApi),
        access_(HKEY_CURRENT_USER, *api_) {}

  // Gives a new tree at each call: its root is not the one behind a key from Base.
  ResultRef<RegistryKey> Hive() { return OpenRegistryKey(HKEY_CURRENT_USER, u"", true, *api_); }
  ResultRef<RegistryKey> Base() {
    // Passes false for open, so the key is created; a test can call this with nothing in the
    // registry yet.
    return OpenRegistryKey(HKEY_CURRENT_USER, u"Software\\Kesthub", false, *api_);
  }
  bool KeyThere(const std::u16string& path) { return access_.KeyExists(path, 0, true); }

  // The names an iterator visits from where it stands, by Next.
  template <typename Iterator, typename NameOf>
  static std::vector<std::string> Walk(Iterator& it, NameOf nameOf) {
    std::vector<std::string> names;
    // The temporary from CurrentItem holds the object until the name has been taken. The walk
    // leaves the iterator past its end, so a second walk needs a new iterator.
    for (; it.IsValid(); it.Next()) names.push_back(Narrow(nameOf(*it.CurrentItem())));
    return names;
  }

  // Built first and destroyed last, around the table and the access that depend on it.
  PlatformTest::TemporaryPlace place_;
  std::unique_ptr<Processor::SystemApi> api_;
  Processor::RegistryAccess access_;
};

INSTANTIATE_TEST_SUITE_P(Tables, RegistryKeys, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "W9x" : "Nt";
                         });

TEST_P(RegistryKeys, OpenRegistryKeyWithAnEmptyPathGivesTheHive) {
  ResultRef<RegistryKey> hive = Hive();
  ASSERT_TRUE(hive);
  EXPECT_TRUE(hive->Name().isEmpty());
  EXPECT_TRUE(hive->WidePath().empty());
  // The hive's key is a key of the tree, not the root object itself.
  EXPECT_NE(static_cast<RegistryKey*>(hive->Root().get()), hive.get());
}

TEST_P(RegistryKeys, OpenAndCreateByPath) {
  // Opening must not create: this runs before Base makes the key, and the same call succeeds after
  // it.
  EXPECT_FALSE(OpenRegistryKey(HKEY_CURRENT_USER, u"Software\\Kesthub", true, *api_));
  ResultRef<RegistryKey> base = Base();
  ASSERT_TRUE(base);
  EXPECT_EQ(Narrow(base->Name()), "Kesthub");
  EXPECT_TRUE(KeyThere(u"Software\\Kesthub"));
  EXPECT_TRUE(OpenRegistryKey(HKEY_CURRENT_USER, u"Software\\Kesthub", true, *api_));

  EXPECT_FALSE(base->OpenKey(u"Missing"));
  // One call creates both levels, First and then Second below it.
  ASSERT_TRUE(base->CreateKey(u"First\\Second"));
  ResultRef<RegistryKey> second = base->OpenKey(u"First\\Second");
  ASSERT_TRUE(second);
  // The name is the last component alone, while WidePath starts at the hive.
  EXPECT_EQ(Narrow(second->Name()), "Second");
  EXPECT_EQ(second->WidePath(), u"Software\\Kesthub\\First\\Second");
  // Every key of the tree links to the one root, whichever key made it.
  EXPECT_EQ(second->Root().get(), base->Root().get());
  // A hive the store does not hold gives null, not an error.
  const HKEY unknownHive = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000005u));
  // Even for an empty path OpenKey asks whether the key exists, so a hive that cannot be opened is
  // noticed here and not at the first use of the key.
  EXPECT_FALSE(OpenRegistryKey(unknownHive, u"", true, *api_));
}

TEST_P(RegistryKeys, InterfacesAnsweredAreExactlyTheFive) {
  ResultRef<RegistryKey> base = Base();
  // V does not exist in the registry; GetValue answers an object for it all the same, which is
  // enough to ask for interfaces.
  ResultRef<RegistryValue> value = base->GetValue(u"V");
  struct Case {
    const char* name;
    Processor::RefObject* object;
    uint32_t id;
    bool answered;
  };
  // An id that none of the interfaces in the table has.
  const uint32_t kOther = 0x12345678;
  const Case cases[] = {
      {"key as RegistryKeyNode", base.get(), Processor::RegistryKeyNode::kInterfaceId, true},
      {"key as RegistryNode", base.get(), Processor::RegistryNode::kInterfaceId, true},
      {"key as ValueNode", base.get(), Processor::ValueNode::kInterfaceId, false},
      {"key as NamedValueNode", base.get(), Processor::NamedValueNode::kInterfaceId, false},
      {"key as RegistryValueNode", base.get(), Processor::RegistryValueNode::kInterfaceId, false},
      {"key as root id", base.get(), 0, false},
      {"key as another id", base.get(), kOther, false},
      {"value as RegistryValueNode", value.get(), Processor::RegistryValueNode::kInterfaceId,
       true},
      {"value as NamedValueNode", value.get(), Processor::NamedValueNode::kInterfaceId, true},
      {"value as ValueNode", value.get(), Processor::ValueNode::kInterfaceId, true},
      {"value as RegistryNode", value.get(), Processor::RegistryNode::kInterfaceId, false},
      {"value as RegistryKeyNode", value.get(), Processor::RegistryKeyNode::kInterfaceId, false},
      {"value as another id", value.get(), kOther, false},
  };
  for (const auto& c : cases) {
    const Processor::InterfaceRef answer = c.object->GetInterface(c.id);
    // A key answers two of the ids and a value the other three; neither answers for the other's
    // interfaces.
    EXPECT_EQ(!answer.Empty(), c.answered) << c.name;
    if (answer.Empty()) {
      EXPECT_EQ(answer.Meta(), nullptr) << c.name << ": the empty pair";
      // An empty answer has a null metaclass, which the checks below would dereference.
      continue;
    }
    EXPECT_EQ(answer.Id(), c.id) << c.name;
    // The metaclass leads from the interface pointer back to the object, and it must be the very
    // object that was asked.
    EXPECT_EQ(answer.Meta()->GetRefObject(answer.Object()), c.object) << c.name;
  }
  // Through the casts, and back from one interface to another.
  ResultRef<Processor::RegistryNode> node =
      Processor::QueryObject<Processor::RegistryNode>(base.get());
  ASSERT_TRUE(node);
  EXPECT_EQ(Narrow(node->Name()), "Kesthub");
  ResultRef<Processor::ValueNode> valueNode =
      Processor::QueryObject<Processor::ValueNode>(value.get());
  ASSERT_TRUE(valueNode);
  const Processor::InterfaceRef named =
      Processor::MakeInterfaceRef<Processor::ValueNode>(valueNode.get());
  ResultRef<Processor::NamedValueNode> back =
      Processor::QueryInterface<Processor::NamedValueNode>(named);
  // ValueNode is a base of NamedValueNode, so this goes from a base interface to a more derived
  // one, and the object has to be asked for it.
  ASSERT_TRUE(back);
  EXPECT_EQ(Narrow(back->Name()), "V");
  // A key has no value interface, so the cast gives null and raises nothing.
  EXPECT_FALSE(Processor::QueryObject<Processor::ValueNode>(base.get()));
  // The objects report the metaclass of their most derived interface.
  EXPECT_EQ(base->GetMetaClass()->Id(), Processor::RegistryKeyNode::kInterfaceId);
  EXPECT_EQ(value->GetMetaClass()->Id(), Processor::RegistryValueNode::kInterfaceId);
}

TEST_P(RegistryKeys, MetaclassesWalkTheirOneBase) {
  struct Collect final : Processor::BaseVisitor {
    bool Visit(Processor::InterfacePair base) override {
      ids.push_back(base.metaclass->Id());
      // Returning false lets the walk go on: the value below collects two ids although this
      // answers false for the first.
      return false;
    }
    std::vector<uint32_t> ids;
  };
  ResultRef<RegistryKey> base = Base();
  ResultRef<RegistryValue> value = base->GetValue(u"V");
  Collect keyBases;
  Processor::RegistryKeyNode* keyNode = base.get();
  Processor::InterfaceMetaClass<Processor::RegistryKeyNode>::Instance()->VisitBases(keyNode,
                                                                                    keyBases);
  EXPECT_EQ(keyBases.ids, (std::vector<uint32_t>{Processor::RegistryNode::kInterfaceId}));
  Collect valueBases;
  Processor::RegistryValueNode* valueNode = value.get();
  Processor::InterfaceMetaClass<Processor::RegistryValueNode>::Instance()->VisitBases(valueNode,
                                                                                      valueBases);
  // The walk does not stop at the direct base: it reaches ValueNode too, with the nearest base
  // first.
  EXPECT_EQ(valueBases.ids, (std::vector<uint32_t>{Processor::NamedValueNode::kInterfaceId,
                                                   Processor::ValueNode::kInterfaceId}));
}

TEST_P(RegistryKeys, MissingValuesAndFindValue) {
  ResultRef<RegistryKey> base = Base();
  ResultRef<RegistryValue> missing = base->GetValue(u"Missing");
  ASSERT_TRUE(missing);  // never null
  EXPECT_EQ(missing->RecordedSize(), 0u);
  // Zero is REG_NONE, which GetValue records when its query fails.
  EXPECT_EQ(missing->RecordedType(), 0u);
  EXPECT_FALSE(base->FindValue(u"Missing"));
  // In a key that does not exist either.
  const auto nowhere =
      ResultRef<RegistryKey>::Adopt(new RegistryKey(base->Root().get(), u"Software\\Nowhere"));
  // The key object was built directly, because OpenKey would answer null for a missing key.
  // GetValue gives an object here too, since a failed query does not tell a missing key from a
  // missing value.
  EXPECT_TRUE(nowhere->GetValue(u"V"));

  // Written past the key object, which must still see it: a key caches nothing of the registry's
  // contents.
  ASSERT_TRUE(access_.SetDword(u"Software\\Kesthub", u"There", 5));
  ResultRef<RegistryValue> found = base->FindValue(u"There");
  ASSERT_TRUE(found);
  // Size and type are those found when the value object was made, here the 4 bytes of a double
  // word.
  EXPECT_EQ(found->RecordedSize(), 4u);
  EXPECT_EQ(found->RecordedType(), static_cast<uint32_t>(REG_DWORD));
}

TEST_P(RegistryKeys, DeletionsReportWhatTheyDid) {
  ResultRef<RegistryKey> base = Base();
  ASSERT_TRUE(access_.SetDword(u"Software\\Kesthub", u"V", 1));
  EXPECT_TRUE(base->DeleteValue(u"V"));
  EXPECT_FALSE(base->DeleteValue(u"V"));

  ASSERT_TRUE(base->CreateKey(u"Tree\\A\\B"));
  // Puts a value in the middle of the tree, so that the deletion meets values as well as subkeys.
  ASSERT_TRUE(access_.SetDword(u"Software\\Kesthub\\Tree\\A", u"V", 1));
  EXPECT_TRUE(base->DeleteKey(u"Tree"));
  EXPECT_FALSE(KeyThere(u"Software\\Kesthub\\Tree"));
  // The second attempt finds nothing and reports false, so true means that something was removed.
  EXPECT_FALSE(base->DeleteKey(u"Tree"));
  // An empty name on a key below the hive names that key itself.
  ResultRef<RegistryKey> gone = base->CreateKey(u"Gone");
  ASSERT_TRUE(gone);
  // Join gives the key's own path for an empty name. The object itself stays alive, as it is owned
  // by its references and not by the registry.
  EXPECT_TRUE(gone->DeleteKey(u""));
  EXPECT_FALSE(KeyThere(u"Software\\Kesthub\\Gone"));
}

TEST_P(RegistryKeys, TheHiveIsNeverDeleted) {
  ResultRef<RegistryKey> base = Base();
  ASSERT_TRUE(base->CreateKey(u"Kept"));
  ASSERT_TRUE(access_.SetDword(u"Software\\Kesthub", u"V", 1));
  ResultRef<RegistryKey> hive = Hive();
  ASSERT_TRUE(hive);
  // Joined to the hive's empty path, each of these names leaves nothing but backslashes or an
  // empty path.
  for (const char16_t* name : {u"", u"\\", u"\\\\\\"}) {
    EXPECT_FALSE(hive->DeleteKey(name)) << PlatformTest::Narrow(name);
    // The root object inherits DeleteKey and has the same empty path, so it must refuse as well.
    EXPECT_FALSE(hive->Root()->DeleteKey(name)) << PlatformTest::Narrow(name);
  }
  EXPECT_TRUE(KeyThere(u"Software\\Kesthub\\Kept"));
  // A refusal must also leave values alone, not just keys.
  EXPECT_EQ(access_.ReadDword(u"Software\\Kesthub", u"V", 0), 1u);
}

// The NT table counting the calls that open or delete keys.
class CountingApi final : public Processor::WinSystemApi {
 public:
  LONG RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access,
                    PHKEY result) const override {
    // Counts the call and then passes it on, so the registry behaves as usual under this table.
    ++calls;
    return WinSystemApi::RegOpenKeyEx(key, subKey, options, access, result);
  }
  LONG RegDeleteKey(HKEY key, LPCWSTR subKey) const override {
    ++calls;
    return WinSystemApi::RegDeleteKey(key, subKey);
  }
  // Mutable because the table's functions are const.
  mutable int calls = 0;
};

TEST(RegistryKeyHive, DeletingTheHiveGoesNowhere) {
  PlatformTest::TemporaryPlace place;
  // Declared before the tree that uses it, and so destroyed after it: the table has to outlive the
  // tree.
  CountingApi api;
  ResultRef<RegistryKey> hive = OpenRegistryKey(HKEY_CURRENT_USER, u"", true, api);
  ASSERT_TRUE(hive);
  ASSERT_TRUE(hive->CreateKey(u"Software\\Kept"));
  // Opening the hive and creating the key above may already have been counted, so the count starts
  // anew here.
  api.calls = 0;
  for (const char16_t* name : {u"", u"\\", u"\\\\"}) {
    EXPECT_FALSE(hive->DeleteKey(name)) << PlatformTest::Narrow(name);
    EXPECT_FALSE(hive->Root()->DeleteKey(name)) << PlatformTest::Narrow(name);
  }
  // RegistryAccess refuses an empty path as well and would also answer false. Only the count of
  // zero shows that the key object stopped the deletion before the access was called.
  EXPECT_EQ(api.calls, 0) << "refused before the registry is asked";
  // Comes after the check of the count, because opening a key is itself counted.
  EXPECT_TRUE(hive->OpenKey(u"Software\\Kept"));
}

TEST_P(RegistryKeys, AKeyWithoutItsRootRaisesTheNullReferenceError) {
  // Built directly with a null root, which stands for a key whose root has gone.
  const auto orphanRef =
      ResultRef<RegistryKey>::Adopt(new RegistryKey(nullptr, u"Software\\Kesthub"));
  // This value has a key, but the key has no root, so the error has to come through the key.
  const auto valueRef =
      ResultRef<RegistryValue>::Adopt(new RegistryValue(orphanRef.get(), u"V", 4, REG_DWORD));
  // Here the value itself has no key, so the error arises one link earlier.
  const auto keylessRef =
      ResultRef<RegistryValue>::Adopt(new RegistryValue(nullptr, u"V", 4, REG_DWORD));
  RegistryKey& orphan = *orphanRef;
  RegistryValue& value = *valueRef;
  RegistryValue& keyless = *keylessRef;
  struct Case {
    const char* name;
    // The calls are stored and run later, inside the try block of the loop, so each one is checked
    // for its own error.
    std::function<void()> call;
  };
  Processor::Variant out;
  const Case cases[] = {
      {"Name", [&] { orphan.Name(); }},
      {"GetValue", [&] { orphan.GetValue(u"V"); }},
      {"FindValue", [&] { orphan.FindValue(u"V"); }},
      {"DeleteValue", [&] { orphan.DeleteValue(u"V"); }},
      {"CreateKey", [&] { orphan.CreateKey(u"K"); }},
      {"OpenKey", [&] { orphan.OpenKey(u"K"); }},
      {"DeleteKey", [&] { orphan.DeleteKey(u"K"); }},
      {"ValuesIterator", [&] { orphan.ValuesIterator(); }},
      {"SubkeysIterator", [&] { orphan.SubkeysIterator(); }},
      {"value Get", [&] { value.Get(out, false); }},
      {"value Set", [&] { value.Set(Processor::Variant(1u)); }},
      {"keyless Get", [&] { keyless.Get(out, false); }},
      {"keyless SetTyped", [&] { keyless.SetTyped(0, Processor::Variant()); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached only when the call returned normally. It records a failure without leaving the
      // test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Processor::Error& e) {
      // The code and the text are both checked, so another Error raised on the way would not pass
      // for the expected one.
      EXPECT_EQ(e.Code(), 0x10001u) << c.name;
      EXPECT_EQ(Narrow(e.get()->Text()), "Attempt to use null reference.") << c.name;
    }
  }
  // CreateKey has to raise the error before it touches the registry, so no key K may be left
  // behind.
  EXPECT_FALSE(access_.KeyExists(u"Software\\Kesthub\\K", 0, true));
}

TEST_P(RegistryKeys, TheRootLivesWhileAKeyOfItsTreeRefersToIt) {
  ResultRef<RegistryKey> software = OpenRegistryKey(HKEY_CURRENT_USER, u"Software", false, *api_);
  ASSERT_TRUE(software);
  // A weak link watches the root without keeping it alive; a counted one would make the last check
  // below impossible.
  const MemberRefPtr<RegistryRootKey, Processor::kMemberWeak> root(nullptr,
                                                                   software->Root().get());
  ResultRef<RegistryKey> base = software->CreateKey(u"Kesthub");
  ASSERT_TRUE(base);
  // The key made from software links to the root directly, so releasing software must not take the
  // root away.
  software.Reset();
  ASSERT_TRUE(root.Resolve()) << "held by the key made from the released one";
  ResultRef<RegistryValue> value = base->GetValue(u"V");
  auto subkeys = base->SubkeysIterator();
  // From here the key object has two holders, the value and the iterator, and the root lives
  // through that key.
  base.Reset();
  EXPECT_TRUE(root.Resolve()) << "held through the value's key";
  // More than the pointer has to survive: the write goes through the value's key to the root's
  // access.
  EXPECT_TRUE(value->Set(Processor::Variant(3u)));
  value.Reset();
  EXPECT_TRUE(root.Resolve()) << "held through the iterator's key";
  subkeys.reset();
  // The iterator was the last holder of the key, and the key of the root, so releasing it frees
  // both by counting alone.
  EXPECT_FALSE(root.Resolve()) << "gone with the last key, without a collection";
  // Read through the separate access, as no object of the tree is left.
  EXPECT_EQ(access_.ReadDword(u"Software\\Kesthub", u"V", 0), 3u);
}

TEST_P(RegistryKeys, AValuesIteratorOverNoValuesHasNoCurrent) {
  ResultRef<RegistryKey> base = Base();
  auto it = base->ValuesIterator();
  EXPECT_FALSE(it->IsValid());
  EXPECT_FALSE(it->CurrentItem());
  // Moving on past the end is allowed: the position goes from 0 to 1 and then 2, with no current
  // value at either.
  it->Next();
  it->Next();
  EXPECT_FALSE(it->IsValid());
  // Goes back to position 1, and a step back leaves no current element in any case.
  it->StepBack();
  EXPECT_FALSE(it->IsValid());
}

TEST_P(RegistryKeys, IteratorsWalkInTheRegistrysOrder) {
  ResultRef<RegistryKey> base = Base();
  for (const char16_t* name : {u"Beta", u"alpha", u"Gamma"}) ASSERT_TRUE(base->CreateKey(name));
  for (const char16_t* name : {u"Z", u"A", u"M"}) {
    ASSERT_TRUE(access_.SetString(u"Software\\Kesthub", name, u"x", REG_SZ));
  }
  auto subkeys = base->SubkeysIterator();
  // Subkeys are sorted by name without regard to case; by code units, alpha would come after
  // Gamma.
  EXPECT_EQ(Walk(*subkeys, [](RegistryKey& k) { return k.Name(); }),
            (std::vector<std::string>{"alpha", "Beta", "Gamma"}));
  auto values = base->ValuesIterator();
  ASSERT_TRUE(values->IsValid());
  ResultRef<RegistryValue> first = values->CurrentItem();
  EXPECT_EQ(first->RecordedType(), static_cast<uint32_t>(REG_SZ));
  // The text "x" is one UTF-16 unit, 2 bytes, and no NUL is stored with it.
  EXPECT_EQ(first->RecordedSize(), 2u);
  // Values keep the order in which they were written, unlike subkeys.
  EXPECT_EQ(Walk(*values, [](RegistryValue& v) { return v.Name(); }),
            (std::vector<std::string>{"Z", "A", "M"}));
  // A subkey reached by the iterator is a key of the same tree.
  auto again = base->SubkeysIterator();
  // The first iterator was used up by Walk, so a new one is needed to stand on the first subkey.
  ResultRef<RegistryKey> alpha = again->CurrentItem();
  EXPECT_EQ(alpha->WidePath(), u"Software\\Kesthub\\alpha");
  EXPECT_EQ(alpha->Root().get(), base->Root().get());
}

// A traced case, "in the middle": one Next stands on B at position 1. Deleting B leaves A, C, D;
// StepBack goes to 0 and Next to 1, where C now stands, so the walk gives C, D. Without the step
// back, Next would go to 2 and skip C.
TEST_P(RegistryKeys, DeletingTheCurrentElementThenBackAndNextVisitsTheNextOne) {
  struct Case {
    const char* name;
    int steps;  // Next calls after construction before deleting
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"at the first", 0, {"B", "C", "D"}},
      {"in the middle", 1, {"C", "D"}},
      {"at the last", 3, {}},
  };
  for (const auto& c : cases) {
    ResultRef<RegistryKey> base = Base();
    for (const char16_t* name : {u"A", u"B", u"C", u"D"}) {
      ASSERT_TRUE(base->CreateKey(name)) << c.name;
      // Subkeys and values get the same four names, so one list of expected names serves both
      // iterators.
      ASSERT_TRUE(access_.SetDword(u"Software\\Kesthub", name, 1)) << c.name;
    }
    auto subkeys = base->SubkeysIterator();
    auto values = base->ValuesIterator();
    for (int i = 0; i < c.steps; ++i) {
      subkeys->Next();
      values->Next();
    }
    ASSERT_TRUE(subkeys->IsValid()) << c.name;
    EXPECT_TRUE(base->DeleteKey(subkeys->CurrentItem()->Name())) << c.name;
    subkeys->StepBack();
    // Between the step back and Next there is no current element, even where an earlier one
    // exists.
    EXPECT_FALSE(subkeys->IsValid()) << c.name;
    subkeys->Next();
    // At the first element the position goes from 0 to -1 and back to 0, now B. At the last it
    // goes from 3 to 2 and back to 3, where nothing is left.
    EXPECT_EQ(Walk(*subkeys, [](RegistryKey& k) { return k.Name(); }), c.rest) << c.name;

    ASSERT_TRUE(values->IsValid()) << c.name;
    EXPECT_TRUE(values->CurrentItem()->Set(Processor::Variant())) << c.name;  // deletes it
    values->StepBack();
    values->Next();
    EXPECT_EQ(Walk(*values, [](RegistryValue& v) { return v.Name(); }), c.rest) << c.name;
    // Removes the key with all that is left in it, so the next case starts again from the four
    // full names.
    EXPECT_TRUE(base->DeleteKey(u"")) << c.name;
  }
}

TEST_P(RegistryKeys, BackWithoutDeletingRevisitsTheSamePlace) {
  ResultRef<RegistryKey> base = Base();
  for (const char16_t* name : {u"A", u"B"}) ASSERT_TRUE(base->CreateKey(name));
  auto it = base->SubkeysIterator();
  it->Next();
  it->StepBack();
  it->Next();
  ASSERT_TRUE(it->IsValid());
  // The position goes 0, 1, 0, 1, so B is met again: stepping back pays off only after a deletion.
  EXPECT_EQ(Narrow(it->CurrentItem()->Name()), "B");
  // Back at the start goes no further than before the first element.
  it->StepBack();
  it->StepBack();
  it->StepBack();
  // The three steps back from B at 1 give 0, -1 and again -1, so this Next lands on A at 0.
  // Without the stop at -1 it would take one more Next to reach A.
  it->Next();
  EXPECT_EQ(Narrow(it->CurrentItem()->Name()), "A");
}

}  // namespace
