// The reflected side of the plug-in repository and its records: the
// element type of the Plugins enumerator and the cursor it walks. The
// member tables and handlers of "Kestrum.PluginInformation" and
// "Kestrum.PluginRepository" are in plugin_interfaces.cpp; the objects'
// GetInterface serves them through the member dispatcher.
#pragma once

#include "enumerators/typed_enumerators.h"
#include "plugins/plugin_information.h"
#include "plugins/plugin_repository.h"

namespace Kestrum {

// Plugins yields records typed as "Kestrum.PluginInformation"; a record
// that is gone is TEmpty.
using PluginElements = ObjectElements<ObjectsOf<PluginInformation>>;

// The cursor of the Plugins view: the repository's own cursor and the
// record it stands on. It sees the map as it is at each step, so it meets
// records that Reload adds after its position. At the end Next stays at
// the end. One thread at a time, as its enumerator.
class PluginRecordCursor {
 public:
  explicit PluginRecordCursor(Processor::ResultRef<Processor::PluginRepository> repository)
      : repository_(repository), cursor_(std::move(repository)) {
    current_ = cursor_.Next();
  }
  bool AtEnd() const noexcept { return !current_; }
  void Next() {
    if (current_) current_ = cursor_.Next();
  }
  void Rewind() {
    cursor_ = Processor::PluginRepository::Cursor(repository_);
    current_ = cursor_.Next();
  }
  Processor::ResultRef<PluginInformation> Item() const {
    return Processor::ResultRef<PluginInformation>(current_.get());
  }

 private:
  Processor::ResultRef<Processor::PluginRepository> repository_;
  Processor::PluginRepository::Cursor cursor_;
  Processor::ResultRef<Processor::PluginInformation> current_;
};

}  // namespace Kestrum

KESTHUB_TYPED_ENUMERATORS(extern, Kestrum::PluginElements)
