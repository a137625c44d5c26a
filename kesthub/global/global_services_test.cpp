/*
 * Casts Global objects to service ids and checks the answers by pointer identity, interface id and
 * reference count. A cast yields a service bound to the Global object; when its last reference
 * goes, the service parks on that object's shelf, from where a later cast of the same id can bring
 * it back. The tests steer this cycle by scope, so where a block or a temporary ends matters.
 * Addresses kept beyond that are compared, not dereferenced.
 */
#include "global/global_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "global/global_test_support.h"

namespace Kestrum {
namespace {

using Processor::Global;
using Processor::InterfaceRef;
using Processor::ResultRef;

class GlobalServices : public ::testing::Test {
 protected:
  // Declared before global_, so it is set up before GetGlobalObject runs and goes only after
  // global_ has dropped its reference.
  testing::GlobalRows rows_;
  ResultRef<Global> global_ = Processor::GetGlobalObject();

  InterfaceRef Service(uint32_t id) { return global_->GetInterface(id); }
};

TEST_F(GlobalServices, EachCastOfTheGlobalObjectMakesANewServiceBoundToIt) {
  const InterfaceRef first = Service(GlobalCreateLogon::kInterfaceId);
  // first is still held, so its service cannot be on the shelf and this cast must yield another
  // object. With first dropped, the same address could come back.
  const InterfaceRef second = Service(GlobalCreateLogon::kInterfaceId);
  ASSERT_FALSE(first.Empty());
  ASSERT_FALSE(second.Empty());
  EXPECT_NE(first.Object(), second.Object());
  EXPECT_EQ(first.Id(), GlobalCreateLogon::kInterfaceId);
  // Object() points at the part whose type Id() names, so the void pointer is first cast to
  // exactly that interface. Going down to the implementing class needs dynamic_cast, as the
  // interface is a virtual base.
  auto* impl = dynamic_cast<GlobalCreateLogonImpl*>(static_cast<GlobalCreateLogon*>(first.Object()));
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->BoundGlobal().get(), global_.get());
  EXPECT_FALSE(impl->OwnRegistry());
}

// What a service object answers, by the id it is asked for.
TEST_F(GlobalServices, AServiceAnswersItselfTheOtherServicesAndNothingForTheBoundView) {
  enum class Answer { kItselfAsService, kItselfAsGlobal, kEmpty, kOtherService, kDispatcher,
                      kChunkLink };
  struct Case {
    const char* name;
    uint32_t service;
    uint32_t asked;
    Answer answer;
  };
  // The rows end at different stages. The own id, Kestrum.Global, the object-bound view and the
  // dispatchers are settled in the switch of GlobalServiceAnswer, before the registry is asked;
  // the other service, the chunk link and the chunk holder get as far as BindingAnswer. The id
  // 0x1234 passes through both without an answer.
  const Case cases[] = {
      {"own id", GlobalCreateLogon::kInterfaceId, GlobalCreateLogon::kInterfaceId,
       Answer::kItselfAsService},
      {"another service through the bound Global object", GlobalCreateLogon::kInterfaceId,
       GlobalCreateFileVersion::kInterfaceId, Answer::kOtherService},
      {"Kestrum.Global: itself, not the bound object", GlobalCreateLogon::kInterfaceId,
       Global::kInterfaceId, Answer::kItselfAsGlobal},
      {"Kestrum.Global of the instance service", GlobalGetGlobalInstance::kInterfaceId,
       Global::kInterfaceId, Answer::kItselfAsGlobal},
      {"Kestrum.Global of the membership service", GlobalIsMemberOf::kInterfaceId,
       Global::kInterfaceId, Answer::kItselfAsGlobal},
      {"object-bound view", GlobalCreateFileVersion::kInterfaceId, Processor::kSurrogateId,
       Answer::kEmpty},
      {"chunk holder", GlobalCreateFileVersion::kInterfaceId,
       Processor::ChunkContainer::kInterfaceId, Answer::kEmpty},
      {"chunk link: the binding", GlobalCreateFileVersion::kInterfaceId,
       Processor::ContextChunkLink::kInterfaceId, Answer::kChunkLink},
      {"dispatcher over its stubs", GlobalCreateFileVersion::kInterfaceId,
       Processor::kMemberDispatcherId, Answer::kDispatcher},
      {"dispatcher of the default-version stubs", GlobalCreateDefaultFileVersion::kInterfaceId,
       Processor::kMemberDispatcherId, Answer::kDispatcher},
      {"dispatcher of the logon service's stubs", GlobalCreateLogon::kInterfaceId,
       Processor::kMemberDispatcherId, Answer::kDispatcher},
      {"unknown id", GlobalCreateLogon::kInterfaceId, 0x1234, Answer::kEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InterfaceRef service = Service(c.service);
    ASSERT_FALSE(service.Empty());
    // The raw pointer outlives the reference it is taken from; service keeps the object for the
    // whole iteration.
    auto* root = Processor::InterfaceRef::ToRefObject(service).get();
    const InterfaceRef answer = root->GetInterface(c.asked);
    switch (c.answer) {
      case Answer::kItselfAsService:
        EXPECT_EQ(answer.Object(), service.Object());
        break;
      case Answer::kItselfAsGlobal:
        ASSERT_FALSE(answer.Empty());
        EXPECT_EQ(answer.Id(), Global::kInterfaceId);
        // Compared through the root part, since the Global view and the service view of one object
        // may lie at different addresses.
        EXPECT_EQ(dynamic_cast<Processor::RefObject*>(static_cast<Global*>(answer.Object())), root);
        EXPECT_NE(answer.Object(), static_cast<void*>(global_.get()));
        break;
      case Answer::kEmpty:
        EXPECT_TRUE(answer.Empty());
        break;
      case Answer::kOtherService:
        ASSERT_FALSE(answer.Empty());
        EXPECT_EQ(answer.Id(), c.asked);
        EXPECT_NE(dynamic_cast<GlobalCreateFileVersionImpl*>(
                      static_cast<GlobalCreateFileVersion*>(answer.Object())),
                  nullptr);
        break;
      case Answer::kDispatcher:
        EXPECT_EQ(answer.Id(), Processor::kMemberDispatcherId);
        break;
      case Answer::kChunkLink:
        ASSERT_FALSE(answer.Empty());
        EXPECT_EQ(answer.Id(), Processor::ContextChunkLink::kInterfaceId);
        break;
    }
  }
}

TEST_F(GlobalServices, TheInstanceServiceAnswersTheRegistrysGlobalObject) {
  const auto service = Processor::InterfaceCast<GlobalGetGlobalInstance>(
      Service(GlobalGetGlobalInstance::kInterfaceId));
  ASSERT_TRUE(service);
  EXPECT_EQ(service->GetGlobalInstance().get(), global_.get());
}

// A Global object other than the registry's, as a proxy of another
// process's would be.
class OtherGlobal final : public virtual Global {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return Processor::OwnCast<Global>(this, id); }
  ResultRef<Processor::GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
};

TEST_F(GlobalServices, TheInstanceServiceOfAnotherGlobalObjectStillAnswersTheRegistrys) {
  auto other = ResultRef<OtherGlobal>::Adopt(new OtherGlobal());
  // Made directly and not by a cast, so that the link can point at other while the registry keeps
  // global_. BoundGlobal() reads the link; GetGlobalInstance() must not depend on it.
  const auto service = CreateGlobalService<GlobalGetGlobalInstanceImpl>(other.get());
  EXPECT_EQ(service->BoundGlobal().get(), other.get());
  EXPECT_EQ(service->GetGlobalInstance().get(), global_.get());
}

// The root part of a service view.
Processor::RefObject* RootOf(const InterfaceRef& service) {
  // Not counted: valid as long as the caller holds service.
  return Processor::InterfaceRef::ToRefObject(service).get();
}

GlobalCreateLogonImpl* LogonImplOf(const InterfaceRef& service) {
  return dynamic_cast<GlobalCreateLogonImpl*>(static_cast<GlobalCreateLogon*>(service.Object()));
}

TEST_F(GlobalServices, AReleasedServiceServesTheNextCastOfItsIdAndNoOther) {
  const void* first = nullptr;
  {
    const InterfaceRef service = Service(GlobalCreateLogon::kInterfaceId);
    ASSERT_FALSE(service.Empty());
    // The block's end drops the last reference and parks the service. It stays allocated, so no
    // new object can take this address meanwhile.
    first = service.Object();
  }
  // Another id is not answered by the parked logon service.
  const InterfaceRef other = Service(GlobalCreateFileVersion::kInterfaceId);
  ASSERT_FALSE(other.Empty());
  EXPECT_NE(other.Object(), first);
  EXPECT_EQ(other.Id(), GlobalCreateFileVersion::kInterfaceId);

  const InterfaceRef again = Service(GlobalCreateLogon::kInterfaceId);
  ASSERT_EQ(again.Object(), first);
  EXPECT_EQ(again.Id(), GlobalCreateLogon::kInterfaceId);
  // The one count is again's own. A count left over from before the parking would keep the service
  // from reaching its last release again.
  EXPECT_EQ(RootOf(again)->RefCount(), 1u);
  GlobalCreateLogonImpl* impl = LogonImplOf(again);
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->BoundGlobal().get(), global_.get());
  // It still works and answers as a new one would.
  const auto logons = Processor::InterfaceCast<GlobalCreateLogon>(InterfaceRef(again));
  EXPECT_EQ(logons->CreateLogon(u"bo", u"pw")->GetUser(), Processor::String(u"bo"));
  EXPECT_FALSE(RootOf(again)->GetInterface(GlobalCreateFileVersion::kInterfaceId).Empty());
  // Held, it is not handed out again.
  const InterfaceRef second = Service(GlobalCreateLogon::kInterfaceId);
  EXPECT_NE(second.Object(), first);
}

