// Costs of the plug-in subsystem's lookups against what they stand on, in
// the same run: KestrumGetSymbolAddress against dlsym on the same handle
// (goal: at most 4 times), a lazily bound stub against the link-time import
// of the same function (1.5 times), FindPlugin of the last of 1,000
// records against std::map::find over the same names (3 times), the member
// Name of a record through its dispatcher against KestrumAlloc and memcpy
// of the same reply (3 times), and the
// plug-in exports against the registrations they end in: KestrumLoadPlugin
// of a live plug-in against RegisterForeignObject, KestrumGetPluginObject
// of a connected one against RegisterObjectId (each within 3 times; each
// with the removal of what it registered), and LaunchHost of the example
// host program, start to readiness with a fake binder, against a bare
// posix_spawn of the same program and a wait for a pipe byte it writes
// where it would signal (within 2 times; each ends its host).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "bench/bench_baseline.h"
#include "kesthub/kesthub.h"
#include "platform/registry_access.h"
#include "platform/resource_loader.h"
#include "plugins/common_component_map.h"
#include "platform/delay_load.h"
#include "plugins/host_launcher.h"
#include "bus/loopback_connection.h"
#include "bus/bound_object_face.h"
#include "boundary/object_ids.h"
#include "bus/object_registry.h"
#include "bus/plugin_object_provider.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "plugins/plugin_manager.h"
#include "plugins/plugin_repository.h"
#include "win32/registry.h"

extern "C" int BenchSiblingAnswer(int x);

#ifndef BENCH_GOAL
#define BENCH_GOAL(...)
#endif

namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// --- Symbols ----------------------------------------------------------------

struct LoadedLibrary {
  uint32_t id = 0;
  void* handle = nullptr;
  LoadedLibrary() {
    id = KestrumLoadLibrary(Wide(KESTHUB_BENCH_LIBRARY).c_str(), nullptr);
    handle = dlopen(KESTHUB_BENCH_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  }
};

LoadedLibrary& Library() {
  static LoadedLibrary library;
  return library;
}

void BM_DlsymBaseline(benchmark::State& state) {
  void* handle = Library().handle;
  for (auto _ : state) benchmark::DoNotOptimize(dlsym(handle, "BenchSiblingAnswer"));
}
BENCHMARK(BM_DlsymBaseline);

void BM_KestrumGetSymbolAddress(benchmark::State& state) {
  const uint32_t id = Library().id;
  if (id == 0) state.SkipWithError("the library did not load");
  for (auto _ : state) {
    benchmark::DoNotOptimize(KestrumGetSymbolAddress(id, "BenchSiblingAnswer", nullptr));
  }
}
BENCHMARK(BM_KestrumGetSymbolAddress);
BENCH_GOAL({"KestrumGetSymbolAddress against dlsym", "BM_KestrumGetSymbolAddress",
            "BM_DlsymBaseline", 4.0});

// --- Lazily bound stubs -----------------------------------------------------

Processor::LazyLibrary benchSibling("plugins_bench_sibling.dll", u"libplugins_bench_sibling.so");

}  // namespace

// What a stub under the function's own name does (the library's stubs are
// C functions of hidden visibility, as this one).
constexpr char kBenchSiblingAnswer[] = "BenchSiblingAnswer";
extern "C" __attribute__((visibility("hidden"), noinline)) int LazyBenchSiblingAnswer(int x) {
  return Processor::LazyEntry<benchSibling, kBenchSiblingAnswer, int (*)(int)>::Call(x);
}

namespace {

void BM_DirectCallBaseline(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) {
    x = BenchSiblingAnswer(x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_DirectCallBaseline);

void BM_LazyStubCall(benchmark::State& state) {
  // Registered at its real path, as a deployment registers it.
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&BenchSiblingAnswer), &info);
  Processor::CommonComponentMap::Instance().Add(u"plugins_bench_sibling.dll",
                                                Wide(info.dli_fname), nullptr);
  int x = 0;
  for (auto _ : state) {
    x = LazyBenchSiblingAnswer(x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_LazyStubCall);
BENCH_GOAL({"a lazily bound stub against the link-time import", "BM_LazyStubCall",
            "BM_DirectCallBaseline", 1.5});

// --- FindPlugin -------------------------------------------------------------

constexpr int kRecords = 1000;
const std::u16string kPlugins = u"Software\\Tolvend\\Kestrum\\Plugins";

std::string RecordName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "Plugin%04d", i);
  return name;
}

// A registry store of the run's own holding 1,000 plug-in keys; removed at
// exit.
struct Catalogue {
  std::string dir;
  Catalogue() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kesthub-plugins-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    setenv("KESTHUB_REGISTRY", (dir + "/registry.db").c_str(), 1);
    const Processor::RegistryAccess registry(HKEY_LOCAL_MACHINE);
    const std::u16string resource = Wide(KESTHUB_BENCH_RESOURCE_LIBRARY);
    registry.SetValue(Processor::kCommonComponentsKey, Processor::kResourceDllValue,
                      resource.c_str(), static_cast<DWORD>((resource.size() + 1) * 2), REG_SZ);
    Processor::SetResourceArchiveFile(Wide(KESTHUB_BENCH_KESTHUB_LIBRARY));
    for (int i = 0; i < kRecords; ++i) {
      const DWORD id = static_cast<DWORD>(i + 1);
      registry.SetValue(kPlugins + u"\\" + Wide(RecordName(i)), u"Id", &id, sizeof id, REG_DWORD);
    }
  }
  ~Catalogue() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Catalogue& TheCatalogue() {
  static Catalogue catalogue;
  return catalogue;
}

