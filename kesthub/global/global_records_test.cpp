/*
 * Calls the handlers straight from the reflection records, with the raw target pointer and Variant
 * arguments that a member invocation would pass. The two lookup functions find an entry by name,
 * and the fixture supplies the Global object and its services as targets. Two hand-written classes
 * take the place of foreign objects, to produce answers such as null results and a full 64-bit
 * value. The tests look at the tag and interface id of a result as well as its value, since the
 * conversion is what the handlers add.
 */
#include "global/global_records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "collections/collection_impl.h"
#include "global/global_services.h"
#include "global/global_test_support.h"
#include "global/logon.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::String;
using Processor::Variant;

// Searches as many entries as the record declares, so an entry left out of the count is not found
// here either. A wrong name throws with that name as its text, which fails the test at the lookup
// and not later on a null handler.
const Processor::MethodRecord& Method(const Processor::InterfaceRecord& record, const char* name) {
  for (uint32_t i = 0; i < record.methodCount; i++) {
    if (std::strcmp(record.methods[i].name, name) == 0) return record.methods[i];
  }
  throw std::runtime_error(name);
}
const Processor::PropertyRecord& Property(const Processor::InterfaceRecord& record,
                                          const char* name) {
  for (uint32_t i = 0; i < record.propertyCount; i++) {
    if (std::strcmp(record.properties[i].name, name) == 0) return record.properties[i];
  }
  throw std::runtime_error(name);
}

class GlobalHandlers : public ::testing::Test {
 protected:
  // Goes through the Global object's own GetInterface, by the id of S. The caller keeps the
  // returned reference, as handlers are given a bare pointer that does not hold the object.
  template <typename S>
  ResultRef<S> Service() {
    return Processor::InterfaceCast<S>(global_->GetInterface(S::kInterfaceId));
  }

  // Members are built in the order of declaration and destroyed in reverse, so the rows are in
  // place before the Global object is fetched and outlast it.
  testing::GlobalRows rows_;
  ResultRef<Processor::Global> global_ = Processor::GetGlobalObject();
};

// Each declared argument type converts whatever it is given; results of
// type 7 carry the declared interface, or are TEmpty for none.
TEST_F(GlobalHandlers, ArgumentsConvertByTheirDeclaredTypes) {
  const auto logons = Service<GlobalCreateLogon>();
  const auto versions = Service<GlobalCreateFileVersion>();
  const auto members = Service<GlobalIsMemberOf>();
  {
    SCOPED_TRACE("type 4 from a number and from TEmpty (the empty text)");
    // The number becomes the user "42" and the empty value becomes an empty password, without an
    // error for either.
    Variant arguments[2] = {Variant(int32_t{42}), Variant()};
    Variant result;
    Method(kGlobalCreateLogonRecord, "CreateLogon").handler(&result, logons.get(), arguments);
    ASSERT_EQ(result.Tag(), Processor::TInterface);
    const ResultRef<Logon> logon =
        Processor::QueryInterface<Logon>(Processor::VariantInterface(result));
    ASSERT_TRUE(logon);
    EXPECT_EQ(logon->GetUser(), String(u"42"));
    EXPECT_TRUE(logon->GetPassword().isEmpty());
    // The interface in the result is typed as Logon itself, the id that the record declares for
    // it.
    EXPECT_EQ(Processor::VariantInterface(result).Id(), Logon::kInterfaceId);
  }
  {
    SCOPED_TRACE("type 9 from a text");
    Variant arguments[1] = {Variant(String(u"3.4.5"))};
    Variant result;
    Method(kGlobalCreateFileVersionRecord, "CreateFileVersion")
        .handler(&result, versions.get(), arguments);
    const ResultRef<FileVersion> version =
        Processor::QueryInterface<FileVersion>(Processor::VariantInterface(result));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->Build(), String(u"5"));
  }
  {
    SCOPED_TRACE("type 11 passed as it is, type 9 from an identifier");
    // The object is a logon service, which counts as a member of "Kestrum.Global"; the plain
    // number tried next does not.
    Variant arguments[2] = {
        Processor::MakeInterfaceVariant(Processor::MakeInterfaceRef<GlobalCreateLogon>(logons.get())),
        Variant(std::string("Kestrum.Global"))};
    Variant result;
    Method(kGlobalIsMemberOfRecord, "IsMemberOf").handler(&result, members.get(), arguments);
    ASSERT_EQ(result.Tag(), Processor::TBool);
    EXPECT_TRUE(result.GetBool());
    arguments[0] = Variant(int32_t{1});
    // The result still holds true from the call before, so reading false proves that the handler
    // wrote it anew.
    Method(kGlobalIsMemberOfRecord, "IsMemberOf").handler(&result, members.get(), arguments);
    EXPECT_FALSE(result.GetBool());
  }
  {
    SCOPED_TRACE("a type-7 result typed Kestrum.Global");
    Variant result;
    // The temporary service reference lives to the end of the whole statement, so its pointer
    // stays valid during the call. The null arguments are allowed because the method has no
    // parameters.
    Method(kGlobalGetGlobalInstanceRecord, "GetGlobalInstance")
        .handler(&result, Service<GlobalGetGlobalInstance>().get(), nullptr);
    EXPECT_EQ(Processor::VariantInterface(result).Id(), Processor::Global::kInterfaceId);
  }
}

