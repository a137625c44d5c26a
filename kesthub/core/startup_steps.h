// The start-up steps of subsystems above core, which the start-up table in
// library_startup.cpp calls in its fixed order. Each is defined by the
// subsystem named beside it; core only declares them, so that the order
// stands in one place without core including the higher subsystems.
#pragma once

namespace Processor {

// platform/platform_startup.cpp, over the API table (platform/system_api.h):
// resolves the twenty optional system functions by name, then makes the
// process's SystemApi table.
bool StartupResolveOptionalFunctions();
bool StartupChooseSystemApi();

// plugins/common_component_map.cpp: looks every sibling library up in the
// registry (the sibling-library map, which installs the delay-load hooks
// when it is made). Never fails: an unregistered sibling loads from this
// library's folder.
bool StartupLocateSiblingModules();

// platform/platform_startup.cpp: installs the resource loader's
// OpenResourceFile as the resource-file hook and loads the message table
// "kesthub.msg" into the message slots; false (after one line on standard
// error) when the table cannot be loaded.
bool StartupLoadMessageTable();

// interfaces/interface_startup.cpp: registers the deletion of every
// metaclass with the full detach. The reflection records carry the ids of
// "Kestrum.Logon" and "Kestrum.Sequence" from compile time, so nothing is
// patched.
bool StartupInterfaceSystem();

// remoting/object_table_handler.cpp: installs the object protocol's
// serving handler as the maker of every object table's request handler,
// before the default table is made.
bool StartupObjectProtocol();

// streams/object_table_startup.cpp: makes the default object table (over the
// object bus, with the object entries of the streams folder) and drops it at
// unload; a table that cannot be made yet is made on first use.
bool StartupDefaultObjectTable();
// global/instance_construction_startup.cpp: installs the construction of
// interface instances from one value as the Variant's converter to
// interfaces and as the maker behind "Kestrum.ExportInterfaceInfo"'s
// CreateInterfaceInstance.
bool StartupInstanceConstruction();
// expressions/single_value_enumerator.cpp: installs the single-value
// enumerator as the maker of the "Kestrum.Enumerator" constructor, so that
// any value converts to an enumerator of itself, and the expressions'
// sort-key and field-name collectors into the enumerators.
bool StartupEnumeratorConstructor();
// proxies/proxy_registration.cpp: registers the maker of every typed proxy
// built (the Global family, the stream error accessor, the network's
// remotable interfaces), so that a typed cast of an object held elsewhere
// gives its proxy.
bool StartupProxyMakers();
// expressions/prepared_sequence.cpp: installs the instruction handlers of
// the PathRover sets, the prepared sequences as the provider of compiled
// conditions, and the text preparer of the "Kestrum.Sequence" constructor.
bool StartupPreparedSequences();
// enumerators/marshal_streams.cpp: installs the in-process stream pair, the
// stream header and the item writers and readers as the enumerators'
// marshal seam, so that Marshal and the stream-fed enumerators carry real
// bytes.
bool StartupEnumeratorStreams();
// proxies/pump_registration.cpp: installs the enumerator pump as the
// factory's maker of object enumerators of another process, for every
// element class (any object, "Kestrum.Pair", "Kestrum.Variable",
// "Kestrum.ExportInterfaceInfo").
bool StartupEnumeratorPump();
// plugins/plugin_module.cpp: installs PluginModule::Create as the bus's
// maker of in-process plug-in modules.
bool StartupPluginModuleMaker();
// plugins/plugin_manager.cpp: installs the plug-in manager's Register as
// the bus's registrar of named interprocess servers.
bool StartupPluginManager();
// plugins/agent_host_binder.cpp: installs the network's transport choice
// as the remote road's host binder, so that plug-ins on another computer
// are reached through its agent.
bool StartupHostBinder();

}  // namespace Processor
