// The TInterface paths of the Variant through a stand-in object model
// installed at the seam, as the real one will be.
#include "core/variant_interface.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/variant.h"

namespace Processor {
namespace {

// Lives on the stack of a test and is never deleted by the operations below. `refs` counts only
// resolved references not yet released, so it must be back at 0 once each ObjectRef is gone.
struct FakeObject {
  int refs = 0;
  int32_t value = 0;
  bool alive = true;     // the collector link resolves
  bool comparer = false;  // answers EquatableObject and ComparableObject
  bool answersEveryTag = false;  // ValueConvertible gives the value in the tag asked for
  bool failsCopies = false;  // a copy of a holder of it raises (as a failed allocation would)
};

// Sits behind the opaque InterfaceHolder pointer. Both members are plain pointers, so the object
// must outlive each holder of it.
struct FakeHolder {
  FakeObject* object;
  RefObject* owner;
};

// Raised by MakeHolder and lowered by the ReleaseHolder operation, so a leaked holder leaves it
// above zero and a double release below.
int g_liveHolders = 0;

FakeHolder* AsFake(const InterfaceHolder* h) {
  return reinterpret_cast<FakeHolder*>(const_cast<InterfaceHolder*>(h));
}
FakeObject* AsFake(RefObject* o) { return reinterpret_cast<FakeObject*>(o); }
RefObject* AsRef(FakeObject* o) { return reinterpret_cast<RefObject*>(o); }

// The caller owns the new holder, usually by giving it to a Variant. The object's `refs` stays as
// it is.
InterfaceHolder* MakeHolder(FakeObject* object, RefObject* owner) {
  ++g_liveHolders;
  return reinterpret_cast<InterfaceHolder*>(new FakeHolder{object, owner});
}

// The Variant must be a TInterface, since its holder is read without a check.
FakeObject* HeldObject(const Variant& v) { return AsFake(v.Holder())->object; }

// The entries are matched by position, so they must stay in the order of the members of
// VariantInterfaceOps.
const VariantInterfaceOps kFakeOps = {
    [](const InterfaceHolder* source, RefObject* owner) {
      // Raises before a holder is made, so a failed copy leaves g_liveHolders unchanged.
      if (AsFake(source)->object->failsCopies) throw Common::Error(0x11111111, 0x22222222, 0xfff2);
      return MakeHolder(AsFake(source)->object, owner);
    },
    [](const InterfaceHolder* h) { return AsFake(h)->owner; },
    [](InterfaceHolder* h) noexcept {
      --g_liveHolders;
      delete AsFake(h);
    },
    [](const InterfaceHolder* h) -> RefObject* {
      FakeObject* o = AsFake(h)->object;
      if (!o->alive) return nullptr;
      // Counts the reference that the caller receives and must give back through ReleaseObject.
      ++o->refs;
      return AsRef(o);
    },
    [](RefObject* o) noexcept { --AsFake(o)->refs; },
    [](const InterfaceHolder* h) -> const void* { return AsFake(h)->object; },
    [](const InterfaceHolder* h, uint32_t tag, Variant& out) {
      FakeObject* o = AsFake(h)->object;
      if (!o->alive) return false;
      if (o->answersEveryTag) {
        // Leaves the work to the conversions of a TLong, so value 41 gives a date of 41000 ms, and
        // a tag that a TLong cannot reach raises from here.
        out = Variant(o->value).ConvertTo(tag);
        return true;
      }
      // Answers a TLong whatever was asked, so other tags fail their check.
      out = tag == TString ? Variant(u"fake") : Variant(o->value);
      return true;
    },
    [](const Variant& a, RefObject* other, bool* equal) {
      FakeObject* o = HeldObject(a);
      // Only the left object is asked whether it has a comparer; false sends the Variant back to
      // comparing identities.
      if (!o->comparer) return false;
      *equal = other != nullptr && AsFake(other)->value == o->value;
      return true;
    },
    [](const Variant& a, RefObject* other, bool* less) {
      FakeObject* o = HeldObject(a);
      if (!o->comparer) return false;
      *less = other != nullptr && o->value < AsFake(other)->value;
      return true;
    },
    [](const InterfaceHolder* h, uint8_t out[8]) {
      // The words are copied in host byte order: the value first, then a fixed interface id.
      uint32_t words[2] = {static_cast<uint32_t>(AsFake(h)->object->value), 0xa0122e10};
      std::memcpy(out, words, 8);
    },
};

// Installs the fake table around each test. The locals of a test body are destroyed before
// TearDown runs, so by then each holder must have been released, and the table is removed only
// after that check.
class VariantInterface : public ::testing::Test {
 protected:
  void SetUp() override { SetVariantInterfaceOps(&kFakeOps); }
  void TearDown() override {
    EXPECT_EQ(g_liveHolders, 0) << "every holder released";
    SetVariantInterfaceOps(nullptr);
  }
  // Makes a holder without an owner. Declare the object before the Variant so that it is destroyed
  // after it.
  static Variant Hold(FakeObject& object) {
    return Variant::FromInterfaceHolder(MakeHolder(&object, nullptr));
  }
};

TEST_F(VariantInterface, CopiesMakeNewHoldersAndKeepOrSetTheOwner) {
  FakeObject object;
  FakeObject ownerObject;
  RefObject* owner = AsRef(&ownerObject);
  {
    Variant held = Variant::FromInterfaceHolder(MakeHolder(&object, owner));
    Variant copy(held);
    EXPECT_NE(copy.Holder(), held.Holder());
    EXPECT_EQ(AsFake(copy.Holder())->owner, owner);
    Variant stored = Variant::CopyWithOwner(held, nullptr);
    EXPECT_EQ(AsFake(stored.Holder())->owner, nullptr);
    // One holder each for `held`, `copy` and `stored`: copying never shares a holder.
    EXPECT_EQ(g_liveHolders, 3);
    stored.Clear();
    EXPECT_EQ(g_liveHolders, 2);
  }
  // Copying and clearing work on holders alone and leave no reference to the object behind.
  EXPECT_EQ(object.refs, 0);
}

TEST_F(VariantInterface, ConversionsGoThroughTheHeldObject) {
  FakeObject object;
  object.value = 41;
  Variant held = Hold(object);
  // True because the link resolves, not because the value is nonzero.
  EXPECT_TRUE(held.ToBool());
  EXPECT_FALSE(held.IsEmpty());
  EXPECT_FALSE(held.CheckEmptyConvertible());
  EXPECT_EQ(held.ToLong(), 41) << "the value-convertible path";
  EXPECT_EQ(held.ToString(), String(u"fake"));
  try {
    // The fake answers a TLong when asked for a TDouble, and the Variant must reject that answer
    // instead of reading it as a double.
    held.ToDouble();
    FAIL() << "no error";
  } catch (const Variant::Error& e) {
    EXPECT_EQ(e.Code(), kErrorVariantTypeCheck) << "the answer must carry the tag asked for";
  }
  EXPECT_THROW(held.ToBinary(), Variant::Error);
  {
    ObjectRef ref = held.ToInterface();
    EXPECT_EQ(AsFake(ref.get()), &object);
    EXPECT_EQ(object.refs, 1);
  }
  EXPECT_EQ(object.refs, 0);
  EXPECT_EQ(held.ConvertTo(TInterface).Tag(), TInterface);
  EXPECT_THROW(held.ConvertTo(TEmpty), Variant::Error);

  // From here the same Variant acts as one whose object is gone: it converts to false and to
  // TEmpty, numbers raise, and ToInterface gives a null reference without an error.
  object.alive = false;  // the link resolves to no object any more
  EXPECT_FALSE(held.ToBool());
  EXPECT_TRUE(held.CheckEmptyConvertible());
  EXPECT_EQ(held.ConvertTo(TEmpty).Tag(), TEmpty);
  EXPECT_FALSE(held.IsEmpty()) << "a TInterface is never empty";
  EXPECT_THROW(held.ToLong(), Variant::Error);
  EXPECT_FALSE(held.ToInterface());
}

// "TLong:41", "TString:'41'", "TInterface", "error 0xf0001": what a conversion gave.
std::string Outcome(const Variant& source, uint32_t target) {
  try {
    Variant v = source.ConvertTo(target);
    std::string name = Variant::TypeName(v.Tag());
    switch (v.Tag()) {
      case TDate:
      case TDouble:
        // The cast drops the fraction, which keeps the expected texts short; a date prints as its
        // milliseconds.
        return name + ":" + std::to_string(static_cast<int64_t>(v.ToDouble()));
      case TLong:
      case TLong64:
        return name + ":" + std::to_string(v.ToLong64());
      case TULong:
      case TULong64:
        return name + ":" + std::to_string(v.ToULong64());
      case TString: {
        std::string text;
        v.StringRef().toUTF8String(text);
        return name + ":'" + text + "'";
      }
      case TIdentifier:
        return name + ":'" + v.IdentifierRef() + "'";
      case TBool:
        return name + ":" + (v.GetBool() ? "true" : "false");
      default:
        return name;
    }
  } catch (const Variant::Error& e) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "error 0x%x", e.Code());
    return buffer;
  }
}

