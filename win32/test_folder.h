// Test support: a fresh folder under the system's temporary directory,
// removed with everything in it when the test is done, and the same folder
// holding the registry store the process uses meanwhile. Header-only; used
// by test programs of win32/, kesthub/ and tools/.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace Win32Testing {

// Owned by one test, fixture or test environment; one thread at a time.
// The path is canonical, so that it compares equal to what the system
// answers for files inside it.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const char* prefix = "kesthub-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern;
      return;
    }
    dir_ = std::filesystem::canonical(pattern).string();
  }
  ~TemporaryFolder() {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& Dir() const { return dir_; }
  // A path inside the folder.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// A temporary folder whose store (registry.db unless named) KESTHUB_REGISTRY
// points at while it lives; the store is made on first use. Only one lives
// at a time in a process, as the variable is the process's.
class TemporaryRegistry : public TemporaryFolder {
 public:
  explicit TemporaryRegistry(const char* prefix = "kesthub-registry",
                             const std::string& store = "registry.db")
      : TemporaryFolder(prefix), store_(Path(store)) {
    setenv("KESTHUB_REGISTRY", store_.c_str(), 1);
  }
  ~TemporaryRegistry() { unsetenv("KESTHUB_REGISTRY"); }

  const std::string& Store() const { return store_; }

 private:
  std::string store_;
};

}  // namespace Win32Testing
