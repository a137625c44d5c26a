// The typed proxies between two processes: this program as the client of
// the host program remote_test_host, over local RPC and over TCP on
// loopback. The host's objects come in as imports of this process's object
// table; typed casts of them give the registered proxies, whose calls
// reach the host's stub tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "boundary/object_ids.h"
#include "bus/connection_providers.h"
#include "bus/object_table.h"
#include "core/startup_steps.h"
#include "enumerators/enumerator_factory.h"
#include "enumerators/typed_test_support.h"
#include "expressions/sequence_impl.h"
#include "global/export_members.h"
#include "global/global_members.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "proxies/collection_proxies.h"
#include "proxies/enumerator_proxies.h"
#include "proxies/export_proxies.h"
#include "proxies/global_proxies.h"
#include "proxies/network_proxies.h"
#include "proxies/service_proxies_test_support.h"
#include "proxies/value_proxies.h"
#include "interfaces/interface_variant.h"
#include "remoting/proxy_lookup.h"
#include "remoting/proxy_test_support.h"
#include "remoting/remote_test_host_support.h"
#include "remoting/serve_connection.h"
#include "siblings/callwire/callwire_test_support.h"

namespace Processor::Proxies {

namespace {

using serviceproxies::CreateLogonProxy;
using serviceproxies::GetExportInstanceProxy;
using serviceproxies::GetGlobalInstanceProxy;

// Built on the first call and kept until the program ends, so the tests of both transports share
// one folder.
Callwire::testing::ScopedRuntimeFolder& Folder() {
  static Callwire::testing::ScopedRuntimeFolder folder;
  return folder;
}

using Client = testing::HostClient;

using testing::ErrorCodeOf;

// The parameter picks the transport: false for local RPC, true for TCP. Each test gets its own
// host session and client, while the started library parts and registered proxy makers stay for
// the whole suite.
class RemoteProxies : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    // Called for its effect: the folder is in place before a host is started.
    Folder();
    ASSERT_TRUE(StartupInterfaceSystem());
    ASSERT_TRUE(StartupEnumeratorConstructor());
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    ASSERT_TRUE(StartupProxyMakers());
    // These three Global services get their proxies from the test support header. They must be
    // registered before a test casts to them, because a cast to a remote interface needs a maker
    // under that interface's id.
    Remoting::RegisterProxyMaker(Kestrum::GlobalCreateLogon::kInterfaceId,
                                 &MakeProxy<CreateLogonProxy, Kestrum::GlobalCreateLogon>);
    Remoting::RegisterProxyMaker(
        Kestrum::GlobalGetGlobalInstance::kInterfaceId,
        &MakeProxy<GetGlobalInstanceProxy, Kestrum::GlobalGetGlobalInstance>);
    Remoting::RegisterProxyMaker(
        Kestrum::GlobalGetExportInstance::kInterfaceId,
        &MakeProxy<GetExportInstanceProxy, Kestrum::GlobalGetExportInstance>);
  }
  void SetUp() override {
    host_ = std::make_unique<testing::HostSession>(REMOTE_TEST_HOST, "proxies-", GetParam());
    // A fatal check, since without a ready host no client could connect and the rest would only
    // repeat that failure.
    ASSERT_TRUE(host_->Ready());
    client_ = host_->NewClient();
    ASSERT_TRUE(client_->Connected());
  }
  void TearDown() override {
    // The client goes first, while the host it is connected to still exists.
    client_.reset();
    host_.reset();
  }

  std::unique_ptr<testing::HostSession> host_;
  std::unique_ptr<Client> client_;
};