// The TInterface row of the conversion table, against every target tag:
// the value-convertible path for numbers, dates and texts, the held object
// for TInterface, whether the link resolves for TBool and TEmpty.
TEST_F(VariantInterface, EveryTargetTagOfAHeldInterface) {
  constexpr const char* E = "error 0xf0001";
  struct Row {
    const char* name;
    bool alive;
    // By target tag: TDate, TDouble, TLong, TULong, TString, TLong64, TULong64,
    // TInterface, TBinary, TIdentifier, TBool, TVariant, TError, TEmpty.
    const char* expected[kVariantTagCount];
  };
  // The columns are indexed by tag number, so a new or moved tag needs the same change in both
  // rows.
  const Row rows[] = {
      {"resolving to an object of value 41",
       true,
       {"TDate:41000", "TDouble:41", "TLong:41", "TULong:41", "TString:'41'", "TLong64:41",
        "TULong64:41", "TInterface", E, "TIdentifier:'41'", "TBool:true", "TInterface", E, E}},
      {"resolving to no object",
       false,
       {E, E, E, E, E, E, E, "TInterface", E, E, "TBool:false", "TInterface", E, "TEmpty"}},
  };
  for (const Row& row : rows) {
    FakeObject object;
    object.value = 41;
    // Without this the fake would answer a TLong for most tags and the type check would hide the
    // conversions under test.
    object.answersEveryTag = true;
    object.alive = row.alive;
    Variant held = Hold(object);
    for (uint32_t target = 0; target < kVariantTagCount; ++target) {
      EXPECT_EQ(Outcome(held, target), row.expected[target])
          << row.name << " to " << Variant::TypeName(target);
    }
    // One past the last tag, so there is no column for it and the expected error is written out.
    EXPECT_EQ(Outcome(held, kVariantTagCount), E) << row.name << " to an unknown tag";
    EXPECT_EQ(held.Tag(), TInterface) << row.name << ": the source is unchanged";
    EXPECT_EQ(object.refs, 0) << row.name << ": every resolved reference released";
  }
}

