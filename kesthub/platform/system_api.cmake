# The Windows API table and the registry helpers. Included from
# kesthub/CMakeLists.txt until the platform folder has its own list.
target_sources(kesthub_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/registry_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/w9x_system_api.cpp)

kesthub_test(platform_system_api_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/registry_access_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_api_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/w9x_system_api_test.cpp
  LIBS kesthub_static)
