// The plug-in manager's map of live plug-in objects by name. Names match as
// the repository's FindPlugin matches them (every byte through toupper), so
// 'myplugin' and 'MyPlugin' reach one plug-in object, and one module, over
// one library; an entry keeps the name it was registered under. Entries do
// not keep their objects alive: each holds a weak collector link from the
// map's owner, and a lookup that finds its object gone erases the entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/critical_section.h"
#include "core/member_ref.h"
#include "core/ref_object.h"

namespace Processor {

// A weak hold on one plug-in object: a weak collector link from the map's
// owner and the object's raw pointer, counted (from 1) by those who share
// the node; the last Drop frees it. The count changes only under the map's
// lock.
class WeakObjectHolder {
 public:
  WeakObjectHolder(RefObject* owner, RefObject* object) noexcept
      : link_(owner, object), object_(object) {}
  WeakObjectHolder(const WeakObjectHolder&) = delete;
  WeakObjectHolder& operator=(const WeakObjectHolder&) = delete;

  // A counted reference while the object lives, else null.
  ResultRef<RefObject> Resolve() { return link_.Resolve(); }
  RefObject* Object() const noexcept { return object_; }
  void Hold() noexcept { ++count_; }
  void Drop() noexcept {
    if (--count_ == 0) delete this;
  }

 private:
  ~WeakObjectHolder() = default;
  MemberRefPtr<RefObject, kMemberWeak> link_;
  RefObject* object_;
  uint32_t count_ = 1;
};

// Owned by the plug-in manager, whose object owns the weak links. Any
// thread: every operation holds the map's own critical section.
class PluginNameMap {
 public:
  explicit PluginNameMap(RefObject* owner) noexcept : owner_(owner) {}
  PluginNameMap(const PluginNameMap&) = delete;
  PluginNameMap& operator=(const PluginNameMap&) = delete;

  // The live object of `name` (counted), or null; a stale entry is erased.
  ResultRef<RefObject> Lookup(const std::string& name);
  // Makes `object` the live object of `name`, under `name`.
  void Register(const std::string& name, RefObject* object);
  // The live object of `name`, or the one `make` (called under the map's
  // lock, so two callers of one name get one object) answers, registered
  // under `name`; a null answer registers nothing.
  template <typename Make>
  ResultRef<RefObject> GetOrCreate(const std::string& name, Make&& make) {
    CriticalSectionGuard guard(lock_);
    ResultRef<RefObject> live = LookupLocked(name);
    if (live) return live;
    ResultRef<RefObject> made = make();
    if (made) RegisterLocked(name, made.get());
    return made;
  }
  // The name the live entry matching `name` was registered under; empty
  // when there is none.
  std::string RegisteredName(const std::string& name);

 private:
  struct Dropper {
    void operator()(WeakObjectHolder* holder) const noexcept { holder->Drop(); }
  };
  struct Entry {
    std::string name;
    std::unique_ptr<WeakObjectHolder, Dropper> holder;
  };
  ResultRef<RefObject> LookupLocked(const std::string& name);
  void RegisterLocked(const std::string& name, RefObject* object);

  RefObject* owner_;
  CriticalSection lock_;
  std::map<std::string, Entry> entries_;  // by folded name
};

}  // namespace Processor
