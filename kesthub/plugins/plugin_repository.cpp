#include "plugins/plugin_repository.h"

#include <cctype>
#include <exception>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/trace.h"
#include "core/valgrind_annotations.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_impl.h"
#include "platform/registry_key.h"
#include "platform/registry_value.h"
#include "platform/resource_loader.h"

namespace Processor {
namespace {

String ResourceText(const char* name) {
  const char16_t* text = GetResourceString(name);
  return text != nullptr ? String(text) : String();
}

PluginValueNames ReadValueNames() {
  return {ResourceText("id_value"),
          ResourceText("path_value"),
          ResourceText("version_value"),
          ResourceText("run_in_separate_process_value"),
          ResourceText("attach_to_process_value"),
          ResourceText("family_plugin_value")};
}

// The subkey name made narrow by its low bytes, as the framework names
// plug-ins.
std::string NarrowName(const String& name) {
  std::string narrow(static_cast<size_t>(name.length()), '\0');
  for (int32_t i = 0; i < name.length(); ++i) narrow[static_cast<size_t>(i)] = static_cast<char>(name.charAt(i));
  return narrow;
}

// The record of one subkey, or null when its id is no number: that one
// record is left out (with a trace line naming the key) so that one bad
// entry does not hide every other plug-in.
ResultRef<PluginInformation> ReadPlugin(RegistryKey& key, const PluginValueNames& names) {
  uint32_t id = 0;
  if (const ResultRef<RegistryValue> idValue = key.FindValue(names.id)) {
    Variant data;
    idValue->Get(data, false);
    try {
      if (data.Tag() != TEmpty) id = static_cast<uint32_t>(data.ToLong());
    } catch (const Common::Error&) {
      TraceMessage(kTraceWarning, String(u"plug-in \"") + key.Name() +
                                      String(u"\" skipped: its Id is not a number"));
      return {};
    }
  }
  ResultRef<PluginInformation> record = PluginInformation::Create(NarrowName(key.Name()), id);
  for (auto values = key.ValuesIterator(); values->IsValid(); values->Next()) {
    const ResultRef<RegistryValue> value = values->CurrentItem();
    if (!value) continue;
    Variant data;
    value->Get(data, true);
    record->ReadValue(value->Name(), data, names);
  }
  return record;
}

// The record lock's guards, marked for the thread checkers, which do not see
// the reader slots' atomics as ordering.
class SharedHold {
 public:
  explicit SharedHold(ReadWriteLock& lock) noexcept : lock_(lock) {
    lock_.LockShared();
    KESTHUB_HAPPENS_AFTER(&lock_);
  }
  ~SharedHold() {
    KESTHUB_HAPPENS_BEFORE(&lock_);
    lock_.Unlock();
  }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  ReadWriteLock& lock_;
};

class ExclusiveHold {
 public:
  explicit ExclusiveHold(ReadWriteLock& lock) noexcept : lock_(lock) {
    lock_.LockExclusive();
    KESTHUB_HAPPENS_AFTER(&lock_);
  }
  ~ExclusiveHold() {
    KESTHUB_HAPPENS_BEFORE(&lock_);
    lock_.Unlock();
  }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  ReadWriteLock& lock_;
};

}  // namespace

std::string FoldPluginName(const std::string& name) {
  std::string folded(name);
  for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return folded;
}

PluginRepository::PluginRepository() { Reload(); }

PluginRepository::~PluginRepository() = default;

InterfaceRef PluginRepository::GetInterface(uint32_t id) {
  // The member dispatcher, the lookup, then the own cast and the
  // registry's sub-interfaces.
  return InterfaceImplAnswer<Kestrum::PluginRepository>(this, id);
}

MetaClass* PluginRepository::GetMetaClass() const {
  return MetaClassOf<Kestrum::PluginRepository>();
}

void PluginRepository::Reload() {
  // The registry is read without the lock; only the insertions take it, so
  // lookups wait for no registry call.
  std::vector<ResultRef<PluginInformation>> read;
  std::exception_ptr failure;
  try {
    const ResultRef<RegistryKey> root =
        OpenRegistryKey(HKEY_LOCAL_MACHINE, ResourceText("plugins_key"), true);
    if (root) {
      const PluginValueNames names = ReadValueNames();
      for (auto subkeys = root->SubkeysIterator(); subkeys->IsValid(); subkeys->Next()) {
        const ResultRef<RegistryKey> subkey = subkeys->CurrentItem();
        if (!subkey) continue;
        if (ResultRef<PluginInformation> record = ReadPlugin(*subkey, names)) {
          read.push_back(std::move(record));
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    ExclusiveHold guard(lock_);
    for (const auto& record : read) Insert(record.get());
  }
  if (failure) std::rethrow_exception(failure);
}

void PluginRepository::Insert(PluginInformation* record) {
  const auto [at, inserted] = records_.try_emplace(record->Name(), this, record);
  if (!inserted) return;  // the record of the name met first stays
  Slot slot{&at->first, &at->second};
  const auto [index, added] = folded_.try_emplace(FoldPluginName(record->Name()), slot);
  if (!added && at->first < *index->second.name) index->second = slot;
}

ResultRef<Kestrum::PluginInformation> PluginRepository::FindPlugin(const std::string& name) {
  const std::string folded = FoldPluginName(name);
  SharedHold guard(lock_);
  const auto found = folded_.find(folded);
  if (found == folded_.end()) return {};
  return found->second.link->Resolve();
}

size_t PluginRepository::Count() {
  SharedHold guard(lock_);
  return records_.size();
}

ResultRef<PluginInformation> PluginRepository::Cursor::Next() {
  if (!repository_) return {};
  PluginRepository& repository = *repository_;
  SharedHold guard(repository.lock_);
  const auto at =
      started_ ? repository.records_.upper_bound(last_) : repository.records_.begin();
  if (at == repository.records_.end()) return {};
  started_ = true;
  last_ = at->first;
  return at->second.Resolve();
}

}  // namespace Processor
