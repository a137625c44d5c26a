/*
 * Exercises the name map with plain collector objects in place of real plug-ins. Each test makes
 * an owner first, since the map's weak links hang from it, and then compares raw pointers to tell
 * whether two names reached one object. The tests cover case folding, release, replacement and two
 * threads racing for one name.
 */
#include "plugins/plugin_name_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace Processor {
namespace {

class Holder : public virtual RefObject {};

ResultRef<RefObject> NewObject() { return ResultRef<RefObject>::Adopt(new Holder); }

// Names that differ only in letter case are one plug-in; the entry keeps
// the name it came under.
TEST(PluginNameMap, NamesMatchWithoutRegardToCase) {
  const ResultRef<RefObject> owner = NewObject();
  PluginNameMap map(owner.get());
  // Counts calls of the factory, so a second creation shows even if the pointers happened to
  // agree.
  int made = 0;
  const ResultRef<RefObject> first = map.GetOrCreate("myplugin", [&] {
    ++made;
    return NewObject();
  });
  const struct {
    const char* name;
    bool same;
  } cases[] = {{"myplugin", true}, {"MyPlugin", true}, {"MYPLUGIN", true}, {"myplugin2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map.Lookup(c.name).get() == first.get(), c.same);
    // A name that misses gives the empty string, as 'myplugin2' does here.
    EXPECT_EQ(map.RegisteredName(c.name), c.same ? "myplugin" : "");
  }
  const ResultRef<RefObject> again = map.GetOrCreate("MyPlugin", [&] {
    ++made;
    return NewObject();
  });
  EXPECT_EQ(again.get(), first.get());
  EXPECT_EQ(made, 1);
}

// The map keeps no object alive: once released, the name makes a new one.
TEST(PluginNameMap, ReleasedObjectsLeaveTheMap) {
  const ResultRef<RefObject> owner = NewObject();
  PluginNameMap map(owner.get());
  ResultRef<RefObject> held = map.GetOrCreate("Greeter", NewObject);
  ASSERT_TRUE(held);
  // The reference Lookup returns ends with this statement, which leaves `held` as the only strong
  // one.
  EXPECT_EQ(map.Lookup("greeter").get(), held.get());
  held.Reset();
  EXPECT_FALSE(map.Lookup("Greeter"));
  EXPECT_EQ(map.RegisteredName("Greeter"), "");
  const ResultRef<RefObject> fresh = map.GetOrCreate("GREETER", NewObject);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(map.RegisteredName("greeter"), "GREETER");
  // A null answer from the factory must leave no entry behind, which the next lookup confirms.
  EXPECT_FALSE(map.GetOrCreate("none", [] { return ResultRef<RefObject>(); }));
  EXPECT_FALSE(map.Lookup("none"));
}

TEST(PluginNameMap, RegisterReplacesTheEntry) {
  const ResultRef<RefObject> owner = NewObject();
  PluginNameMap map(owner.get());
  const ResultRef<RefObject> a = map.GetOrCreate("server", NewObject);
  // `a` stays referenced, so its entry is still live when Register replaces it.
  const ResultRef<RefObject> b = NewObject();
  map.Register("Server", b.get());
  EXPECT_EQ(map.Lookup("SERVER").get(), b.get());
  EXPECT_EQ(map.RegisteredName("server"), "Server");
}

TEST(PluginNameMap, TwoThreadsLoadingOneNameGetOneObject) {
  const ResultRef<RefObject> owner = NewObject();
  PluginNameMap map(owner.get());
  std::atomic<int> made{0};
  ResultRef<RefObject> got[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // The two spellings fold to one key, and the factory runs under the map's lock, so the later
      // thread finds the first one's object.
      got[i] = map.GetOrCreate(i == 0 ? "Pair" : "PAIR", [&] {
        ++made;
        return NewObject();
      });
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(got[0].get(), got[1].get());
}

}  // namespace
}  // namespace Processor
