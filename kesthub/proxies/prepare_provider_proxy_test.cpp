/*
 * Tests the reply reader on hand-built bytes first, then the proxy over a loopback. The byte tests
 * build replies with ObjectReply and reduce each outcome to an error code with CodeOfReading. The
 * loopback tests import a sequence from one side, cast it to the prepare provider and compare what
 * crosses with what was made. The fixture starts the library's parts once for the suite and builds
 * fresh loopback sides for each test, with the marshaller type as the test parameter.
 */
#include "proxies/prepare_provider_proxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boundary/tagged_block.h"
#include "core/startup_steps.h"
#include "expressions/prepared_sequence.h"
#include "expressions/sequence_compiler.h"
#include "expressions/sequence_impl.h"
#include "interfaces/interface_variant.h"
#include "remoting/loopback_fixture_test_support.h"
#include "remoting/proxy_test_support.h"
#include "remoting/remote_releases.h"

namespace Processor::Proxies {
namespace {

constexpr uint32_t kCorrupt = 0x120018;
constexpr uint32_t kNotFastReply = 0x120019;

// {44011, size, 0, form 1, 0, 0, ids, 0, 0, 0, 0} and the result bytes.
std::vector<uint8_t> ObjectReply(std::vector<uint8_t> result, uint8_t ids) {
  // The header takes 20 bytes, so result[0] lands at +20, where the reader looks for the null
  // flag, and a reference begins at +21.
  std::vector<uint8_t> b(20 + result.size(), 0);
  StoreU32(b.data(), 44011);
  b[12] = 1;
  b[15] = ids;
  std::copy(result.begin(), result.end(), b.begin() + 20);
  // The size word counts the result bytes too: a 9-byte result makes it 29.
  StoreU32(b.data() + 4, static_cast<uint32_t>(b.size()));
  return b;
}

// Gives the code of the error raised, or 0 when the read ends without one. A null result and a
// real enumerator both give 0, and an exception of another type passes through and fails the test.
uint32_t CodeOfReading(const std::vector<uint8_t>& bytes) {
  try {
    (void)ReadEnumeratorFromReply(bytes.data());
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

TEST(ReadEnumeratorFromReply, RefusesShortAndForeignRepliesAndGivesNullForTheNullFlag) {
  EXPECT_FALSE(ReadEnumeratorFromReply(nullptr));
  // The one result byte 1 is the null flag, so 21 bytes are enough here.
  EXPECT_FALSE(ReadEnumeratorFromReply(ObjectReply({1}, 0).data())) << "the null flag";
  const std::vector<uint8_t> other = testing::LittleEndian({44005, 12, 0});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t code;
  } cases[] = {
      {"20 bytes", ObjectReply({}, 0), kCorrupt},
      {"21 bytes without the null flag", ObjectReply({0}, 0), kCorrupt},
      {"28 bytes without the null flag", ObjectReply({0, 1, 0, 0, 0, 0, 0, 0}, 1), kCorrupt},
      {"another code", other, kNotFastReply},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeOfReading(c.bytes), c.code) << c.name;
}

// Every shortened copy and every single-bit change of a 29-byte reply is
// read or refused, never read past its end (the size word is kept true to
// the bytes, as the connection guarantees).
TEST(ReadEnumeratorFromReply, TruncationsAndBitFlipsAreReadOrRefused) {
  const std::vector<uint8_t> whole = ObjectReply({0, 0x41, 0x23, 0, 0, 0x55, 0x44, 0x33, 0x22}, 1);
  ASSERT_EQ(whole.size(), 29u);
  // Starts at 8 because the size word at +4 must exist to be rewritten.
  for (size_t size = 8; size < whole.size(); ++size) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + size);
    StoreU32(cut.data() + 4, static_cast<uint32_t>(size));
    const uint32_t code = CodeOfReading(cut);
    // Below 21 bytes the flag at +20 is missing, so an error is required. From 21 on, the loop
    // only asks that the read come to an end.
    if (size < 21) {
      EXPECT_NE(code, 0u) << size;
    }
  }
  for (size_t bit = 0; bit < whole.size() * 8; ++bit) {
    // Bits 32 to 63 are skipped. Of the rest, bit 160 for example is the lowest bit of byte 20 and
    // turns the null flag on.
    if (bit / 8 >= 4 && bit / 8 < 8) continue;  // the size word stays true
    std::vector<uint8_t> flipped = whole;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    (void)CodeOfReading(flipped);
  }
}

// The proxy over the loopback at each marshaller type: 32-byte requests,
// the text as it was made, the parameters null when there are none, and
// the direct-dispatch cell of the first call reused by the second.
class PrepareProviderLoopback : public ::testing::TestWithParam<uint32_t> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    ASSERT_TRUE(StartupInterfaceSystem());
    ASSERT_TRUE(StartupProxyMakers());
    ASSERT_TRUE(StartupEnumeratorConstructor());
    ASSERT_TRUE(StartupPreparedSequences());
    ASSERT_TRUE(StartupEnumeratorStreams());
    ASSERT_TRUE(StartupEnumeratorPump());
  }
  void SetUp() override { sides = std::make_unique<testing::LoopbackSides>(GetParam()); }
  // The test body's references are gone by this point. The flush runs while the sides still exist,
  // and the reset then ends the loopback.
  void TearDown() override {
    Remoting::FlushRemoteReleases();
    sides.reset();
  }
  // Imports the sequence's interface, then casts the import, so the provider returned is reached
  // through the connection.
  ResultRef<Kestrum::PrepareProvider> Imported(Kestrum::Sequence* prepared) {
    const InterfaceRef imported = sides->Import(MakeInterfaceRef<Kestrum::Sequence>(prepared));
    return QueryInterface<Kestrum::PrepareProvider>(imported);
  }
  std::unique_ptr<testing::LoopbackSides> sides;
};

