/*
 * Checks the membership test at three levels: the name visitor alone, the walk over a live object,
 * and the ObjectInfo or value that leads to that walk. The fixture's registry has to be in place
 * first, because objects get their ObjectInfo from it. Lifetimes matter throughout: raw object
 * pointers are borrowed from references held by the test, and an ObjectInfo is deliberately left
 * to outlive its object.
 */
#include "global/object_info.h"

#include <gtest/gtest.h>

#include "collections/collection_impl.h"
#include "global/global_test_support.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

class Membership : public ::testing::Test {
 protected:
  // Built before each test body, so the rows are registered by the time a body asks for the global
  // object or an ObjectInfo.
  testing::GlobalRows rows_;
};

TEST_F(Membership, ThePrimaryInterfaceAndItsBasesCountByExactName) {
  const ResultRef<Processor::Global> global = Processor::GetGlobalObject();
  const InterfaceRef logons = global->GetInterface(GlobalCreateLogon::kInterfaceId);
  const ResultRef<Collection> collection = CollectionImpl::Make();
  struct Case {
    const char* name;
    Processor::RefObject* object;
    const char* clsname;
    bool member;
  };
  // The temporary reference made here is released at the end of the statement; `logons` is what
  // keeps the raw pointer valid for the table below.
  Processor::RefObject* service = InterfaceRef::ToRefObject(logons).get();
  const Case cases[] = {
      {"service: its primary name", service, "Kestrum.GlobalCreateLogon", true},
      {"service: its base", service, "Kestrum.Global", true},
      {"service: another service it answers is no base", service, "Kestrum.GlobalCreateFileVersion",
       false},
      {"collection: its primary name", collection.get(), "Kestrum.Collection", true},
      {"collection: its base", collection.get(), "Kestrum.CollectionReadonly", true},
      {"collection: lower case", collection.get(), "kestrum.collection", false},
      {"collection: trailing space", collection.get(), "Kestrum.Collection ", false},
      {"no object", nullptr, "Kestrum.Collection", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ObjectIsMemberOf(c.object, c.clsname), c.member);
    // The null row ends here, since there is no object to ask for an ObjectInfo.
    if (c.object == nullptr) continue;
    // The same through the "Kestrum.ObjectInfo" the registry makes.
    const ResultRef<ObjectInfo> info = Processor::QueryObject<ObjectInfo>(c.object);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->IsMemberOf(c.clsname), c.member);
  }
}

TEST_F(Membership, AValueThatHoldsNoLiveObjectIsNoMember) {
  const ResultRef<Collection> collection = CollectionImpl::Make();
  EXPECT_TRUE(ValueIsMemberOf(Processor::MakeInterfaceVariant(
                                  Processor::MakeInterfaceRef<Collection>(collection.get())),
                              "Kestrum.Collection"));
  EXPECT_FALSE(ValueIsMemberOf(Variant(int32_t{5}), "Kestrum.Collection"));
  EXPECT_FALSE(ValueIsMemberOf(Variant(), "Kestrum.Collection"));
  EXPECT_FALSE(ValueIsMemberOf(Variant(Processor::String(u"Kestrum.Collection")),
                               "Kestrum.Collection"));
}

TEST_F(Membership, AnObjectInfoDoesNotKeepItsObjectAndAnswersFalseOnceItIsGone) {
  ResultRef<Collection> collection = CollectionImpl::Make();
  const ResultRef<ObjectInfo> info = Processor::QueryObject<ObjectInfo>(collection.get());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsMemberOf("Kestrum.Collection"));
  // This drops the last counted reference; `info` holds only a weak one, so its next Resolve gives
  // null.
  collection.Reset();
  EXPECT_FALSE(info->IsMemberOf("Kestrum.Collection"));
  // Held as a value, the ObjectInfo itself answers.
  const Variant value =
      Processor::MakeInterfaceVariant(Processor::MakeInterfaceRef<ObjectInfo>(info.get()));
  // The query finds the ObjectInfo that the value already holds instead of making one about it, so
  // the question still concerns the collection that is gone.
  EXPECT_FALSE(ValueIsMemberOf(value, "Kestrum.Collection"));
}

TEST(NameMatchVisitor, StopsOnlyAtTheExactName) {
  NameMatchVisitor visitor("Kestrum.Global");
  // The object half can stay null because Visit reads only the metaclass; the empty pair below has
  // no metaclass either and is turned down before any name is compared.
  Processor::InterfacePair global{nullptr, Processor::MetaClassOf<Processor::Global>()};
  Processor::InterfacePair logon{nullptr, Processor::MetaClassOf<Logon>()};
  EXPECT_TRUE(visitor.Visit(global));
  EXPECT_FALSE(visitor.Visit(logon));
  EXPECT_FALSE(visitor.Visit({}));
}

}  // namespace
}  // namespace Kestrum