TEST_F(VariantInterface, EqualityAndOrderByComparerOrIdentity) {
  FakeObject a, b;
  a.value = 1;
  b.value = 1;
  Variant va = Hold(a);
  Variant vaAgain = Hold(a);
  Variant vb = Hold(b);
  // The two Variants have different holders, but the interface pointer behind both is the same.
  EXPECT_TRUE(va == vaAgain) << "the same interface";
  EXPECT_FALSE(va == vb) << "no comparer: identity";
  EXPECT_NE(va < vb, vb < va);
  // Setting it on `a` alone is enough, because `va` stands on the left below. Both values are 1,
  // so the objects are equal although their addresses differ.
  a.comparer = true;
  EXPECT_TRUE(va == vb) << "the comparer says equal";
  b.value = 2;
  EXPECT_TRUE(va < vb);
  EXPECT_FALSE(va == Variant()) << "never empty";
  EXPECT_FALSE(va < Variant());
}

TEST_F(VariantInterface, PackedRecordCarriesTheObjectTableId) {
  FakeObject object;
  object.value = 0x1234;
  Variant held = Hold(object);
  VariantValueRecord record;
  // The filler makes fields that the call leaves unwritten visible: `unused` and `value` must be
  // set to zero, not merely skipped.
  std::memset(&record, 0xcc, sizeof record);
  uint8_t ids[8] = {};
  uint8_t* data = nullptr;
  uint8_t* idCursor = ids;
  EXPECT_EQ(Variant::PackedIdSize(held), 8u);
  Variant::ToPackedValueRecord(record, held, data, idCursor);
  EXPECT_EQ(idCursor, ids + 8);
  EXPECT_EQ(record.kind, 5u);
  EXPECT_EQ(record.unused, 0u);
  EXPECT_EQ(record.value.asULong64, 0u);
  // Value 0x1234 and then the interface id, both with the lowest byte first, as on a little-endian
  // host.
  const uint8_t expected[8] = {0x34, 0x12, 0, 0, 0x10, 0x2e, 0x12, 0xa0};
  EXPECT_EQ(std::memcmp(ids, expected, 8), 0);
  EXPECT_EQ(Variant::ScalarValueRecord(held).kind, 8u) << "interfaces are kind 8 elsewhere";
}

