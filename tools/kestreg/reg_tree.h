// Reading keys for kestreg's show and export: a key's values, its sub-keys,
// and a whole tree as the sections of a .reg file. Only Reg* calls; the
// caller turns a fault into its message.
#pragma once

#include <string>
#include <vector>

#include "tools/kestreg/reg_file.h"
#include "win32/registry.h"

namespace Kestreg {

// A registry call that failed while reading: its code, what was being done
// ("cannot open", "cannot read the values of", "cannot list the sub-keys
// of") and the key's full name.
struct ReadFault {
  LONG code = 0;
  std::string doing;
  std::u16string where;
};

// The values in their stored order. `where` names the key in a fault.
bool ReadValues(HKEY key, const std::u16string& where, std::vector<Value>* values,
                ReadFault* fault);
// The sub-keys' names in their stored order.
bool ReadSubKeys(HKEY key, const std::u16string& where, std::vector<std::u16string>* names,
                 ReadFault* fault);
// The key named `path` and every key below it, each as a section, parents
// before children, read from one snapshot of the store.
bool ReadTree(HKEY key, const std::u16string& path, std::vector<Section>* sections,
              ReadFault* fault);

}  // namespace Kestreg
