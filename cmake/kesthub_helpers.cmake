# Small helpers shared by every folder's CMakeLists.txt.

# kesthub_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest program per folder or unit; its cases are registered with
# CTest one by one. Test programs run from a fresh temporary working folder
# of their own only when they create one themselves.
function(kesthub_test name)
  if(NOT KESTHUB_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120
                       ENVIRONMENT "KESTHUB_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# kesthub_add_subdirectories(<dir> <names...>): adds those that exist, so that
# a subsystem folder joins the build by being created.
function(kesthub_add_subdirectories)
  foreach(sub ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
      add_subdirectory(${sub})
    endif()
  endforeach()
endfunction()

# kesthub_sibling(<name> SOURCES <files...> [LIBS <targets...>])
# One of the in-house shared libraries: hidden by default, linked with every
# symbol resolved, and, when <name>.map stands beside it, exporting only the
# C entry points that version script names (hidden visibility alone still
# lets template instantiations of the standard library out).
function(kesthub_sibling name)
  cmake_parse_arguments(S "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${S_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  target_link_libraries(${name} PRIVATE Threads::Threads ${S_LIBS})
  target_link_options(${name} PRIVATE ${KESTHUB_NO_UNDEFINED})
  set(map ${CMAKE_CURRENT_SOURCE_DIR}/${name}.map)
  if(EXISTS ${map})
    target_link_options(${name} PRIVATE -Wl,--version-script=${map})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
endfunction()

# kesthub_probe_library(<name> SOURCES <files...>)
# A test copy of libkesthub.so built from the same objects plus a probe of its
# own, with the resources appended as the real library carries them, so a
# test can load it as a foreign module does.
function(kesthub_probe_library name)
  cmake_parse_arguments(P "" "" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${P_SOURCES})
  target_link_libraries(${name} PRIVATE kesthub_objects)
  target_compile_options(${name} PRIVATE -fvisibility=hidden
    $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_options(${name} PRIVATE ${KESTHUB_NO_UNDEFINED})
  add_dependencies(${name} resgen resource)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:resgen>
            --messages ${PROJECT_SOURCE_DIR}/kesthub/platform/resources/messages.txt
            --strings ${PROJECT_SOURCE_DIR}/kesthub/platform/resources/strings.txt
            --append $<TARGET_FILE:${name}>
    COMMENT "Appending the resources to ${name}"
    VERBATIM)
endfunction()

# kesthub_probe_test(<test> LIBRARY <probe target> ENTRY <symbol> LABEL <text>)
# A test that loads the probe library in a C program, as a host loads the
# library, and calls its entry point; one check program serves every probe.
function(kesthub_probe_test test)
  cmake_parse_arguments(P "" "LIBRARY;ENTRY;LABEL" "" ${ARGN})
  if(NOT TARGET kesthub_probe_check)
    add_executable(kesthub_probe_check ${PROJECT_SOURCE_DIR}/kesthub/platform/probe_check.c)
    target_link_libraries(kesthub_probe_check PRIVATE ${CMAKE_DL_LIBS})
  endif()
  add_dependencies(kesthub_probe_check ${P_LIBRARY})
  add_test(NAME ${test}
    COMMAND kesthub_probe_check $<TARGET_FILE:${P_LIBRARY}> ${P_ENTRY} ${P_LABEL})
  set_tests_properties(${test} PROPERTIES TIMEOUT 60)
endfunction()
