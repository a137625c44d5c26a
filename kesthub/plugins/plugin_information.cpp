/*
 * Fills one plug-in's record from the values of its key and hands them out again. ReadValue takes
 * one value at a time, keeps it in values_ and, when its name is a known one, also sets the
 * matching field; GetValue later answers from values_, so it covers names that have no field.
 * ParsePluginVersion and SplitPluginFamilies turn the version and family texts into their fields.
 */
#include "plugins/plugin_information.h"

#include <cstdio>

#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_impl.h"

namespace Processor {

// The id is fixed here: ReadValue has no branch for names.id, so an id value in the key is only
// kept in values_.
ResultRef<PluginInformation> PluginInformation::Create(std::string name, uint32_t id) {
  return ResultRef<PluginInformation>::Adopt(new PluginInformation(std::move(name), id));
}

InterfaceRef PluginInformation::GetInterface(uint32_t id) {
  // The member dispatcher, the lookup, then the own cast and the
  // registry's sub-interfaces.
  return InterfaceImplAnswer<Kestrum::PluginInformation>(this, id);
}

MetaClass* PluginInformation::GetMetaClass() const {
  return MetaClassOf<Kestrum::PluginInformation>();
}

Variant PluginInformation::GetValue(const String& name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) return Variant();
  return found->second;
}

namespace {

// A flag is set by any non-zero integer; data that is no number leaves it
// false and the reading goes on.
bool FlagOf(const Variant& data) {
  try {
    return data.ToLong() != 0;
  } catch (const Common::Error&) {
    return false;
  }
}

}  // namespace

void PluginInformation::ReadValue(const String& name, const Variant& data,
                                  const PluginValueNames& names) {
  // Stored before any matching, so a value of an unknown name or an unusable type can still be
  // read through GetValue. A repeated name replaces the earlier data.
  values_.insert_or_assign(name, data);
  if (name == names.path) {
    // Data of another type leaves the path as it was, empty for a new record.
    if (data.Tag() == TString) path_ = data.StringRef();
  } else if (name == names.version) {
    if (data.Tag() == TString) ParsePluginVersion(data.ToIdentifier(), majorVersion_, minorVersion_);
  } else if (name == names.runInSeparateProcess) {
    runInSeparateProcess_ = FlagOf(data);
  } else if (name == names.attachToExistingProcess) {
    attachToExistingProcess_ = FlagOf(data);
  } else if (name == names.family) {
    families_ = SplitPluginFamilies(data.ToIdentifier());
  }
}

void ParsePluginVersion(const std::string& text, int32_t& major, int32_t& minor) noexcept {
  // sscanf does not touch a target it fails to reach, hence the zeros: "2.5" gives 2 and 5, "3"
  // gives 3 and 0, "v1" gives 0 and 0.
  int first = 0;
  int second = 0;
  std::sscanf(text.c_str(), "%d.%d", &first, &second);  // NOLINT(cert-err34-c): partial scans are the rule
  major = first;
  minor = second;
}

std::vector<std::string> SplitPluginFamilies(const std::string& text) {
  static constexpr const char kSeparators[] = " ,;";
  std::vector<std::string> families;
  size_t at = 0;
  while (at < text.size()) {
    const size_t separator = text.find_first_of(kSeparators, at);
    if (separator == std::string::npos) {
      families.push_back(text.substr(at));
      break;
    }
    // Separator equals at only when the text starts with one, since the next step jumps over whole
    // runs. In "a, b;;c" the names start at 0, 3 and 6 and give a, b and c.
    if (separator > at) families.push_back(text.substr(at, separator - at));
    at = text.find_first_not_of(kSeparators, separator);
    // Text that ends in separators stops here and adds no empty last name; a text of separators
    // alone gives an empty list.
    if (at == std::string::npos) break;
  }
  return families;
}

}  // namespace Processor
