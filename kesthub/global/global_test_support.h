// What the global tests share: a fresh process-wide registry holding the
// Global object's rows, and the error code of a failing call. Tests only.
#pragma once

#include <functional>
#include <vector>

#include "core/error.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/registry_test_support.h"

namespace Kestrum::testing {

// The subsystem's rows in a registry of the test's own.
class GlobalRows {
 public:
  GlobalRows() {
    std::vector<Processor::BuiltinRow> rows;
    for (const auto& row : Processor::GlobalBuiltinRows()) rows.push_back(row);
    for (const auto& row : Processor::ExportBuiltinRows()) rows.push_back(row);
    for (const auto& row : Processor::GlobalServiceBuiltinRows()) rows.push_back(row);
    Processor::RegisterBuiltinInterfaces(rows);
  }

 private:
  Processor::testing::FreshProcessRegistry fresh_;
};

// The code of the Common::Error `call` raises; 0 when it raises none.
inline uint32_t CodeOfCall(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

}  // namespace Kestrum::testing