// An interface does not convert to the identifier that the version has to be. The handler converts
// before it stores anything, so the number put into the result beforehand must still be there.
TEST_F(GlobalHandlers, AConversionThatFailsLeavesTheResultAsItWas) {
  const auto versions = Service<GlobalCreateFileVersion>();
  Variant arguments[1] = {Processor::MakeInterfaceVariant(
      Processor::MakeInterfaceRef<GlobalCreateFileVersion>(versions.get()))};
  Variant result(int32_t{7});
  EXPECT_NE(testing::CodeOfCall([&] {
              Method(kGlobalCreateFileVersionRecord, "CreateFileVersion")
                  .handler(&result, versions.get(), arguments);
            }),
            0u);
  EXPECT_EQ(result.Tag(), Processor::TLong);
}

TEST_F(GlobalHandlers, LogonAndFileVersionMembers) {
  // The text is split at its first colon: "ann" is the user and "pw:x", with its own colon, the
  // password.
  Variant arguments[1] = {Variant(String(u"ann:pw:x"))};
  Variant made;
  kLogonRecord.constructors[0].handler(&made, arguments);
  const ResultRef<Logon> logon = Processor::QueryInterface<Logon>(Processor::VariantInterface(made));
  ASSERT_TRUE(logon);
  EXPECT_EQ(logon->GetPassword(), String(u"pw:x"));
  Variant user;
  Property(kLogonRecord, "User").getter(&user, logon.get());
  EXPECT_EQ(user.GetString(), String(u"ann"));
  // The setter takes a number as well and stores it as the text "9".
  Property(kLogonRecord, "User").setter(logon.get(), Variant(int32_t{9}));
  EXPECT_EQ(logon->GetUser(), String(u"9"));

  // With two parts given, Build reads as "0" while DisplayName stays "1.2", without the added
  // zero.
  const ResultRef<FileVersion> version = Service<GlobalCreateFileVersion>()->CreateFileVersion("1.2");
  const struct {
    const char* property;
    const char16_t* text;
  } reads[] = {{"Major", u"1"}, {"Minor", u"2"}, {"Build", u"0"}, {"DisplayName", u"1.2"}};
  for (const auto& read : reads) {
    SCOPED_TRACE(read.property);
    Variant value;
    Property(kFileVersionRecord, read.property).getter(&value, version.get());
    ASSERT_EQ(value.Tag(), Processor::TString);
    EXPECT_EQ(value.GetString(), String(read.text));
  }
}

// An error object of another module, as the handlers see it.
class FakeError final : public virtual Error {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return Processor::OwnCast<Error>(this, id); }
  Processor::MetaClass* GetMetaClass() const override { return Processor::MetaClassOf<Error>(); }
  uint32_t Code() override { return 0x470001; }
  String Text() override { return u"text"; }
  ResultRef<CollectionReadonly> Fields() override { return fields; }
  String Formatted() override { return u"formatted"; }
  ResultRef<Error> SubError() override { return sub; }
  bool IsSucceeded() override { return false; }
  // The value needs more than 32 bits and its bytes all differ, so a cut or swapped result would
  // show.
  uint64_t LineTag() override { return 0x1122334455667788ull; }
  void CommonError(Variant& result) override { result = Variant(int32_t{-3}); }
  void GetField(Variant& result, const std::string& name) override {
    result = Variant(std::string("field ") + name);
  }

  // Both references start out null, the case of an error without details; the test fills them in
  // later.
  ResultRef<CollectionReadonly> fields;
  ResultRef<Error> sub;
};

