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
