/*
 * Binds a sibling library at its first use. Resolve gets the module from Module, which asks the
 * notify hook first, then tries the file beside this library, and keeps the handle for later
 * calls. Either failing step ends in Fail, which gives the failure hook the chance to raise its
 * own error and otherwise throws one itself.
 */
#include "platform/delay_load.h"

#include "core/error.h"
#include "core/module_path.h"
#include "platform/load_failure.h"
#include "win32/error.h"

namespace Processor {
namespace {

constinit DelayLoadHook notifyHook = nullptr;
constinit DelayLoadHook failureHook = nullptr;

}  // namespace

void InstallDelayLoadHooks(DelayLoadHook notify, DelayLoadHook failure) noexcept {
  __atomic_store_n(&notifyHook, notify, __ATOMIC_RELEASE);
  __atomic_store_n(&failureHook, failure, __ATOMIC_RELEASE);
}

std::u16string LazyLibrary::FallbackPath() const {
  const std::u16string own = ModulePath();
  const size_t slash = own.rfind(u'/');
  // Without a folder the path stays empty and Module skips the load, since a bare name would be
  // searched for elsewhere.
  if (slash == std::u16string::npos) return {};
  return own.substr(0, slash + 1) + fileName_;
}

void LazyLibrary::Fail(uint32_t notification, DelayLoadInfo& info) {
  if (const DelayLoadHook failure = __atomic_load_n(&failureHook, __ATOMIC_ACQUIRE)) {
    failure(notification, &info);
  }
  // No hook, or one that did not raise: the call still cannot go on.
  if (notification == kDelayFailLoadLibrary) {
    throw Common::Error(MakeSiblingLoadFailure(u"", info.lastError));
  }
  throw Common::Error(MakeSiblingMissingFunction(u"", info.function.name, info.lastError));
}

HMODULE LazyLibrary::Module() {
  if (HMODULE known = __atomic_load_n(&module_, __ATOMIC_ACQUIRE)) return known;
  EnterCriticalSection(&lock_);
  // Read again under the lock: another thread may have finished the load since the unlocked test
  // above.
  HMODULE module = module_;
  if (module == nullptr) {
    DelayLoadInfo info{registeredName_, 1, {nullptr}, 0};
    try {
      if (const DelayLoadHook notify = __atomic_load_n(&notifyHook, __ATOMIC_ACQUIRE)) {
        module = notify(kDelayNotePreLoadLibrary, &info);
      }
      if (module == nullptr) {
        const std::u16string path = FallbackPath();
        if (!path.empty()) module = LoadLibraryExW(path.c_str(), nullptr, 0);
      }
      if (module == nullptr) {
        info.lastError = GetLastError();
        Fail(kDelayFailLoadLibrary, info);
      }
    } catch (...) {
      // Without this, other threads would wait forever. module_ is still null, so a later call
      // tries the load again.
      LeaveCriticalSection(&lock_);
      throw;
    }
    __atomic_store_n(&module_, module, __ATOMIC_RELEASE);
  }
  LeaveCriticalSection(&lock_);
  return module;
}

void* LazyLibrary::Resolve(const char* function) {
  HMODULE module = Module();
  if (FARPROC address = ::GetProcAddress(module, function)) {
    return reinterpret_cast<void*>(address);
  }
  // The error is taken right after the failed lookup, before another call can replace it.
  DelayLoadInfo info{registeredName_, 1, {function}, GetLastError()};
  Fail(kDelayFailGetProc, info);
}

}  // namespace Processor
