// A host program for the unload test: loads the library as a foreign module
// does, uses it (an object storage and a handle alias left registered, a
// plug-in loaded, connected through a binder's table, detached and
// unloaded), unloads it, and does it again, reporting after each round
// whether the library left the process and how much heap and how many
// mappings the process then holds.
//
//   unload_child <library> <plug-in file or -> <rounds> <report>
//
// One report line a round: "round <n> closed|loaded heap <bytes> maps <n>".
#include <dlfcn.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kesthub/kesthub.h"

namespace {

size_t Mappings() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return 0;
  size_t n = 0;
  for (int c; (c = std::fgetc(maps)) != EOF;) n += c == '\n';
  std::fclose(maps);
  return n;
}

size_t Heap() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

template <typename F>
bool Bind(void* library, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(library, name));
  if (f == nullptr) std::fprintf(stderr, "unload_child: no %s\n", name);
  return f != nullptr;
}

struct Exports {
  decltype(&KestrumRegisterObjectStorage) registerStorage;
  decltype(&KestrumRegisterHandle) registerHandle;
  decltype(&KestrumLoadPluginByPath) loadPlugin;
  decltype(&KestrumGetObject) getObject;
  decltype(&KestrumUnloadPlugin) unloadPlugin;
  decltype(&KestrumFree) free;

  bool Bound(void* l) {
    return Bind(l, registerStorage, "KestrumRegisterObjectStorage") &&
           Bind(l, registerHandle, "KestrumRegisterHandle") &&
           Bind(l, loadPlugin, "KestrumLoadPluginByPath") &&
           Bind(l, getObject, "KestrumGetObject") && Bind(l, unloadPlugin, "KestrumUnloadPlugin") &&
           Bind(l, free, "KestrumFree");
  }
};

// False when a call failed (said on standard error).
bool Use(const Exports& k, const char* plugin, int round) {
  const uint32_t storage = k.registerStorage(nullptr, nullptr);
  if (storage == 0 || !k.registerHandle(storage, 0x7000 + static_cast<uint32_t>(round))) {
    std::fprintf(stderr, "unload_child: the storage or its handle failed\n");
    return false;
  }
  if (std::strcmp(plugin, "-") == 0) return true;
  std::u16string path(plugin, plugin + std::strlen(plugin));
  KestrumTaggedBlock* error = nullptr;
  // Connected through the table of a binder, which Detach ends.
  const uint32_t id = k.loadPlugin("Greeter", path.c_str(), 0, 0, nullptr, &error);
  KestrumObjectRef ref{0, 0};
  KestrumHandlerTable* table = id != 0 ? k.getObject(id, "Greeter", &ref, &error) : nullptr;
  if (table != nullptr) {
    // The reference the table's object came with goes back (43011), then
    // the binder is let go.
    if (ref.id != 0) {
      uint32_t request[7] = {KESTRUM_REQUEST_RELEASE_REFERENCE, 28, 0, 16, KESTRUM_TAG_OBJECT_REF,
                             ref.id & KESTRUM_OBJECT_ID_KEY_MASK, ref.high};
      KestrumTaggedBlock* reply = nullptr;
      table->releaseReference(reinterpret_cast<const KestrumTaggedBlock*>(request), &reply);
      k.free(reply);
    }
    table->detach();
    k.free(table);
  }
  if (id != 0) k.unloadPlugin(id, nullptr);
  k.free(error);
  if (table == nullptr) std::fprintf(stderr, "unload_child: the plug-in did not connect\n");
  return table != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const char* libraryPath = argv[1];
  const char* plugin = argv[2];
  const int rounds = std::atoi(argv[3]);
  FILE* report = std::fopen(argv[4], "w");
  if (report == nullptr) return 3;
  for (int round = 1; round <= rounds; ++round) {
    void* library = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "unload_child: %s\n", dlerror());
      return 4;
    }
    Exports exports{};
    if (!exports.Bound(library) || !Use(exports, plugin, round)) return 5;
    dlclose(library);
    void* again = dlopen(libraryPath, RTLD_NOW | RTLD_NOLOAD);
    const bool closed = again == nullptr;
    if (again != nullptr) dlclose(again);
    std::fprintf(report, "round %d %s heap %zu maps %zu\n", round, closed ? "closed" : "loaded",
                 Heap(), Mappings());
    std::fflush(report);
  }
  return 0;
}
