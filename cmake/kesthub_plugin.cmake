# kesthub_add_plugin(<target> PROTOCOL <n> [VERSION <major>.<minor>.<build>]
#                    SOURCES <files...>)
# A plug-in library as the plug-in manager loads it: an i386 module (built
# -m32 as everything here) that sees include/kesthub/ and links
# libmemhost.so, the process's one heap, so that what it hands over with
# KestrumAlloc is freed by the manager. Its entry points ("Connect",
# "ConnectWithType", "Shutdown") are exported by name; everything else stays
# hidden. The module descriptor (protocol and version) is appended by
# kestmodule as the very last step of the build: strip drops what follows
# the ELF sections, so a plug-in is stripped before, never after.
function(kesthub_add_plugin target)
  cmake_parse_arguments(P "" "PROTOCOL;VERSION" "SOURCES" ${ARGN})
  if(NOT DEFINED P_PROTOCOL)
    message(FATAL_ERROR "kesthub_add_plugin(${target}): PROTOCOL is required")
  endif()
  if(NOT P_SOURCES)
    message(FATAL_ERROR "kesthub_add_plugin(${target}): SOURCES is required")
  endif()
  add_library(${target} MODULE ${P_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${target} PRIVATE memhost)
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    # Loaded by path, a plug-in finds its own dependencies beside it.
    BUILD_RPATH_USE_ORIGIN ON
    INSTALL_RPATH "$ORIGIN")
  set(args set $<TARGET_FILE:${target}> --protocol ${P_PROTOCOL})
  if(DEFINED P_VERSION)
    list(APPEND args --version ${P_VERSION})
  endif()
  # kestmodule may be defined after the plug-in (tools/ comes after
  # kesthub/): named by its file, with the dependency spelled out.
  add_dependencies(${target} kestmodule)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:kestmodule> ${args}
    COMMENT "Appending the module descriptor of ${target} (protocol ${P_PROTOCOL})"
    VERBATIM)
endfunction()
