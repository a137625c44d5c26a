# kesthub_add_plugin(<target> PROTOCOL <n> [VERSION <major>.<minor>.<build>]
#                    SOURCES <files...>)
# The installed package's form of the build's own function (included by
# kesthubConfig.cmake): a plug-in library as the plug-in manager loads it,
# an i386 module over kesthub::kesthub (the public headers, libkesthub.so
# for the bus's exports and libmemhost.so, the process's one heap and id
# space). Its entry points ("Connect", "ConnectWithType", "Shutdown") are
# exported by name, everything else stays hidden. The installed kestmodule
# appends the module descriptor as the last step of the build: strip drops
# what follows the ELF sections, so a plug-in is stripped before, never
# after.
function(kesthub_add_plugin target)
  cmake_parse_arguments(P "" "PROTOCOL;VERSION" "SOURCES" ${ARGN})
  if(NOT DEFINED P_PROTOCOL)
    message(FATAL_ERROR "kesthub_add_plugin(${target}): PROTOCOL is required")
  endif()
  if(NOT P_SOURCES)
    message(FATAL_ERROR "kesthub_add_plugin(${target}): SOURCES is required")
  endif()
  add_library(${target} MODULE ${P_SOURCES})
  target_link_libraries(${target} PRIVATE kesthub::kesthub)
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    BUILD_RPATH_USE_ORIGIN ON
    INSTALL_RPATH "$ORIGIN")
  set(args set $<TARGET_FILE:${target}> --protocol ${P_PROTOCOL})
  if(DEFINED P_VERSION)
    list(APPEND args --version ${P_VERSION})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND kesthub::kestmodule ${args}
    COMMENT "Appending the module descriptor of ${target} (protocol ${P_PROTOCOL})"
    VERBATIM)
endfunction()
