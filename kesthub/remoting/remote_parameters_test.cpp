/*
 * Checks parameter lists and the argument holders made from their entries. The first tests fill a
 * list by hand and read a holder before and after it is given a value. The last one gives the list
 * a source that calls back into it and can be held inside its load, so that a nested load and a
 * second thread's load both meet a load in progress.
 */
#include "remoting/remote_parameters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Processor::Remoting {
namespace {

TEST(ParameterListTest, AddParameterKeepsDeclarationOrderAndOneEntryPerName) {
  ResultRef<ParameterList> list = ResultRef<ParameterList>::Adopt(new ParameterList());
  ResultRef<ParameterEntry> a = list->AddParameter("Count");
  ResultRef<ParameterEntry> b = list->AddParameter("Label");
  ResultRef<ParameterEntry> again = list->AddParameter("Count");
  EXPECT_EQ(a.get(), again.get());
  ASSERT_EQ(list->Count(), 2u);
  EXPECT_EQ(list->At(0)->Name(), "Count");
  EXPECT_EQ(list->At(1).get(), b.get());
  EXPECT_FALSE(list->At(2));
  // Names compare byte for byte.
  EXPECT_NE(list->AddParameter("count").get(), a.get());
}

TEST(ArgumentHolderTest, StartsFromTheDefaultButCountsAsUnset) {
  ResultRef<ParameterEntry> entry = ResultRef<ParameterEntry>::Adopt(new ParameterEntry("Limit"));
  entry->SetType(TULong, 0);
  entry->SetDefault(Variant(uint32_t{7}));
  entry->SetOptional();
  ResultRef<ArgumentHolder> argument = ResultRef<ArgumentHolder>::Adopt(new ArgumentHolder(entry.get()));
  EXPECT_EQ(argument->GetName(), "Limit");
  EXPECT_EQ(argument->GetType(), (ValueDescriptor{TULong, 0}));
  EXPECT_TRUE(argument->IsOptional());
  EXPECT_EQ(argument->GetValue().ToULong(), 7u);
  EXPECT_EQ(argument->GetDefault().ToULong(), 7u);
  Variant sent;
  // GetValue already shows 7, yet TakeValue answers false until SetValue has run. That separates
  // an argument left at its default from one that was given.
  EXPECT_FALSE(argument->TakeValue(sent));
  EXPECT_TRUE(argument->SetValue(Variant(uint32_t{9})));
  ASSERT_TRUE(argument->TakeValue(sent));
  EXPECT_EQ(sent.ToULong(), 9u);
}

TEST(ArgumentHolderTest, AnswersTheArgumentAndParameterFacesOnly) {
  ResultRef<ParameterEntry> entry = ResultRef<ParameterEntry>::Adopt(new ParameterEntry("A"));
  ResultRef<ArgumentHolder> argument = ResultRef<ArgumentHolder>::Adopt(new ArgumentHolder(entry.get()));
  RefObject* base = argument.get();
  EXPECT_FALSE(base->GetInterface(kThreadMessageTargetId).Empty());
  EXPECT_FALSE(base->GetInterface(kParameterInfoId).Empty());
  EXPECT_TRUE(base->GetInterface(kRemoteProxyId).Empty());
}

// A source that counts its loads and, on the loading thread, comes back
// into the list as a callback would.
class CountingSource final : public ParameterSource {
 public:
  void LoadParameters() override {
    loads++;
    if (list != nullptr) {
      list->Load();  // re-entry: must not wait for itself
      list->AddParameter("Count");
    }
    while (hold.load()) std::this_thread::yield();
  }
  std::atomic<int> loads{0};
  std::atomic<bool> hold{false};
  // Set after both objects exist, since the list is built from the source. While null,
  // LoadParameters skips the callback.
  ParameterList* list = nullptr;
};

TEST(ParameterListTest, LoadsOnceAcrossThreadsAndReentry) {
  ResultRef<CountingSource> source = ResultRef<CountingSource>::Adopt(new CountingSource());
  ResultRef<ParameterList> list = ResultRef<ParameterList>::Adopt(new ParameterList(source.get()));
  source->list = list.get();
  // Raised before the first thread starts, so its load cannot finish before the second thread
  // exists. Whether the second then arrives during the load or after it, the count must stay at 1.
  source->hold = true;
  std::thread first([&] { list->Load(); });
  while (source->loads.load() == 0) std::this_thread::yield();
  std::thread second([&] { list->Load(); });
  source->hold = false;
  first.join();
  second.join();
  list->Load();
  EXPECT_EQ(source->loads.load(), 1);
  // The one entry is the "Count" added from inside the load.
  EXPECT_EQ(list->Count(), 1u);
}

}  // namespace
}  // namespace Processor::Remoting
