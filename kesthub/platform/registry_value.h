// RegistryValue, a named value of a registry key read and written as a
// Processor::Variant: the registry type chooses the Variant's tag on reads
// and the Variant's tag chooses the registry type on writes. Made by the
// registry-key objects (registry_key.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/member_ref.h"
#include "platform/registry_nodes.h"

namespace Processor {

// A value of a key: its name, and the size and type it had when last seen
// (type 0 for a value that did not exist). Keeps its key, and so the
// tree's root, alive through a counted link. Owned by its references. Any
// thread: the recorded size and type are single words.
//
// Reads by the recorded type: REG_SZ and REG_MULTI_SZ -> TString (a REG_SZ
// text without its terminating NUL, a multi-string with all its NULs),
// REG_EXPAND_SZ -> TString (expanded on request), REG_DWORD -> TULong,
// REG_QWORD -> TLong64, none -> TEmpty, any other type -> TBinary. Writes by
// tag: TLong, TULong, TBool -> REG_DWORD; TString, TIdentifier -> the text
// types; TLong64, TULong64 -> REG_QWORD; TBinary -> REG_BINARY; TEmpty
// deletes the value; other tags write nothing.
class RegistryValue final : public RegistryValueNode {
 public:
  // Binary reads of a value that keeps changing size while it is read give
  // up after this many attempts.
  static constexpr int kMaxBinaryReadAttempts = 4;

  RegistryValue(RegistryKey* key, String name, uint32_t size, uint32_t type);
  ~RegistryValue() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  void Get(Variant& out, bool expand) override;
  bool Set(const Variant& value) override;
  String Name() const override { return name_; }
  void GetTyped(Variant& out, uint32_t* kind, bool expand) override;
  bool SetTyped(uint32_t kind, const Variant& value) override;

  uint32_t RecordedSize() const noexcept { return size_.load(std::memory_order_relaxed); }
  uint32_t RecordedType() const noexcept { return type_.load(std::memory_order_relaxed); }

 private:
  // Binary data of the recorded type, re-read at its new size when it
  // changed meanwhile; TEmpty when it cannot be read whole.
  Variant ReadBinary(const RegistryKey& key);
  Variant ReadQuadWord(const RegistryKey& key) const;
  void Record(uint32_t size, uint32_t type) noexcept;

  MemberRefPtr<RegistryKey> key_;
  const String name_;
  const std::u16string wideName_;
  std::atomic<uint32_t> size_;
  std::atomic<uint32_t> type_;
};

}  // namespace Processor