TEST_P(RemoteProxies, AGlobalObjectOfTheHostIsCastAndItsServicesCalled) {
  const InterfaceRef imported = client_->Import("Global");
  ASSERT_FALSE(imported.Empty());
  const ResultRef<Global> global = QueryInterface<Global>(imported);
  ASSERT_TRUE(global);
  EXPECT_NE(dynamic_cast<GlobalProxy*>(global.get()), nullptr) << "the registered proxy";
  EXPECT_EQ(QueryObject<Global>(global.get()).get(), global.get()) << "cast again: the same proxy";

  // The cast starts from the Global proxy, not from the import, so it shows that another interface
  // of a remote object can be reached from a proxy already held.
  const ResultRef<Kestrum::GlobalCreateLogon> creator =
      QueryObject<Kestrum::GlobalCreateLogon>(global.get());
  ASSERT_TRUE(creator);
  const ResultRef<Kestrum::Logon> logon = creator->CreateLogon(String(u"ann"), String(u"pw"));
  ASSERT_TRUE(logon);
  EXPECT_NE(dynamic_cast<LogonProxy*>(logon.get()), nullptr);
  EXPECT_EQ(logon->GetUser(), String(u"ann"));
  // The new name is read back by a separate call, which shows that the logon changed and did not
  // just accept the call.
  logon->SetUser(String(u"bob"));
  EXPECT_EQ(logon->GetUser(), String(u"bob"));
  // The password can be set but not read. The refusal must arrive as the same error code a local
  // caller would see.
  EXPECT_EQ(ErrorCodeOf([&] { logon->GetPassword(); }), kErrorWriteOnlyProperty);

  const ResultRef<Kestrum::GlobalGetGlobalInstance> instance =
      QueryObject<Kestrum::GlobalGetGlobalInstance>(global.get());
  ASSERT_TRUE(instance);
  // Only the kind of the result is checked, not whether it is the same pointer as global.
  const ResultRef<Global> same = instance->GetGlobalInstance();
  ASSERT_TRUE(same);
  EXPECT_NE(dynamic_cast<GlobalProxy*>(same.get()), nullptr);

  const ResultRef<Kestrum::ObjectInfo> info = QueryObject<Kestrum::ObjectInfo>(global.get());
  ASSERT_TRUE(info);
  EXPECT_NE(dynamic_cast<ObjectInfoProxy*>(info.get()), nullptr);
  // One name that must match and one that must not, so an answer that is constantly true or false
  // fails.
  EXPECT_TRUE(info->IsMemberOf("Kestrum.Global"));
  EXPECT_FALSE(info->IsMemberOf("Kestrum.Logon"));

  // A service the host's Global object lacks gives nothing.
  EXPECT_FALSE(QueryObject<Kestrum::ComputerIdentifier>(global.get()));
}

TEST_P(RemoteProxies, AStreamErrorAccessorOfTheHostGivesItsErrors) {
  const InterfaceRef imported = client_->Import("StreamErrorAccessor");
  const ResultRef<Kestrum::StreamErrorAccessor> accessor =
      QueryInterface<Kestrum::StreamErrorAccessor>(imported);
  ASSERT_TRUE(accessor);
  EXPECT_NE(dynamic_cast<StreamErrorAccessorProxy*>(accessor.get()), nullptr);
  const Variant input = accessor->LastInputError();
  ASSERT_EQ(input.Tag(), TError);
  // The error inside the variant keeps its code on the way across, and the output side, which has
  // no error, arrives as an empty variant.
  EXPECT_EQ(input.GetError()->code, 0x51u);
  EXPECT_EQ(accessor->LastOutputError().Tag(), TEmpty);
}

// An enumerator the host hands out, through the factory: null where its
// route is the adapter over the host's "Kestrum.Enumerator" and no proxy of
// that interface is registered yet (0x470001), or where the route is a
// stream (chosen, not read here: the stream needs the marshalled-stream
// readers).
template <typename E>
ResultRef<Kestrum::Enumerator> Walkable(const std::function<ResultRef<Kestrum::Enumerator>()>& call) {
  ResultRef<Kestrum::Enumerator> got;
  // When the call throws, the assignment does not happen and got stays null.
  const uint32_t error = ErrorCodeOf([&] { got = call(); });
  if (error != 0) {
    // An error is tolerated only while no maker for the enumerator interface is registered. Once
    // one is, the second check fails, so a refusal cannot pass unnoticed.
    EXPECT_EQ(error, 0x470001u);
    EXPECT_EQ(Remoting::FindProxyMaker(Kestrum::Enumerator::kInterfaceId), nullptr);
    return {};
  }
  EXPECT_TRUE(got);
  // A stream enumerator is a correct result but is not walked, so null is returned. Callers must
  // therefore test the result and skip their walk, as an if around the loop does below.
  if (dynamic_cast<Kestrum::StreamTypedEnumerator<E>*>(got.get()) != nullptr) return {};
  return got;
}

