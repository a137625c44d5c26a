// The virtual-call baseline's callee, in a translation unit of its own so
// that the benchmarks calling it cannot devirtualise or inline the call.
#include "bench/bench_baseline.h"

namespace bench {
namespace {

class Callee final : public VirtualCallee {
 public:
  int32_t Value(int32_t argument) override { return argument + 2; }
};

Callee callee;

}  // namespace

VirtualCallee* OpaqueCallee() noexcept { return &callee; }

}  // namespace bench
