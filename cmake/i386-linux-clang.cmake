# The i386 toolchain with clang in place of gcc, for the libFuzzer harnesses
# (KESTHUB_FUZZ=ON); everything else about the target is as in i386-linux.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/i386-linux.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