TEST_P(RemoteProxies, TheHostsCollectionAddsCountsFindsAndWalksItsPairsInOrder) {
  const ResultRef<Kestrum::Collection> collection =
      QueryInterface<Kestrum::Collection>(client_->Import("Collection"));
  ASSERT_TRUE(collection);
  EXPECT_NE(dynamic_cast<CollectionProxy*>(collection.get()), nullptr);
  // Add takes the value first and the key second: 5 has no key, "two" has the key "b" and 3 has
  // the key "c".
  collection->Add(Variant(int32_t{5}), Variant());
  collection->Add(Variant(u"two"), Variant(std::string("b")));
  collection->Add(Variant(int32_t{3}), Variant(std::string("c")));
  EXPECT_EQ(collection->Count(), 3u);
  EXPECT_EQ(collection->Value(Variant()).ToLong(), 5) << "the value first, no key";
  // Contains goes by value: "two" is a value here, and its key is "b".
  EXPECT_TRUE(collection->Contains(Variant(u"two")));
  EXPECT_FALSE(collection->Contains(Variant(u"one")));
  const ResultRef<Kestrum::KeyEnumerator> keys = collection->GetEnumerator();
  ASSERT_TRUE(keys);
  EXPECT_NE(dynamic_cast<KeyEnumeratorProxy*>(keys.get()), nullptr);
  std::vector<std::string> seen;
  // The missing key of the first pair reads as the empty identifier, hence the leading "" in the
  // expected list.
  for (; keys->IsValid(); keys->Next()) seen.push_back(keys->Key().ToIdentifier());
  EXPECT_EQ(seen, (std::vector<std::string>{"", "b", "c"})) << "insertion order";

  const ResultRef<Kestrum::Enumerator> pairs = Walkable<Kestrum::PairElements>(
      [&] { return collection->GetPairsEnumerator(); });
  if (pairs) {
    // The plain interface gives values only. The typed base is needed for Current, which gives the
    // pair and with it the key.
    auto* typed = dynamic_cast<Kestrum::TypedEnumeratorBase<Kestrum::PairElements>*>(pairs.get());
    ASSERT_NE(typed, nullptr);
    std::vector<std::string> order;
    for (; typed->IsValid(); typed->Next()) order.push_back(typed->Current()->Key().ToIdentifier());
    EXPECT_EQ(order, (std::vector<std::string>{"", "b", "c"}));
  }
  // Clearing comes last, since the walks above need the three pairs.
  collection->Clear();
  EXPECT_EQ(collection->Count(), 0u);
}

TEST_P(RemoteProxies, TheHostsExportAndAnExportInformation) {
  const ResultRef<Global> global = QueryInterface<Global>(client_->Import("Global"));
  ASSERT_TRUE(global);
  const ResultRef<Kestrum::GlobalGetExportInstance> getter =
      QueryObject<Kestrum::GlobalGetExportInstance>(global.get());
  ASSERT_TRUE(getter);
  const ResultRef<Kestrum::Export> exported = getter->GetExportInstance();
  ASSERT_TRUE(exported);
  EXPECT_NE(dynamic_cast<ExportProxy*>(exported.get()), nullptr);
  EXPECT_EQ(exported->Name(), "KestrumObject");
  // When an enumerator comes back, the host's export has no interfaces to list, so it stands at
  // its end from the start.
  if (const auto interfaces = Walkable<Kestrum::ExportInfoElements>(
          [&] { return exported->Interfaces(); })) {
    EXPECT_FALSE(interfaces->IsValid()) << "invalid at once";
  }

  const ResultRef<Kestrum::ExportInterfaceInfo> info =
      QueryInterface<Kestrum::ExportInterfaceInfo>(client_->Import("ExportInterfaceInfo"));
  ASSERT_TRUE(info);
  EXPECT_NE(dynamic_cast<ExportInterfaceInfoProxy*>(info.get()), nullptr);
  EXPECT_EQ(info->Id(), 0x1234u);
  EXPECT_TRUE(info->IsSubinterface());
  EXPECT_TRUE(info->Info());
  // The parents are walked only when Walkable returns an enumerator; otherwise the order of the
  // ids goes unchecked.
  if (const auto parents = Walkable<Kestrum::Elements<TULong>>([&] { return info->ParentsId(); })) {
    std::vector<uint32_t> ids;
    for (; parents->IsValid(); parents->Next()) ids.push_back(parents->Value().ToULong());
    // 0x80000001 lies above the signed 32-bit range, so it checks that ids cross as unsigned
    // numbers.
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x80000001u, 2u}));
  }
  EXPECT_EQ(ErrorCodeOf([&] { info->CreateSubinterfaceInstance(1, nullptr); }), 0x10001u)
      << "a null parent stays null across the connection";
}

