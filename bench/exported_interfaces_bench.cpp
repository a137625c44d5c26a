// The cost of an imported sub-interface's member found by name: a hit in
// the caching description the import puts in front of a module's
// description (its lock, the lookup in its name map and the counted
// member handed out) against std::map::find of the same name in a map of
// the same names (goal: at most 2 times).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>

#include "bench/bench_baseline.h"
#include "interfaces/interface_description.h"
#include "interfaces/test_records.h"
#include "plugins/exported_interfaces.h"

namespace {

using Processor::InterfaceDescription;
using Processor::RemoteProxy;
using Processor::ResultRef;

constexpr std::string_view kName = "Owner";

ResultRef<InterfaceDescription> Target() {
  return Processor::MakeRecordDescription(0xa0000001, Processor::testing::kAccountRecord);
}

void BM_CachingDescriptionHitByName(benchmark::State& state) {
  const ResultRef<InterfaceDescription> target = Target();
  auto caching = ResultRef<Processor::CachingInterfaceDescription>::Adopt(
      new Processor::CachingInterfaceDescription(target.get()));
  if (!caching->QueryMemberByName(kName, false)) {
    state.SkipWithError("the member is not found");
    return;
  }
  InterfaceDescription* description = caching.get();
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(description);
    ResultRef<RemoteProxy> member = description->QueryMemberByName(kName, false);
    benchmark::DoNotOptimize(member.get());
  }
}

// The same names in a map of the same kind, the one name found.
void BM_MapFindOfTheSameName(benchmark::State& state) {
  const ResultRef<InterfaceDescription> target = Target();
  std::map<std::string, ResultRef<RemoteProxy>, std::less<>> byName;
  Processor::InfoCursorPtr members = target->ListMembers(nullptr);
  for (; members && members->IsValid(); members->Next()) {
    const ResultRef<Processor::RefObject> item = members->CurrentItem();
    const auto member = Processor::QueryObject<RemoteProxy>(item.get());
    if (member) byName[member->GetName()] = member;
  }
  if (byName.find(kName) == byName.end()) {
    state.SkipWithError("the member is not listed");
    return;
  }
  std::string_view name = kName;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    const auto found = byName.find(name);
    benchmark::DoNotOptimize(found->second.get());
  }
}

BENCHMARK(BM_CachingDescriptionHitByName);
BENCHMARK(BM_MapFindOfTheSameName);

}  // namespace

BENCH_GOAL({"caching description hit by name vs std::map::find", "BM_CachingDescriptionHitByName",
            "BM_MapFindOfTheSameName", 2.0});
