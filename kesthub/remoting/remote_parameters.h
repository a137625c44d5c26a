// The client's records of a remote member's parameters, and the argument
// holders through which a caller sets the arguments of a remote call. A
// parameter list is filled from the server's replies (member and parameter
// entries); a member proxy grows one argument holder per parameter from it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/member_ref.h"
#include "core/variant.h"
#include "interfaces/interface_cast.h"
#include "interfaces/member_info_interfaces.h"

namespace Processor::Remoting {

// One parameter as the server described it. Written by the reply readers,
// read by argument holders; the fields are guarded by a small lock of
// their own, so a reader filling it and a caller reading it may be on
// different threads.
class ParameterEntry final : public virtual RefObject {
 public:
  explicit ParameterEntry(std::string name) : name_(std::move(name)) {}

  void SetDefault(const Variant& value);
  void SetOptional();
  void SetType(uint32_t type, uint32_t interfaceId);

  const std::string& Name() const noexcept { return name_; }
  Variant Default() const;
  ValueDescriptor Type() const;
  bool Optional() const;

 private:
  mutable std::mutex lock_;
  const std::string name_;
  Variant default_;
  uint32_t type_ = TEmpty;
  uint32_t interfaceId_ = 0;
  bool optional_ = false;
};

// What a loading list asks of the holder it was made for: send the
// parameter query once and read the reply into the list. Implemented by
// the member holder.
class ParameterSource : public virtual RefObject {
 public:
  virtual void LoadParameters() = 0;
};

// The parameters of one member in declaration order, with their count. A
// list made for a method whose parameters are not yet known loads itself
// through its source on first use; other lists start empty and are filled
// by the readers. The source is linked weakly: it owns the list, and a
// counted link back would make a cycle only a collection could end (with
// the holder's target and its remote reference kept alive till then). Owned by the holder and the member proxy (counted
// links). Any thread: entries are appended under the list's lock and
// never removed.
class ParameterList final : public virtual RefObject {
 public:
  ParameterList() noexcept : source_(this) {}
  // A loading list (a list whose source has gone loads nothing).
  explicit ParameterList(ParameterSource* source) noexcept : source_(this, source) {}

  // The entry of that name, appended when new.
  ResultRef<ParameterEntry> AddParameter(std::string_view name);
  // Loads once through the source (a list without one has nothing to
  // load). A concurrent caller waits for the loading thread's answer; the
  // loading thread itself may come back in (a callback) without waiting.
  void Load();

  uint32_t Count() const;
  // The entry at `index`, or null past the end.
  ResultRef<ParameterEntry> At(uint32_t index) const;

 private:
  mutable std::mutex lock_;
  std::condition_variable answered_;
  std::vector<ResultRef<ParameterEntry>> entries_;
  std::map<std::string, ParameterEntry*, std::less<>> byName_;
  MemberRefPtr<ParameterSource, kMemberWeak> source_;
  bool loaded_ = false;
  uint32_t loadingThread_ = 0;
};

// One argument of a call: its parameter, and the value the caller set
// (starting as a copy of the parameter's default). A value never set is
// sent as "no value", whatever the default, so that the server applies
// its own default. Owned by the member proxy's argument list and by the
// callers holding one of its faces. Any thread; the value is guarded.
class ArgumentHolder final : public virtual ThreadMessageTarget {
 public:
  explicit ArgumentHolder(ParameterEntry* entry);

  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<ThreadMessageTarget, ParameterInfo>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ThreadMessageTarget>(); }

  std::string GetName() override;
  ValueDescriptor GetType() override;
  Variant GetDefault() override;
  bool IsOptional() override;
  Variant GetValue() override;
  bool SetValue(const Variant& value) override;

  // The value to send, or false when none was set.
  bool TakeValue(Variant& out) const;
  // The entry, or the null-reference error when it is gone.
  ResultRef<ParameterEntry> Entry() const { return entry_.Deref(); }

 private:
  MemberRefPtr<ParameterEntry> entry_;
  mutable std::mutex lock_;
  Variant value_;
  bool hasValue_ = false;
};

}  // namespace Processor::Remoting
