// Sibling libraries bound at their first call instead of at load time: the
// import loader of this library, its information block and notifications,
// the two hooks it asks (installed by the sibling-library map), and
// LazyLibrary, which a stub under an entry point's name asks for the
// function's address.
#pragma once

#include <cstdint>
#include <string>

#include "win32/module.h"
#include "win32/sync.h"

namespace Processor {

// Notifications of the hooks.
constexpr uint32_t kDelayNotePreLoadLibrary = 1;
constexpr uint32_t kDelayFailLoadLibrary = 3;
constexpr uint32_t kDelayFailGetProc = 4;

// What the import loader tells a hook: the library's registered name
// ("taskrun.dll"), how the function is imported (ELF imports by name; by
// ordinal only in blocks a caller makes up), and the system error of the
// step that failed.
struct DelayLoadInfo {
  const char* libraryName;
  uint32_t importByName;
  union {
    const char* name;
    uint32_t ordinal;
  } function;
  uint32_t lastError;
};
static_assert(sizeof(DelayLoadInfo) == 16);
static_assert(offsetof(DelayLoadInfo, libraryName) == 0);
static_assert(offsetof(DelayLoadInfo, importByName) == 4);
static_assert(offsetof(DelayLoadInfo, function) == 8);
static_assert(offsetof(DelayLoadInfo, lastError) == 12);

// A hook answers a module for the pre-load notification (null: the loader
// goes on by itself); the failure hook raises and answers null otherwise.
using DelayLoadHook = HMODULE (*)(uint32_t notification, DelayLoadInfo* info);
void InstallDelayLoadHooks(DelayLoadHook notify, DelayLoadHook failure) noexcept;

// One sibling library, loaded at the first Resolve: the module the notify
// hook answers (the registered path), else the file of its own name in
// this library's folder, never by a bare name or from the current folder.
// Constant-initialised, so stubs may be called from start-up on; any
// thread: the load runs once, under the binder's lock. The module stays
// loaded for the life of the process.
class LazyLibrary {
 public:
  constexpr LazyLibrary(const char* registeredName, const char16_t* fileName) noexcept
      : registeredName_(registeredName), fileName_(fileName) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The function's address; raises what the failure hook raises (the
  // sibling load failures) when the library cannot be loaded or lacks it.
  void* Resolve(const char* function);
  // The module, loaded on first use; raises as Resolve.
  HMODULE Module();

  // Where the library is looked for when no path is registered.
  std::u16string FallbackPath() const;

 private:
  [[noreturn]] void Fail(uint32_t notification, DelayLoadInfo& info);

  const char* const registeredName_;
  const char16_t* const fileName_;
  HMODULE module_ = nullptr;
  CRITICAL_SECTION lock_{};  // zeroed: a free section
};

// A function of a lazily bound library as its stub calls it. The cached
// address starts as a binder that resolves the function at the first call
// and then calls it, so the steady state is one load and a jump. Any
// thread: racing first calls resolve to the same address.
template <LazyLibrary& kLibrary, const char* kName, typename Fn>
struct LazyEntry;

template <LazyLibrary& kLibrary, const char* kName, typename R, typename... A>
struct LazyEntry<kLibrary, kName, R (*)(A...)> {
  using Fn = R (*)(A...);
  static R Bind(A... args) {
    const Fn bound = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(kLibrary.Resolve(kName)));
    __atomic_store_n(&address, bound, __ATOMIC_RELEASE);
    return bound(args...);
  }
  static R Call(A... args) { return __atomic_load_n(&address, __ATOMIC_ACQUIRE)(args...); }
  static inline constinit Fn address = &Bind;
};

}  // namespace Processor

// A stub under an entry point's own name, at global scope: a C function of
// hidden visibility, so that this library neither exports the name nor
// binds it at load time, that calls `name` of `library` (a LazyLibrary)
// through its LazyEntry, the same one load and jump as a stub written out.
// `params` is the parenthesised parameter list, `args` the names passed on.
#define KESTHUB_LAZY_STUB(library, R, name, params, args)                       \
  namespace {                                                                 \
  constexpr char kesthub_lazy_name_##name[] = #name;                          \
  }                                                                           \
  extern "C" __attribute__((visibility("hidden"))) R name params {            \
    using Stub = ::Processor::LazyEntry<library, kesthub_lazy_name_##name,    \
                                        decltype(&name)>;                     \
    return Stub::Call args;                                                   \
  }