TEST_F(GlobalHandlers, ErrorMembersConvertTheirResults) {
  auto error = ResultRef<FakeError>::Adopt(new FakeError());
  auto inner = ResultRef<FakeError>::Adopt(new FakeError());
  Variant value;
  {
    SCOPED_TRACE("no sub-error, no fields: TEmpty");
    Property(kErrorRecord, "SubError").getter(&value, error.get());
    EXPECT_EQ(value.Tag(), Processor::TEmpty);
    Property(kErrorRecord, "Fields").getter(&value, error.get());
    EXPECT_EQ(value.Tag(), Processor::TEmpty);
  }
  // The plain constructor is used here and not Adopt, because inner and the temporary collection
  // still release references of their own.
  error->sub = ResultRef<Error>(inner.get());
  error->fields = ResultRef<CollectionReadonly>(CollectionImpl::Make().get());
  {
    SCOPED_TRACE("a sub-error under the Error metaclass");
    Property(kErrorRecord, "SubError").getter(&value, error.get());
    EXPECT_EQ(Processor::VariantInterface(value).Id(), Error::kInterfaceId);
  }
  {
    SCOPED_TRACE("fields under the read-only collection's metaclass");
    Property(kErrorRecord, "Fields").getter(&value, error.get());
    EXPECT_EQ(Processor::VariantInterface(value).Id(), CollectionReadonly::kInterfaceId);
  }
  {
    SCOPED_TRACE("the line tag declared 5 goes as tag 6");
    Property(kErrorRecord, "LineTag").getter(&value, error.get());
    // The record declares TLong64 for this property, yet the value arrives as TULong64; a reader
    // has to go by the tag.
    ASSERT_EQ(value.Tag(), Processor::TULong64);
    EXPECT_EQ(value.ToULong64(), 0x1122334455667788ull);
  }
  Property(kErrorRecord, "Code").getter(&value, error.get());
  EXPECT_EQ(value.Tag(), Processor::TULong);
  EXPECT_EQ(value.ToULong(), 0x470001u);
  Property(kErrorRecord, "CommonError").getter(&value, error.get());
  EXPECT_EQ(value.ToLong(), -3);
  // The name is a number, converted to "12" before GetField sees it, hence "field 12".
  Variant name[1] = {Variant(int32_t{12})};
  Method(kErrorRecord, "GetField").handler(&value, error.get(), name);
  EXPECT_EQ(value.GetIdentifier(), "field 12");
  Property(kErrorRecord, "IsSucceeded").getter(&value, error.get());
  EXPECT_EQ(value.Tag(), Processor::TBool);
}

// A service of another module whose operation makes nothing.
class NoVersions final : public virtual GlobalCreateFileVersion {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<GlobalCreateFileVersion>(this, id);
  }
  ResultRef<Processor::GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
  ResultRef<FileVersion> CreateFileVersion(const std::string&) override { return {}; }
};

// The operation returns a null reference. The result starts as a number, so the tag TEmpty shows
// that the handler stored an empty value and did not skip the result.
TEST_F(GlobalHandlers, ANullObjectResultIsTEmptyNotAnInterfaceHoldingNull) {
  auto none = ResultRef<NoVersions>::Adopt(new NoVersions());
  Variant arguments[1] = {Variant(std::string("1"))};
  Variant result(int32_t{1});
  Method(kGlobalCreateFileVersionRecord, "CreateFileVersion").handler(&result, none.get(), arguments);
  EXPECT_EQ(result.Tag(), Processor::TEmpty);
}

TEST_F(GlobalHandlers, ObjectInfoAnswersByName) {
  const auto logons = Service<GlobalCreateLogon>();
  // The ObjectInfo is obtained from the logon service and answers for that object, so the handler
  // needs just the name. The name is given as a text and converted to an identifier on the way.
  const ResultRef<ObjectInfo> info = Processor::QueryObject<ObjectInfo>(logons.get());
  ASSERT_TRUE(info);
  Variant name[1] = {Variant(String(u"Kestrum.Global"))};
  Variant result;
  Method(kObjectInfoRecord, "IsMemberOf").handler(&result, info.get(), name);
  EXPECT_TRUE(result.GetBool());
}

}  // namespace
}  // namespace Kestrum