void BM_MapFindBaseline(benchmark::State& state) {
  std::map<std::string, int> map;
  for (int i = 0; i < kRecords; ++i) map.emplace(RecordName(i), i);
  const std::string last = RecordName(kRecords - 1);
  for (auto _ : state) benchmark::DoNotOptimize(map.find(last));
}
BENCHMARK(BM_MapFindBaseline);

void BM_FindPlugin(benchmark::State& state) {
  TheCatalogue();
  const auto repository = Processor::PluginRepository::Instance();
  if (repository->Count() != kRecords) state.SkipWithError("the catalogue was not read");
  const std::string last = RecordName(kRecords - 1);
  for (auto _ : state) benchmark::DoNotOptimize(repository->FindPlugin(last));
}
BENCHMARK(BM_FindPlugin);
BENCH_GOAL({"FindPlugin of the last of 1,000 records against std::map::find", "BM_FindPlugin",
            "BM_MapFindBaseline", 3.0});

// The member Name of a record by id through its member dispatcher (held, as
// a caller holds it), the reply from KestrumAlloc, against a KestrumAlloc
// of the same reply and a memcpy of the name.
void BM_NameMemberThroughDispatcher(benchmark::State& state) {
  TheCatalogue();
  const auto record = Processor::PluginRepository::Instance()->FindPlugin(RecordName(kRecords - 1));
  if (!record) {
    state.SkipWithError("the catalogue was not read");
    return;
  }
  const auto dispatcher = Processor::QueryObject<Processor::MemberDispatcher>(record.get());
  const uint8_t request[32] = {};
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    dispatcher->Dispatch(0xa3ada48f, request, sizeof request, &reply);
    benchmark::DoNotOptimize(reply);
    KestrumFree(reply);
  }
}
BENCHMARK(BM_NameMemberThroughDispatcher);

void BM_NameReplyAllocBaseline(benchmark::State& state) {
  const std::string name = RecordName(kRecords - 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(name.data());
    auto* reply = static_cast<uint8_t*>(KestrumAlloc(static_cast<uint32_t>(24 + name.size())));
    std::memcpy(reply + 24, name.data(), name.size());
    benchmark::DoNotOptimize(reply);
    KestrumFree(reply);
  }
}
BENCHMARK(BM_NameReplyAllocBaseline);
BENCH_GOAL({"the Name member through the dispatcher against KestrumAlloc + memcpy",
            "BM_NameMemberThroughDispatcher", "BM_NameReplyAllocBaseline", 3.0});

// --- The plug-in exports ------------------------------------------------------

// A connected plug-in's module: names a storage registered here.
class BenchModule final : public ObjectProvider {
 public:
  BenchModule() {
    owner_ = KestrumRegisterObjectStorage(nullptr, nullptr);
    object_ = 0x1e000000 + owner_;
    KestrumRegisterObject(owner_, object_, nullptr);
  }
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ObjectProvider>(this, id);
  }
  KestrumObjectRef GetObject(const char*) override { return {object_, 0x61000001}; }

 private:
  uint32_t owner_ = 0;
  uint32_t object_ = 0;
};

// Two plug-ins kept live for the run: the last record of the catalogue (a
// module that is never connected) and "Connected" (connected once here).
struct LivePlugins {
  Processor::ResultRef<Processor::PluginManager> manager;
  Processor::ResultRef<Processor::RefObject> loaded;
  Processor::ResultRef<Processor::RefObject> connected;
  LivePlugins() {
    TheCatalogue();
    Processor::StartupDefaultObjectTable();
    Processor::StartupPluginModuleMaker();
    manager = Processor::PluginManager::Instance();
    loaded = manager->LoadPlugin(RecordName(kRecords - 1));
    auto module = Processor::ResultRef<BenchModule>::Adopt(new BenchModule);
    connected = Processor::ResultRef<Processor::RefObject>::Adopt(
        new Processor::PluginObject(module.get(), manager.get()));
    manager->Register("Connected", connected.get());
    uint64_t id = 0;
    if (KestrumGetPluginObject("Connected", &id, nullptr)) Release(id);
  }
  static void Release(uint64_t id) {
    KestrumObjectRef ref{static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32)};
    DestroyObjectId(ref);
  }
};

LivePlugins& Live() {
  static LivePlugins live;
  return live;
}

void BM_RegisterForeignObjectBaseline(benchmark::State& state) {
  auto provider = Processor::QueryObject<ObjectProvider>(Live().loaded.get());
  if (!provider) state.SkipWithError("no plug-in object");
  const auto registry = ObjectRegistry::Instance();
  for (auto _ : state) {
    const uint32_t id = RegisterForeignObject(provider.get(), nullptr);
    benchmark::DoNotOptimize(id);
    registry->Remove(id);
  }
}
BENCHMARK(BM_RegisterForeignObjectBaseline);

