// Stream callback wrapping: the stubs that pass QueryStream replies across a
// module boundary replace the in-process stream entry functions the reply
// carries by thunks of registry entries, so that the handles a thread
// registers while (or before) calling such a function are attached to an
// object as they are when an object itself is handed over. Used by the
// foreign-table stub (after its call) and the object binder of
// KestrumGetObject (before the module's call).
#pragma once

#include <cstdint>

#include "bus/handle_registry.h"
#include "bus/object_registry.h"
#include "core/member_ref.h"
#include "kesthub/tagged_block.h"

// A stream entry function: (buffer, u64 minCount, u64 maxCount, error block
// out), called as six 32-bit words and answering up to 64 bits; the thunks
// of this file are called the same way.
using StreamCallback = uint64_t (*)(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                    uintptr_t a5, uintptr_t a6);

// The reply code an entry function's error block carries.
constexpr uint32_t kStreamEntryErrorReply = 44013;
// A wrapped entry function called after its registration went.
constexpr uint32_t kErrorCallbackGone = 0x120041;
constexpr uint64_t kCallbackWrapLineTag = (uint64_t{0x3a6f0c42} << 32) | 0x51c0ab01u;

// What a callback thunk calls: a registry entry that wraps one saved entry
// function. Implementations catch nothing; the thunk's cell does.
class CallbackTarget : public virtual Processor::RefObject {
 public:
  virtual uint64_t InvokeSaved(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                               uintptr_t a5, uintptr_t a6) = 0;
};

struct CallbackCell;

// The executable thunk of one wrapping entry. Its address stays valid for
// the life of the process, since whoever received it may call it at any
// time: once the entry is gone, a call stores a 0x120041 error block (code
// 44013) in the sixth argument and answers 0. Owned by its entry; any
// thread.
class CallbackThunk {
 public:
  explicit CallbackThunk(CallbackTarget* target);
  ~CallbackThunk();
  CallbackThunk(const CallbackThunk&) = delete;
  CallbackThunk& operator=(const CallbackThunk&) = delete;
  uint32_t Address() const noexcept;

 private:
  CallbackCell* cell_;
};

// Executable thunks handed out so far (each is kept for the process's life).
uint32_t CallbackThunksMade() noexcept;

// The alias a handle pending on the thread gets when a reply of the
// foreign-table stub names it: calling its thunk calls the saved input
// function and then attaches the thread's handles to the alias's target.
class CallbackHandleAliasEntry final : public HandleAliasEntry, public CallbackTarget {
 public:
  CallbackHandleAliasEntry(ExportedObject& owner, uint32_t handle, HandleRegistry* registry);

  // Saves `callback` (a later one replaces it) and answers the thunk.
  uint32_t Wrap(uint32_t callback) noexcept;
  uint32_t Thunk() const noexcept { return thunk_.Address(); }
  uint64_t InvokeSaved(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                       uintptr_t a6) override;

 private:
  CallbackThunk thunk_;
  uint32_t saved_ = 0;
};

// "The registration of a wrapped output function": a registry entry that
// stands in for the entry of an id named by a reply.
class CallbackRegistryEntry : public virtual RegistryEntry {
 public:
  static constexpr uint32_t kInterfaceId = 0x8f003426;
  using Bases = Processor::InterfaceBases<RegistryEntry>;
};

// Replaces the registry entry of an id while its output function is
// wrapped: calling the thunk attaches the thread's pending handles to the
// flush object first, then calls the saved function. Keeps the entry it
// replaced alive. Owned by the object registry's node; any thread.
class CallbackEntry final : public RegisteredObjectWrapper,
                            public virtual CallbackRegistryEntry,
                            public CallbackTarget {
 public:
  CallbackEntry(ExportedObject& target, uint32_t id, ExportedObject* flushTo,
                RegistryEntry* replaced, uint32_t callback);

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;
  uint32_t Thunk() const noexcept { return thunk_.Address(); }
  uint64_t InvokeSaved(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                       uintptr_t a6) override;

 private:
  Processor::MemberRefPtr<ExportedObject> flushTo_;
  Processor::MemberRefPtr<RegistryEntry> replaced_;
  uint32_t saved_;
  CallbackThunk thunk_;
};

// The foreign-table stub's rewrite: each object reference flushes the
// thread's pending handles to `target` (re-registering the referenced id as
// a CallbackHandleAliasEntry when it was pending); an input function after
// it is saved in that alias and replaced by the alias's thunk.
void WrapCallbacksAfterCall(ExportedObject* target, KestrumTaggedBlock* reply);
// The object binder's rewrite: an output function after an object
// reference whose id has a registry entry is saved in a CallbackEntry that
// takes the entry's place and replaced by its thunk.
void WrapCallbacksBeforeCall(ExportedObject* target, KestrumTaggedBlock* reply);
