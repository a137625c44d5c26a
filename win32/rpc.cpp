/*
 * Composes and parses local string bindings, and keeps the bindings made from them in one table
 * that maps handle numbers to counted objects. A caller composes a string, turns it into a handle,
 * and frees the string and the handle separately. FindBinding leads from a handle to its binding,
 * whose socket is attached, detached and shut down under the binding's own lock. The table's lock
 * covers only the map and the next number.
 */
#include "win32/rpc.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

namespace Win32Rpc {
namespace {

constexpr char kLocalPrefix[] = "ncalrpc:[";

// Handles are numbers, never addresses, so a freed handle is only unknown.
struct BindingTable {
  std::mutex lock;
  std::map<uintptr_t, std::shared_ptr<Binding>> bindings;
  // Starts at 1, and skips 0 after a wrap, so that a null handle never matches an entry.
  uintptr_t next = 1;
};

BindingTable& Table() {
  static BindingTable* table = new BindingTable();  // lives until exit
  return *table;
}

bool Empty(const unsigned char* text) { return text == nullptr || *text == 0; }

}  // namespace

bool Binding::Attach(int fd) {
  std::lock_guard<std::mutex> hold(lock_);
  // Testing the flag and storing fd under one lock leaves no gap for Cancel: either it finds the
  // socket here and shuts it down, or this call sees the flag and refuses.
  if (cancelled_ || fd_ >= 0) return false;
  fd_ = fd;
  return true;
}

void Binding::Detach() {
  std::lock_guard<std::mutex> hold(lock_);
  fd_ = -1;
}

void Binding::Cancel() {
  std::lock_guard<std::mutex> hold(lock_);
  cancelled_ = true;
  // Shutdown only: the descriptor stays open and fd_ stays set until Detach, since closing it is
  // the caller's part.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

int Binding::Socket() const {
  std::lock_guard<std::mutex> hold(lock_);
  return fd_;
}

std::shared_ptr<Binding> FindBinding(RPC_BINDING_HANDLE handle) {
  BindingTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.bindings.find(reinterpret_cast<uintptr_t>(handle));
  return found == table.bindings.end() ? nullptr : found->second;
}

}  // namespace Win32Rpc

using Win32Rpc::Binding;
using Win32Rpc::Empty;
using Win32Rpc::kLocalPrefix;

RPC_STATUS RpcStringBindingComposeA(unsigned char* objectUuid, unsigned char* protocolSequence,
                                    unsigned char* networkAddress, unsigned char* endpoint,
                                    unsigned char* options, unsigned char** stringBinding) {
  if (stringBinding == nullptr) return RPC_S_INVALID_ARG;
  *stringBinding = nullptr;
  if (protocolSequence == nullptr ||
      std::strcmp(reinterpret_cast<const char*>(protocolSequence), "ncalrpc") != 0) {
    return RPC_S_PROTSEQ_NOT_SUPPORTED;
  }
  if (!Empty(objectUuid) || !Empty(networkAddress) || !Empty(options) || Empty(endpoint)) {
    return RPC_S_INVALID_STRING_BINDING;
  }
  const char* name = reinterpret_cast<const char*>(endpoint);
  if (std::strchr(name, ']') != nullptr) return RPC_S_INVALID_STRING_BINDING;
  // Nine characters of prefix, the name, then "]" and the terminating null: "abc" needs 9 + 3 + 2
  // = 14 bytes.
  const size_t size = sizeof kLocalPrefix - 1 + std::strlen(name) + 2;
  auto* text = static_cast<char*>(std::malloc(size));
  if (text == nullptr) return RPC_S_OUT_OF_MEMORY;
  std::strcpy(text, kLocalPrefix);
  std::strcat(text, name);
  std::strcat(text, "]");
  *stringBinding = reinterpret_cast<unsigned char*>(text);
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFromStringBindingA(unsigned char* stringBinding, RPC_BINDING_HANDLE* binding) {
  if (binding == nullptr) return RPC_S_INVALID_ARG;
  *binding = nullptr;
  if (stringBinding == nullptr) return RPC_S_INVALID_STRING_BINDING;
  const std::string text(reinterpret_cast<const char*>(stringBinding));
  const std::string prefix(Win32Rpc::kLocalPrefix);
  // At least 11 characters: the prefix, one of endpoint and the bracket, so "ncalrpc:[]" with its
  // 10 is refused.
  if (text.size() < prefix.size() + 2 || text.compare(0, prefix.size(), prefix) != 0 ||
      text.back() != ']') {
    return RPC_S_INVALID_STRING_BINDING;
  }
  std::string endpoint = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  if (endpoint.find(']') != std::string::npos) return RPC_S_INVALID_STRING_BINDING;
  try {
    auto made = std::make_shared<Binding>(std::move(endpoint));
    Win32Rpc::BindingTable& table = Win32Rpc::Table();
    std::lock_guard<std::mutex> hold(table.lock);
    const uintptr_t handle = table.next++;
    if (table.next == 0) table.next = 1;
    table.bindings.emplace(handle, std::move(made));
    *binding = reinterpret_cast<RPC_BINDING_HANDLE>(handle);
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeA(unsigned char** string) {
  if (string == nullptr) return RPC_S_INVALID_ARG;
  std::free(*string);
  *string = nullptr;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) {
  if (binding == nullptr) return RPC_S_INVALID_BINDING;
  std::shared_ptr<Binding> freed;
  {
    Win32Rpc::BindingTable& table = Win32Rpc::Table();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.bindings.find(reinterpret_cast<uintptr_t>(*binding));
    if (found == table.bindings.end()) return RPC_S_INVALID_BINDING;
    // Moved out so that Cancel, and the destructor if this was the last reference, run after the
    // table lock is released. Users that looked the handle up earlier keep their binding, now
    // cancelled.
    freed = std::move(found->second);
    table.bindings.erase(found);
  }
  freed->Cancel();
  *binding = nullptr;
  return RPC_S_OK;
}
