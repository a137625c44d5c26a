/*
 * Keeps two function pointers through which the object bus calls services installed from above,
 * and raises an error when a call comes before its pointer is set.
 */
#include "bus/plugin_seams.h"

#include "core/error.h"

namespace {

constinit ExportedInterfacesImporter g_importer = nullptr;
constinit PluginServerRegistrar g_registrar = nullptr;

[[noreturn]] void ThrowMissing() {
  ThrowError(kErrorPluginServiceMissing, u"The plug-in manager is not available to the object bus.");
}

}  // namespace

void SetExportedInterfacesImporter(ExportedInterfacesImporter importer) noexcept {
  __atomic_store_n(&g_importer, importer, __ATOMIC_RELEASE);
}

Processor::ResultRef<Processor::RefObject> ImportExportedInterfaces(
    const Processor::InterfaceRef& exportObject) {
  // Loaded once, so the null test and the call see the same pointer even if another thread
  // installs a new one. The acquire pairs with the setter's release.
  const ExportedInterfacesImporter importer = __atomic_load_n(&g_importer, __ATOMIC_ACQUIRE);
  if (importer == nullptr) ThrowMissing();
  return importer(exportObject);
}

void SetPluginServerRegistrar(PluginServerRegistrar registrar) noexcept {
  __atomic_store_n(&g_registrar, registrar, __ATOMIC_RELEASE);
}

void RegisterPluginServer(const std::string& name, Processor::RefObject* server) {
  const PluginServerRegistrar registrar = __atomic_load_n(&g_registrar, __ATOMIC_ACQUIRE);
  if (registrar == nullptr) ThrowMissing();
  registrar(name, server);
}
