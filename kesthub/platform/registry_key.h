// The registry-key objects: a tree of counted key objects over one hive,
// whose root object owns the RegistryAccess that does all their registry
// work, the iterators over a key's values and subkeys, and OpenRegistryKey,
// which makes a tree. Used by the plug-in repository reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/member_ref.h"
#include "platform/registry_access.h"
#include "platform/registry_nodes.h"

namespace Processor {

class RegistryRootKey;

// A key of the tree: its path below the hive and a counted link to the
// tree's root object, which keeps the root alive as long as the key lives.
// Made by the operations of other keys and by OpenRegistryKey; owned by its
// references. Immutable after construction: any thread.
class RegistryKey : public RegistryKeyNode {
 public:
  // `root` null makes a key whose every operation raises the null-reference
  // error, as a key whose root went does.
  RegistryKey(RegistryRootKey* root, std::u16string path);
  ~RegistryKey() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  std::unique_ptr<ObjectIterator<RegistryValue>> ValuesIterator() override;
  std::unique_ptr<ObjectIterator<RegistryKey>> SubkeysIterator() override;
  String Name() const override;
  ResultRef<RegistryValue> GetValue(const String& name) override;
  ResultRef<RegistryValue> FindValue(const String& name) override;
  bool DeleteValue(const String& name) override;
  ResultRef<RegistryKey> CreateKey(const String& name) override;
  ResultRef<RegistryKey> OpenKey(const String& name) override;
  bool DeleteKey(const String& name) override;

  // The root object of the tree; raises the null-reference error when it
  // is gone.
  virtual ResultRef<RegistryRootKey> Root() const;
  // The key's path below the hive, empty for the hive itself.
  const String& Path() const noexcept { return path_; }
  const std::u16string& WidePath() const noexcept { return widePath_; }
  // The path of `name` below this key: the key's path, one backslash when
  // both are non-empty, the name.
  std::u16string Join(const std::u16string& name) const;

 private:
  MemberRefPtr<RegistryRootKey> root_;
  const std::u16string widePath_;
  const String path_;
};

// The root object of a tree: the key of the hive itself, owning the
// RegistryAccess for the hive (empty base path) that every key and value of
// the tree works through. Its link to itself is not counted (Root answers
// the object itself), so it goes with the last reference to it, its keys'
// links included, without waiting for a collection. Any thread.
class RegistryRootKey final : public RegistryKey {
 public:
  // `api` must outlive the tree.
  explicit RegistryRootKey(HKEY hive, const SystemApi& api = TheSystemApi());

  ResultRef<RegistryRootKey> Root() const override;
  const RegistryAccess& Access() const noexcept { return access_; }

 private:
  const RegistryAccess access_;
};

// Makes the tree of `hive` and answers the key of `path` below it: opened
// (null when it does not exist) when `open` is true, created (null when it
// cannot be) otherwise. An empty path gives the key of the hive itself. The
// root object lives as long as some key of its tree refers to it.
ResultRef<RegistryKey> OpenRegistryKey(HKEY hive, const String& path, bool open,
                                       const SystemApi& api = TheSystemApi());

// The iterator over the values of a key, standing on the first value when
// made. Its link keeps the key alive. Owned by its holder; one thread at a
// time. The registry is enumerated anew at each step, so deleting the
// current value and stepping back and on visits the value that moved into
// its place.
class RegistryValueEnumerator final : public ObjectIterator<RegistryValue> {
 public:
  explicit RegistryValueEnumerator(RegistryKey* key);

  void StepBack() override;
  void Next() override;
  bool IsValid() override;
  ResultRef<RegistryValue> CurrentItem() override;

 private:
  MemberRefPtr<RegistryKey> key_;
  MemberRefPtr<RegistryValue> current_;
  int32_t position_ = -1;
};

// The iterator over the subkeys of a key, in the registry's order; as the
// value iterator otherwise.
class RegistrySubkeyEnumerator final : public ObjectIterator<RegistryKey> {
 public:
  explicit RegistrySubkeyEnumerator(RegistryKey* key);

  void StepBack() override;
  void Next() override;
  bool IsValid() override;
  ResultRef<RegistryKey> CurrentItem() override;

 private:
  MemberRefPtr<RegistryKey> key_;
  MemberRefPtr<RegistryKey> current_;
  int32_t position_ = -1;
};

// Tests and helpers: the UTF-16 standard string of a String.
std::u16string WideOf(const String& text);

}  // namespace Processor
