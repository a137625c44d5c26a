// (tests) The built libkesthub.so opened as a foreign module opens it: by its
// file under KESTHUB_BUILD_DIR (which ctest sets), with its symbols kept
// local, so that a test calls the library's exports and not the copies
// linked into the test program.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace CoreTest {

// Owned by one test or fixture and closed with it; one thread at a time.
class BuiltLibrary {
 public:
  BuiltLibrary() = default;
  ~BuiltLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  BuiltLibrary(const BuiltLibrary&) = delete;
  BuiltLibrary& operator=(const BuiltLibrary&) = delete;

  // False outside ctest, where the test skips.
  static bool Named() { return std::getenv("KESTHUB_BUILD_DIR") != nullptr; }
  // False with the loader's reason in Error().
  bool Open() {
    path_ = std::string(std::getenv("KESTHUB_BUILD_DIR")) + "/lib/libkesthub.so";
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = dlerror();
    return handle_ != nullptr;
  }
  // Points `f` at the export `name`; a missing one fails the test.
  template <typename F>
  void Bind(F& f, const char* name) const {
    f = reinterpret_cast<F>(dlsym(handle_, name));
    ASSERT_NE(f, nullptr) << name;
  }

  void* Handle() const { return handle_; }
  const std::string& Path() const { return path_; }
  const std::string& Error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
  std::string error_;
};

}  // namespace CoreTest
