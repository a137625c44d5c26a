// The client proxies of the two synchronizer control faces, through which
// the requesting side of a synchronised stream paces the serving side's
// reads and waits for its writes. Registered by the library's start-up
// (proxy_registration.cpp). Any thread.
#pragma once

#include <cstdint>

#include "bus/stream_synchronizer_members.h"
#include "proxies/typed_proxy.h"

namespace Processor::Proxies {

class InputStreamSynchronizerProxy final : public TypedProxy<Kestrum::InputStreamSynchronizer> {
  using M = Kestrum::InputStreamSynchronizerMembers;

 public:
  using TypedProxy::TypedProxy;
  // The counts travel as the unsigned values they are.
  void StartReading(uint64_t minBytes, uint64_t maxBytes) override {
    Call<M::StartReading>(static_cast<int64_t>(minBytes), static_cast<int64_t>(maxBytes));
  }
  void CloseInputStream() override { Call<M::CloseInputStream>(); }
};

class OutputStreamSynchronizerProxy final : public TypedProxy<Kestrum::OutputStreamSynchronizer> {
  using M = Kestrum::OutputStreamSynchronizerMembers;

 public:
  using TypedProxy::TypedProxy;
  void WaitForWriteComplete(uint64_t bytes) override {
    Call<M::WaitForWriteComplete>(static_cast<int64_t>(bytes));
  }
};

}  // namespace Processor::Proxies
