// A second process for the registry tests: waits for one byte on standard
// input, then writes `count` REG_DWORD values named "<prefix>-<i>" under
// HKEY_CURRENT_USER\Shared, each by its own call. Exits 0, or 1 on the
// first failed call (the code goes to standard error).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "win32/error.h"
#include "win32/registry.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string prefix = argv[1];
  const int count = std::atoi(argv[2]);
  char go = 0;
  if (read(0, &go, 1) != 1) return 2;
  HKEY key = nullptr;
  LONG e = RegCreateKeyExW(HKEY_CURRENT_USER, u"Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr);
  if (e != ERROR_SUCCESS) {
    std::fprintf(stderr, "create: %ld\n", static_cast<long>(e));
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    const std::string ascii = prefix + "-" + std::to_string(i);
    const std::u16string name(ascii.begin(), ascii.end());
    const DWORD data = static_cast<DWORD>(i);
    e = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), 4);
    if (e != ERROR_SUCCESS) {
      std::fprintf(stderr, "set %d: %ld\n", i, static_cast<long>(e));
      return 1;
    }
  }
  RegCloseKey(key);
  return 0;
}
