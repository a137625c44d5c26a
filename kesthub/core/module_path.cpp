#include "core/module_path.h"

#include "core/library_entry.h"
#include "win32/module.h"

namespace Processor {

std::u16string ModulePath() {
  // Linux paths outgrow MAX_PATH; grow the buffer rather than cut the path.
  std::u16string path;
  for (size_t capacity = MAX_PATH; capacity <= kMaxModulePath; capacity *= 2) {
    path.assign(capacity, u'\0');
    const DWORD length = GetModuleFileNameW(LibraryModule(), path.data(), static_cast<DWORD>(capacity));
    if (length < capacity) {
      path.resize(length);
      return path;
    }
  }
  path.resize(kMaxModulePath - 1);
  return path;
}

}  // namespace Processor
