// The sibling-library map: which in-house library file is installed where,
// as the registry key named by the resource string "reg_common_components"
// under HKEY_LOCAL_MACHINE says (one value per file name, "taskrun.dll",
// holding the full path of the Linux file). Filled at start-up by
// LocateSiblingModules; read by the delay-load hooks when a lazily bound
// sibling is first called.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/delay_load.h"

namespace Processor {

// The siblings the start-up step looks up, each followed by ','.
constexpr const char kSiblingList[] = "callwire,icu34,memhost,locfmt,reflink,taskrun,cmdscan,";

class CommonComponentMap {
 public:
  // The process's map, made on first use (which installs the delay-load
  // hooks) and destroyed at exit.
  static CommonComponentMap& Instance();

  virtual ~CommonComponentMap() = default;
  // Whether the registry holds a non-empty path for the file name; the
  // pair is then added.
  virtual bool Lookup(const std::u16string& fileName) = 0;
  // Inserts the pair or replaces the path of a name present; `inserted`
  // (may be null) tells whether the name was new.
  virtual void Add(const std::u16string& fileName, const std::u16string& path, bool* inserted) = 0;
  // The registered path, or null; valid while the map is unchanged.
  virtual const std::u16string* Find(const std::u16string& fileName) const = 0;
};

// Names compare without regard to ASCII case, as the system's file names.
struct CaseInsensitiveLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const noexcept;
};

// The map over the registry. Filled while the library loads (one thread)
// and only read afterwards, so it takes no lock; tests that fill one of
// their own keep to one thread too.
class RegistryComponentMap final : public CommonComponentMap {
 public:
  bool Lookup(const std::u16string& fileName) override;
  void Add(const std::u16string& fileName, const std::u16string& path, bool* inserted) override;
  const std::u16string* Find(const std::u16string& fileName) const override;

 private:
  std::map<std::u16string, std::u16string, CaseInsensitiveLess> paths_;
};

// The start-up step: looks up every sibling of kSiblingList in `map`.
void LocateSiblingModules(CommonComponentMap& map);
void LocateSiblingModules();

// The hooks over the process's map. The notify hook loads a sibling from
// its registered path (null when none is registered or it cannot be
// loaded); the failure hook raises the sibling load failure with the
// registered path ("" for none).
HMODULE DelayLoadNotifyHook(uint32_t notification, DelayLoadInfo* info);
HMODULE DelayLoadFailureHook(uint32_t notification, DelayLoadInfo* info);

}  // namespace Processor