// A Global object that no holder keeps: its parked services let it go, and
// it frees them as it ends.
TEST_F(GlobalServices, AParkedServiceOfAnUnheldGlobalObjectDoesNotKeepIt) {
  auto own = ResultRef<Processor::GlobalObject>::Adopt(new Processor::GlobalObject());
  Global* global = own.get();
  const void* first = nullptr;
  {
    const InterfaceRef service = global->GetInterface(GlobalCreateLogon::kInterfaceId);
    ASSERT_FALSE(service.Empty());
    EXPECT_EQ(LogonImplOf(service)->BoundGlobal().get(), global);
    EXPECT_GT(global->RefCount(), 1u);
    first = service.Object();
  }
  // Back to own's reference alone, though the service still exists. If a parked service kept its
  // link, the Global object and the service on its shelf would hold each other and neither would
  // be freed.
  EXPECT_EQ(global->RefCount(), 1u);
  {
    const InterfaceRef again = global->GetInterface(GlobalCreateLogon::kInterfaceId);
    ASSERT_EQ(again.Object(), first);
    EXPECT_EQ(LogonImplOf(again)->BoundGlobal().get(), global);
  }
  // Parked once more; the Global object's end frees it (ASan would report
  // the leak or a use after free).
  own.Reset();
}

// The last reference to a Global object held by its service's link: the
// released service parks on that object's shelf, and the object, let go
// only after, ends and frees what is parked, the service with it (ASan
// would report a use after free or the leak).
TEST_F(GlobalServices, AServiceHoldingTheLastReferenceToItsGlobalObjectParksAndGoesWithIt) {
  auto own = ResultRef<Processor::GlobalObject>::Adopt(new Processor::GlobalObject());
  InterfaceRef service = own->GetInterface(GlobalCreateLogon::kInterfaceId);
  ASSERT_FALSE(service.Empty());
  Global* global = own.get();
  own.Reset();
  EXPECT_EQ(global->RefCount(), 1u) << "the service's link is the last";
  // Ends the service's last use and, through its link, the Global object; global dangles from here
  // on.
  service = InterfaceRef();
}

