# Named semaphores, file mappings and mutexes (included from
# kesthub/CMakeLists.txt until the platform folder has its own list).
target_sources(kesthub_objects PRIVATE ${CMAKE_CURRENT_LIST_DIR}/named_objects.cpp)

if(KESTHUB_TESTS)
  add_executable(platform_named_objects_helper
    ${CMAKE_CURRENT_LIST_DIR}/named_objects_test_helper.cpp)
  target_link_libraries(platform_named_objects_helper PRIVATE kesthub_static)
endif()
kesthub_test(platform_named_objects_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/named_objects_test.cpp
  LIBS kesthub_static)
if(KESTHUB_TESTS)
  target_compile_definitions(platform_named_objects_test PRIVATE
    KESTHUB_NAMED_OBJECTS_HELPER="$<TARGET_FILE:platform_named_objects_helper>")
  add_dependencies(platform_named_objects_test platform_named_objects_helper)
endif()
