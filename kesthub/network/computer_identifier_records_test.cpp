#include "network/computer_identifier_records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/error.h"
#include "global/logon.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {
namespace {

using Processor::ResultRef;
using Processor::String;
using Processor::Variant;

// A computer of another module, as the handlers see it.
class FakeComputer final : public virtual ComputerIdentifier {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ComputerIdentifier>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ComputerIdentifier>();
  }
  bool IsAvailable() override { return true; }
  String Name() override { return u"host"; }
  bool IsProtocolSupported(uint32_t protocol, uint32_t minVersion, uint32_t version) override {
    seen = {protocol, minVersion, version};
    return protocol == 19;
  }
  uint32_t GetCommonVersion(uint32_t, uint32_t minVersion, uint32_t) override {
    return minVersion + 1;
  }
  int64_t Connect(uint32_t, uint32_t, uint32_t, Logon* logon) override {
    given = logon;
    connects++;
    return logon != nullptr ? int64_t{0x100000005} : -1;
  }
  struct {
    uint32_t protocol, minVersion, version;
  } seen{};
  Logon* given = nullptr;
  int connects = 0;
};

const Processor::MethodRecord& Method(const char* name) {
  for (uint32_t i = 0; i < kComputerIdentifierRecord.methodCount; i++) {
    if (std::strcmp(kComputerIdentifierRecord.methods[i].name, name) == 0) {
      return kComputerIdentifierRecord.methods[i];
    }
  }
  throw std::runtime_error(name);
}

TEST(ComputerIdentifierHandlers, VersionsConvertToIntegersAndResultsKeepTheirTags) {
  auto computer = ResultRef<FakeComputer>::Adopt(new FakeComputer());
  Variant arguments[3] = {Variant(String(u"19")), Variant(int32_t{2}), Variant(uint64_t{3})};
  Variant result;
  Method("IsProtocolSupported").handler(&result, computer.get(), arguments);
  EXPECT_EQ(result.Tag(), Processor::TBool);
  EXPECT_TRUE(result.GetBool());
  EXPECT_EQ(computer->seen.protocol, 19u);
  EXPECT_EQ(computer->seen.version, 3u);
  Method("GetCommonVersion").handler(&result, computer.get(), arguments);
  EXPECT_EQ(result.Tag(), Processor::TULong);
  EXPECT_EQ(result.ToULong(), 3u);
  kComputerIdentifierRecord.properties[1].getter(&result, computer.get());
  EXPECT_EQ(result.GetString(), String(u"host"));
}

TEST(ComputerIdentifierHandlers, ConnectTakesAnOptionalLogonAndAnswersTag6) {
  auto computer = ResultRef<FakeComputer>::Adopt(new FakeComputer());
  const ResultRef<Logon> logon = CreateLogon(u"u", u"p");
  struct Case {
    const char* name;
    Variant logon;
    Logon* given;
    uint64_t socket;
  };
  const Case cases[] = {
      {"no logon", Variant(), nullptr, ~uint64_t{0}},
      {"a logon", Processor::MakeInterfaceVariant(Processor::MakeInterfaceRef<Logon>(logon.get())),
       logon.get(), 0x100000005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant arguments[4] = {Variant(uint32_t{1}), Variant(uint32_t{2}), Variant(uint32_t{3}),
                            c.logon};
    Variant result;
    Method("Connect").handler(&result, computer.get(), arguments);
    EXPECT_EQ(computer->given, c.given);
    ASSERT_EQ(result.Tag(), Processor::TULong64);
    EXPECT_EQ(result.ToULong64(), c.socket);
  }
}

// A logon argument that is given but is no Logon is refused before the
// computer is asked: a wrong object never connects without credentials.
TEST(ComputerIdentifierHandlers, AGivenLogonThatIsNoLogonIsRefused) {
  auto computer = ResultRef<FakeComputer>::Adopt(new FakeComputer());
  auto other = ResultRef<FakeComputer>::Adopt(new FakeComputer());
  struct Case {
    const char* name;
    Variant logon;
    uint32_t code;
  };
  const Case cases[] = {
      {"an object that is no logon",
       Processor::MakeInterfaceVariant(Processor::MakeInterfaceRef<ComputerIdentifier>(other.get())),
       0x10001},
      {"a text", Variant(String(u"user")), Processor::kErrorVariantTypeCheck},
      {"a number", Variant(int32_t{7}), Processor::kErrorVariantTypeCheck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant arguments[4] = {Variant(uint32_t{1}), Variant(uint32_t{2}), Variant(uint32_t{3}),
                            c.logon};
    Variant result;
    uint32_t code = 0;
    try {
      Method("Connect").handler(&result, computer.get(), arguments);
    } catch (const Common::Error& error) {
      code = error.Code();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(computer->connects, 0);
    EXPECT_EQ(result.Tag(), Processor::TEmpty);
  }
}

}  // namespace
}  // namespace Kestrum
