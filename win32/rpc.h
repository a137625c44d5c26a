// The binding calls of the RPC runtime, "ncalrpc" only: a string binding
// names a local endpoint, a binding handle stands for it until freed. The
// bindings live here so that the RPC library (libcallwire.so) and its
// callers share one table of them; the C++ part below is what that library
// uses to reach a binding's socket. Thread-safe: any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "win32/system.h"
#include "win32/types.h"

typedef void* RPC_BINDING_HANDLE;

#define RPC_S_OUT_OF_MEMORY 14
#define RPC_S_INVALID_ARG 87
#define RPC_S_INVALID_STRING_BINDING 1700
#define RPC_S_INVALID_BINDING 1702
#define RPC_S_PROTSEQ_NOT_SUPPORTED 1703

// "ncalrpc:[endpoint]"; the object uuid, network address and options are
// not used by local bindings and must be null or empty.
WIN32_API RPC_STATUS RpcStringBindingComposeA(unsigned char* objectUuid, unsigned char* protocolSequence,
                                              unsigned char* networkAddress, unsigned char* endpoint,
                                              unsigned char* options, unsigned char** stringBinding);
WIN32_API RPC_STATUS RpcBindingFromStringBindingA(unsigned char* stringBinding,
                                                  RPC_BINDING_HANDLE* binding);
WIN32_API RPC_STATUS RpcStringFreeA(unsigned char** string);
// Frees the handle; a connection still running over it is cancelled.
WIN32_API RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding);

namespace Win32Rpc {

// One binding: its endpoint and the socket of the connection made over it.
// Counted: the table holds one reference until RpcBindingFree, each user
// of the handle one more, so a send racing a free is safe.
class Binding {
 public:
  explicit Binding(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  // The reader goes under the lock that its last setter held, so that the
  // thread check sees the hand-over (the shared count alone it does not).
  ~Binding() {
    std::lock_guard<std::mutex> hold(lock_);
    reader_.reset();
  }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
  const std::string& Endpoint() const noexcept { return endpoint_; }
  // Makes fd the binding's connection socket; false (fd untouched) when the
  // binding was cancelled or already carries a connection.
  __attribute__((visibility("default"))) bool Attach(int fd);
  // Forgets the socket (the caller closes it).
  __attribute__((visibility("default"))) void Detach();
  // Shuts the socket down, so that a blocked connect or read returns at
  // once; no later Attach succeeds.
  __attribute__((visibility("default"))) void Cancel();
  // Cancel has been called (also by RpcBindingFree).
  bool Cancelled() const {
    std::lock_guard<std::mutex> hold(lock_);
    return cancelled_;
  }
  // The socket, or -1; valid while the caller holds the binding.
  __attribute__((visibility("default"))) int Socket() const;
  std::mutex& WriteLock() noexcept { return write_; }
  // What the client library keeps for the connection's readers while it is
  // served (opaque here); null before and after.
  void SetReader(std::shared_ptr<void> reader) {
    std::lock_guard<std::mutex> hold(lock_);
    reader_ = std::move(reader);
  }
  std::shared_ptr<void> Reader() const {
    std::lock_guard<std::mutex> hold(lock_);
    return reader_;
  }

 private:
  std::shared_ptr<void> reader_;  // under lock_
  const std::string endpoint_;
  mutable std::mutex lock_;
  std::mutex write_;
  int fd_ = -1;
  bool cancelled_ = false;
};

// The binding of a handle, or null when it is unknown or freed.
__attribute__((visibility("default"))) std::shared_ptr<Binding> FindBinding(RPC_BINDING_HANDLE handle);

}  // namespace Win32Rpc
