// What the object bus asks of the plug-in manager, which stands above it:
// importing the interfaces a "Kestrum.Export" object describes, and
// registering an interprocess server under a name. The plug-in manager
// installs both at start-up; until then each raises
// kErrorPluginServiceMissing. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "interfaces/interface_ref.h"

constexpr uint32_t kErrorPluginServiceMissing = 0x12002c;
// The interface id of "Kestrum.Export".
constexpr uint32_t kKestrumExportId = 0xf207ccab;

// The layered interface registry made from an export object's descriptions
// (null when it describes none).
using ExportedInterfacesImporter =
    Processor::ResultRef<Processor::RefObject> (*)(const Processor::InterfaceRef& exportObject);
void SetExportedInterfacesImporter(ExportedInterfacesImporter importer) noexcept;
Processor::ResultRef<Processor::RefObject> ImportExportedInterfaces(
    const Processor::InterfaceRef& exportObject);

// Makes `server` reachable as the plug-in object `name`.
using PluginServerRegistrar = void (*)(const std::string& name, Processor::RefObject* server);
void SetPluginServerRegistrar(PluginServerRegistrar registrar) noexcept;
void RegisterPluginServer(const std::string& name, Processor::RefObject* server);