// A factory registered for a service id after a service parked: the cast is
// the new factory's, not the parked object's.
class CountingLogonFactory final : public Processor::SubinterfaceFactory {
 public:
  InterfaceRef Create(Processor::RefObject* object) override {
    ++calls;
    // An object without a Global part gets an empty answer, not a service bound to null.
    auto* global = dynamic_cast<Global*>(object);
    if (global == nullptr) return {};
    auto made = CreateGlobalService<GlobalCreateLogonImpl>(global);
    // Detach gives up the count that Adopt takes over, so one reference leaves. The cast to
    // GlobalCreateLogon must precede the one to void, because readers of Object() cast back to
    // that type.
    return InterfaceRef::Adopt(static_cast<void*>(static_cast<GlobalCreateLogon*>(made.Detach())),
                               Processor::MetaClassOf<GlobalCreateLogon>());
  }
  int calls = 0;
};

TEST_F(GlobalServices, ANewerFactoryAnswersTheCastInsteadOfAParkedService) {
  // The temporary reference ends with this statement, so the service, with the generation it took
  // at construction, is already parked when the new factory is registered.
  const void* parked = Service(GlobalCreateLogon::kInterfaceId).Object();
  ASSERT_NE(parked, nullptr);
  auto factory = ResultRef<CountingLogonFactory>::Adopt(new CountingLogonFactory());
  Processor::GetProcessInterfaceRegistry()->RegisterSubinterface(
      GlobalCreateLogon::kInterfaceId, Global::kInterfaceId, factory.get(), nullptr);
  const InterfaceRef service = Service(GlobalCreateLogon::kInterfaceId);
  ASSERT_FALSE(service.Empty());
  // Would be 0 if the parked service had been handed out.
  EXPECT_EQ(factory->calls, 1);
}

