# kesthub_add_plugin(<target> PROTOCOL <n> [VERSION <major>.<minor>.<build>]
#                    SOURCES <files...>)
# A plug-in library as the plug-in manager loads it: an i386 module that
# sees the public headers and links libmemhost.so, the process's one heap
# and id space, so that what it hands over with KestrumAlloc is freed by
# the manager (through the installed package, kesthub::kesthub brings both
# and libkesthub.so for the bus's exports). Its entry points ("Connect",
# "ConnectWithType", "Shutdown") are exported by name, everything else
# stays hidden.
#
# kesthub_add_plugin_host(<target> [PROTOCOL <n>] [VERSION <a.b.c>]
#                         SOURCES <files...>)
# A host program for plug-ins of a process of their own (include/kesthub/
# host.h), over libkesthub.so, with a descriptor of protocol 19 unless told
# otherwise, so that the manager waits for its readiness.
#
# Both append the module descriptor with kestmodule as the very last step
# of the build: strip drops what follows the ELF sections, so a module is
# stripped before, never after.
#
# One file for the build tree and the installed package (kesthubConfig.cmake
# includes it): the package's defaults below; the build's own CMakeLists.txt
# sets the three variables to its targets before including it.
if(NOT DEFINED KESTHUB_PLUGIN_LINK)
  set(KESTHUB_PLUGIN_LINK kesthub::kesthub)
endif()
if(NOT DEFINED KESTHUB_HOST_LINK)
  set(KESTHUB_HOST_LINK kesthub::kesthub)
endif()
if(NOT DEFINED KESTHUB_KESTMODULE)
  set(KESTHUB_KESTMODULE kesthub::kestmodule)
endif()

function(_kesthub_append_descriptor target protocol version)
  set(args set $<TARGET_FILE:${target}> --protocol ${protocol})
  if(NOT version STREQUAL "")
    list(APPEND args --version ${version})
  endif()
  # A kestmodule of the build tree may be defined after the module: named
  # as a target, with the dependency spelled out.
  if(TARGET ${KESTHUB_KESTMODULE})
    get_target_property(imported ${KESTHUB_KESTMODULE} IMPORTED)
  else()
    set(imported FALSE)
  endif()
  if(NOT imported)
    add_dependencies(${target} ${KESTHUB_KESTMODULE})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:${KESTHUB_KESTMODULE}> ${args}
    COMMENT "Appending the module descriptor of ${target} (protocol ${protocol})"
    VERBATIM)
endfunction()

function(kesthub_add_plugin target)
  cmake_parse_arguments(P "" "PROTOCOL;VERSION" "SOURCES" ${ARGN})
  if(NOT DEFINED P_PROTOCOL)
    message(FATAL_ERROR "kesthub_add_plugin(${target}): PROTOCOL is required")
  endif()
  if(NOT P_SOURCES)
    message(FATAL_ERROR "kesthub_add_plugin(${target}): SOURCES is required")
  endif()
  add_library(${target} MODULE ${P_SOURCES})
  target_link_libraries(${target} PRIVATE ${KESTHUB_PLUGIN_LINK})
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    # Loaded by path, a plug-in finds its own dependencies beside it.
    BUILD_RPATH_USE_ORIGIN ON
    INSTALL_RPATH "$ORIGIN")
  _kesthub_append_descriptor(${target} ${P_PROTOCOL} "${P_VERSION}")
endfunction()

function(kesthub_add_plugin_host target)
  cmake_parse_arguments(P "" "PROTOCOL;VERSION" "SOURCES" ${ARGN})
  if(NOT P_SOURCES)
    message(FATAL_ERROR "kesthub_add_plugin_host(${target}): SOURCES is required")
  endif()
  if(NOT DEFINED P_PROTOCOL)
    set(P_PROTOCOL 19)
  endif()
  add_executable(${target} ${P_SOURCES})
  target_link_libraries(${target} PRIVATE ${KESTHUB_HOST_LINK})
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH_USE_ORIGIN ON
    INSTALL_RPATH "$ORIGIN")
  _kesthub_append_descriptor(${target} ${P_PROTOCOL} "${P_VERSION}")
endfunction()
