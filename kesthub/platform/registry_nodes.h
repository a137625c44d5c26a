// The interfaces of the registry-key objects: a key (RegistryNode,
// RegistryKeyNode), a value (ValueNode, NamedValueNode, RegistryValueNode)
// and the iterators a key hands out (ObjectIterator). Implemented by
// registry_key.h and registry_value.h; used by the plug-in repository
// reader, which walks the keys and values of HKEY_LOCAL_MACHINE.
#pragma once

#include <cstdint>
#include <memory>

#include "core/processor_string.h"
#include "core/ref_object.h"
#include "core/variant.h"
#include "interfaces/interface_metaclass.h"
#include "interfaces/iteration_source.h"

namespace Processor {

class RegistryKey;
class RegistryValue;

// A cursor over the elements of a collection it does not own: an
// iteration source, owned by whoever received it and used on one thread at
// a time. StepBack leaves no current element; the Next after it stands on
// the element that is now at the place left.
template <typename T>
using ObjectIterator = TypedIterationSource<T>;

// The operations of a registry key. Names are relative to the key; every
// operation reads or writes the registry anew. Registry failures are
// answers (null, false), never errors; a key whose tree root is gone raises
// the null-reference error (0x10001). Any thread.
class RegistryNode : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xb674c210;

  virtual std::unique_ptr<ObjectIterator<RegistryValue>> ValuesIterator() = 0;
  virtual std::unique_ptr<ObjectIterator<RegistryKey>> SubkeysIterator() = 0;
  // The last component of the key's path; empty for the hive itself.
  virtual String Name() const = 0;
  // Never null: a missing value gives a value of size 0 and type 0.
  virtual ResultRef<RegistryValue> GetValue(const String& name) = 0;
  // Null when the value does not exist.
  virtual ResultRef<RegistryValue> FindValue(const String& name) = 0;
  // Whether the value was there and is gone; callers may ignore it.
  virtual bool DeleteValue(const String& name) = 0;
  // Creates the key when missing; null when it cannot be created.
  virtual ResultRef<RegistryKey> CreateKey(const String& name) = 0;
  // Null when the key does not exist or cannot be read.
  virtual ResultRef<RegistryKey> OpenKey(const String& name) = 0;
  // Deletes the subkey with its whole tree; whether it is gone (callers
  // may ignore it). A name that names the hive itself is refused (false).
  virtual bool DeleteKey(const String& name) = 0;
};

class RegistryKeyNode : public virtual RegistryNode {
 public:
  static constexpr uint32_t kInterfaceId = 0xb6754e37;
  using Bases = InterfaceBases<RegistryNode>;
};

// A value read and written as a Variant. Any thread.
class ValueNode : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x8ee1d210;

  // `expand`: REG_EXPAND_SZ text comes back with the environment expanded.
  virtual void Get(Variant& out, bool expand) = 0;
  virtual bool Set(const Variant& value) = 0;
};

class NamedValueNode : public virtual ValueNode {
 public:
  static constexpr uint32_t kInterfaceId = 0x9d4dda10;
  using Bases = InterfaceBases<ValueNode>;

  virtual String Name() const = 0;
};

// The text kinds of GetTyped and SetTyped.
constexpr uint32_t kRegistryTextPlain = 0;       // REG_SZ
constexpr uint32_t kRegistryTextExpandable = 1;  // REG_EXPAND_SZ
constexpr uint32_t kRegistryTextMulti = 2;       // REG_MULTI_SZ

class RegistryValueNode : public virtual NamedValueNode {
 public:
  static constexpr uint32_t kInterfaceId = 0x8ee1de37;
  using Bases = InterfaceBases<NamedValueNode>;

  // As Get; `kind` (may be null) receives the text kind of the stored type
  // (kRegistryTextPlain for every non-text type).
  virtual void GetTyped(Variant& out, uint32_t* kind, bool expand) = 0;
  // Writes `value` with the registry type its tag maps to; `kind` chooses
  // the text type of a text (kRegistryTextPlain: REG_MULTI_SZ when the text
  // ends in two NULs). False when nothing was written.
  virtual bool SetTyped(uint32_t kind, const Variant& value) = 0;
};

}  // namespace Processor