void BM_KestrumLoadPlugin(benchmark::State& state) {
  const std::string name = RecordName(kRecords - 1);
  if (!Live().loaded) state.SkipWithError("no plug-in object");
  for (auto _ : state) {
    const uint32_t id = KestrumLoadPlugin(name.c_str(), nullptr, nullptr);
    benchmark::DoNotOptimize(id);
    KestrumUnloadPlugin(id, nullptr);
  }
}
BENCHMARK(BM_KestrumLoadPlugin);
BENCH_GOAL({"KestrumLoadPlugin of a live plug-in against RegisterForeignObject",
            "BM_KestrumLoadPlugin", "BM_RegisterForeignObjectBaseline", 3.0});

void BM_RegisterObjectIdBaseline(benchmark::State& state) {
  const Processor::InterfaceRef object =
      Processor::MakeInterfaceRef<Processor::RefObject>(Live().connected.get());
  for (auto _ : state) {
    KestrumObjectRef id = RegisterObjectId(object);
    benchmark::DoNotOptimize(id);
    DestroyObjectId(id);
  }
}
BENCHMARK(BM_RegisterObjectIdBaseline);

void BM_KestrumGetPluginObject(benchmark::State& state) {
  if (!Live().connected) state.SkipWithError("no plug-in object");
  for (auto _ : state) {
    uint64_t id = 0;
    if (!KestrumGetPluginObject("Connected", &id, nullptr)) state.SkipWithError("not connected");
    benchmark::DoNotOptimize(id);
    LivePlugins::Release(id);
  }
}
BENCHMARK(BM_KestrumGetPluginObject);
BENCH_GOAL({"KestrumGetPluginObject of a connected plug-in against RegisterObjectId",
            "BM_KestrumGetPluginObject", "BM_RegisterObjectIdBaseline", 3.0});

// --- Host processes ------------------------------------------------------------

extern "C" char** environ;

void EndHost(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

Processor::ResultRef<PeerConnection> ServedBinder(const std::u16string&, DWORD) {
  return Processor::ResultRef<PeerConnection>(LoopbackConnection::MakePair().first.get());
}

// Both sides wait for a child process, whose time this process's CPU clock
// does not see: each iteration times one bare start and one launch on the
// wall clock, alternately, and the counter "launch/spawn" is their ratio.
void BM_LaunchHostAgainstSpawn(benchmark::State& state) {
  TheCatalogue();  // the resource library, which reads the program's descriptor
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  const std::string log = (std::filesystem::temp_directory_path() /
                           ("kesthub-bench-hosts-" + std::to_string(getpid()))).string();
  setenv("KESTHUB_HOSTED_PLUGIN", "BenchHosted", 1);
  Processor::SetEndpointBinder(&ServedBinder);
  const Processor::String program(Wide(KESTHUB_BENCH_HOST_PROGRAM).c_str());
  char path[] = KESTHUB_BENCH_HOST_PROGRAM;
  char endpoint[] = "/endpoint:00000000-0000-0000-0000-000000000000";
  char* argv[] = {path, endpoint, nullptr};
  const std::string readyFd = std::to_string(pipeFds[1]);
  double spawnSeconds = 0;
  double launchSeconds = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    // The baseline: the same program, readiness by a pipe byte.
    setenv("KESTHUB_HOST_SILENT", "1", 1);
    setenv("KESTHUB_HOST_READY_FD", readyFd.c_str(), 1);
    Clock::time_point start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("no spawn");
      break;
    }
    char byte = 0;
    benchmark::DoNotOptimize(read(pipeFds[0], &byte, 1));
    spawnSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    EndHost(pid);
    unsetenv("KESTHUB_HOST_SILENT");
    unsetenv("KESTHUB_HOST_READY_FD");

    setenv("KESTHUB_HOST_LOG", log.c_str(), 1);
    start = Clock::now();
    try {
      benchmark::DoNotOptimize(Processor::LaunchHost(program, true, false, "BenchHosted"));
    } catch (const Common::Error&) {
      state.SkipWithError("not launched");
      break;
    }
    launchSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    unsetenv("KESTHUB_HOST_LOG");
    long hostPid = 0;
    std::string rest;
    std::ifstream in(log);
    while (in >> hostPid >> rest >> rest) EndHost(static_cast<pid_t>(hostPid));
    std::filesystem::remove(log);
  }
  if (spawnSeconds > 0) state.counters["launch/spawn"] = launchSeconds / spawnSeconds;
  Processor::SetEndpointBinder(nullptr);
  unsetenv("KESTHUB_HOSTED_PLUGIN");
  close(pipeFds[0]);
  close(pipeFds[1]);
}
BENCHMARK(BM_LaunchHostAgainstSpawn)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCH_GOAL({"LaunchHost of the example host to readiness against posix_spawn and a pipe byte",
            "BM_LaunchHostAgainstSpawn/iterations:40", "", 2.0, bench::Measure::kCounter,
            "launch/spawn"});

}  // namespace
