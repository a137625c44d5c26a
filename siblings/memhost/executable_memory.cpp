// Executable memory for thunks. Each arena is one anonymous memory file
// mapped twice: read-write for writing code and read-execute for running it,
// so no page is ever writable and executable at once. Small blocks are
// carved from shared arenas in 64-byte units; a block's first 16 bytes are a
// header naming its arena. A block pointer handed in is first found inside
// a live arena, so a pointer this library never gave out (or a block freed
// already) is refused without reading memory that may not be there.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "siblings/memhost/memhost.h"

namespace {

constexpr size_t kUnit = 64;
constexpr size_t kSharedArenaBytes = 64 * 1024;
constexpr size_t kSharedUnits = kSharedArenaBytes / kUnit;
// Blocks whose units would fill more than half a shared arena get an arena
// of their own, returned to the system when they are freed.
constexpr size_t kLargeUnits = kSharedUnits / 2;
constexpr uint32_t kLiveMagic = 0x6b584d45;  // "EMXk"
constexpr uint32_t kDeadMagic = 0x64656164;

// One memory file mapped twice. Its views and size never change after
// creation; `used` and `usedUnits` are guarded by g_lock.
struct Arena {
  uint8_t* write = nullptr;
  uint8_t* exec = nullptr;
  size_t bytes = 0;
  bool dedicated = false;
  std::vector<bool> used;
  size_t usedUnits = 0;
};

// Precedes every block in the writable view.
struct BlockHeader {
  uint32_t magic;
  Arena* arena;
  uint32_t firstUnit;
  uint32_t units;
};
static_assert(sizeof(BlockHeader) == 16, "block header is 16 bytes on i386");
constexpr size_t kHeader = sizeof(BlockHeader);

std::mutex g_lock;
std::vector<Arena*>& SharedArenas() {
  static auto* arenas = new std::vector<Arena*>();  // outlives every caller
  return *arenas;
}
// Arenas of one large block each, until that block is freed.
std::vector<Arena*>& DedicatedArenas() {
  static auto* arenas = new std::vector<Arena*>();  // outlives every caller
  return *arenas;
}

size_t RoundUp(size_t value, size_t to) { return (value + to - 1) / to * to; }

Arena* MapArena(size_t bytes, bool dedicated) {
  int fd = memfd_create("kesthub-thunks", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  Arena* arena = nullptr;
  void* write = MAP_FAILED;
  void* exec = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
    write = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    exec = mmap(nullptr, bytes, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
  }
  close(fd);  // the mappings keep the memory file alive
  if (write != MAP_FAILED && exec != MAP_FAILED) {
    arena = new Arena();
    arena->write = static_cast<uint8_t*>(write);
    arena->exec = static_cast<uint8_t*>(exec);
    arena->bytes = bytes;
    arena->dedicated = dedicated;
    arena->used.assign(bytes / kUnit, false);
    return arena;
  }
  if (write != MAP_FAILED) munmap(write, bytes);
  if (exec != MAP_FAILED) munmap(exec, bytes);
  return nullptr;
}

void UnmapArena(Arena* arena) {
  munmap(arena->write, arena->bytes);
  munmap(arena->exec, arena->bytes);
  delete arena;
}

// First fit of `units` free units; answers the first unit or -1.
long FindRun(const Arena& arena, size_t units) {
  size_t run = 0;
  for (size_t i = 0; i < arena.used.size(); ++i) {
    run = arena.used[i] ? 0 : run + 1;
    if (run == units) return static_cast<long>(i + 1 - units);
  }
  return -1;
}

void* Claim(Arena* arena, size_t first, size_t units) {
  for (size_t i = first; i < first + units; ++i) arena->used[i] = true;
  arena->usedUnits += units;
  uint8_t* start = arena->write + first * kUnit;
  std::memset(start, 0, units * kUnit);
  auto* header = reinterpret_cast<BlockHeader*>(start);
  header->magic = kLiveMagic;
  header->arena = arena;
  header->firstUnit = static_cast<uint32_t>(first);
  header->units = static_cast<uint32_t>(units);
  return start + kHeader;
}

// The arena whose writable view holds `at`, or null. Called with g_lock held.
Arena* ArenaHolding(const uint8_t* at) {
  for (auto* arenas : {&SharedArenas(), &DedicatedArenas()}) {
    for (Arena* arena : *arenas) {
      if (at >= arena->write && at < arena->write + arena->bytes) return arena;
    }
  }
  return nullptr;
}

// The header of a live block that starts at `block`, or null for any other
// pointer. Reads only memory of a live arena. Called with g_lock held.
BlockHeader* LiveHeaderOf(void* block) {
  if (block == nullptr) return nullptr;
  auto* start = static_cast<uint8_t*>(block);
  Arena* arena = ArenaHolding(start);
  if (arena == nullptr) return nullptr;
  const size_t offset = static_cast<size_t>(start - arena->write);
  if (offset < kHeader) return nullptr;
  auto* header = reinterpret_cast<BlockHeader*>(start - kHeader);
  if (header->magic != kLiveMagic || header->arena != arena) return nullptr;
  if (size_t{header->firstUnit} * kUnit + kHeader != offset) return nullptr;
  if (header->units == 0 || size_t{header->firstUnit} + header->units > arena->used.size()) {
    return nullptr;
  }
  return header;
}

// When this library is unloaded (not at exit), the arenas whose blocks are
// all free are given back, so that a host that loads and unloads the object
// manager keeps no mapping of it; an arena with a live block stays, as a
// thunk in it may still be called. The exit is told apart by a handler
// registered at load: exit() runs it before this library's destructors, an
// unload only after them.
bool g_processExiting = false;
void NoteProcessExit() { __atomic_store_n(&g_processExiting, true, __ATOMIC_RELEASE); }
__attribute__((constructor)) void WatchProcessExit() { std::atexit(&NoteProcessExit); }
__attribute__((destructor)) void UnmapFreeArenasAtUnload() {
  if (__atomic_load_n(&g_processExiting, __ATOMIC_ACQUIRE)) return;
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<Arena*>& shared = SharedArenas();
  std::erase_if(shared, [](Arena* arena) {
    if (arena->usedUnits != 0) return false;
    UnmapArena(arena);
    return true;
  });
  if (shared.empty() && DedicatedArenas().empty()) {
    delete &shared;
    delete &DedicatedArenas();
  }
}

}  // namespace

MEMHOST_API void* ExecutableMemoryAlloc(size_t size) {
  if (size == 0 || size > MEMHOST_MAX_EXECUTABLE_BLOCK) return nullptr;
  size_t units = RoundUp(size + kHeader, kUnit) / kUnit;
  if (units > kLargeUnits) {
    size_t bytes = RoundUp(units * kUnit, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    Arena* arena = MapArena(bytes, true);
    if (arena == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(g_lock);
    DedicatedArenas().push_back(arena);
    return Claim(arena, 0, units);
  }
  std::lock_guard<std::mutex> hold(g_lock);
  for (Arena* arena : SharedArenas()) {
    if (kSharedUnits - arena->usedUnits < units) continue;
    long first = FindRun(*arena, units);
    if (first >= 0) return Claim(arena, static_cast<size_t>(first), units);
  }
  Arena* arena = MapArena(kSharedArenaBytes, false);
  if (arena == nullptr) return nullptr;
  SharedArenas().push_back(arena);
  return Claim(arena, 0, units);
}

MEMHOST_API void* ExecutableMemoryGetExecPointer(void* block, void* address) {
  std::lock_guard<std::mutex> hold(g_lock);
  BlockHeader* header = LiveHeaderOf(block);
  if (header == nullptr) return nullptr;
  auto* start = static_cast<uint8_t*>(block);
  auto* at = static_cast<uint8_t*>(address);
  size_t usable = header->units * kUnit - kHeader;
  if (at < start || at > start + usable) return nullptr;
  Arena* arena = header->arena;
  return arena->exec + (at - arena->write);
}

MEMHOST_API void ExecutableMemoryFree(void* block) {
  std::lock_guard<std::mutex> hold(g_lock);
  BlockHeader* header = LiveHeaderOf(block);
  if (header == nullptr) return;
  Arena* arena = header->arena;
  size_t first = header->firstUnit;
  size_t units = header->units;
  header->magic = kDeadMagic;
  if (arena->dedicated) {
    std::vector<Arena*>& dedicated = DedicatedArenas();
    dedicated.erase(std::find(dedicated.begin(), dedicated.end(), arena));
    UnmapArena(arena);
    return;
  }
  for (size_t i = first; i < first + units; ++i) arena->used[i] = false;
  arena->usedUnits -= units;
}