TEST_P(PrepareProviderLoopback, TextAndParametersCrossAndTheSecondCallReusesTheCell) {
  ResultRef<Kestrum::Sequence> plain =
      Kestrum::CreatePrepareProvider(String(u"Size > 10"), nullptr);
  ResultRef<Kestrum::PrepareProvider> local =
      QueryInterface<Kestrum::PrepareProvider>(MakeInterfaceRef<Kestrum::Sequence>(plain.get()));
  ResultRef<Kestrum::PrepareProvider> remote = Imported(plain.get());
  ASSERT_TRUE(remote);
  ASSERT_NE(dynamic_cast<PrepareProviderProxy*>(remote.get()), nullptr);
  // A baseline, since the import and the cast above may already have been counted.
  const size_t before = sides->Count(8);
  EXPECT_EQ(remote->GetText().compare(local->GetText()), 0);
  ASSERT_EQ(sides->Count(8), before + 1);
  EXPECT_EQ(sides->Last(8).bytes.size(), 32u);
  EXPECT_FALSE(remote->GetParameters()) << "no parameters: the null flag, not an empty one";
  // With parameter 0 the second call leaves the count at before + 1; with 1 and 2 it adds another
  // 32-byte request.
  if (GetParam() == 0) {
    EXPECT_EQ(sides->Count(8), before + 1) << "the cell of GetText served GetParameters";
  } else {
    EXPECT_EQ(sides->Count(8), before + 2);
    EXPECT_EQ(sides->Last(8).bytes.size(), 32u);
  }
}

TEST_P(PrepareProviderLoopback, AConditionWithObjectsIsRebuiltHereFromItsTextAndObjects) {
  ResultRef<Kestrum::Sequence> built = Kestrum::SequenceImpl::Create();
  ResultRef<Kestrum::Sequence> object = Kestrum::SequenceImpl::Create();
  // Operands come before their operator, so this reads Self == object.
  built->Variable("Self", Variant())
      ->Constant(MakeInterfaceVariant(MakeInterfaceRef<Kestrum::Sequence>(object.get())))
      ->Equal();
  ResultRef<Kestrum::Evaluator> compiled =
      Kestrum::CompileCondition(MakeInterfaceRef<Kestrum::Sequence>(built.get()));
  ResultRef<Kestrum::Sequence> prepared =
      QueryInterface<Kestrum::Sequence>(MakeInterfaceRef<Kestrum::Evaluator>(compiled.get()));
  ASSERT_TRUE(prepared);
  ResultRef<Kestrum::PrepareProvider> remote = Imported(prepared.get());
  ASSERT_TRUE(remote);
  ResultRef<Kestrum::Enumerator> parameters = remote->GetParameters();
  ASSERT_TRUE(parameters);
  size_t count = 0;
  for (parameters->Reset(); parameters->IsValid(); parameters->Next()) ++count;
  // The object constant is the condition's single parameter.
  EXPECT_EQ(count, 1u);
}

INSTANTIATE_TEST_SUITE_P(MarshallerTypes, PrepareProviderLoopback, ::testing::Values(0u, 1u, 2u));

}  // namespace
}  // namespace Processor::Proxies