// Every value of the enumerator, from the start.
std::vector<uint32_t> Walk(Kestrum::Enumerator* e) { return Kestrum::testing::ULongsFromStart(e); }

TEST_P(RemoteProxies, AHostEnumeratorIsWalkedSlicedAndSortedWhereItIs) {
  const InterfaceRef imported = client_->Import("Enumerator");
  const ResultRef<Kestrum::Enumerator> walked = QueryInterface<Kestrum::Enumerator>(imported);
  ASSERT_TRUE(walked);
  // The walk rewinds first, so it does not depend on where the enumerator stood.
  EXPECT_EQ(Walk(walked.get()), (std::vector<uint32_t>{10, 20, 30, 40}));

  const ResultRef<Kestrum::EnumeratorSlicer> slicer =
      QueryInterface<Kestrum::EnumeratorSlicer>(imported);
  ASSERT_TRUE(slicer);
  EXPECT_NE(dynamic_cast<EnumeratorSlicerProxy*>(slicer.get()), nullptr);
  // Start 1, no end, step 2: of 10, 20, 30, 40 this takes index 1 and index 3, giving 20 and 40.
  const ResultRef<Kestrum::Enumerator> sliced = slicer->Slice(
      1, Kestrum::OptionalULong::None(), Kestrum::OptionalULong::Of(2));
  ASSERT_TRUE(sliced);
  EXPECT_EQ(Walk(sliced.get()), (std::vector<uint32_t>{20, 40}));

  const ResultRef<Kestrum::EnumeratorSorter> sorter =
      QueryInterface<Kestrum::EnumeratorSorter>(imported);
  ASSERT_TRUE(sorter);
  // Left empty, so no sort field is named. The sequence itself is an object of this process,
  // handed to the host as an interface.
  ResultRef<Kestrum::Sequence> fields = Kestrum::SequenceImpl::Create();
  const ResultRef<Kestrum::Enumerator> sorted =
      sorter->Sort(MakeInterfaceRef<Kestrum::Sequence>(fields.get()));
  ASSERT_TRUE(sorted);
  EXPECT_TRUE(QueryObject<Kestrum::EnumeratorSlicer>(static_cast<RefObject*>(sorted.get())))
      << "the sorted enumerator lives in the host: its facets are proxies too";
  // The input is already ascending and no field is given, so this shows that the host's result can
  // be walked, not that it reorders.
  EXPECT_EQ(Walk(sorted.get()), (std::vector<uint32_t>{10, 20, 30, 40}));
}

TEST_P(RemoteProxies, AHostSequenceEvaluatesThereAndAQueryCarriesTheClientsCondition) {
  const ResultRef<Kestrum::Sequence> sequence =
      QueryInterface<Kestrum::Sequence>(client_->Import("Sequence"));
  ASSERT_TRUE(sequence);
  EXPECT_NE(dynamic_cast<SequenceProxy*>(sequence.get()), nullptr);
  // Asked before the evaluation, so an empty sequence is reported as such and not as a wrong
  // result.
  EXPECT_FALSE(sequence->IsEmpty());
  EXPECT_TRUE(sequence->Evaluate().ToBool()) << "1 < 2, evaluated in the host";

  const ResultRef<Kestrum::EnumeratorReporter> reporter =
      QueryInterface<Kestrum::EnumeratorReporter>(client_->Import("ConditionReader"));
  ASSERT_TRUE(reporter);
  // Builds 3 < 2, operands first and then the operator. It is false on purpose, to tell the
  // condition's own result from the two true answers before it.
  ResultRef<Kestrum::Sequence> where = Kestrum::SequenceImpl::Create();
  where->Constant(Variant(int32_t{3}))->Constant(Variant(int32_t{2}))->Less();
  // The calls run both ways here: the client asks the host's reader, and the host reaches back for
  // the client's sequence while it answers.
  const ResultRef<Kestrum::Enumerator> answer =
      reporter->Query(MakeInterfaceRef<Kestrum::Sequence>(where.get()));
  ASSERT_TRUE(answer);
  std::vector<Variant> values;
  for (answer->Reset(); answer->IsValid(); answer->Next()) values.push_back(answer->Value());
  // Must be fatal, because the checks below index the first three values.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_TRUE(values[0].ToBool()) << "the client's tree reached the host";
  EXPECT_TRUE(values[1].ToBool()) << "through the host's proxy of the client's sequence";
  EXPECT_FALSE(values[2].ToBool()) << "3 < 2, replayed in the host";
}

