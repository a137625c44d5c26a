// The Cap'n Proto side of the RPC comparisons: its two-party RPC to an echo
// host process of its own (capnp_echo_host) over a Unix socket, the payload
// sent and the same-sized reply checked on every round trip. Built only
// where the Debian package is (KESTHUB_BENCH_CAPNP). One benchmark thread.
#pragma once

#include <benchmark/benchmark.h>
#include <capnp/ez-rpc.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "network_rpc_bench.capnp.h"
#include "siblings/callwire/callwire_test_support.h"

namespace bench {

// `folder`: a temporary folder of the benchmark's own for the socket.
inline void RunCapnpEcho(benchmark::State& state, const std::string& folder,
                         const uint8_t* payload, size_t size, size_t replySize) {
  const std::string path = folder + "/capnp.sock";
  Callwire::testing::TestHost echo(CAPNP_ECHO_HOST, {path});
  if (!echo.Ready()) {
    state.SkipWithError("no Cap'n Proto host");
    return;
  }
  capnp::EzRpcClient client("unix:" + path);
  Echo::Client cap = client.getMain<Echo>();
  auto& waitScope = client.getWaitScope();
  for (auto _ : state) {
    auto request = cap.echoRequest();
    request.setPayload(kj::arrayPtr(payload, size));
    auto response = request.send().wait(waitScope);
    if (response.getPayload().size() != replySize) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
}

}  // namespace bench
