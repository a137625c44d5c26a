/*
 * Keeps a remote member's parameter records and the argument values set for a call to it. Reply
 * readers fill a list through AddParameter and the entry's setters, and Load triggers that filling
 * through the source. An argument holder starts from its entry's default and later hands over only
 * a value that was explicitly set.
 */
#include "remoting/remote_parameters.h"

#include "core/current_thread.h"

namespace Processor::Remoting {

void ParameterEntry::SetDefault(const Variant& value) {
  // Copied before locking, so the lock covers only the move.
  Variant copy = value;
  std::lock_guard<std::mutex> guard(lock_);
  default_ = std::move(copy);
}

void ParameterEntry::SetOptional() {
  std::lock_guard<std::mutex> guard(lock_);
  optional_ = true;
}

void ParameterEntry::SetType(uint32_t type, uint32_t interfaceId) {
  std::lock_guard<std::mutex> guard(lock_);
  // Both fields change under one lock, so Type() cannot pair a new type with an old interface id.
  type_ = type;
  interfaceId_ = interfaceId;
}

Variant ParameterEntry::Default() const {
  std::lock_guard<std::mutex> guard(lock_);
  return default_;
}

ValueDescriptor ParameterEntry::Type() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {type_, interfaceId_};
}

bool ParameterEntry::Optional() const {
  std::lock_guard<std::mutex> guard(lock_);
  return optional_;
}

ResultRef<ParameterEntry> ParameterList::AddParameter(std::string_view name) {
  std::lock_guard<std::mutex> guard(lock_);
  if (auto found = byName_.find(name); found != byName_.end()) {
    return ResultRef<ParameterEntry>(found->second);
  }
  ResultRef<ParameterEntry> entry = ResultRef<ParameterEntry>::Adopt(new ParameterEntry(std::string(name)));
  // Room is reserved before the map insert, so a failed allocation here cannot leave a name in
  // byName_ without its owning reference in entries_.
  entries_.reserve(entries_.size() + 1);
  byName_.emplace(entry->Name(), entry.get());
  entries_.push_back(entry);
  return entry;
}

void ParameterList::Load() {
  const uint32_t me = CurrentThreadId();
  {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      // The loading thread coming back in returns at once and may see a partly filled list;
      // waiting would block it on itself.
      if (loaded_ || loadingThread_ == me) return;
      if (loadingThread_ == 0) break;
      answered_.wait(guard);
    }
    loadingThread_ = me;
  }
  ResultRef<ParameterSource> source = source_.Resolve();
  try {
    // Runs without lock_, which AddParameter, Count and At take themselves.
    if (source) source->LoadParameters();
  } catch (...) {
    std::lock_guard<std::mutex> guard(lock_);
    // loaded_ stays false, so a woken waiter, or the next caller, becomes the loader and tries
    // again.
    loadingThread_ = 0;
    answered_.notify_all();
    throw;
  }
  // The source is dropped once loaded: the list no longer keeps its holder.
  source_.Reset();
  std::lock_guard<std::mutex> guard(lock_);
  loaded_ = true;
  loadingThread_ = 0;
  answered_.notify_all();
}

uint32_t ParameterList::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<uint32_t>(entries_.size());
}

ResultRef<ParameterEntry> ParameterList::At(uint32_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (index >= entries_.size()) return {};
  return entries_[index];
}

ArgumentHolder::ArgumentHolder(ParameterEntry* entry) : entry_(this, entry) {
  if (entry != nullptr) value_ = entry->Default();
}

std::string ArgumentHolder::GetName() { return Entry()->Name(); }
ValueDescriptor ArgumentHolder::GetType() { return Entry()->Type(); }
Variant ArgumentHolder::GetDefault() { return Entry()->Default(); }
bool ArgumentHolder::IsOptional() { return Entry()->Optional(); }

Variant ArgumentHolder::GetValue() {
  Entry();
  std::lock_guard<std::mutex> guard(lock_);
  return value_;
}

bool ArgumentHolder::SetValue(const Variant& value) {
  // Called for its check alone: a vanished entry throws before the value changes.
  Entry();
  Variant copy = value;
  std::lock_guard<std::mutex> guard(lock_);
  value_ = std::move(copy);
  hasValue_ = true;
  return true;
}

bool ArgumentHolder::TakeValue(Variant& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  // With a default of 7 and no SetValue, GetValue gives 7 but this returns false and leaves out
  // untouched; SetValue(7) makes it return true.
  if (!hasValue_) return false;
  out = value_;
  return true;
}

}  // namespace Processor::Remoting