TEST_P(RemoteProxies, AHostObjectIsAValueAndHostObjectsCompare) {
  // The variant holds the imported interface itself, not a converted value. The conversions below
  // start from it.
  const Variant label = MakeInterfaceVariant(client_->Import("Label"));
  ASSERT_EQ(label.Tag(), TInterface);
  const ResultRef<ValueConvertible> convertible = QueryInterface<ValueConvertible>(VariantInterface(label));
  ASSERT_TRUE(convertible);
  EXPECT_NE(dynamic_cast<ValueConvertibleProxy*>(convertible.get()), nullptr);
  // The number and the text come from the same variant, so converting it once does not replace the
  // object it holds.
  EXPECT_EQ(label.ToLong(), 12) << "the label's one readable default property, converted";
  EXPECT_EQ(label.ToString(), String(u"12"));

  const Variant one = MakeInterfaceVariant(client_->Import("Ranked1"));
  const Variant two = MakeInterfaceVariant(client_->Import("Ranked2"));
  const ResultRef<ComparableObject> comparable = QueryInterface<ComparableObject>(VariantInterface(one));
  ASSERT_TRUE(comparable);
  EXPECT_NE(dynamic_cast<ComparableObjectProxy*>(comparable.get()), nullptr);
  // Both directions and equality are asked, so a comparison whose sign is lost or swapped on the
  // way fails at least one of them.
  EXPECT_TRUE(one < two);
  EXPECT_FALSE(two < one);
  EXPECT_FALSE(one == two);
  // Ranked1 is imported a second time, and the two variants must still compare as equal.
  EXPECT_TRUE(one == MakeInterfaceVariant(client_->Import("Ranked1")));
}

TEST_P(RemoteProxies, TheHostsFactoryBuildsAnInstanceFromAText) {
  const InterfaceRef imported = client_->Import("Factory");
  const ResultRef<InterfaceFactory> factory = QueryInterface<InterfaceFactory>(imported);
  ASSERT_TRUE(factory);
  EXPECT_NE(dynamic_cast<InterfaceFactoryProxy*>(factory.get()), nullptr);
  // The argument crosses as a variant, and the new label gives the same text back, which shows
  // that it reached the constructor.
  const InterfaceRef byName = factory->CreateInstanceByName("Test.Label", Variant(u"abc"));
  ASSERT_FALSE(byName.Empty());
  EXPECT_EQ(MakeInterfaceVariant(byName).ToString(), String(u"abc"));
  // Here the class is named by its id and built from a number, which is read back as 3.
  const InterfaceRef byId = factory->CreateInstance(0x55570002, Variant(int32_t{3}));
  ASSERT_FALSE(byId.Empty()) << "the only constructor takes the number";
  EXPECT_EQ(MakeInterfaceVariant(byId).ToLong(), 3);
  // An unknown name gives an empty reference and no error, so a caller has to test the result.
  EXPECT_TRUE(factory->CreateInstanceByName("Test.Nothing", Variant(u"abc")).Empty());
}

// Every test above runs once for each transport, with the same expectations for both.
INSTANTIATE_TEST_SUITE_P(Transports, RemoteProxies, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The name becomes part of the test's name, where only letters, digits
                           // and underscores are allowed.
                           return info.param ? "Tcp" : "LocalRpc";
                         });

}  // namespace
}  // namespace Processor::Proxies
