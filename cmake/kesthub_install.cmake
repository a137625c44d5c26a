# What `cmake --install` puts under the prefix: the shared libraries (each
# finding the others in its own folder), the public headers, kestreg and
# kestmodule, a CMake package (find_package(kesthub) gives kesthub::kesthub
# and kesthub_add_plugin) and a pkg-config file. Both package files find the prefix from where they stand, so an
# installed tree may be moved. The resource archive lives in a section of
# libkesthub.so, so neither install nor a strip (cmake --install --strip, or
# a packager's) loses it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The sibling libraries that exist so far (the others come with their
# subsystems).
set(KESTHUB_INSTALLED_LIBRARIES)
foreach(library
    kesthub kesthub-win32 memhost reflink thrstore taskrun locfmt callwire cmdscan resource)
  if(TARGET ${library})
    list(APPEND KESTHUB_INSTALLED_LIBRARIES ${library})
    set_target_properties(${library} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()
# The library loads libresource.so from its own folder at run time.
install(TARGETS ${KESTHUB_INSTALLED_LIBRARIES}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kesthub
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

file(RELATIVE_PATH KESTHUB_BIN_TO_LIB
     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set_target_properties(kestreg kestmodule PROPERTIES INSTALL_RPATH "$ORIGIN/${KESTHUB_BIN_TO_LIB}")
install(TARGETS kestreg kestmodule RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The package files name the prefix relative to their own folder.
set(KESTHUB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kesthub)
set(KESTHUB_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KESTHUB_CMAKE_TO_PREFIX
     ${CMAKE_INSTALL_PREFIX}/${KESTHUB_CMAKE_DIR} ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH KESTHUB_PKGCONFIG_TO_PREFIX
     ${CMAKE_INSTALL_PREFIX}/${KESTHUB_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/kesthubConfig.cmake.in
               ${CMAKE_BINARY_DIR}/package/kesthubConfig.cmake @ONLY)
# The version file also refuses a 64-bit caller: the library is 32-bit only.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/kesthubConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/kesthubConfig.cmake
              ${CMAKE_BINARY_DIR}/package/kesthubConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/kesthubPlugin.cmake
        DESTINATION ${KESTHUB_CMAKE_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/kesthub.pc.in ${CMAKE_BINARY_DIR}/package/kesthub.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/kesthub.pc DESTINATION ${KESTHUB_PKGCONFIG_DIR})

# The installed tree, stripped, is what a plug-in author builds against. Not
# under the sanitizers: a program built without them cannot load libraries
# built with them.
find_program(KESTHUB_PKG_CONFIG pkg-config)
if(KESTHUB_TESTS AND NOT KESTHUB_SANITIZE AND KESTHUB_PKG_CONFIG)
  add_test(NAME Install.StrippedLibraryServesAProgramBuiltAgainstThePackage
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DWORK=${CMAKE_BINARY_DIR}/install_test -DSTRIP=${CMAKE_STRIP}
            -DCC=${CMAKE_C_COMPILER} -DPKG_CONFIG=${KESTHUB_PKG_CONFIG}
            -P ${CMAKE_CURRENT_LIST_DIR}/install_test.cmake)
  set_tests_properties(Install.StrippedLibraryServesAProgramBuiltAgainstThePackage
                       PROPERTIES TIMEOUT 120)
endif()
