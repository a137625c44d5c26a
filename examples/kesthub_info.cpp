// Loads libkesthub.so as a foreign program would (its start-up reads the
// message table appended to its file, or the load aborts), reports which of
// the library's exported functions it offers, and calls a few of them.
#include <cstdio>
#include <string>

#include "win32/error.h"
#include "win32/module.h"

namespace {

// Looks up a fixed list of names in a library loaded at run time, prints those it finds, then
// calls two functions through pointers obtained the same way. The path comes from the command line
// or a built-in default and is widened for the loader; all later steps depend on the handle that
// returns. A name that is not found lowers the count but leaves the exit code at 0, while a failed
// load returns 1.
const char* const kExports[] = {
    "KestrumRegisterObject", "KestrumResolveObject", "KestrumUnregisterObject",
    "KestrumRegisterHandle", "KestrumRegisterDependentHandle", "KestrumUnregisterHandle",
    "KestrumGetOriginalHandle", "KestrumRegisterObjectStorage", "KestrumUnregisterObjectStorage",
    "KestrumRegisterHandleStorage", "KestrumUnregisterHandleStorage", "KestrumGetObject",
    "KestrumCreateInterprocessServer", "KestrumSetBeginThreadFunction",
    "KestrumGetBeginThreadFunction", "KestrumSetCurrentProcessGuid",
    "KestrumGetCurrentProcessGuid", "KestrumLoadPlugin", "KestrumLoadPluginByPath",
    "KestrumUnloadPlugin", "KestrumGetPluginObject", "KestrumGetPluginObjectByPath",
    "KestrumGetRemotePluginObject", "KestrumLoadRemotePlugin", "KestrumLoadRemotePluginEx",
    "KestrumCleanPlugins", "KestrumGetFamilyIterator", "KestrumGetNextFamilyPlugin",
    "KestrumDeleteFamilyIterator", "KestrumLoadLibrary", "KestrumFreeLibrary",
    "KestrumGetSymbolAddress", "KestrumGetLibraryPath",
};

std::u16string Widen(const char* text) {
  std::u16string out;
  // Each byte becomes one UTF-16 unit of the same value. Going through unsigned char prevents sign
  // extension where char is signed: 0xE9 gives 0x00E9, not 0xFFE9.
  for (; *text != 0; ++text) out += static_cast<char16_t>(static_cast<unsigned char>(*text));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : KESTHUB_LIBRARY_PATH;
  HMODULE library = LoadLibraryExW(Widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s (error %u)\n", path, GetLastError());
    return 1;
  }
  char loaded[MAX_PATH];
  GetModuleFileNameA(library, loaded, MAX_PATH);
  std::printf("kesthub: %s\n", loaded);
  // This is the pointer width of the running program, which a library loaded into it must share: 8
  // bytes give 64.
  std::printf("  a %zu-bit x86 library\n", sizeof(void*) * 8);

  size_t offered = 0;
  std::string missing;
  for (const char* name : kExports) {
    if (GetProcAddress(library, name) != nullptr) {
      ++offered;
      std::printf("  exports %s\n", name);
    }
  }
  std::printf("  %zu of %zu exported functions are offered\n", offered,
              sizeof kExports / sizeof kExports[0]);

  // The process GUID: made on first use, a copy the caller frees.
  using GetGuid = char16_t* (*)();
  using FreeBlock = void (*)(void*);
  // Nothing checks the signature behind the cast, so GetGuid and FreeBlock must match the
  // library's own declarations.
  auto getGuid = reinterpret_cast<GetGuid>(
      reinterpret_cast<void*>(GetProcAddress(library, "KestrumGetCurrentProcessGuid")));
  auto freeBlock =
      reinterpret_cast<FreeBlock>(reinterpret_cast<void*>(GetProcAddress(library, "KestrumFree")));
  // Both are required before the first call, since the GUID's block has to go back through the
  // library's KestrumFree. That name is not in kExports, so the count above says nothing about it.
  if (getGuid != nullptr && freeBlock != nullptr) {
    char16_t* guid = getGuid();
    std::string narrow;
    for (const char16_t* c = guid; c != nullptr && *c != 0; ++c) narrow += static_cast<char>(*c);
    std::printf("  process GUID %s\n", narrow.c_str());
    freeBlock(guid);
  }
  // Comes last because getGuid and freeBlock point into the library.
  FreeLibrary(library);
  return 0;
}