// Four threads with 2000 rounds each compete for the parked service of one id and, as each round
// ends, for the slot to park in. A thread that finds nothing parked gets a new object.
TEST_F(GlobalServices, ServicesCastAndReleasedOnManyThreadsStayBoundAndWhole) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const InterfaceRef service = Service(GlobalCreateLogon::kInterfaceId);
        GlobalCreateLogonImpl* impl = service.Empty() ? nullptr : LogonImplOf(service);
        if (impl == nullptr || impl->BoundGlobal().get() != global_.get()) ++wrong;
      }
    });
  }
  // Joined before wrong is read and before the locals the threads captured by reference go out of
  // scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(GlobalServices, TheServicesMakeTheirResults) {
  const auto logons =
      Processor::InterfaceCast<GlobalCreateLogon>(Service(GlobalCreateLogon::kInterfaceId));
  const auto versions = Processor::InterfaceCast<GlobalCreateFileVersion>(
      Service(GlobalCreateFileVersion::kInterfaceId));
  const auto defaults = Processor::InterfaceCast<GlobalCreateDefaultFileVersion>(
      Service(GlobalCreateDefaultFileVersion::kInterfaceId));
  ASSERT_TRUE(logons && versions && defaults);
  const ResultRef<Logon> logon = logons->CreateLogon(u"ann", u"pw");
  EXPECT_EQ(logon->GetUser(), Processor::String(u"ann"));
  EXPECT_EQ(versions->CreateFileVersion("7.8")->Minor(), Processor::String(u"8"));
  EXPECT_EQ(defaults->CreateDefaultFileVersion()->DisplayName(), Processor::String(u"0.0.0"));
}

TEST_F(GlobalServices, AServiceKeepsItsGlobalObjectUntilItGoes) {
  InterfaceRef service = Service(GlobalCreateLogon::kInterfaceId);
  // Counts the service's link. Resetting the reference parks the service instead of freeing it,
  // and the count must drop by one all the same; the difference is checked because the registry's
  // Global object may have other holders.
  const uint32_t held = global_->RefCount();
  service.Reset();
  EXPECT_EQ(global_->RefCount(), held - 1);
}

}  // namespace
}  // namespace Kestrum