// The frames of late-bound calls: copies made in place in one pass, the
// payloads deepened after. A payload that fails to copy, first, between or
// last, leaves no copy behind and takes nothing from the sources (the
// texts after the failed one were not deepened yet and must not be
// released with the frame).
TEST_F(VariantInterface, CopiesMadeInPlaceGoAwayWholeWhenAPayloadFails) {
  FakeObject held;
  FakeObject failing;
  failing.failsCopies = true;
  for (size_t at : {0u, 2u, 4u}) {
    Variant from[] = {Hold(held), Variant(int32_t{1}), Variant(u"text"), Variant(std::string("id")),
                      Hold(held)};
    // Position 0 or 4 replaces an interface and position 2 the text, so the failure comes before,
    // between or after payloads that copy well.
    from[at] = Hold(failing);
    // Raw storage runs no destructors, so copies left behind by the failed call would show in the
    // holder count.
    alignas(Variant) unsigned char storage[sizeof from];
    auto* to = reinterpret_cast<Variant*>(storage);
    // Taken after the sources are built, so their own holders are part of the expected count.
    const int before = g_liveHolders;
    EXPECT_THROW(Variant::ConstructCopies(to, from, 5), Common::Error) << at;
    EXPECT_EQ(g_liveHolders, before) << at;
    // In the pass for position 2 this slot holds the failing interface instead of the text.
    if (at != 2) {
      EXPECT_EQ(from[2].ToString(), String(u"text")) << at;
    }
    EXPECT_EQ(from[3].ToIdentifier(), "id") << at;
  }
  Variant from[] = {Hold(held), Variant(u"text"), Variant(2.5)};
  alignas(Variant) unsigned char storage[sizeof from];
  auto* to = reinterpret_cast<Variant*>(storage);
  Variant::ConstructCopies(to, from, 3);
  // One holder in the source and one in its copy; the text and the double have none.
  EXPECT_EQ(g_liveHolders, 2);
  EXPECT_NE(to[0].Holder(), from[0].Holder());
  EXPECT_EQ(to[1].ToString(), String(u"text"));
  EXPECT_EQ(to[2].ToDouble(), 2.5);
  // Needed because the copies live in raw storage and nothing else would destroy them.
  Variant::DestroyAll(to, 3);
  EXPECT_EQ(g_liveHolders, 1);
  // The source text must still be readable once its copy has been destroyed.
  EXPECT_EQ(from[1].ToString(), String(u"text"));
}

}  // namespace
}  // namespace Processor
