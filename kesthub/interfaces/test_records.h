// Records shaped like the library's own, over a small test interface whose
// handlers act on a TestAccount object, for the tests and benchmarks of this
// folder. Tests only.
#pragma once

#include <cstdint>
#include <string>

#include "interfaces/interface_cast.h"
#include "interfaces/reflection_record.h"

namespace Processor::testing {

// The handlers below act on these public fields, so a test or benchmark can read a handler's
// effect directly. calls counts AddHandler and ClearHandler, not the property handlers or
// FailHandler.
class TestAccount : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x55550001;
  static constexpr const char kInterfaceName[] = "Test.Account";
  int32_t total = 0;
  std::string user;
  std::string password;
  int calls = 0;
  Variant lastArguments[3];
};

class TestAccountObject final : public TestAccount {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<TestAccount>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<TestAccount>(); }
};

// The pointer must be the address of the TestAccount part, since a cast from void cannot adjust
// it.
inline TestAccount* AccountOf(void* object) { return static_cast<TestAccount*>(object); }

inline Variant* GetUser(Variant* result, void* object) {
  *result = Variant(AccountOf(object)->user);
  return result;
}
inline void SetUser(void* object, const Variant& value) {
  AccountOf(object)->user = value.ToIdentifier();
}
inline void SetPassword(void* object, const Variant& value) {
  AccountOf(object)->password = value.ToIdentifier();
}
inline Variant* GetTotal(Variant* result, void* object) {
  *result = Variant(AccountOf(object)->total);
  return result;
}
// Add(a, b): total += a + b; answers the new total.
inline Variant* AddHandler(Variant* result, void* object, const Variant* arguments) {
  TestAccount* account = AccountOf(object);
  // The call and its arguments are recorded before any conversion, so they remain if a ToLong
  // below throws, while total is still unchanged.
  account->calls++;
  account->lastArguments[0] = arguments[0];
  account->lastArguments[1] = arguments[1];
  int32_t sum = arguments[0].ToLong();
  // The second argument may be TEmpty and then adds nothing, but its slot must exist, since it is
  // read either way. With total 10, Add(5, 2) gives 17, and 5 with an empty second slot gives 15.
  if (arguments[1].Tag() != TEmpty) sum += arguments[1].ToLong();
  account->total += sum;
  *result = Variant(account->total);
  return result;
}
inline Variant* ClearHandler(Variant* result, void* object, const Variant*) {
  AccountOf(object)->total = 0;
  AccountOf(object)->calls++;
  *result = Variant();
  return result;
}
// Throws before touching the result or the object, so calls does not count it.
inline Variant* FailHandler(Variant*, void*, const Variant*) {
  throw Common::Error(0x11111111, 0x22222222, 0x120012);
}
// Has the constructor handler's shape, with no object pointer, and reports an empty Variant, so
// the constructor rows below can run without an object being made.
inline Variant* MakeNothing(Variant* result, Variant*) {
  *result = Variant();
  return result;
}

// Shared by Add and add, two account methods whose names differ in case alone and whose ids
// differ.
inline constexpr ParameterRecord kAddParameters[] = {
    {"value", TLong, 0, 0, nullptr},
    {"key", TLong, 0, 1, nullptr},
};
inline constexpr ParameterRecord kCredentialsParameter[] = {{"Credentials", TString, 0, 0, nullptr}};
inline constexpr ParameterRecord kNameValueParameters[] = {
    {"Name", TString, 0, 0, nullptr},
    {"Value", TVariant, 0, 0, nullptr},
};

// Shaped like "Kestrum.Logon": Password and User writable, Password's
// getter never discloses it; one constructor CreateByCredentials.
inline constexpr PropertyRecord kLogonProperties[] = {
    {"Password", 0x3ba4c2e4, 0xa67bcfd1, TString, 0, &WriteOnlyPropertyGetter, &SetPassword, 0},
    {"User", 0x7f7a8e57, 0x0f94a36e, TString, 0, &GetUser, &SetUser, 0},
};
inline constexpr ConstructorRecord kLogonConstructors[] = {
    {&MakeNothing, 0x7c99a7d9, kCredentialsParameter, 1},
};
inline constexpr InterfaceRecord kLogonRecord = {
    kLogonProperties, 2, nullptr, 0, kLogonConstructors, 1, "Test.Logon"};
static_assert(RecordIsWellFormed(kLogonRecord));

// Methods and a read-only default property; the first constructor takes
// parameters, the second none.
inline constexpr MethodRecord kAccountMethods[] = {
    {"Add", 0x8467fd44, TLong, 0, &AddHandler, kAddParameters, 2},
    {"Clear", 0x820d870c, TEmpty, 0, &ClearHandler, nullptr, 0},
    {"Fail", 0x01234567, TEmpty, 0, &FailHandler, nullptr, 0},
    {"add", 0x11112222, TLong, 0, &AddHandler, kAddParameters, 2},
};
// Count has no setter and a zero second id. Owner uses GetUser and SetUser, so it reads and writes
// the same user field as the logon record's User.
inline constexpr PropertyRecord kAccountProperties[] = {
    {"Count", 0x30000001, 0, TLong, 0, &GetTotal, nullptr, kPropertyDefault},
    {"Owner", 0x30000002, 0x30000003, TString, 0, &GetUser, &SetUser, 0},
};
// Both rows run the same handler, so the ids and parameter lists are what tells them apart.
inline constexpr ConstructorRecord kAccountConstructors[] = {
    {&MakeNothing, 0x40000001, kNameValueParameters, 2},
    {&MakeNothing, 0x40000002, nullptr, 0},
};
// The counts are written by hand: an added row needs its number changed here too.
inline constexpr InterfaceRecord kAccountRecord = {
    kAccountProperties, 2, kAccountMethods, 4, kAccountConstructors, 2, "Test.Account"};
static_assert(RecordIsWellFormed(kAccountRecord));

// A record with a write-only property (no getter), unlike the library's.
inline constexpr PropertyRecord kSinkProperties[] = {
    {"Input", 0x50000001, 0x50000002, TLong, 0, nullptr, &SetUser, 0},
};
inline constexpr InterfaceRecord kSinkRecord = {kSinkProperties, 1, nullptr, 0, nullptr, 0,
                                                "Test.Sink"};

}  // namespace Processor::testing
